#!/usr/bin/env bash
# Makes the clips of frame timing and sound into OUTDIR, from several encoders and muxers
# (x264, x265, mkvmerge, flac, GStreamer, ffmpeg): frame times with jitter, a rate that changes,
# rates above the most frames a second, sound longer than the pictures, sound that starts late,
# files of sound alone, a transport stream whose clock wraps, and several mono tracks.
#
# Every picture shows its own number as 16 vertical bars (bar k bright when bit k is set), as
# the other test clips do. Beside each clip with video, <clip>.frames lists the presentation
# time of every frame as ffprobe gives it. Beside each clip with sound, <clip>.level holds the
# mean level (dBFS) of FFmpeg's own decode of its first audio stream as stereo, and
# <clip>.sound its length in seconds; <clip>.level0 and .level1 those of the first two tracks
# of the file with several mono tracks.
#
# The set is made once and shared by the builds of a checkout (clip_set.sh).
set -euo pipefail

. "$(dirname "$0")/clip_set.sh"
clip_set_begin "$0" "$@"
cd "$tmp"

tone() { # tone FREQ SECONDS
    echo "sine=frequency=$1:sample_rate=48000:duration=$2"
}

# A phone's 30 fps whose frame times jitter by 3 to 4 ms either way: x264's stream, given its
# times by mkvmerge from a timestamps file, remuxed to MP4.
ff -f lavfi -i "$(bars 30 4 320 240)" -f yuv4mpegpipe s30.y4m
x264 --quiet --keyint 30 --bframes 0 -o s30.264 s30.y4m 2>/dev/null
{
    echo "# timestamp format v2"
    for n in $(seq 0 119); do
        j=$(((n * 7919 % 4) - 2))              # -2..1
        [ "$j" -ge 0 ] && j=$((j + 3)) || j=$((j - 2))  # -4, -3, 3, 4
        [ "$n" -eq 0 ] && j=0
        echo "$(((n * 1000 + 15) / 30 + j))"
    done
} >jitter.txt
mkvmerge -q -o jitter.mkv --timestamps 0:jitter.txt s30.264
ff -i jitter.mkv -c copy jitter30.mp4

# Matroska from mkvmerge whose rate goes from 25 to 50 fps after 2 s (50 frames each).
ff -f lavfi -i "$(bars 25 4 320 240)" -f yuv4mpegpipe s25.y4m
x264 --quiet --keyint 25 --bframes 0 --frames 100 -o s25.264 s25.y4m 2>/dev/null
{
    echo "# timestamp format v2"
    for n in $(seq 0 99); do
        if [ "$n" -lt 50 ]; then echo $((n * 40)); else echo $((2000 + (n - 50) * 20)); fi
    done
} >vfr.txt
mkvmerge -q -o vfr25_50.mkv --timestamps 0:vfr.txt s25.264

# 60 fps from x264's own Matroska muxer, and 187 fps from ffmpeg.
ff -f lavfi -i "$(bars 60 2 320 240)" -f yuv4mpegpipe s60.y4m
x264 --quiet --keyint 60 -o fps60.mkv s60.y4m 2>/dev/null
ff -f lavfi -i "$(bars 187 2 320 240)" -c:v libx264 -preset veryfast -pix_fmt yuv420p fps187.mkv

# 4K 60 fps HEVC from x265, half a second.
ff -f lavfi -i "$(bars 60 0.5 3840 2160)" -f yuv4mpegpipe k4.y4m
x265 --log-level error --preset ultrafast --fps 60 --keyint 30 --input k4.y4m -o k4.hevc 2>/dev/null
mkvmerge -q -o hevc_4k60.mkv --default-duration 0:60fps k4.hevc

# Sound longer than the pictures: 2 s of video with 5 s of sound, in MP4 and in a transport
# stream (ffmpeg), and with two sound tracks muxed by mkvmerge.
ff -f lavfi -i "$(bars 25 2 320 240)" -f lavfi -i "$(tone 440 5)" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 96k long_sound.mp4
ff -f lavfi -i "$(bars 25 2 320 240)" -f lavfi -i "$(tone 440 5)" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 96k long_sound.ts
ff -f lavfi -i "$(tone 660 5)" -c:a libvorbis second.ogg
mkvmerge -q -o long_sound_3.mkv long_sound.mp4 second.ogg

# A transport stream whose 33-bit clock wraps 2.2 s in (at 95,443.7 s), 120 frames with sound.
ff -f lavfi -i "$(bars 25 4.8 320 240)" -f lavfi -i "$(tone 440 4.8)" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -c:a aac -b:a 96k \
    -output_ts_offset 95441.5 ts_wrap.ts

# A transport stream whose sound starts 8 s after its pictures, past the part of the file
# FFmpeg reads for the streams' formats.
ff -f lavfi -i "$(bars 25 9.5 320 240)" -itsoffset 8 -f lavfi -i "$(tone 440 1.5)" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 96k late_sound.ts

# MXF (ffmpeg) with four mono sound tracks of different tones and levels.
ff -f lavfi -i "$(bars 25 2 720 576)" -f lavfi -i "$(tone 440 2)" -f lavfi -i "$(tone 660 2),volume=0.5" \
    -f lavfi -i "$(tone 880 2)" -f lavfi -i "$(tone 1000 2)" -map 0 -map 1 -map 2 -map 3 -map 4 \
    -c:v mpeg2video -b:v 4M -c:a pcm_s16le -f mxf four_mono.mxf

# Sound alone, 2 s: WAV (ffmpeg), FLAC (the flac tool), Opus in Ogg (GStreamer), AAC in MP4.
ff -f lavfi -i "$(tone 550 2)" -c:a pcm_s16le sound.wav
flac --silent --force -o sound.flac sound.wav 2>/dev/null
gst-launch-1.0 -q filesrc location=sound.wav ! wavparse ! audioconvert ! audioresample ! \
    opusenc ! oggmux ! filesink location=sound.opus >/dev/null
ff -i sound.wav -c:a aac -b:a 96k sound.m4a

rm -f ./*.y4m ./*.264 ./*.hevc ./*.txt ./*.ogg jitter.mkv

for f in *; do
    [ -f "$f" ] || continue
    ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 "$f" |
        sed -e 's/,.*//' -e '/^$/d' >"$f.frames"
done

for f in *; do
    [ -f "$f" ] || continue
    case "$f" in *.frames) continue ;; esac
    if [ -n "$(ffprobe -v quiet -select_streams a -show_entries stream=index -of csv=p=0 "$f")" ]; then
        ffmpeg -hide_banner -nostdin -i "$f" -map 0:a:0 -af aformat=channel_layouts=stereo,volumedetect \
            -f null - 2>&1 | sed -n 's/.*mean_volume: \(-\?[0-9.]*\) dB.*/\1/p' >"$f.level"
        ffmpeg -hide_banner -nostdin -i "$f" -map 0:a:0 -f s16le -ac 2 -ar 48000 - 2>/dev/null |
            wc -c | awk '{ printf "%.4f\n", $1 / 192000 }' >"$f.sound"
    fi
done

# The first two tracks' own levels: the left and right channels heard.
for k in 0 1; do
    ffmpeg -hide_banner -nostdin -i four_mono.mxf -map "0:a:$k" -af volumedetect -f null - 2>&1 |
        sed -n 's/.*mean_volume: \(-\?[0-9.]*\) dB.*/\1/p' >"four_mono.mxf.level$k"
done

clip_set_finish
