# Sourced by the clip makers: a set of clips made once into OUTDIR and shared by every build of
# a checkout. OUTDIR/.stamp holds the checksum of the maker and of this file: when it matches,
# the set is already made and the maker exits at once. A new set is made in a temporary folder
# ($tmp) and renamed into place by clip_set_finish, so a half-made set is never used.

# clip_set_begin MAKER OUTDIR: exits when the set is current; else sets out, sum and tmp.
clip_set_begin() {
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
