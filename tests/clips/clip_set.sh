# Sourced by the clip makers: a set of clips made once into OUTDIR and shared by every build of
# a checkout. OUTDIR/.stamp holds the checksum of the maker and of this file: when it matches,
# the set is already made and the maker exits at once. A new set is made in a temporary folder
# ($tmp) and renamed into place by clip_set_finish, so a half-made set is never used.

# clip_set_begin MAKER ARGS...: the maker takes one argument, OUTDIR (usage and exit 2
# otherwise); exits when the set is current; else sets out, sum and tmp.
clip_set_begin() {
    if [ $# -ne 2 ]; then
        echo "usage: $1 OUTDIR" >&2
        exit 2
    fi
    out=$2
    sum=$(cat "$1" "${BASH_SOURCE[0]}" | sha256sum | cut -d' ' -f1)
    if [ "$(cat "$out/.stamp" 2>/dev/null)" = "$sum" ]; then
        exit 0
    fi
    mkdir -p "$(dirname "$out")"
    exec 9>"$out.lock"
    flock 9
    # Another build may have made them while this one waited for the lock.
    if [ "$(cat "$out/.stamp" 2>/dev/null)" = "$sum" ]; then
        exit 0
    fi
    tmp=$(mktemp -d "$out.tmp.XXXXXX")
    chmod 755 "$tmp"
    trap 'rm -rf "$tmp"' EXIT
}

# clip_set_finish: stamps the new set and puts it in place of the old one.
clip_set_finish() {
    echo "$sum" >"$tmp/.stamp"
    cd /
    rm -rf "$out.old"
    if [ -e "$out" ]; then
        mv "$out" "$out.old"
    fi
    mv "$tmp" "$out"
    trap - EXIT
    rm -rf "$out.old"
}

# The ffmpeg tool, quiet, overwriting its outputs and reading nothing from the terminal.
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }

# bars RATE SECONDS WIDTH HEIGHT: the numbered-bars video source (frame N shows N as 16
# vertical bars, bar k bright when bit k is set), drawn at 16x16 and scaled up unfiltered.
bars() {
    echo "color=c=black:s=16x16:r=$1:d=$2,format=yuv420p,geq=lum='if(mod(floor(N/pow(2,floor(X*16/W))),2),235,16)':cb=128:cr=128,scale=$3:$4:flags=neighbor,setsar=1"
}
