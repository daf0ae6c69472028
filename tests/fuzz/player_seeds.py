#!/usr/bin/env python3
"""Writes the seed inputs of the player fuzz target (PlayerFuzz.cpp) into corpus/player/.

Each seed is a readable list of calls here; the bytes follow the target's reading: a first
byte for dropLateFrames, then per call its number and its argument bytes."""
import os

CLIPS = ["h264_aac.mp4", "other.mkv", "mpeg4.avi", "video_only.mp4", "h264_60fps.mp4",
         "start_offset.mp4", "audio_only.m4a", "truncated.mp4", "no_such_file.mp4",
         "h264_refs.mp4"]
RATES = ["nan", "inf", "-inf", 0, 1e-300, -1e-300, 1e-12, 1 / 64, -1 / 64, 100, -100, 8, -8,
         4, -4, 2, -2, 1, -1, 0.5, -0.5, 1.5, 3.7]
CACHE = [-1, 0, 1, 8, 64, 512, "INT_MAX", "INT_MIN"]
CAPS = [-1, 0, 1, 30, 60, 1000, "nan", "inf", 1e-300, 1e300]
SPECIAL = ["nan", "inf", "-inf", "1e308", "-1e308", "1e-300", "", "abc", "-0", "1.99",
           "3.999", "4.04", "0.04", "2", "1e9", "-1e9"]
CALLS = {"append": 0, "insert": 2, "remove": 3, "swap": 4, "split": 5, "merge": 6,
         "seek": 7, "progress": 8, "go": 9, "prev": 10, "next": 11, "play": 12, "pause": 13,
         "rate": 14, "cache": 15, "cap": 16, "info": 17, "volume": 18, "playerinfo": 19,
         "spin": 20, "waitseek": 22, "longspin": 23}


def time(t):
    if isinstance(t, str):
        return 240 + SPECIAL.index(t)
    return min(239, max(0, round((t + 1) / 0.0264)))


def index(i):
    return {"INT_MAX": 254, "INT_MIN": 255}.get(i, i + 2 if isinstance(i, int) else 0)


def encode(drop_late, calls):
    out = [1 if drop_late else 0]
    for name, *args in calls:
        out.append(CALLS[name])
        if name == "append":
            out += [CLIPS.index(args[0]), time(args[1]), time(args[2])]
        elif name == "insert":
            out += [index(args[0]), CLIPS.index(args[1]), time(args[2]), time(args[3])]
        elif name in ("remove", "merge", "info"):
            out.append(index(args[0]))
        elif name == "swap":
            out += [index(args[0]), index(args[1])]
        elif name in ("split", "go"):
            out += [index(args[0]), time(args[1])]
        elif name in ("seek", "progress"):
            out.append(time(args[0]))
        elif name == "rate":
            out.append(RATES.index(args[0]))
        elif name == "cache":
            out.append(CACHE.index(args[0]))
        elif name == "cap":
            out.append(CAPS.index(args[0]))
        elif name == "volume":
            out += [time(args[0]), 1 if args[1] else 0]
        elif name in ("spin", "waitseek", "longspin"):
            out.append(args[0] if args else 0)
    return bytes(out)


SEEDS = {
    "play_seek_step": (True, [
        ("append", "h264_aac.mp4", 0, 4), ("append", "other.mkv", 0.5, 2.5), ("play",),
        ("longspin", 200), ("pause",), ("waitseek", 150), ("seek", 1.2), ("waitseek", 150),
        ("next",), ("next",), ("prev",), ("waitseek", 150), ("progress", 4.3),
        ("waitseek", 150), ("play",), ("longspin", 250)]),
    "edits_while_playing": (False, [
        ("append", "h264_aac.mp4", 0, 4), ("append", "other.mkv", 0, 3),
        ("append", "mpeg4.avi", 0, 2), ("play",), ("longspin", 100), ("swap", 0, 3),
        ("split", 1, 1.0), ("merge", 1), ("seek", 2.0), ("remove", 0), ("waitseek", 200),
        ("insert", 0, "video_only.mp4", 0.2, 1.8), ("swap", 2, 0), ("remove", 1),
        ("longspin", 200)]),
    "rates": (True, [
        ("append", "h264_aac.mp4", 0, 4), ("append", "h264_60fps.mp4", 0, 2), ("play",),
        ("rate", 8), ("longspin", 200), ("rate", -2), ("longspin", 200), ("rate", "nan"),
        ("rate", 1e-300), ("rate", 0), ("rate", 100), ("rate", -100), ("rate", 1 / 64),
        ("spin", 30), ("rate", 0.5), ("longspin", 100), ("pause",)]),
    "cache_and_caps": (False, [
        ("append", "h264_refs.mp4", 0, 2), ("append", "h264_aac.mp4", 1, 3), ("cache", 0),
        ("seek", 1.5), ("waitseek", 200), ("cache", "INT_MAX"), ("prev",), ("prev",),
        ("waitseek", 200), ("cache", -1), ("cache", 1), ("cap", 0), ("cap", "nan"),
        ("play",), ("rate", -4), ("longspin", 250), ("cache", "INT_MIN"), ("cap", 1e-300)]),
    "files_that_do_not_play": (True, [
        ("append", "no_such_file.mp4", 0, 2), ("append", "truncated.mp4", 0, 4),
        ("append", "audio_only.m4a", 0, 2), ("append", "start_offset.mp4", 1, 3),
        ("play",), ("longspin", 200), ("progress", "1e308"), ("waitseek", 200),
        ("go", 3, 1.5), ("waitseek", 200), ("go", 1, "nan"), ("info", 7), ("playerinfo",)]),
    "empty_timeline": (False, [
        ("play",), ("pause",), ("seek", 1), ("progress", -1), ("prev",), ("next",),
        ("remove", 0), ("swap", 0, 1), ("split", 0, 1), ("merge", 0), ("info", "INT_MIN"),
        ("rate", -1), ("play",), ("spin", 20), ("append", "video_only.mp4", 0, 2),
        ("remove", 0), ("waitseek", 100)]),
    "zero_length_clips": (False, [
        ("append", "h264_aac.mp4", 2, 1), ("append", "other.mkv", -3, 1),
        ("append", "h264_aac.mp4", 3, 3), ("remove", 1), ("append", "mpeg4.avi", 0.3, 0.3),
        ("play",), ("longspin", 150), ("next",), ("prev",), ("waitseek", 150),
        ("split", 0, 2.5), ("merge", 0), ("volume", 0.5, True), ("remove", 0),
        ("remove", 0), ("remove", 0)]),
}

if __name__ == "__main__":
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "player")
    os.makedirs(here, exist_ok=True)
    for name, (drop_late, calls) in SEEDS.items():
        with open(os.path.join(here, name + ".bin"), "wb") as f:
            f.write(encode(drop_late, calls))
