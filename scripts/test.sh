#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, a Release build,
# then the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
werror=${ZW_WERROR:-OFF}

echo "== the structure checks, on made-up cases first"
python3 scripts/include_graph.py --self-test
python3 scripts/symbol_graph.py --self-test
python3 scripts/logic_data.py --self-test
echo "== include graphs of the logic, the platform and the folders (no cycle; the logic sees only dos.h;"
echo "   only driver/ includes driver/, the platform none of the logic; no platform file over 600 lines)"
python3 scripts/include_graph.py

echo "== every C++ file in the project's clang-format style"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run -Werror

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZW_WERROR="$werror" >/dev/null
cmake --build build -j"$jobs"
echo "== clang-tidy over the product's sources, with .clang-tidy (any warning fails)"
git ls-files -z '*.cpp' | grep -zvE '^(tests|fuzz|bench|platform/test)/' |
  xargs -0 -n2 -P"$jobs" clang-tidy-14 -p build --quiet --warnings-as-errors='*' \
    --extra-arg=-Wno-ignored-optimization-argument --extra-arg=-Wno-unknown-warning-option
echo "== calls among the platform's objects (no cycle)"
python3 scripts/symbol_graph.py build
echo "== the logic's mutable data, none outside driver/ (a Debug build, whose objects nm reads whole)"
cmake -S . -B build-data -DCMAKE_BUILD_TYPE=Debug -DZW_TESTS=OFF >/dev/null
cmake --build build-data -j"$jobs" --target zapworm >/dev/null
python3 scripts/logic_data.py build-data
echo "== no test machinery in the product"
# libarchive's ZIP reader has a fake_crc32 of its own (a local symbol, for
# its fuzzing option, which the reader never sets): not ours.
if nm -C build/zapworm | grep -vE ' t fake_crc32$' |
  grep -E 'dos_fault|dos_calls|dos_set_open_hook|hook_|fake_|con_open_capture|con_gotoxy|con_wherex|con_showcursor|fat_set_read_hook|read_counts'; then
  echo "build/zapworm links test machinery" >&2
  exit 1
fi

echo "== tests"
(cd build && ctest -j"$jobs" --output-on-failure)

echo "== release build, with its own run of the suite"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZW_WERROR="$werror" >/dev/null
cmake --build build-release -j"$jobs"
(cd build-release && ctest -j"$jobs" --output-on-failure)

echo "== real PE files from Debian packages"
bash tests/real_pe.sh build/zapworm

echo "== a second user of the machine attacks root's runs"
bash tests/co_user_attacks.sh build/zapworm build/zapworm-fixtures

echo "== repaired programs read by an independent PE parser"
bash tests/independent_check.sh build/zapworm build/zapworm-fixtures

echo "== build with sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZW_SANITIZE=ON -DZW_WERROR="$werror" >/dev/null
cmake --build build-asan -j"$jobs"
echo "== tests with sanitizers"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest -j"$jobs" --output-on-failure)

echo "== sanitizer flags given without ZW_SANITIZE: a program that starts"
cmake -S . -B build-flags -DCMAKE_BUILD_TYPE=Debug -DZW_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build build-flags -j"$jobs" --target zapworm >/dev/null
build-flags/zapworm --version

echo "== fuzzing the scan of one file and of disk images (60 s in all)"
fuzz_status=0
bash fuzz/run.sh "${ZW_FUZZ_SECONDS:-60}" || fuzz_status=$?
if [ "$fuzz_status" -eq 3 ]; then
  echo "fuzz: skipped, no clang with libFuzzer (scripts/deps.sh installs clang-14 and libclang-rt-14-dev as root)"
elif [ "$fuzz_status" -ne 0 ]; then
  exit "$fuzz_status"
fi
# The archive reader and the ZIP rewriter read hostile bytes the most: each
# gets its own 60 s, under the same sanitizers.
if [ "$fuzz_status" -eq 0 ]; then
  echo "== fuzzing the archive reader and the ZIP rewriter (60 s each)"
  ZW_FUZZ_TARGETS="archive zipedit" bash fuzz/run.sh $(( 2 * ${ZW_FUZZ_SECONDS:-60} ))
fi
