#!/usr/bin/env bash
# Builds the tool, writes the demo tree and scans it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target zapworm zapworm-fixtures >/dev/null
demo=${DEMO_DIR:-build/demo}
rm -rf "$demo"
build/zapworm-fixtures "$demo"
echo "== scan of $demo"
status=0
build/zapworm "$demo" || status=$?
echo "== exit status $status"
