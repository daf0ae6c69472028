#!/usr/bin/env bash
# The Debian packages of `make deb` in a minimal Debian 12 system (a chroot made by debootstrap):
# both Qt majors installed at once, hosts built against each, then everything removed cleanly.
#
#   tests/install/deb_check.sh DEBDIR BUILD_QT5 BUILD_QT6 [WORK]
#
# DEBDIR holds the six packages; BUILD_QT5 and BUILD_QT6 are the build trees of both majors with
# their tests run (their clips and their install-test prefixes are used). WORK (default
# /var/tmp/velaplayer-deb-check) keeps the debootstrapped base system between runs; each run
# works in a fresh copy of it. Needs root, debootstrap and a Debian mirror (the machine's own,
# from its apt sources, or MIRROR=...). Not part of `make test`: it downloads Qt's -dev packages
# into the chroot and takes a few minutes. `make deb-check` runs it.
#
# In the chroot, with the packages installed from /usr:
#   - velaplay plays a clip through the Qt 5 component;
#   - a Qt Widgets host built with find_package(VelaPlayer) / find_package(VelaPlayerQt6) and one
#     built with pkg-config velaplayer / velaplayer-qt6 play a clip on the CPU and the GPU path;
#   - a host built with pkg-config against a prefix install of the same component runs the
#     prefix's library, not the package's in /usr;
#   - removing the packages leaves none of their files behind.
set -euo pipefail

die() {
    echo "deb_check: $*" >&2
    exit 1
}

[ $# -ge 3 ] || die "usage: $0 DEBDIR BUILD_QT5 BUILD_QT6 [WORK]"
debdir=$(cd "$1" && pwd)
build5=$(cd "$2" && pwd)
build6=$(cd "$3" && pwd)
work=${4:-/var/tmp/velaplayer-deb-check}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
[ "$(id -u)" = 0 ] || die "needs root (debootstrap, chroot)"
command -v debootstrap >/dev/null || die "needs debootstrap"

packages=(libvelaplayer1 libvelaplayer-dev libvelaplayerqt6-1 libvelaplayerqt6-dev velaplay
          velaplayer-effects)
debs=()
for p in "${packages[@]}"; do
    f=$(ls "$debdir/${p}"_*.deb 2>/dev/null | head -n 1)
    [ -n "$f" ] || die "no ${p}_*.deb in $debdir (make deb)"
    debs+=("$f")
done

# The machine's own mirror, unless one is given.
if [ -z "${MIRROR:-}" ]; then
    MIRROR=$(sed -n 's/^URIs: *\(http[^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/*.sources \
        2>/dev/null | head -n 1)
    [ -n "$MIRROR" ] || MIRROR=$(sed -n 's/^deb \(http[^ ]*\) bookworm .*/\1/p' \
        /etc/apt/sources.list 2>/dev/null | head -n 1)
    [ -n "$MIRROR" ] || MIRROR=http://deb.debian.org/debian
fi

mkdir -p "$work"
if [ ! -x "$work/base/usr/bin/apt-get" ]; then
    rm -rf "$work/base"
    echo "deb_check: debootstrap --variant=minbase bookworm from $MIRROR"
    debootstrap --variant=minbase bookworm "$work/base" "$MIRROR" >"$work/debootstrap.log" 2>&1 ||
        { tail -n 20 "$work/debootstrap.log" >&2; die "debootstrap failed"; }
fi

root=$work/root
umount_all() {
    for m in dev/shm dev/pts dev proc; do
        mountpoint -q "$root/$m" 2>/dev/null && umount -l "$root/$m"
    done
    return 0
}
trap umount_all EXIT
umount_all
rm -rf "$root"
mkdir -p "$root"
cp -a "$work/base/." "$root/"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -m 0700 "$root/tmp/runtime-root"

in_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive XDG_RUNTIME_DIR=/tmp/runtime-root QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy \
        CORVABASE_LOG_LEVEL=0 "$@"
}

# The packages, then what the host builds need (a compiler, CMake, pkg-config) and Mesa for
# the GPU path; apt takes the packages' dependencies from the mirror.
mkdir -p "$root/debs"
cp "${debs[@]}" "$root/debs/"
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends $(cd "$root" && ls debs/*.deb | sed 's|^|/|') \
    >"$work/install.log" 2>&1 || { tail -n 30 "$work/install.log" >&2; die "the packages do not install"; }
for p in "${packages[@]}"; do
    in_root dpkg-query -W -f='${Status}\n' "$p" | grep -q "install ok installed" || die "$p is not installed"
done
in_root apt-get install -y -qq --no-install-recommends g++ cmake ninja-build pkg-config \
    libegl-mesa0 libgl1-mesa-dri >>"$work/install.log" 2>&1 ||
    { tail -n 30 "$work/install.log" >&2; die "the build tools do not install"; }
echo "deb_check: installed ${packages[*]}"

# The sources the checks need, the clips and both build trees' prefix installs, each at its
# own path (their CMake and pkg-config files name it).
mkdir -p "$root/src/tests" "$root/clips"
cp -a "$source_dir/tests/install" "$source_dir/tests/support" "$root/src/tests/"
mkdir -p "$root/src/tests/effect/packages"
cp -a "$source_dir/tests/effect/packages/broken" "$root/src/tests/effect/packages/"
mkdir -p "$root/src/examples"
cp -a "$source_dir/examples/preview" "$root/src/examples/"
cp "$build5/clips/h264_aac.mp4" "$root/clips/"
for b in "$build5" "$build6"; do
    [ -d "$b/install-test/prefix" ] || die "$b/install-test/prefix is missing (run its tests)"
    mkdir -p "$root$b/install-test"
    cp -a "$b/install-test/prefix" "$root$b/install-test/"
done

check=/src/tests/install/install_check.sh
clip=/clips/h264_aac.mp4
effect=/src/tests/effect/packages/broken
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

out=$(in_root velaplay --quiet "$clip@0:1") || die "velaplay does not play: $out"
grep -q '"sigVideoFrame"\|sigTimeUpdate' <<<"$out" || die "velaplay printed no signal: $out"
echo "deb_check: velaplay played $clip"

for major in 5 6; do
    in_root env VELA_QT_MAJOR=$major $check headers /usr
    in_root env VELA_QT_MAJOR=$major $check host-cmake /usr /work/cmake$major $clip $effect
    in_root env VELA_QT_MAJOR=$major $check host-pkgconfig /usr lib/$multiarch /work/pc$major $clip $effect
done

# The same component installed into a prefix beside the package: the pkg-config host takes
# the prefix's library (the host checks where every library it maps came from).
for major in 5 6; do
    b=$build5
    [ $major = 6 ] && b=$build6
    in_root env VELA_QT_MAJOR=$major $check host-pkgconfig "$b/install-test/prefix" lib/$multiarch \
        /work/prefix-pc$major $clip $effect
done

# Removed, nothing of theirs stays.
files=$(in_root dpkg -L "${packages[@]}" | grep -v '^/\.$' | sort -u)
in_root apt-get purge -y -qq "${packages[@]}" >>"$work/install.log" 2>&1 || die "the packages do not remove"
left=()
while read -r f; do
    [ -z "$f" ] && continue
    # Folders shared with other packages (/usr/lib/<multiarch>, /usr/include...) stay.
    if [ -e "$root$f" ] && [ ! -d "$root$f" ]; then
        left+=("$f")
    fi
done <<<"$files"
for d in /usr/lib/$multiarch/velaplayer /usr/lib/$multiarch/velaplayer-qt6 /usr/include/velaplayer \
    /usr/include/velaplayer-qt6 /usr/share/velaplayer /usr/lib/$multiarch/cmake/VelaPlayer \
    /usr/lib/$multiarch/cmake/VelaPlayerQt5 /usr/lib/$multiarch/cmake/VelaPlayerQt6; do
    [ -e "$root$d" ] && left+=("$d")
done
[ ${#left[@]} -eq 0 ] || die "left after removal: ${left[*]}"
echo "deb_check: removed ${#packages[@]} packages, nothing left"
umount_all
rm -rf "$root"
