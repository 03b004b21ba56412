#!/usr/bin/env bash
# fuzz/run.sh SECONDS [libFuzzer options...]
# Builds the fuzz targets, writes their seed corpora, and fuzzes for SECONDS
# seconds in all, shared evenly between the targets: fuzz_scan (the scan of
# one file), fuzz_image (the scan of a whole disk image) and fuzz_names (the
# functions that form paths and names in fixed buffers); fuzz_archive (the
# archive reader) and fuzz_zipedit (the ZIP rewriter) when asked for.
# $ZW_FUZZ_TARGETS picks some ("image" alone, say; "archive" for the reader,
# "zipedit" for the rewriter). Per target: new corpus items go to
# build-fuzz/corpus, build-fuzz/corpus-image or build-fuzz/corpus-names
# (kept from run to run), crashes and broken invariants to build-fuzz/crash-*,
# build-fuzz/image-crash-* or build-fuzz/names-crash-*, libFuzzer's own output
# to build-fuzz/fuzz.log, build-fuzz/fuzz-image.log or build-fuzz/fuzz-names.log
# (follow it with tail -f).
# Exits 0 when nothing broke, 1 when a fuzzer found a fault, 3 when clang
# with libFuzzer cannot be had. $ZW_FUZZ_OUT names another directory for all
# of it (build-fuzz by default). Extra options go to libFuzzer as they are
# (a longer campaign: fuzz/run.sh 900 -fork=4 -ignore_crashes=1).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -lt 1 ]; then
  echo "usage: fuzz/run.sh SECONDS [libFuzzer options...]" >&2
  exit 2
fi
seconds=$1
shift
out=${ZW_FUZZ_OUT:-build-fuzz}
read -r -a targets <<<"${ZW_FUZZ_TARGETS:-scan image names}"
for t in "${targets[@]}"; do
  case $t in scan|image|names|archive|zipedit) ;;
  *) echo "fuzz: no target \"$t\" (scan, image, names, archive, zipedit)" >&2; exit 2 ;;
  esac
done
each=$(( seconds / ${#targets[@]} ))
[ "$each" -ge 1 ] || each=1

status=0
bash fuzz/build.sh || status=$?
[ "$status" -eq 0 ] || exit "$status"

failed=0
for t in "${targets[@]}"; do
  if [ "$t" = scan ]; then
    # Infected hosts need more than 9800 bytes; the seeds are about 20 KB.
    # -timeout is per input: a scan of one file never takes near that long.
    seeds=$out/seeds corpus=$out/corpus log=$out/fuzz.log prefix=$out/
    opts=(-max_len=65536 -dict=fuzz/scan.dict)
    keep=tests/fuzz_regressions/
  elif [ "$t" = archive ]; then
    # One archive, seeded with one made of each kind and with the kept ones;
    # the reader's limits in the target keep an input's work small.
    seeds=$out/seeds-archive corpus=$out/corpus-archive log=$out/fuzz-archive.log prefix=$out/archive-
    opts=(-max_len=1048576)
    keep=tests/archives/
  elif [ "$t" = zipedit ]; then
    # One ZIP, seeded with small ones zip writes (when it is there) in the
    # shapes the rewriter keeps apart: stored, deflate, descriptors, ZIP64,
    # a comment and a stub before it.
    seeds=$out/seeds-zipedit corpus=$out/corpus-zipedit log=$out/fuzz-zipedit.log prefix=$out/zipedit-
    opts=(-max_len=65536)
    keep=tests/fuzz_regressions/zipedit/
  elif [ "$t" = names ]; then
    # A path and a few names: far more than the 80-byte buffers hold.
    seeds=$out/seeds-names corpus=$out/corpus-names log=$out/fuzz-names.log prefix=$out/names-
    opts=(-max_len=1024)
    keep=tests/fuzz_regressions/names/
  else
    # The seed images are up to 3.2 MB (a FAT16 volume behind 1 MiB of
    # partition gap); a scan of one takes well under a second.
    seeds=$out/seeds-image corpus=$out/corpus-image log=$out/fuzz-image.log prefix=$out/image-
    opts=(-max_len=4194304 -dict=fuzz/image.dict)
    keep=tests/fuzz_regressions/image/
  fi
  rm -rf "$seeds"
  # The zipedit target's seeds are written by zip, below.
  [ "$t" = zipedit ] || "$out/fuzz_seeds" "$t" "$seeds"
  if [ "$t" = archive ]; then
    # Beside the archives made of each kind, the kept ones: LZX, RAR's
    # other methods, an encrypted member.
    cp tests/archives/*.cab tests/archives/*.lzh tests/archives/*.rar "$seeds"/
  elif [ "$t" = zipedit ]; then
    mkdir -p "$seeds/src"
    printf 'MZ a small program\r\n' >"$seeds/src/A.EXE"
    seq 1 300 >"$seeds/src/B.TXT"
    if command -v zip >/dev/null; then
      (cd "$seeds/src" && zip -q -0 ../stored.zip A.EXE B.TXT && zip -q ../deflate.zip A.EXE B.TXT &&
       zip -q -fd ../descriptors.zip A.EXE B.TXT && zip -q -fz ../zip64.zip A.EXE B.TXT &&
       echo comment | zip -q -z ../comment.zip A.EXE && printf 'MZ stub' >../sfx.zip && cat ../deflate.zip >>../sfx.zip)
    fi
    rm -rf "$seeds/src"
    [ ! -d "$keep" ] || cp "$keep"/* "$seeds"/ 2>/dev/null || true
  fi
  mkdir -p "$corpus"
  start=$out/.run-start-$t
  touch "$start"

  # The first directory receives new items; the seeds are only read.
  echo "fuzz: fuzz_$t for $each s, output in $log"
  set +e
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
  "$out/fuzz_$t" \
    -max_total_time="$each" -timeout=20 -rss_limit_mb=2048 "${opts[@]}" \
    -artifact_prefix="$prefix" -print_final_stats=1 \
    "$@" "$corpus" "$seeds" >"$log" 2>&1
  rc=$?
  set -e

  # The last progress line (executions, cov:, ft:, corpus) and the totals.
  grep -E '^#[0-9]+' "$log" | tail -n 1 || true
  grep -E '^(Done [0-9]+ runs|stat::number_of_executed_units|stat::average_exec_per_sec|INFO: exiting)' "$log" || true
  # With -fork and -ignore_crashes libFuzzer goes on past a fault and may end
  # with status 0: what it left behind counts as well.
  found=$(find "$out" -maxdepth 1 -newer "$start" \( -name "${prefix##*/}crash-*" -o -name "${prefix##*/}timeout-*" \
          -o -name "${prefix##*/}oom-*" -o -name "${prefix##*/}leak-*" \) | sort)
  if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
    grep -A 12 -E '^==== invariant broken|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:' "$log" | head -n 60 || true
    echo "fuzz: fuzz_$t ended with status $rc; inputs it kept:" >&2
    for f in $found; do echo "  $f" >&2; done
    echo "fuzz: replay one with $out/fuzz_$t FILE, and keep it in $keep" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzz: $seconds s, no fault found"
