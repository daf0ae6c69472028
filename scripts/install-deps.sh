#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need, when any is missing.
set -euo pipefail
PKGS=(
  cmake ninja-build pkg-config g++ clang clang-format libclang-rt-14-dev
  qtbase5-dev qtbase5-dev-tools
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavfilter-dev
  rapidjson-dev libglew-dev libegl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri
  libyuv-dev libsdl2-dev
  libx11-dev libxext-dev
  googletest libgtest-dev ffmpeg xvfb xauth x11-utils x11-apps imagemagick
  # make deb: dpkg-shlibdeps and file find the package's run-time dependencies
  dpkg-dev file
  # tests/clips/make_realworld.sh: clips from other encoders and muxers than ffmpeg's
  x264 x265 vpx-tools aom-tools mkvtoolnix flac
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # tests/clips/make_picture_traits.sh: SVT-AV1 (HLG), mpeg2enc (interlaced MPEG-2), and the
  # Python that writes display matrices and index flags into the files
  svt-av1 mjpegtools python3
)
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
