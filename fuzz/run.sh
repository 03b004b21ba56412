#!/usr/bin/env bash
# fuzz/run.sh SECONDS [libFuzzer options...]
# Builds the fuzz target, writes the seed corpus, and fuzzes the scan of one
# file for SECONDS seconds. New corpus items go to build-fuzz/corpus (kept
# from run to run), crashes and broken invariants to build-fuzz/crash-*,
# libFuzzer's own output to build-fuzz/fuzz.log (follow it with tail -f).
# Exits 0 when nothing broke, 1 when the fuzzer found a fault, 3 when clang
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

status=0
bash fuzz/build.sh || status=$?
[ "$status" -eq 0 ] || exit "$status"

rm -rf "$out/seeds"
"$out/fuzz_seeds" "$out/seeds"
mkdir -p "$out/corpus"
log=$out/fuzz.log
start=$out/.run-start
touch "$start"

# Infected hosts need more than 9800 bytes; the seeds are about 20 KB.
# -timeout is per input: a scan of one file never takes near that long.
# The first directory receives new items; the seeds are only read.
echo "fuzz: $seconds s, output in $log"
set +e
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
"$out/fuzz_scan" \
  -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
  -dict=fuzz/scan.dict -artifact_prefix="$out/" -print_final_stats=1 \
  "$@" "$out/corpus" "$out/seeds" >"$log" 2>&1
rc=$?
set -e

# The last progress line (executions, cov:, ft:, corpus) and the totals.
grep -E '^#[0-9]+' "$log" | tail -n 1 || true
grep -E '^(Done [0-9]+ runs|stat::number_of_executed_units|stat::average_exec_per_sec|INFO: exiting)' "$log" || true
# With -fork and -ignore_crashes libFuzzer goes on past a fault and may end
# with status 0: what it left behind counts as well.
found=$(find "$out" -maxdepth 1 -newer "$start" \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | sort)
if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
  grep -A 12 -E '^==== invariant broken|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:' "$log" | head -n 60 || true
  echo "fuzz: the fuzzer ended with status $rc; inputs it kept:" >&2
  for f in $found; do echo "  $f" >&2; done
  echo "fuzz: replay one with $out/fuzz_scan FILE, and keep it in tests/fuzz_regressions/" >&2
  exit 1
fi
echo "fuzz: $seconds s, no fault found"
