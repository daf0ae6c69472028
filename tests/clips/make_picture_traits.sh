#!/usr/bin/env bash
# Makes the picture-trait clips into OUTDIR, each with FFmpeg's own rendition of it beside it
# (raw pictures written by FFmpeg's filters), which tests/decoder/PictureTraitsTest.cpp holds
# the decoder and both frame paths against:
# - colour: x264 8-bit clips tagged BT.601, BT.709, BT.2020 in limited and full range, and
#   untagged at 1280x720 and at 640x360;
# - HDR: x265 PQ with mastering display and content light level in its pictures, x265 PQ whose
#   light level only its Matroska track (mkvmerge) gives, SVT-AV1 HLG, each with
#   FFmpeg's tone-mapped picture (zscale to linear light, BT.709 primaries, `tonemap` Hable
#   without desaturation, BT.709 gamma) as RGB;
# - alpha: ProRes 4444 with alpha, QuickTime Animation (ARGB), VP9 with alpha (libvpx);
# - mirrored display matrices: an MP4 flipped left to right, one transposed (flipped and
#   turned), with FFmpeg's hflip and transpose of its decode;
# - interlaced: MPEG-2 bottom field first (ffmpeg), mpeg2enc top field first (in Matroska from
#   mkvmerge), x264 MBAFF top
#   and bottom field first (352x288, as mpeg2enc splits it into fields), with FFmpeg's bwdif
#   output;
# - Theora in AVI whose index marks every picture a key frame.
# Small pictures and few frames: the whole set takes a few seconds.
set -euo pipefail

. "$(dirname "$0")/clip_set.sh"
clip_set_begin "$0" "$@"
cd "$tmp"

# Smooth colour over the whole gamut: luma across, both chroma planes changing down and across.
grad() { # grad WIDTH HEIGHT FRAMES PIXFMT MAX (MAX: 255 or 1023)
    echo "color=c=black:s=$1x$2:r=25:d=$(awk "BEGIN { print $3 * 0.04 }"),format=$4,geq=lum='$5*(0.06+0.88*X/W)':cb='$5*(0.1+0.8*Y/H)':cr='$5*(0.9-0.8*X/W*0.5-0.4*Y/H)'"
}

# Colour: name, x264 options.
ff -f lavfi -i "$(grad 320 240 10 yuv420p 255)" -f yuv4mpegpipe sd.y4m
ff -f lavfi -i "$(grad 1280 720 10 yuv420p 255)" -f yuv4mpegpipe hd.y4m
x264q() { x264 --quiet --keyint 25 "$@" 2>/dev/null; }
x264q --colormatrix smpte170m --range tv -o c601_tv.mkv sd.y4m
x264q --colormatrix smpte170m --range pc --input-range pc -o c601_pc.mkv sd.y4m
x264q --colormatrix bt709 --range tv -o c709_tv.mkv sd.y4m
x264q --colormatrix bt709 --range pc --input-range pc -o c709_pc.mkv sd.y4m
x264q --colormatrix bt2020nc --colorprim bt2020 --range tv -o c2020_tv.mkv sd.y4m
x264q --colormatrix bt2020nc --colorprim bt2020 --range pc --input-range pc -o c2020_pc.mkv sd.y4m
x264q -o untagged_hd.mkv hd.y4m
x264q -o untagged_sd.mkv sd.y4m

# HDR: 10-bit pictures from black to the signal's top, with colour.
ff -f lavfi -i "$(grad 320 240 10 yuv420p10le 1023)" -strict -1 -f yuv4mpegpipe deep.y4m
x265 --log-level error --input-depth 10 --output-depth 10 --keyint 25 \
    --colorprim bt2020 --transfer smpte2084 --colormatrix bt2020nc --range limited \
    --master-display "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)" \
    --max-cll "1000,400" --input deep.y4m -o pq.hevc 2>/dev/null
mkvmerge -q -o pq.mkv --default-duration 0:25fps pq.hevc
SvtAv1EncApp --preset 12 --input-depth 10 --color-primaries 9 --transfer-characteristics 18 \
    --matrix-coefficients 9 -i deep.y4m -b hlg.ivf >/dev/null 2>&1
ff -i hlg.ivf -c copy hlg.mp4
# PQ whose light level only the container gives (mkvmerge: 400 cd/m², a peak of 4): FFmpeg's
# chain reads no container levels, so its reference is told the peak.
x265 --log-level error --input-depth 10 --output-depth 10 --keyint 25 \
    --colorprim bt2020 --transfer smpte2084 --colormatrix bt2020nc --range limited \
    --input deep.y4m -o pq_plain.hevc 2>/dev/null
mkvmerge -q -o pq_stream.mkv --default-duration 0:25fps --max-content-light 0:400 \
    --max-frame-light 0:200 pq_plain.hevc
tm() { # tm PEAK (0: from the pictures' side data)
    echo "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0:peak=$1,zscale=t=bt709:m=bt709:r=pc,format=rgb24"
}
for c in pq.mkv hlg.mp4; do
    ff -i "$c" -vf "$(tm 0)" -frames:v 1 -f rawvideo "$c.rgb"
done
ff -i pq_stream.mkv -vf "$(tm 4)" -frames:v 1 -f rawvideo pq_stream.mkv.rgb

# Alpha: a picture with a horizontal alpha ramp.
ff -f lavfi -i "$(grad 320 240 10 yuv444p 255),format=yuva444p,geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='20+215*X/W'" \
    -c:v prores_ks -profile:v 4444 -pix_fmt yuva444p10le alpha_prores.mov
ff -f lavfi -i "$(grad 320 240 10 yuv444p 255),format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='20+215*X/W'" \
    -c:v qtrle -pix_fmt argb alpha_qtrle.mov
ff -f lavfi -i "$(grad 320 240 10 yuv420p 255),format=yuva420p,geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='20+215*X/W'" \
    -c:v libvpx-vp9 -b:v 1M -auto-alt-ref 0 alpha_vp9.webm

# Mirrored display matrices, written into the MP4 track header (ffmpeg writes none but turns).
x264q --keyint 25 -o mirror_src.264 sd.y4m
patch_tkhd() { # FILE A B C D: the matrix's 2x2 part, in whole units
    python3 - "$@" <<'PY'
import struct, sys
path, a, b, c, d = sys.argv[1], *map(int, sys.argv[2:])
data = bytearray(open(path, 'rb').read())
p = data.index(b'tkhd')
assert data[p + 4] == 0  # version 0
w = struct.unpack('>I', data[p + 80:p + 84])[0] >> 16
h = struct.unpack('>I', data[p + 84:p + 88])[0] >> 16
# Translation that keeps the picture at the origin, as writers put it.
tx = w if a < 0 or c < 0 else 0
ty = h if b < 0 or d < 0 else 0
m = [a << 16, b << 16, 0, c << 16, d << 16, 0, tx << 16, ty << 16, 1 << 30]
data[p + 44:p + 80] = struct.pack('>9i', *m)
open(path, 'wb').write(data)
PY
}
ff -r 25 -i mirror_src.264 -c copy mirror_h.mp4
patch_tkhd mirror_h.mp4 -1 0 0 1
ff -r 25 -i mirror_src.264 -c copy mirror_t.mp4
patch_tkhd mirror_t.mp4 0 1 1 0
ff -noautorotate -i mirror_h.mp4 -vf hflip -frames:v 1 -pix_fmt rgb24 -f rawvideo mirror_h.mp4.rgb
ff -noautorotate -i mirror_t.mp4 -vf transpose=cclock_flip -frames:v 1 -pix_fmt rgb24 -f rawvideo mirror_t.mp4.rgb

# Interlaced: 50 pictures a second woven into 25 frames of two fields, with motion.
weave() { # weave ORDER (tff or bff)
    local mode=interleave_top
    [ "$1" = bff ] && mode=interleave_bottom
    echo "testsrc2=s=352x288:r=50:d=1.2,tinterlace=$mode,setfield=$1"
}
ff -f lavfi -i "$(weave bff)" -c:v mpeg2video -flags +ilme+ildct -top 0 -g 12 -bf 2 -q:v 3 \
    il_mpeg2_bff.mpg
ff -f lavfi -i "$(weave tff)" -field_order tt -f yuv4mpegpipe il_tff.y4m
mpeg2enc -v 0 -f 3 -b 3000 -I 1 -g 6 -G 12 -o il_mpeg2enc.m2v <il_tff.y4m
mkvmerge -q -o il_mpeg2enc.mkv --default-duration 0:25fps il_mpeg2enc.m2v
rm il_mpeg2enc.m2v
x264q --tff --keyint 12 -o il_h264_tff.mkv il_tff.y4m
ff -f lavfi -i "$(weave bff)" -field_order bb -f yuv4mpegpipe il_bff.y4m
x264q --bff --keyint 12 -o il_h264_bff.mkv il_bff.y4m
for c in il_*.mpg il_*.mkv; do
    ff -i "$c" -vf bwdif=mode=send_frame:parity=auto:deint=interlaced -pix_fmt yuv420p \
        -f rawvideo "$c.yuv"
done

# Theora whose AVI index calls every picture a key frame (key frames really every 12th).
ff -f lavfi -i testsrc2=s=320x240:r=25:d=2 \
    -c:v libtheora -g 12 -q:v 7 theora_src.ogg
ff -i theora_src.ogg -c copy theora_allkey.avi
python3 - theora_allkey.avi <<'PY'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
p = data.rindex(b'idx1')
size = struct.unpack('<I', data[p + 4:p + 8])[0]
for e in range(p + 8, p + 8 + size, 16):
    if data[e + 2:e + 4] in (b'dc', b'db'):
        flags = struct.unpack('<I', data[e + 4:e + 8])[0] | 0x10
        data[e + 4:e + 8] = struct.pack('<I', flags)
open(path, 'wb').write(data)
PY
ff -i theora_src.ogg -pix_fmt yuv420p -f rawvideo theora_allkey.avi.yuv

rm -f ./*.y4m ./*.hevc ./*.ivf ./*.264 theora_src.ogg
clip_set_finish
