#!/bin/bash
# velaplay under address-space caps from 0.7 to 3 GB, on clips with and without sound, at a
# seek, with and without GPU effects (Mesa's software GL driver): each run ends by itself,
# never by a signal, std::terminate or the C library's exit for memory it could not find
# (127), and a run that shows no frame reports why (sigError, or CreateVideo's null).
# Usage: low_memory.sh VELAPLAY CLIPS_DIR [REPEATS [LIMITS_KB...]]
# LOW_MEMORY_CLIPS names the clips (default: h264_aac.mp4 long_1080p.mp4 other.mkv).
set -u
velaplay=$1
clips=$2
repeats=${3:-1}
shift $(($# < 3 ? $# : 3))
limits=("$@")
[ ${#limits[@]} -gt 0 ] || limits=(700000 1000000 1500000 2000000 3000000)
export SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=offscreen
failures=0
for limit in "${limits[@]}"; do
  for clip in ${LOW_MEMORY_CLIPS:-h264_aac.mp4 long_1080p.mp4 other.mkv}; do
    for effects in "" --effects; do
      for ((i = 0; i < repeats; ++i)); do
        run=$(mktemp -d)
        # Each run in a folder of its own, so that a core it leaves is its own.
        (cd "$run" || exit 1; ulimit -c unlimited 2>/dev/null; ulimit -v $limit
          exec "$velaplay" --quiet --max-seconds 2 --seek 1 $effects "$clips/$clip") \
          >"$run/out" 2>"$run/err"
        rc=$?
        what="ulimit -v $limit, $clip${effects:+ $effects}: exit $rc"
        frames=$(grep -c '"signal":"sigVideoFrame"' "$run/out")
        errors=$(grep -c '"signal":"sigError"' "$run/out")
        if [ $rc -ge 127 ] || grep -q "terminate called" "$run/err"; then
          echo "FAIL: $what"
          grep -m3 "terminate\|what()\|ABORT\|Assertion" "$run/err"
          # The threads' backtraces, where the system left a core in the run's folder.
          core=$(ls "$run"/core* 2>/dev/null | head -n1)
          if [ -n "$core" ] && command -v gdb >/dev/null; then
            gdb -batch -nx -ex "thread apply all bt 30" "$velaplay" "$core" 2>/dev/null |
              grep -v "^\[New LWP"
          fi
          failures=$((failures + 1))
        elif [ "$frames" -eq 0 ] && [ "$errors" -eq 0 ] && ! grep -q "returned null" "$run/err"
        then
          echo "FAIL: $what, no frame shown and no error reported"
          failures=$((failures + 1))
        else
          echo "ok: $what, $frames frames, $errors errors reported"
        fi
        rm -rf "$run"
      done
    done
  done
done
exit $((failures > 0))
