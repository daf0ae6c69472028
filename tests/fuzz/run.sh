#!/usr/bin/env bash
# Runs each fuzz program of a fuzz build for a bounded time: run.sh BUILD_DIR [TARGET...]
#
# FUZZ_SECONDS (default 60) is the time per target. Each target grows its own corpus under
# BUILD_DIR/fuzz/corpus/<target>, starting from the committed seeds, so later runs go on from
# where earlier ones stopped. Fuzzing goes on after a failure (libFuzzer's fork mode, one child
# at a time); every failing input is then run alone and known by its failure: the kind of error
# and the first function of the project on its stack. A failure like one of the inputs waiting
# in tests/fuzz/regressions/<target>/pending/ (faults not mended yet) is known; a new one is
# copied there (commit it with a line in that folder's README.md; once its fault is mended,
# move it up one folder, where the suite replays it). Exits non-zero on a new failure.
set -uo pipefail

build=${1:?usage: run.sh BUILD_DIR [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(json decoder effect player)
seconds=${FUZZ_SECONDS:-60}
src=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$src/../.." && pwd)
work=$(cd "$build" && pwd)/fuzz

export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export LSAN_OPTIONS=suppressions=$src/../sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export CORVABASE_LOG_LEVEL=0 SDL_AUDIODRIVER=dummy

# Per target: the longest input and the time one input may take.
declare -A max_len=([json]=4096 [decoder]=65536 [effect]=8192 [player]=512)
declare -A timeout=([json]=10 [decoder]=30 [effect]=30 [player]=60)

# The player target plays the test clips: make them where the build expects them.
for t in "${targets[@]}"; do
    if [ "$t" = player ]; then
        clips=$(sed -n 's/^VELA_CLIPS_DIR:PATH=//p' "$build/CMakeCache.txt")
        export VELA_TEST_CLIPS=${clips:-$work/clips}
        "$root/tests/clips/make_clips.sh" "$VELA_TEST_CLIPS" >/dev/null || exit 1
    fi
done

# How an input fails when run alone: "kind | function", or nothing when it does not fail.
signature() {
    local out kind frame
    out=$(timeout 300 "$1" -timeout=120 "$2" 2>&1) && return 0
    kind=$(grep -m1 -oE "Assertion .* failed at [^ ]*|ERROR: AddressSanitizer: [a-zA-Z-]+|runtime error: .*|fuzz check failed: [^(]*|ERROR: LeakSanitizer|ERROR: libFuzzer: [a-z -]+" <<<"$out" |
        sed -E 's/[-+]?[0-9][0-9.e+]*/N/g')
    frame=$(grep -E '^ *#[0-9]+ .* in ' <<<"$out" | grep -E "$root/(src|sdk)/" | head -1 |
        sed -E 's/.* in ([^(]*)\(.*/\1/')
    echo "${kind:-crash} | ${frame:-outside the project}"
}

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
    pending=$src/regressions/$t/pending
    mkdir -p "$corpus" "$artifacts"
    ls "$artifacts" >"$work/$t.before"
    echo "fuzz: $t for ${seconds}s"
    "$program" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -timeout="${timeout[$t]}" -max_len="${max_len[$t]}" \
        -rss_limit_mb=4096 -artifact_prefix="$artifacts/" "$corpus" "$src/corpus/$t" \
        >"$work/$t.log" 2>&1
    grep -E '^#[0-9]+: cov: ' "$work/$t.log" | tail -1 | sed "s/^/fuzz: $t /"
    known=()
    if [ -d "$pending" ]; then
        for p in "$pending"/*; do
            [ -f "$p" ] && [ "${p##*/}" != README.md ] && known+=("$(signature "$program" "$p")")
        done
    fi
    for a in $(ls "$artifacts" | grep -vxF -f "$work/$t.before"); do
        sig=$(signature "$program" "$artifacts/$a")
        if [ -z "$sig" ]; then
            echo "fuzz: $t: $a does not fail when run alone"
        elif printf '%s\n' "${known[@]}" | grep -qxF -- "$sig"; then
            echo "fuzz: $t: $a: known ($sig)"
        else
            failed=1
            known+=("$sig")
            mkdir -p "$pending"
            cp "$artifacts/$a" "$pending/"
            echo "fuzz: $t: NEW FAILURE $a: $sig; copied to tests/fuzz/regressions/$t/pending/" >&2
        fi
    done
done
exit $failed
