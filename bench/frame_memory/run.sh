#!/usr/bin/env bash
# Every case of frame_memory_bench, each in a process of its own: run.sh BUILD_DIR [CLIPS_DIR]
set -euo pipefail
bin=${1:?usage: run.sh BUILD_DIR [CLIPS_DIR]}/bin/frame_memory_bench
clips=(${2:+"$2"})
"$bin" "${clips[@]}" drop
"$bin" "${clips[@]}" from64
for limit in 512 128 0; do
    "$bin" "${clips[@]}" shuttle $limit
done
for limit in 512 64 0; do
    "$bin" "${clips[@]}" reverse $limit
done
"$bin" "${clips[@]}" players
