#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, then the whole
# suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
werror=${ZW_WERROR:-OFF}

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZW_WERROR="$werror" >/dev/null
cmake --build build -j"$jobs"
echo "== tests"
(cd build && ctest -j"$jobs" --output-on-failure)

echo "== real PE files from Debian packages"
bash tests/real_pe.sh build/zapworm

echo "== repaired programs read by an independent PE parser"
bash tests/independent_check.sh build/zapworm build/zapworm-fixtures

echo "== build with sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZW_SANITIZE=ON -DZW_WERROR="$werror" >/dev/null
cmake --build build-asan -j"$jobs"
echo "== tests with sanitizers"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest -j"$jobs" --output-on-failure)
