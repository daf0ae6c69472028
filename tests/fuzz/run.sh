#!/usr/bin/env bash
# Runs each fuzz program of a fuzz build for a bounded time: run.sh BUILD_DIR [TARGET...]
#
# FUZZ_SECONDS (default 60) is the time per target. Each target grows its own corpus under
# BUILD_DIR/fuzz/corpus/<target>, starting from the committed seeds, so later runs go on from
# where earlier ones stopped. An input that makes a target fail is copied to
# tests/fuzz/regressions/<target>/pending/ (commit it; once its fault is mended, move it up
# one folder, where the suite replays it). Exits non-zero when any target failed.
set -uo pipefail

build=${1:?usage: run.sh BUILD_DIR [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(json decoder effect)
seconds=${FUZZ_SECONDS:-60}
src=$(cd "$(dirname "$0")" && pwd)
work=$(cd "$build" && pwd)/fuzz

export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export LSAN_OPTIONS=suppressions=$src/../sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export CORVABASE_LOG_LEVEL=0 SDL_AUDIODRIVER=dummy

# Per target: the longest input and the time one input may take.
declare -A max_len=([json]=4096 [decoder]=65536 [effect]=8192)
declare -A timeout=([json]=10 [decoder]=30 [effect]=30)

failed=0
for t in "${targets[@]}"; do
    program=$build/bin/fuzz_$t
    if [ ! -x "$program" ]; then
        echo "fuzz: $program is not built" >&2
        failed=1
        continue
    fi
    corpus=$work/corpus/$t
    artifacts=$work/artifacts/$t
    mkdir -p "$corpus" "$artifacts"
    before=$(ls "$artifacts" | wc -l)
    echo "fuzz: $t for ${seconds}s"
    "$program" -max_total_time="$seconds" -timeout="${timeout[$t]}" -max_len="${max_len[$t]}" \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" "$src/corpus/$t" >"$work/$t.log" 2>&1
    rc=$?
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$work/$t.log" \
        | sed "s/^/fuzz: $t /"
    if [ $rc -ne 0 ] || [ "$(ls "$artifacts" | wc -l)" -ne "$before" ]; then
        failed=1
        mkdir -p "$src/regressions/$t/pending"
        for a in "$artifacts"/*; do
            [ -e "$a" ] && cp -n "$a" "$src/regressions/$t/pending/"
        done
        echo "fuzz: $t FAILED (exit $rc); see $work/$t.log; inputs copied to" \
            "tests/fuzz/regressions/$t/pending/" >&2
        grep -E 'ERROR: |SUMMARY: |fuzz check failed' "$work/$t.log" | head -5 >&2
    fi
done
exit $failed
