#!/usr/bin/env bash
# Load figures: zapworm over a large Windows 9x-like tree, a tree a tenth of
# its size, one directory of very many entries, and the deepest tree the
# 67-character mask limit allows, each run under /usr/bin/time -v. Prints
# wall time, peak memory and files scanned, checks that every run completed
# with the counts its tree calls for, and that peak memory neither grows with
# the number of files nor reaches 32 MiB for the large directory.
#
# Usage: bench/load.sh [options]
#   --root DIR           where the trees go (default /tmp/zw-load); trees
#                        already made there are used again
#   --bin PATH           zapworm (default build/zapworm)
#   --fixtures PATH      zapworm-fixtures (default build/zapworm-fixtures)
#   --build              build both first (default: only when missing)
#   --files N            files in the large tree (default 200000)
#   --small N            files in the tree it is compared with (default 20000)
#   --entries N          entries in the large directory (default 100000)
#   --repeat N           runs of each measurement (default 2)
#   --corpus [SCRIPT]    make the two trees with the shared corpus script
#                        (default ../shared/bench/make_corpus.py beside the repo)
#                        instead of zapworm-fixtures --tree
#   --clean              remove the trees when done
#   --clean-only         remove the trees and stop
# Exit status: 0 when every check passes, 1 when one fails, 2 on bad usage.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
root=/tmp/zw-load
bin=$repo/build/zapworm
fixtures=$repo/build/zapworm-fixtures
build=0
files=200000
small=20000
entries=100000
repeat=2
corpus=
clean=0
clean_only=0
mask_limit=67      # the longest search mask the walk descends into
flat_limit_kib=32768

usage() { sed -n '2,/^# Exit status/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
count_arg() { [[ $2 =~ ^[1-9][0-9]{0,7}$ ]] || { echo "load.sh: $1 wants a count, not '$2'" >&2; exit 2; }; }

while [ $# -gt 0 ]; do
  case $1 in
    --root) root=${2:?}; shift 2 ;;
    --bin) bin=${2:?}; shift 2 ;;
    --fixtures) fixtures=${2:?}; shift 2 ;;
    --build) build=1; shift ;;
    --files) count_arg "$1" "${2:-}"; files=$2; shift 2 ;;
    --small) count_arg "$1" "${2:-}"; small=$2; shift 2 ;;
    --entries) count_arg "$1" "${2:-}"; entries=$2; shift 2 ;;
    --repeat) count_arg "$1" "${2:-}"; repeat=$2; shift 2 ;;
    --corpus)
      if [ $# -gt 1 ] && [[ $2 != --* ]]; then corpus=$2; shift 2
      else corpus=$repo/../shared/bench/make_corpus.py; shift; fi ;;
    --clean) clean=1; shift ;;
    --clean-only) clean_only=1; shift ;;
    -h|--help) usage ;;
    *) echo "load.sh: unknown option $1" >&2; usage ;;
  esac
done

# Only what this script makes is removed: its trees, outputs and stamps.
remove_trees() {
  [ -d "$root" ] || return 0
  rm -rf "$root"/tree-* "$root"/corpus-* "$root"/flat-* "$root/d" "$root/demo" \
         "$root"/*.out "$root"/*.time "$root"/*.manifest "$root"/*.part "$root"/*.done
  rmdir "$root" 2>/dev/null || true
}
root=$(realpath -m "$root")
if [ "$clean_only" = 1 ]; then remove_trees; echo "removed the trees under $root"; exit 0; fi

if [ "$build" = 1 ] || [ ! -x "$bin" ] || [ ! -x "$fixtures" ]; then
  if [ "$bin" != "$repo/build/zapworm" ] || [ "$fixtures" != "$repo/build/zapworm-fixtures" ]; then
    [ -x "$bin" ] && [ -x "$fixtures" ] || { echo "load.sh: $bin or $fixtures is missing" >&2; exit 2; }
  else
    cmake -S "$repo" -B "$repo/build" >/dev/null
    cmake --build "$repo/build" -j"$(nproc)" --target zapworm zapworm-fixtures >/dev/null
  fi
fi
bin=$(realpath "$bin")
fixtures=$(realpath "$fixtures")
[ -x /usr/bin/time ] || { echo "load.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 2; }
if [ -n "$corpus" ]; then
  [ -f "$corpus" ] || { echo "load.sh: no corpus script at $corpus" >&2; exit 2; }
  corpus=$(realpath "$corpus")
fi
mkdir -p "$root"
cd "$root"

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }

# ---- the trees (each made once; its stamp says it is whole) ----------------

# A tree of N files; NAME.manifest holds the planted files and the totals.
make_tree() {
  local n=$1 name=$2
  [ -f "$name.manifest" ] && return 0
  rm -rf "$name"
  local t0=$SECONDS
  if [ -n "$corpus" ]; then
    python3 "$corpus" --files "$n" --out "$root/$name" --force > /dev/null
    echo "# files $n" > "$name.manifest"
  else
    "$fixtures" --tree "$n" "$name" > "$name.manifest.part"
    mv "$name.manifest.part" "$name.manifest"
  fi
  echo "made $name: $n files, $(du -sh "$name" | cut -f1), $((SECONDS - t0)) s"
}

# One program built by the fixture builder, copied where small trees need one.
[ -f demo.done ] || { rm -rf demo; "$fixtures" demo; touch demo.done; }
program=$root/demo/WINDOWS/NOTEPAD.EXE

# One directory of N entries: small files under long, spaced and mixed-case
# names, most of them sharing a few prefixes so that their aliases run up
# towards ~N; every 20th is a program.
make_flat() {
  local n=$1 name=$2
  [ -f "$name.done" ] && return 0
  rm -rf "$name"
  python3 - "$n" "$name" "$program" <<'EOF'
import os, sys
n, name, program = int(sys.argv[1]), sys.argv[2], open(sys.argv[3], "rb").read()
os.mkdir(name)
text = b"[Setup]\r\nSource=A:\\\r\n" * 64
pe = 0
for i in range(n):
    k = i % 20
    if k == 0:
        fn, data = ("PROG%04d.EXE" % (i // 20) if i < 200000 else "Program %d.exe" % i), program
        pe += 1
    elif k < 9:
        fn, data = "Document %06d.txt" % i, text[: i % 700]          # DOCUME~n
    elif k < 12:
        fn, data = "My Picture %d.bmp" % i, b"BM" + text[: i % 300]   # MYPICT~n
    elif k < 16:
        fn, data = "F%07d.DAT" % i, text[: i % 90]                    # valid 8.3
    elif k < 18:
        fn, data = "case%04d.txt" % (i % 10000), text[:40]            # and its upper-case twin
        if os.path.exists(os.path.join(name, fn)):
            fn = fn.upper()
    else:
        fn, data = "setup.log.%d" % i, text[: i % 50]                 # dots, long extension
    p = os.path.join(name, fn)
    if os.path.exists(p):
        fn = "x%d %s" % (i, fn)
        p = os.path.join(name, fn)
    with open(p, "wb") as f:
        f.write(data)
with open(name + ".done", "w") as f:
    f.write("%d\n" % pe)
EOF
  echo "made $name: $(ls -f "$name" | wc -l) entries (with . and ..)"
}

# The deepest tree: one-letter folders, a program and a data file on every
# level, down to one level past the mask limit when it is run as "d".
# The mask of level k is "d\" + k times "X\" + "*.*": 5 + 2k characters.
root_word=d
deep_levels=$(( (mask_limit - ${#root_word} - 4) / 2 ))
make_deep() {
  [ -f d.done ] && return 0
  rm -rf d
  local dir=$root_word letters=ABCDEFGHIJKLMNOPQRSTUVWXYZ
  for ((k = 0; k <= deep_levels + 1; k++)); do
    mkdir -p "$dir"
    cp "$program" "$dir/PROG.EXE"
    printf 'level %d\r\n' "$k" > "$dir/LEVEL.TXT"
    dir=$dir/${letters:k%26:1}
  done
  touch d.done
}

tree_big=tree-$files small_tree=tree-$small
[ -n "$corpus" ] && tree_big=corpus-$files small_tree=corpus-$small
make_tree "$small" "$small_tree"
make_tree "$files" "$tree_big"
make_flat "$entries" "flat-$entries"
make_deep

# ---- the runs ----------------------------------------------------------------

# Runs zapworm on WORD from the root; sets wall (s), rss (KiB), scanned,
# infected, status, and checks that the run reached its closing report.
measure() {
  local label=$1 word=$2 run=$3
  local out=$label.$run.out tm=$label.$run.time
  status=0
  local t0=$EPOCHREALTIME  # time -v gives hundredths only
  /usr/bin/time -v -o "$tm" "$bin" "$word" > "$out" 2>&1 || status=$?
  wall=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tm")
  wall=${wall:-0} rss=${rss:-0}
  scanned=$(sed -n 's/^\([0-9][0-9]*\) files scanned\.$/\1/p' "$out")
  infected=$(sed -n 's/^\([0-9][0-9]*\) files were found infected\.$/\1/p' "$out")
  printf '%-16s run %d  wall %8.3f s  peak %6d KiB  scanned %7s  infected %3s  status %d\n' \
    "$label" "$run" "$wall" "$rss" "${scanned:--}" "${infected:--}" "$status"
  grep -qx 'Scanning : End of Scan' "$out" && [ -n "$scanned" ] && [ -n "$infected" ] ||
    fail "$label run $run did not reach its closing report (see $root/$out)"
}

# Every run of one measurement; peak is the largest of their peaks.
measure_all() {
  local label=$1 word=$2 want_status=$3 want_scanned=$4 want_infected=$5
  peak=0
  for ((r = 1; r <= repeat; r++)); do
    measure "$label" "$word" "$r"
    [ "$rss" -gt "$peak" ] && peak=$rss
    [ "$status" = "$want_status" ] || fail "$label: exit status $status, expected $want_status"
    [ -z "$want_scanned" ] || [ "$scanned" = "$want_scanned" ] ||
      fail "$label: $scanned files scanned, expected $want_scanned"
    [ -z "$want_infected" ] || [ "$infected" = "$want_infected" ] ||
      fail "$label: $infected found infected, expected $want_infected"
  done
}

# What a tree's manifest promises: programs scanned, verdicts given.
programs_of() { sed -n 's/^# files [0-9]* programs \([0-9]*\) .*/\1/p' "$1.manifest"; }
verdicts_of() { [ -n "$corpus" ] && return 0; grep -vc -e '^-' -e '^#' "$1.manifest" || true; }
tree_status() { [ -n "$corpus" ] && { echo 1; return; }; [ "$(verdicts_of "$1")" -gt 0 ] && echo 1 || echo 0; }

echo "zapworm $bin; trees under $root"
measure_all "$small_tree" "$small_tree" "$(tree_status "$small_tree")" "$(programs_of "$small_tree")" \
  "$(verdicts_of "$small_tree")"
peak_small=$peak
measure_all "$tree_big" "$tree_big" "$(tree_status "$tree_big")" "$(programs_of "$tree_big")" \
  "$(verdicts_of "$tree_big")"
peak_big=$peak
measure_all "flat-$entries" "flat-$entries" 0 "$(cat "flat-$entries.done")" 0
peak_flat=$peak
measure_all deep "$root_word" 2 $((deep_levels + 1)) 0
peak_deep=$peak
too_long=$(grep -c '^Path too long, not scanned: ' deep.1.out || true)
[ "$too_long" = 1 ] || fail "deep: $too_long 'Path too long' lines, expected 1 (the level past the limit)"
echo "deep: $((deep_levels + 1)) levels scanned (masks up to $mask_limit characters), the next one refused"

# ---- the verdicts on memory ---------------------------------------------------

grow=$((peak_big - peak_small))
if [ "$grow" -le 1024 ]; then verdict=PASS; else verdict=FAIL; fails=$((fails + 1)); fi
echo "$verdict: peak memory with $files files $peak_big KiB, with $small files $peak_small KiB" \
     "(grows $grow KiB; allowed 1024)"
if [ "$peak_flat" -lt "$flat_limit_kib" ]; then verdict=PASS; else verdict=FAIL; fails=$((fails + 1)); fi
echo "$verdict: peak memory for one directory of $entries entries $peak_flat KiB (limit $flat_limit_kib KiB)"
echo "deep tree peak $peak_deep KiB"

if [ "$clean" = 1 ]; then cd /; remove_trees; echo "removed the trees under $root"; fi
[ "$fails" = 0 ] && echo "all checks passed" || echo "$fails checks failed"
[ "$fails" = 0 ]
