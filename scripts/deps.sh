#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing and we may.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# The container checks read qemu-img's JSON with a real parser.
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
command -v script >/dev/null || need+=(bsdutils)
# The FAT tests build their images with the usual tools.
command -v mkfs.fat >/dev/null || need+=(dosfstools)
command -v mcopy >/dev/null || need+=(mtools)
command -v sfdisk >/dev/null || need+=(fdisk)
# Virtual machine disks: qemu-img converts the test images into each
# container, qemu-storage-daemon exports them over FUSE.
command -v qemu-img >/dev/null || need+=(qemu-utils)
command -v qemu-storage-daemon >/dev/null || need+=(qemu-system-common)
command -v fusermount3 >/dev/null || need+=(fuse3)
# A repair refuses an image a FUSE server is writing: a test mounts one.
command -v fusefat >/dev/null || need+=(fusefat)
# The read-ahead reads through io_uring where liburing is there (else a
# thread pool); the slow-disk bench serves an image through nbdkit's delay
# filter and nbdfuse.
[ -f /usr/include/liburing.h ] || need+=(liburing-dev)
command -v nbdkit >/dev/null || need+=(nbdkit)
command -v nbdfuse >/dev/null || need+=(libnbd-bin)
# The layout of the sources is checked with clang-format.
command -v clang-format-14 >/dev/null || need+=(clang-format-14)
# Static analysis of the product's sources, with .clang-tidy.
command -v clang-tidy-14 >/dev/null || need+=(clang-tidy-14)
# GPT test disks are laid out with sgdisk.
command -v sgdisk >/dev/null || need+=(gdisk)
# The reports are checked against their schema, and the recipe that shards
# a collection runs GNU parallel and sums with jq.
python3 -c 'import jsonschema' 2>/dev/null || need+=(python3-jsonschema)
command -v parallel >/dev/null || need+=(parallel)
command -v jq >/dev/null || need+=(jq)
# A dry run's test watches, through strace, that nothing is opened for writing.
command -v strace >/dev/null || need+=(strace)
# Archives are read through libarchive, linked statically with the
# libraries of the formats it is built with; the tests make their archives
# with bsdtar and zip, and the ZIP rewriter's tests check what it writes
# with unzip and zipinfo.
for pkg in libarchive-dev libacl1-dev libzstd-dev liblz4-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
command -v bsdtar >/dev/null || need+=(libarchive-tools)
command -v zip >/dev/null || need+=(zip)
# CABs are made with gcab; the archives the tests write themselves (RAR 4
# and 5, LHA), the CABs and a ZIP behind a program are checked with readers
# of their own: lhasa, python3's rarfile, cabextract and unzip
# (whose zipinfo checks the rewritten ZIPs too).
command -v gcab >/dev/null || need+=(gcab)
command -v lha >/dev/null || need+=(lhasa)
command -v cabextract >/dev/null || need+=(cabextract)
command -v unzip >/dev/null || need+=(unzip)
dpkg -s python3-rarfile >/dev/null 2>&1 || need+=(python3-rarfile)
for pkg in "$@"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# The fuzz run wants clang with libFuzzer. Without them it is skipped, so
# they are asked for only where we may install, and a failure only warns.
fuzz=()
command -v clang++-14 >/dev/null || command -v clang++ >/dev/null || fuzz+=(clang-14)
compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/*/libclang_rt.fuzzer*.a' >/dev/null || fuzz+=(libclang-rt-14-dev)
[ ${#need[@]} -eq 0 ] && [ ${#fuzz[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  [ ${#fuzz[@]} -eq 0 ] || echo "deps: for the fuzz run, install: ${fuzz[*]}" >&2
  [ ${#need[@]} -eq 0 ] && exit 0
  echo "deps: please install: ${need[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
[ ${#need[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
if [ ${#fuzz[@]} -gt 0 ] && ! apt-get install -y -qq --no-install-recommends "${fuzz[@]}" >/dev/null; then
  echo "deps: could not install ${fuzz[*]}; the fuzz run will be skipped" >&2
fi
exit 0
