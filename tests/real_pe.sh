#!/usr/bin/env bash
# Real PE32 programs and libraries that nobody here wrote: every one must be
# scanned, and none flagged, in either mode. Usage: tests/real_pe.sh BINARY
set -euo pipefail
bin=$(realpath "${1:-build/zapworm}")
pkgs=(nsis nsis-common win32-loader libz-mingw-w64 gcc-mingw-w64-i686-win32-runtime)
bash "$(dirname "$0")/../scripts/deps.sh" "${pkgs[@]}" python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/T"
# Every file of the packages that is a PE image, copied with its path.
dpkg -L "${pkgs[@]}" | python3 -c '
import os, shutil, struct, sys
dst = sys.argv[1]
n = 0
for path in sys.stdin.read().split("\n"):
    if not os.path.isfile(path) or os.path.islink(path):
        continue
    with open(path, "rb") as f:
        head = f.read(64)
        if len(head) < 64 or head[:2] != b"MZ":
            continue
        lfa = struct.unpack_from("<i", head, 60)[0]
        if lfa < 0:
            continue
        f.seek(lfa)
        if f.read(4) != b"PE\0\0":
            continue
    target = os.path.join(dst, path.lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(path, target)
    n += 1
print(n)
' "$work/T" > "$work/count"
count=$(cat "$work/count")
cd "$work"
find T -type f | sort | xargs sha256sum > before.sha
for mode in "" /REPAIR; do
  status=0
  "$bin" T $mode > out.txt || status=$?
  scanned=$(sed -n 's/^\([0-9]*\) files scanned\.$/\1/p' out.txt)
  infected=$(sed -n 's/^\([0-9]*\) files were found infected\.$/\1/p' out.txt)
  if [ "$status" -ne 0 ] || [ "$infected" != 0 ] || [ "$scanned" != "$count" ]; then
    echo "real PE files ${mode:-scan}: status $status, $scanned of $count scanned, $infected flagged" >&2
    cat out.txt >&2
    exit 1
  fi
done
find T -type f | sort | xargs sha256sum | cmp -s - before.sha || { echo "real PE files changed" >&2; exit 1; }
echo "real PE files: $count scanned from ${pkgs[*]}, 0 flagged, none changed"
