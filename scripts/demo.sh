#!/usr/bin/env bash
# Builds the tool, writes the demo tree, scans it, repairs it, scans it again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zapworm zapworm-fixtures >/dev/null
rm -rf build/demo
build/zapworm-fixtures build/demo
cd build
for words in "demo" "demo /REPAIR" "demo"; do
  echo "== zapworm $words"
  status=0
  ./zapworm $words || status=$?
  echo "== exit status $status"
done
