#!/usr/bin/env bash
# Builds the fuzz targets build-fuzz/fuzz_scan (the scan of one file),
# build-fuzz/fuzz_image (the scan of a whole disk image),
# build-fuzz/fuzz_names (the functions that form paths and names),
# build-fuzz/fuzz_archive (the archive reader over one archive),
# build-fuzz/fuzz_zipedit (the ZIP rewriter over one archive) with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, and the seed
# writer build-fuzz/fuzz_seeds for all four, from the product sources and the test
# support code, with clang. No CMake.
# $ZW_FUZZ_OUT names another output directory, $ZW_FUZZ_CXX the compiler.
# Exits 3 when no clang with libFuzzer is found.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${ZW_FUZZ_OUT:-build-fuzz}

cxx=${ZW_FUZZ_CXX:-}
if [ -z "$cxx" ]; then
  for c in clang++-14 clang++; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ found" >&2
  exit 3
fi
mkdir -p "$out"
probe="$out/probe"
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe.cpp" -o "$probe" 2>"$probe.log"; then
  echo "fuzz: $cxx cannot link libFuzzer:" >&2
  cat "$probe.log" >&2
  exit 3
fi
rm -f "$probe" "$probe.cpp" "$probe.log"

version=$(sed -n 's/^project(zapworm VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# Everything but the two mains is instrumented for coverage and sanitized.
srcs=$( (find platform -name '*.cpp' | sort; ls driver/*.cpp walk/*.cpp pefile/*.cpp detect/*.cpp repair/*.cpp run/*.cpp tests/support/*.cpp) |
       grep -v '^driver/main\.cpp$')
objs=
for s in $srcs; do objs="$objs $out/obj/${s%.cpp}.o"; done

# The project's warnings, not made errors: the gcc builds hold that line,
# and clang warns about other things.
cat >"$out/Makefile" <<MAKE
CXX := $cxx
CXXFLAGS := -std=c++17 -O1 -g -fno-omit-frame-pointer -I. -DZW_VERSION='"$version"' -DZW_TEST_HOOKS=1 \\
  -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion \\
  -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
OBJS :=$objs
# The archive reader's libarchive and the libraries of its formats.
LDLIBS := -larchive -lnettle -lacl -llzma -lzstd -llz4 -lbz2 -lz

all: $out/fuzz_scan $out/fuzz_image $out/fuzz_names $out/fuzz_archive $out/fuzz_zipedit $out/fuzz_seeds

$out/obj/%.o: %.cpp
	@mkdir -p \$(dir \$@)
	\$(CXX) \$(CXXFLAGS) -MMD -MP -c \$< -o \$@

$out/fuzz_scan: $out/obj/fuzz/fuzz_scan.o \$(OBJS)
	\$(CXX) -fsanitize=fuzzer,address,undefined \$^ \$(LDLIBS) -o \$@

$out/fuzz_image: $out/obj/fuzz/fuzz_image.o \$(OBJS)
	\$(CXX) -fsanitize=fuzzer,address,undefined \$^ \$(LDLIBS) -o \$@

$out/fuzz_names: $out/obj/fuzz/fuzz_names.o \$(OBJS)
	\$(CXX) -fsanitize=fuzzer,address,undefined \$^ \$(LDLIBS) -o \$@

$out/fuzz_archive: $out/obj/fuzz/fuzz_archive.o \$(OBJS)
	\$(CXX) -fsanitize=fuzzer,address,undefined \$^ \$(LDLIBS) -o \$@

$out/fuzz_zipedit: $out/obj/fuzz/fuzz_zipedit.o \$(OBJS)
	\$(CXX) -fsanitize=fuzzer,address,undefined \$^ \$(LDLIBS) -o \$@

$out/fuzz_seeds: $out/obj/fuzz/seeds.o \$(OBJS)
	\$(CXX) -fsanitize=fuzzer-no-link,address,undefined \$^ \$(LDLIBS) -o \$@

-include \$(OBJS:.o=.d) $out/obj/fuzz/fuzz_scan.d $out/obj/fuzz/fuzz_image.d $out/obj/fuzz/fuzz_names.d $out/obj/fuzz/fuzz_archive.d $out/obj/fuzz/fuzz_zipedit.d $out/obj/fuzz/seeds.d
MAKE
make -s -C . -f "$out/Makefile" -j"$(nproc)" all
echo "fuzz: built $out/fuzz_scan, $out/fuzz_image, $out/fuzz_names, $out/fuzz_archive and $out/fuzz_zipedit with $cxx"
