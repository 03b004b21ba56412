#!/bin/sh
# Copies a static library with its calls to malloc, calloc, realloc, free
# and strdup renamed to the archive reader's own (platform/archive/
# archive.cpp), which count what each reader holds against its memory
# limit and refuse a large block past it. libarchive's string and entry
# code ends the program when an allocation fails, so its members get
# allocators that count but never refuse.
# Usage: count_allocations.sh OBJCOPY AR /abs/IN.a OUT.a
set -eu
objcopy=$1 ar=$2 in=$3 out=$4
rename() {
    "$objcopy" --redefine-sym "malloc=zw_archive_malloc$2" --redefine-sym "calloc=zw_archive_calloc$2" \
        --redefine-sym "realloc=zw_archive_realloc$2" --redefine-sym free=zw_archive_free \
        --redefine-sym strdup=zw_archive_strdup "$1"
}
tmp=$out.d
rm -rf "$tmp" "$out"
mkdir -p "$tmp"
cp "$in" "$tmp/lib.a"
rename "$tmp/lib.a" ""
kept=$("$ar" t "$in" | grep -E '^archive_(string|entry|entry_[a-z_]+|acl)\.o$' || true)
if [ -n "$kept" ]; then
    (cd "$tmp" && "$ar" x "$in" $kept)
    for o in $kept; do rename "$tmp/$o" _kept; done
    (cd "$tmp" && "$ar" r lib.a $kept)
fi
mv "$tmp/lib.a" "$out"
rm -rf "$tmp"
