#!/usr/bin/env python3
"""Damages a Matroska file the way a broken download or disk does, deterministically.

usage: damage_mkv.py IN OUT [KEEP [whole]]

The Vorbis set-up header (the third header in the audio track's CodecPrivate) has 48 bytes
after its signature overwritten, so no Vorbis decoder can be set up. In the video track
(track 1) every block but every KEEP-th (default 4, counting from 0) has the second half of its
payload (with "whole", all of it) overwritten with a fixed pattern; the kept ones stay intact.
Sizes and the element structure are left as they are, so the file still opens.
"""
import sys

SEGMENT, CLUSTER, BLOCK_GROUP, SIMPLE_BLOCK, BLOCK = 0x18538067, 0x1F43B675, 0xA0, 0xA3, 0xA1
MASTERS = {SEGMENT, CLUSTER, BLOCK_GROUP}


def vint(data, pos, keep_marker):
    first = data[pos]
    length = 1
    while length <= 8 and not first & (0x80 >> (length - 1)):
        length += 1
    value = first if keep_marker else first & (0xFF >> length)
    for b in data[pos + 1:pos + length]:
        value = value << 8 | b
    return value, pos + length


def walk(data, start, end, blocks):
    pos = start
    while pos < end:
        ident, pos = vint(data, pos, True)
        size, pos = vint(data, pos, False)
        if size >= (1 << 56) - 1:  # unknown size: runs to the parent's end
            size = end - pos
        if ident in MASTERS:
            walk(data, pos, min(pos + size, end), blocks)
        elif ident in (SIMPLE_BLOCK, BLOCK):
            blocks.append((pos, size))
        pos += size


def main():
    src, dst = sys.argv[1], sys.argv[2]
    keep = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    half = len(sys.argv) <= 4 or sys.argv[4] != "whole"
    data = bytearray(open(src, 'rb').read())
    setup = data.find(b'\x05vorbis')
    if setup < 0:
        sys.exit('no Vorbis set-up header')
    data[setup + 7:setup + 55] = bytes((i * 37 + 11) & 0xFF for i in range(48))
    blocks = []
    walk(data, 0, len(data), blocks)
    video = 0
    for pos, size in blocks:
        track, payload = vint(data, pos, False)
        if track != 1:
            continue
        payload += 3  # timecode and flags
        if video % keep:
            length = pos + size - payload
            at = payload + (length // 2 if half else 0)
            data[at:pos + size] = bytes((i * 151 + 7) & 0xFF for i in range(pos + size - at))
        video += 1
    if video == 0:
        sys.exit('no video blocks')
    open(dst, 'wb').write(data)


main()
