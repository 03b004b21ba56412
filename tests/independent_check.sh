#!/usr/bin/env bash
# Repairs a set of infected programs with the tool, then has an independent
# PE parser read each result. Usage: tests/independent_check.sh BINARY FIXTURES
set -euo pipefail
bin=$(realpath "${1:-build/zapworm}")
fixtures=$(realpath "${2:-build/zapworm-fixtures}")
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../scripts/deps.sh" python3 python3-pefile pev
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$fixtures" --hosts T
cp -r T originals
status=0
"$bin" T /REPAIR > out.txt || status=$?
[ "$status" -eq 1 ] || { echo "repair run: status $status" >&2; cat out.txt >&2; exit 1; }
pairs=()
for f in originals/*; do
  n=$(basename "$f")
  [ -f "T/$n" ] || { echo "T/$n: not repaired in place" >&2; exit 1; }
  pairs+=("$f" "T/$n")
  readpe -h dos -h coff -h optional -S "T/$n" > /dev/null || { echo "readpe refused T/$n" >&2; exit 1; }
done
/usr/bin/python3 "$here/independent_check.py" "${pairs[@]}"
