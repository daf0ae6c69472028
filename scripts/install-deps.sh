#!/usr/bin/env bash
# Installs the Debian packages a build needs, when any is missing.
#
#   scripts/install-deps.sh [qt5|qt6] [test]
#
# The build set (always): what the component, velaplay, `make demo` and `make deb` need, for
# Qt 5 (the default) or Qt 6. `test` adds what the tests, benchmarks and fuzzers need: GoogleTest,
# X for the window tests, clang for the sanitizers and fuzzers, and the encoders and muxers the
# test clips are made with.
set -euo pipefail
qt=qt5
test=0
for arg in "$@"; do
  case "$arg" in
  qt5 | qt6) qt=$arg ;;
  test) test=1 ;;
  *)
    echo "usage: $0 [qt5|qt6] [test]" >&2
    exit 2
    ;;
  esac
done

PKGS=(
  cmake ninja-build pkg-config g++
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavfilter-dev
  rapidjson-dev libglew-dev libegl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri
  libyuv-dev libsdl2-dev
  libx11-dev libxext-dev
  # make demo: velaplay --demo makes its sample clips with the ffmpeg tool
  ffmpeg
  # make deb: dpkg-shlibdeps and file find the packages' run-time dependencies
  dpkg-dev file
)
if [ "$qt" = qt6 ]; then
  PKGS+=(qt6-base-dev qt6-base-dev-tools qt6-base-private-dev)
else
  PKGS+=(qtbase5-dev qtbase5-dev-tools qtbase5-private-dev)
fi
if [ "$test" = 1 ]; then
  PKGS+=(
    googletest libgtest-dev xvfb xauth x11-utils x11-apps imagemagick
    # sanitizer and fuzz builds, and `make format`
    clang libclang-rt-14-dev clang-format
    # tests/clips/make_realworld.sh: clips from other encoders and muxers than ffmpeg's
    x264 x265 vpx-tools aom-tools mkvtoolnix flac
    gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
    # tests/clips/make_picture_traits.sh: SVT-AV1 (HLG), mpeg2enc (interlaced MPEG-2), and the
    # Python that writes display matrices and index flags into the files
    svt-av1 mjpegtools python3
  )
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
