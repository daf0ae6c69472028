#!/usr/bin/env bash
# Makes the test clips into OUTDIR with the ffmpeg tool.
#
# Every video frame shows its own number as 16 vertical bars (bar k bright when bit k is set).
# The bars are drawn at 16x16 and scaled up without filtering, which keeps the large clips fast;
# the pixels stay square (the scaler would otherwise keep the 16x16 picture's square shape).
# Next to each clip with video, <clip>.frames lists the presentation time of every frame as
# ffprobe sees it (one per line, in presentation order), so tests compare against an independent
# reading of the file.
#
# The set is made once and shared by the builds of a checkout (clip_set.sh: a checksum stamp,
# made in a temporary folder and renamed into place).
set -euo pipefail

. "$(dirname "$0")/clip_set.sh"
clip_set_begin "$0" "$@"

tone() { # tone FREQ RATE SECONDS CHANNELS
    echo "sine=frequency=$1:sample_rate=$2:duration=$3,aformat=channel_layouts=$4"
}

x264() { echo "-c:v libx264 -preset veryfast -pix_fmt yuv420p"; }

# The main clip: B-frames (x264's default), a key frame every second, index at the front so
# that its first half (truncated.mp4) still opens.
ff -f lavfi -i "$(bars 25 4 320 240)" -f lavfi -i "$(tone 440 48000 4 stereo)" \
    $(x264) -bf 3 -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -b:a 96k \
    -movflags +faststart "$tmp/h264_aac.mp4"

ff -f lavfi -i "$(bars 30 3 240 180)" -f lavfi -i "$(tone 880 44100 3 stereo)" \
    $(x264) -c:a aac -b:a 96k "$tmp/other.mkv"

ff -f lavfi -i "$(bars 60 2 320 240)" -f lavfi -i "$(tone 660 48000 2 stereo)" \
    $(x264) -c:a aac -b:a 96k "$tmp/h264_60fps.mp4"

ff -f lavfi -i "$(bars 25 4 1920 1080)" -f lavfi -i "$(tone 550 48000 4 stereo)" \
    $(x264) -g 50 -keyint_min 50 -sc_threshold 0 -c:a aac -b:a 96k "$tmp/h264_1080p.mp4"

# Costly to decode (about 30 ms a frame on one core): the bars across the middle, fixed-seed
# noise above and below them. Seeks on it take longer than a burst's 10 ms between requests.
ff -f lavfi -i "$(bars 25 4 1920 1080)" \
    -f lavfi -i "color=c=gray:s=1920x360:r=25:d=4,format=yuv420p,noise=alls=80:allf=t+u:all_seed=7" \
    -filter_complex "[1]split[n1][n2];[0][n1]overlay=0:0[a];[a][n2]overlay=0:720,format=yuv420p" \
    $(x264) -g 50 -keyint_min 50 -sc_threshold 0 "$tmp/busy_1080p.mp4"

# Long enough for shuttle rates up to 8 over a few seconds, and for reverse play over many
# groups of pictures (1080p, 2-second groups).
ff -f lavfi -i "$(bars 25 20 320 240)" -f lavfi -i "$(tone 440 48000 20 stereo)" \
    $(x264) -g 25 -keyint_min 25 -sc_threshold 0 -c:a aac -b:a 96k "$tmp/long.mp4"

ff -f lavfi -i "$(bars 25 10 1920 1080)" \
    $(x264) -g 50 -keyint_min 50 -sc_threshold 0 "$tmp/long_1080p.mp4"

# Sound whose pitch steps from 440 to 880 Hz at 2 s: where the step is heard shows how fast the
# sound went, and its pitch whether it was kept.
ff -f lavfi -i "$(bars 25 4 320 240)" \
    -f lavfi -i "aevalsrc=exprs=0.5*sin(2*PI*if(lt(t\,2)\,440\,880)*t):s=48000:d=4:c=stereo" \
    $(x264) -c:a aac -b:a 96k "$tmp/tone_step.mp4"

ff -f lavfi -i "$(bars 25 2 320 240)" -f lavfi -i "$(tone 440 48000 2 stereo)" \
    -c:v mpeg4 -q:v 3 -c:a libmp3lame -b:a 128k "$tmp/mpeg4.avi"

ff -f lavfi -i "$(bars 25 2 320 240)" $(x264) "$tmp/video_only.mp4"

# Every frame a reference: no B-frames.
ff -f lavfi -i "$(bars 25 2 320 240)" $(x264) -bf 0 -g 25 -keyint_min 25 -sc_threshold 0 \
    "$tmp/h264_refs.mp4"

ff -f lavfi -i "$(tone 440 48000 2 stereo)" -c:a aac -b:a 96k "$tmp/audio_only.m4a"

ff -f lavfi -i "$(bars 25 2 320 240)" -f lavfi -i "$(tone 440 48000 2 mono)" \
    $(x264) -c:a aac -b:a 64k "$tmp/mono.mp4"

ff -f lavfi -i "$(bars 25 2 320 240)" -f lavfi -i "$(tone 440 48000 2 stereo)" \
    $(x264) -c:a pcm_s16le "$tmp/pcm.mov"

ff -f lavfi -i "$(bars 25 2 320 240)" -f lavfi -i "$(tone 440 48000 2 stereo)" \
    $(x264) -c:a aac -b:a 96k -output_ts_offset 1 "$tmp/start_offset.mp4"

# Neither pictures nor sound: subtitles alone.
printf '1\n00:00:00,000 --> 00:00:01,500\nOne\n\n2\n00:00:01,500 --> 00:00:03,000\nTwo\n' >"$tmp/subs.srt"
ff -i "$tmp/subs.srt" -c:s subrip "$tmp/subtitles_only.mkv"
rm "$tmp/subs.srt"

# Broken files.
: >"$tmp/empty.mp4"
# Fixed-seed noise, so every run sees the same bytes.
ff -f lavfi -i "anoisesrc=seed=7:sample_rate=16384:duration=2:amplitude=1" -ac 1 -f s16le - |
    head -c 65536 >"$tmp/random.mp4"
size=$(stat -c %s "$tmp/h264_aac.mp4")
head -c $((size / 2)) "$tmp/h264_aac.mp4" >"$tmp/truncated.mp4"

for f in h264_aac.mp4 other.mkv h264_60fps.mp4 h264_1080p.mp4 busy_1080p.mp4 long.mp4 long_1080p.mp4 mpeg4.avi video_only.mp4 \
    h264_refs.mp4 mono.mp4 pcm.mov start_offset.mp4; do
    ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 \
        "$tmp/$f" | sed -e 's/,.*//' -e '/^$/d' >"$tmp/$f.frames"
done

clip_set_finish
