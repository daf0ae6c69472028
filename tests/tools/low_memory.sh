#!/bin/bash
# velaplay under address-space caps from 0.7 to 3 GB, on clips with and without sound and at
# a seek: each run ends by itself (it may report errors, or play to its time limit), never by
# a signal or std::terminate.
# Usage: low_memory.sh VELAPLAY CLIPS_DIR [REPEATS]
set -u
velaplay=$1
clips=$2
repeats=${3:-2}
# Mesa's llvmpipe reserves address space for its compiler and crashes inside eglInitialize
# under such caps; softpipe stands in for the GPU here.
export GALLIUM_DRIVER=softpipe SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=offscreen
failures=0
for limit in 700000 1000000 1500000 2000000 3000000; do
  for clip in h264_aac.mp4 long_1080p.mp4 other.mkv; do
    for ((i = 0; i < repeats; ++i)); do
      run=$(mktemp -d)
      err=$run/err
      # Each run in a folder of its own, so that a core it leaves is its own.
      (cd "$run" || exit 1; ulimit -c unlimited 2>/dev/null; ulimit -v $limit
        exec "$velaplay" --quiet --max-seconds 2 --seek 1 "$clips/$clip") >/dev/null 2>"$err"
      rc=$?
      if [ $rc -ge 128 ] || grep -q "terminate called" "$err"; then
        echo "FAIL: ulimit -v $limit, $clip: exit $rc"
        grep -m3 "terminate\|what()" "$err"
        # The threads' backtraces, where the system left a core in the run's folder.
        core=$(ls "$run"/core* 2>/dev/null | head -n1)
        if [ -n "$core" ] && command -v gdb >/dev/null; then
          gdb -batch -nx -ex "thread apply all bt 30" "$velaplay" "$core" 2>/dev/null | grep -v "^\[New LWP"
        fi
        failures=$((failures + 1))
      else
        echo "ok: ulimit -v $limit, $clip: exit $rc, $(grep -c OnError "$err") errors logged"
      fi
      rm -rf "$run"
    done
  done
done
exit $((failures > 0))
