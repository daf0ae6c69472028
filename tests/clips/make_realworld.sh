#!/usr/bin/env bash
# Makes the real-world test clips into OUTDIR: files written by other encoders and muxers than
# ffmpeg's own (x264, x265, vpxenc, aomenc, GStreamer, mkvmerge, flac), and ffmpeg files with the
# traits cameras, DVDs and broadcasts have (program streams with a navigation stream, transport
# streams far from time 0, fragments, AVI without timestamps or index, full-range MJPEG,
# multichannel and 96 kHz sound, rotation, non-square pixels, one- and two-frame files).
#
# Every picture is drawn at 16x16 and scaled up without filtering: its top half shows the frame
# number as 16 bars (bar k bright when bit k is set), its bottom half colour patches that differ
# in luma and both chroma planes from column to column, so a wrong matrix or range shows.
#
# Beside each clip with sound, <clip>.level holds the mean level (dBFS) of FFmpeg's own decode
# of its default audio stream mixed down to stereo, which the tests compare against.
#
# The set is made once and shared by the builds of a checkout (clip_set.sh).
set -euo pipefail

. "$(dirname "$0")/clip_set.sh"
clip_set_begin "$0" "$@"
cd "$tmp"

# src RATE SECONDS WIDTH HEIGHT PIXFMT: the numbered picture with colour patches.
src() {
    # Chroma planes are sampled at their own size: X/SW and Y/SH are luma coordinates.
    echo "color=c=black:s=16x16:r=$1:d=$2,format=$5,geq=lum='if(lt(Y,8),if(mod(floor(N/pow(2,floor(X))),2),235,16),40+X*10+(Y-8)*4)':cb='if(lt(Y/SH,8),128,40+floor(X/SW)*11)':cr='if(lt(Y/SH,8),128,220-floor(X/SW)*11+(floor(Y/SH)-8)*2)',scale=$3:$4:flags=neighbor,setsar=1"
}
tone() { # tone FREQ RATE SECONDS
    echo "sine=frequency=$1:sample_rate=$2:duration=$3"
}
x264ff() { echo "-c:v libx264 -preset veryfast"; }

# Raw pictures for the standalone encoders.
ff -f lavfi -i "$(src 25 2 320 240 yuv444p)" -f yuv4mpegpipe -strict -1 s444.y4m
ff -f lavfi -i "$(src 25 2 320 240 yuv420p)" -f yuv4mpegpipe s420.y4m
ff -f lavfi -i "$(src 30 2 640 360 yuv420p)" -f yuv4mpegpipe hd.y4m
# A phone's portrait picture as its sensor stores it: on its side, one way and the other.
ff -f lavfi -i "$(src 30 2 360 640 yuv420p),transpose=clock" -f yuv4mpegpipe side_cw.y4m
ff -f lavfi -i "$(src 30 2 360 640 yuv420p),transpose=cclock" -f yuv4mpegpipe side_ccw.y4m

# x264: High 4:4:4 Predictive, High 10, BT.709, and a raw elementary stream (B-frames by default).
x264 --quiet --output-csp i444 --profile high444 --keyint 25 -o h264_444.mkv s444.y4m 2>/dev/null
x264 --quiet --output-depth 10 --keyint 25 -o h264_10bit.mkv s420.y4m 2>/dev/null
x264 --quiet --keyint 25 --colormatrix bt709 --colorprim bt709 --transfer bt709 --range tv \
    -o h264_709.mkv s420.y4m 2>/dev/null
x264 --quiet --keyint 25 -o raw.264 s420.y4m 2>/dev/null
# Planar RGB (x264's GBR output).
x264 --quiet --output-csp rgb --keyint 25 -o rgb.mkv s444.y4m 2>/dev/null
# x265 12-bit 4:2:2, muxed by mkvmerge.
ff -f lavfi -i "$(src 25 2 320 240 yuv422p)" -f yuv4mpegpipe s422.y4m
x265 --log-level error --keyint 25 --output-depth 12 --input s422.y4m -o h12.hevc 2>/dev/null
mkvmerge -q -o hevc_12bit_422.mkv --default-duration 0:25fps h12.hevc
# RGBA with alpha (PNG pictures): its colours (the alpha is tested with the picture traits).
ff -f lavfi -i "$(src 25 2 320 240 yuv444p),format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,W/2),255,128)'" \
    -c:v png alpha.mov

# Phone video: x265 10-bit and x264 pictures stored on their side, remuxed with the display
# matrix that turns them upright (rotate=90 turns counter-clockwise as FFmpeg shows it).
# A raw stream carries no times: mkvmerge and x264's own muxer give them from the bitstream.
x265 --log-level error --keyint 30 --output-depth 10 --input side_cw.y4m -o hevc.hevc 2>/dev/null
mkvmerge -q -o hevc.mkv --default-duration 0:30fps hevc.hevc
ff -i hevc.mkv -c copy -metadata:s:v:0 rotate=90 hevc_rot90.mp4
x264 --quiet --keyint 30 -o side.mkv side_ccw.y4m 2>/dev/null
ff -i side.mkv -c copy -metadata:s:v:0 rotate=270 h264_rot270.mp4

# WebM from libvpx and libaom, one remuxed by GStreamer, VP9 in 4:4:4 (profile 1).
vpxenc -q --codec=vp8 --webm -o vp8.webm hd.y4m 2>/dev/null
gst-launch-1.0 -q filesrc location=vp8.webm ! matroskademux ! webmmux ! \
    filesink location=vp8_gst.webm >/dev/null
vpxenc -q --codec=vp9 --profile=1 --webm -o vp9_444.webm s444.y4m 2>/dev/null
aomenc -q --cpu-used=8 --limit=20 --webm -o av1.webm hd.y4m 2>/dev/null

# Ogg Theora 4:4:4 from GStreamer.
gst-launch-1.0 -q filesrc location=s444.y4m ! y4mdec ! theoraenc ! oggmux ! \
    filesink location=theora_444.ogg >/dev/null

# DVD program stream: a navigation data stream first, MPEG-2 with B-frames, MP2 sound.
ff -f lavfi -i "$(src 25 3 352 288 yuv420p)" -f lavfi -i "$(tone 440 48000 3)" \
    -c:v mpeg2video -bf 2 -g 12 -c:a mp2 -b:a 192k -f dvd ps.mpg

# Broadcast/camcorder transport stream starting at 3,600 s.
ff -f lavfi -i "$(src 25 3 320 240 yuv420p)" -f lavfi -i "$(tone 550 48000 3)" \
    $(x264ff) -pix_fmt yuv420p -g 25 -c:a aac -b:a 96k -output_ts_offset 3600 ts_3600.ts

# A broadcast recording cut at a packet boundary in the middle of a picture group, its times
# near 59,857 s: it starts with pictures whose references are missing.
ff -f lavfi -i "$(src 25 3 320 240 yuv420p)" -f lavfi -i "$(tone 550 48000 3)" \
    $(x264ff) -pix_fmt yuv420p -g 25 -x264-params repeat-headers=1 -c:a aac -b:a 96k \
    -output_ts_offset 59856 whole.ts
size=$(stat -c %s whole.ts)
tail -c +$((size * 2 / 5 / 188 * 188 + 1)) whole.ts >cut.ts
rm whole.ts

# Fragmented MP4 cut from a live stream at 66 s: the HLS muxer's init segment and media
# segments one after the other (fragments carry their own times; no index anywhere).
ff -f lavfi -i "$(src 25 3 320 240 yuv420p)" -f lavfi -i "$(tone 660 48000 3)" \
    $(x264ff) -pix_fmt yuv420p -g 25 -c:a aac -b:a 96k -output_ts_offset 66 live.ts
mkdir hls
ff -copyts -i live.ts -c copy -bsf:a aac_adtstoasc -f hls -hls_segment_type fmp4 -hls_time 1 \
    -hls_fmp4_init_filename init.mp4 -hls_segment_filename 'hls/seg%d.m4s' hls/live.m3u8
cat hls/init.mp4 hls/seg*.m4s >frag_66.mp4
rm -rf hls live.ts

# AVI: MPEG-4 part 2 with B-frames (packets carry no presentation time), and the same without
# its index (the idx1 chunk at the end cut off).
ff -f lavfi -i "$(src 25 3 320 240 yuv420p)" -f lavfi -i "$(tone 440 48000 3)" \
    -c:v mpeg4 -q:v 3 -bf 2 -g 25 -c:a libmp3lame -b:a 128k bframes.avi
idx=$(grep -obUaP 'idx1' bframes.avi | tail -1 | cut -d: -f1)
head -c "$idx" bframes.avi >noindex.avi

# Full-range (JPEG-range) Motion-JPEG 4:2:2 with 8-bit PCM sound at 11,025 Hz.
ff -f lavfi -i "$(src 25 2 320 240 yuvj422p)" -f lavfi -i "$(tone 440 11025 2)" \
    -c:v mjpeg -q:v 2 -pix_fmt yuvj422p -c:a pcm_u8 mjpeg_full.avi

# 5.1 AAC, a different tone in each channel.
ff -f lavfi -i "$(src 25 2 320 240 yuv420p)" \
    -f lavfi -i "aevalsrc=exprs=0.2*sin(2*PI*440*t)|0.2*sin(2*PI*550*t)|0.3*sin(2*PI*660*t)|0.1*sin(2*PI*60*t)|0.2*sin(2*PI*770*t)|0.2*sin(2*PI*880*t):c=5.1:s=48000:d=2" \
    $(x264ff) -pix_fmt yuv420p -c:a aac -b:a 256k aac51.mp4

# 96 kHz 24-bit FLAC (the flac tool) in a quad layout with sound only at the back, muxed by
# mkvmerge with an x264 stream: a default 4.0 layout would put it in the centre instead.
ff -f lavfi -i "aevalsrc=exprs=0|0|0.3*sin(2*PI*500*t)|0.3*sin(2*PI*700*t):c=quad:s=96000:d=2" \
    -c:a pcm_s24le quad96.wav
flac --silent --force -o quad96.flac quad96.wav
mkvmerge -q -o flac96.mkv --default-duration 0:25fps raw.264 quad96.flac

# Two audio streams; the second is the default one.
ff -f lavfi -i "$(src 25 2 320 240 yuv420p)" -f lavfi -i "$(tone 440 48000 2)" \
    -f lavfi -i "$(tone 880 48000 2),volume=0.25" -map 0 -map 1 -map 2 \
    $(x264ff) -pix_fmt yuv420p -c:a aac -b:a 96k \
    -disposition:a:0 0 -disposition:a:1 default two_audio.mkv

# Non-square pixels: 240x180 stored, 4:3 pixels, shown as 320x180.
ff -f lavfi -i "$(src 25 2 240 180 yuv420p),setsar=4/3" -f lavfi -i "$(tone 440 48000 2)" \
    $(x264ff) -pix_fmt yuv420p -c:a aac -b:a 96k sar.mkv

# Very short files, video only.
ff -f lavfi -i "$(src 25 0.08 320 240 yuv420p)" $(x264ff) -pix_fmt yuv420p two_frames.mp4
ff -f lavfi -i "$(src 25 0.04 320 240 yuv420p)" -c:v libvpx -b:v 200k one_frame.webm

# raw.264 stays: a clip of its own.
rm -f ./*.y4m ./*.hevc hevc.mkv side.mkv quad96.wav quad96.flac

for f in *; do
    [ -f "$f" ] || continue
    if [ -n "$(ffprobe -v quiet -select_streams a -show_entries stream=index -of csv=p=0 "$f")" ]; then
        # The default audio stream, else the first.
        streams=$(ffprobe -v quiet -select_streams a -show_entries stream=index:stream_disposition=default \
            -of csv=p=0 "$f")
        a=$(echo "$streams" | awk -F, '$2 == 1 { print $1; exit }')
        [ -n "$a" ] || a=$(echo "$streams" | head -1 | cut -d, -f1)
        ffmpeg -hide_banner -nostdin -i "$f" -map "0:$a" -af aformat=channel_layouts=stereo,volumedetect \
            -f null - 2>&1 |
            sed -n 's/.*mean_volume: \(-\?[0-9.]*\) dB.*/\1/p' >"$f.level"
    fi
done

clip_set_finish
