#!/usr/bin/env bash
# Checks of the installed component, run by CTest against one install of the build tree.
#
#   install_check.sh install BUILD PREFIX            install the build tree into PREFIX (anew)
#   install_check.sh headers PREFIX                  the installed headers are exactly what
#                                                    VelaPlayer.h and the image headers include
#   install_check.sh host-cmake PREFIX WORK CLIP EFFECT
#                                                    build tests/install/host with find_package
#                                                    and run it on the CPU and the GPU path
#   install_check.sh host-pkgconfig PREFIX LIBDIR WORK CLIP EFFECT
#                                                    build it with pkg-config and run it on
#                                                    both paths, found through its run paths
#   install_check.sh preview PREFIX WORK CLIPS CHECKER
#                                                    build examples/preview, run a scripted
#                                                    session under X and check its screenshot
#
# VELA_QT_MAJOR (5 or 6, default 5) picks the component checked: VelaPlayer, velaplayer.pc and
# include/velaplayer for Qt 5, VelaPlayerQt6, velaplayer-qt6.pc and include/velaplayer-qt6 for Qt 6.
set -euo pipefail

major=${VELA_QT_MAJOR:-5}
case "$major" in
5) package=VelaPlayer name=velaplayer ;;
6) package=VelaPlayerQt6 name=velaplayer-qt6 ;;
*)
    echo "install_check: VELA_QT_MAJOR must be 5 or 6" >&2
    exit 2
    ;;
esac

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

die() {
    echo "install_check: $*" >&2
    exit 1
}

# build NAME SOURCE WORK PREFIX: configures and builds SOURCE against PREFIX into WORK/NAME,
# showing the build's output only when it fails.
build() {
    local log="$3/$1.log"
    mkdir -p "$3"
    if ! { cmake -S "$2" -B "$3/$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$4" -DVELA_QT_MAJOR="$major" && cmake --build "$3/$1"; } >"$log" 2>&1; then
        cat "$log" >&2
        die "$2 does not build against $4"
    fi
}

cmd=$1
shift
case "$cmd" in
install)
    build=$1 prefix=$2
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >"$build/install-test.log"
    [ -e "$prefix" ] || die "nothing was installed"
    ;;

headers)
    inc=$1/include/$name
    # The headers reachable through quoted includes from the roots, all below $inc.
    reached=()
    todo=(VelaPlayer.h velacompositor/VelaImage.h velacompositor/VelaWGLImage.h)
    while [ ${#todo[@]} -gt 0 ]; do
        h=${todo[0]}
        todo=("${todo[@]:1}")
        case " ${reached[*]-} " in *" $h "*) continue ;; esac
        [ -f "$inc/$h" ] || die "$h is included but not installed"
        reached+=("$h")
        while read -r dep; do
            todo+=("$dep")
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$inc/$h")
    done
    want=$(printf '%s\n' "${reached[@]}" | sort)
    have=$(cd "$inc" && find . -type f | sed 's|^\./||' | sort)
    if [ "$want" != "$have" ]; then
        echo "included:"
        echo "$want"
        echo "installed:"
        echo "$have"
        die "the installed headers differ from what the public headers include"
    fi
    echo "install_check: $(echo "$have" | wc -l) headers, each one included"
    ;;

host-cmake)
    prefix=$(cd "$1" && pwd -P) work=$2 clip=$3 effect=$4
    build host-cmake "$here/host" "$work" "$prefix"
    "$work/host-cmake/host" "$clip" "$prefix"
    log="$work/host-cmake/component.log"
    rm -f "$log"
    CORVABASE_LOG="$log" CORVABASE_LOG_LEVEL=1 "$work/host-cmake/host" "$clip" "$prefix" --gpu "$effect"
    ;;

host-pkgconfig)
    prefix=$(cd "$1" && pwd -P) libdir=$2 work=$3 clip=$4 effect=$5
    export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
    [ "$(pkg-config --modversion $name)" = "1.0.0" ] || die "pkg-config knows no $name 1.0.0"
    mkdir -p "$work"
    # shellcheck disable=SC2046  # the flags are words
    ${CXX:-c++} -std=c++17 -o "$work/host-pkgconfig" "$here/host/host.cpp" \
        -DVELA_HOST_LIBRARY="\"lib$package.so\"" $(pkg-config --cflags --libs $name "Qt${major}Widgets")
    # The prefix is not one the loader searches: the component and its helpers come through the
    # run paths the flags gave, before any install of them in the loader's own folders.
    "$work/host-pkgconfig" "$clip" "$prefix"
    log="$work/host-pkgconfig.log"
    rm -f "$log"
    CORVABASE_LOG="$log" CORVABASE_LOG_LEVEL=1 "$work/host-pkgconfig" "$clip" "$prefix" --gpu "$effect"
    ;;

preview)
    if [ -z "${DISPLAY:-}" ]; then
        exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" preview "$@"
    fi
    prefix=$1 work=$2 clips=$3 checker=$4
    build preview "$source_dir/examples/preview" "$work" "$prefix"
    # Two cuts of the 25 fps clip: programme time 1.5 s is file time 3.0 s of the second,
    # frame 75. Once through the GPU effect stage (this machine has it), once on the CPU.
    for path in gl memory; do
        shot="$work/preview-$path.png"
        rm -f "$shot"
        option=()
        [ "$path" = memory ] && option=(--cpu)
        out=$(QT_QPA_PLATFORM=xcb "$work/preview/preview" "${option[@]}" \
            --clip "$clips/h264_aac.mp4@1:2" --clip "$clips/h264_aac.mp4@2.5:4" \
            --seek 1.5 --screenshot "$shot" --quit)
        echo "$out"
        grep -qx "frame_kind=$path" <<<"$out" || die "the frames did not come as $path images"
        "$checker" "$shot" 75 1500 <<<"$out"
    done
    ;;

*)
    die "unknown command $cmd"
    ;;
esac
