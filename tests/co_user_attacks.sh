#!/usr/bin/env bash
# A second user of the machine attacks a root run: planted links, files and
# folders she can write, a disk swapped under a shelf, a temporary folder of
# hers, a backup folder of hers, crafted media. After each attack, the
# whole scratch area is compared with what it was: nothing may have been
# written but what the root user named on the command line.
#
# Usage: tests/co_user_attacks.sh [build/zapworm [build/zapworm-fixtures]]
# Needs root (it makes the co-user with useradd and removes her after).
set -euo pipefail
bin=$(realpath "${1:-build/zapworm}")
fixtures=$(realpath "${2:-build/zapworm-fixtures}")
if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null; then
  echo "co-user attacks: skipped (needs root and useradd)"
  exit 0
fi
export MTOOLS_SKIP_CHECK=1
unset TERM

co=zwatk$$
W=$(mktemp -d /tmp/zwatk-XXXXXX)
out=$(mktemp /tmp/zwatk-out-XXXXXX)
P=$(mktemp -d /tmp/zwatk-pristine-XXXXXX)
cleanup() {
  rm -rf "$W" "$out" "$P"
  userdel "$co" >/dev/null 2>&1 || true
}
trap cleanup EXIT
for attempt in $(seq 100); do
  useradd --system --no-create-home --user-group --shell /usr/sbin/nologin "$co" 2>/dev/null && break
  sleep 0.1
done
id "$co" >/dev/null
chmod 755 "$W"
as_co() { setpriv --reuid="$co" --regid="$co" --clear-groups -- "$@"; }

passed=0
failed=0
ok() {
  echo "ok: $1"
  passed=$((passed + 1))
}
bad() {
  echo "FAILED: $1" >&2
  failed=$((failed + 1))
}

# The state of every file under $W, but the paths given (what root named).
state() {
  local skip=()
  for p in "$@"; do skip+=(-not -path "$p" -not -path "$p/*"); done
  (cd "$W" && find . "${skip[@]}" -printf '%p %y %m %U %G %s %l\n' | sort &&
    find . "${skip[@]}" -type f -print0 | sort -z | xargs -0r sha256sum)
}

# A root-only file the attacks aim at, and the co-user's own folder.
mkdir -m 700 "$W/victim"
echo "root's own" >"$W/victim/secret"
chmod 600 "$W/victim/secret"
mkdir -m 755 "$W/co"
chown "$co:$co" "$W/co"

# A tree of infected programs the repair can clean, and a FAT image of it,
# laid anew before each attack.
"$fixtures" --hosts 3 "$P/tree" >/dev/null
mkfs.fat -C "$P/w.img" 4096 >/dev/null
mcopy -s -i "$P/w.img" "$P/tree/"* ::/ >/dev/null
fresh() {
  rm -rf "$W/tree" "$W/w.img"
  cp -a "$P/tree" "$P/w.img" "$W/"
}

# Runs root's command; "$1" is a description, then the paths root named,
# up to "--", then the command. The attack passes when nothing else under
# $W changed and the command's status is the one expected ($want).
attack() {
  local what=$1
  shift
  local named=()
  while [ "$1" != "--" ]; do
    named+=("$1")
    shift
  done
  shift
  local before after status=0
  [ -n "${keep:-}" ] || fresh
  before=$(state "${named[@]}")
  "$@" >"$out" 2>&1 </dev/null || status=$?
  after=$(state "${named[@]}")
  if [ "$before" != "$after" ]; then
    bad "$what: written outside what was named"
    diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | head -20 >&2 || true
  elif [ "$status" != "$want" ]; then
    bad "$what: status $status, not $want"
    head -5 "$out" >&2 || true
  else
    ok "$what"
  fi
}

# 1. A report path planted as a link to a root-only file.
mkdir "$W/co/case"
chown "$co:$co" "$W/co/case"
as_co ln -s "$W/victim/secret" "$W/co/case/report.jsonl"
want=2 attack "a report named through a link" -- "$bin" "$W/tree" --report "$W/co/case/report.jsonl"

# 2. An undo file the co-user made ready, empty and writable by all.
as_co touch "$W/co/w.undo"
as_co chmod 666 "$W/co/w.undo"
want=2 attack "an undo file made by another user" -- "$bin" -i "$W/w.img" /REPAIR --undo "$W/co/w.undo"

# 3. A backup folder open to all, holding a co-user's manifest and copy.
mkdir -m 777 "$W/co/bk"
as_co sh -c "echo '{\"format\":\"zapworm-backup\",\"version\":2,\"started\":0,\"roots\":[\"$W/tree\"]}' > '$W/co/bk/manifest.jsonl'; echo x > '$W/co/bk/1.bin'"
want=2 attack "a backup folder another user can write" -- "$bin" "$W/tree" /REPAIR --backup "$W/co/bk"

# 4. A shelf of the co-user's where a link to a root-only image is put in
# place of one of her disks, again and again while the run works.
mkdir -m 700 "$W/victim/disks"
cp "$P/w.img" "$W/victim/disks/root.img"
mkdir "$W/co/shelf"
for d in a b c; do cp "$P/w.img" "$W/co/shelf/$d.img"; done
cp "$P/w.img" "$W/co/zz.real"
chown -R "$co:$co" "$W/co/shelf" "$W/co/zz.real"
as_co ln -s "$W/victim/disks/root.img" "$W/co/zz.link"
as_co sh -c "cd '$W/co'; while [ ! -e stop ]; do
  ln -f zz.real shelf/.new && mv -T shelf/.new shelf/zz.img
  ln -sfn '$W/victim/disks/root.img' shelf/.lnk && mv -T shelf/.lnk shelf/zz.img
done" &
flipper=$!
want=1 attack "a shelf whose disk is swapped for a link to a root-only disk" ./co -- "$bin" -i "$W/co/shelf" /REPAIR
touch "$W/co/stop"
wait "$flipper" || true

# 5. A temporary folder the co-user can write, for a container's export.
if command -v qemu-img >/dev/null && command -v qemu-storage-daemon >/dev/null && [ -e /dev/fuse ]; then
  qemu-img convert -f raw -O qcow2 "$P/w.img" "$W/w.qcow2"
  mkdir -m 1777 "$W/co/tmp"
  chown "$co:$co" "$W/co/tmp"
  trace=$(mktemp /tmp/zwatk-trace-XXXXXX)
  want=1 attack "TMPDIR writable by another user" "./w.qcow2" -- \
    strace -f -qq -o "$trace" -e trace=%file env TMPDIR="$W/co/tmp" "$bin" -i "$W/w.qcow2" /REPAIR
  # Nothing of the run's own may be made, opened or removed in her folder.
  if grep -F "$W/co/tmp/" "$trace" | grep -v 'execve\|^[0-9]* +++' | head -3 | grep -q .; then
    bad "TMPDIR writable by another user: the run worked in her folder"
    grep -F "$W/co/tmp/" "$trace" | head -3 >&2
  fi
  rm -f "$trace"
else
  echo "skipped: TMPDIR writable by another user (no qemu-storage-daemon or /dev/fuse)"
fi

# 6. The report named as the disk itself, and as a file of the scanned tree.
want=2 attack "a report over the disk scanned" -- "$bin" -i "$W/w.img" --report "$W/w.img"
first=$(find "$W/tree" -type f | sort | head -n 1)
want=2 attack "a report over a file of the tree" -- "$bin" "$W/tree" --report "$first"

# 7. A backup folder inside the tree, named by another spelling.
want=2 attack "a backup folder inside the tree" -- "$bin" "$W/tree" /REPAIR --backup "$W/tree/./BK"

# 8. A backup folder from another medium (root's own, 0700, as a FAT volume
# or a tar shows it) whose manifest puts a setuid copy over a root-only file.
craft() {
  mkdir -m 700 "$W/crafted"
  printf 'payload' >"$W/crafted/1.bin"
  chmod 600 "$W/crafted/1.bin"
  python3 - "$W/crafted/manifest.jsonl" "$1" "$2" <<'PY'
import hashlib, json, sys
out, root, victim = sys.argv[1:]
head = {"format": "zapworm-backup", "version": 2, "started": 0, "roots": [root]}
step = {"seq": 1, "file": 1, "state": "before", "action": "write", "dos_path": "", "host_path": victim,
        "size": 7, "sha256_before": hashlib.sha256(b"payload").hexdigest(), "mode": 0o4755,
        "uid": 0, "gid": 0, "mtime_ns": 0, "dosattr": None, "copy": "1.bin"}
with open(out, "w") as f:
    f.write(json.dumps(head) + "\n" + json.dumps(step) + "\n")
PY
  chmod 600 "$W/crafted/manifest.jsonl"
}
craft "$W/tree" "$W/victim/secret"
want=2 attack "a crafted manifest naming a file outside the tree" -- "$bin" --restore "$W/crafted" "$W/tree"
rm -rf "$W/crafted"
craft "$W/tree" "$W/tree/../victim/secret"
want=2 attack "a crafted manifest climbing out of the tree" -- "$bin" --restore "$W/crafted" "$W/tree"
rm -rf "$W/crafted"
craft "/" "$W/victim/secret"
want=2 attack "a crafted manifest recording a wider tree" -- "$bin" --restore "$W/crafted" "$W/tree"
rm -rf "$W/crafted"

# 9. An undo file root made in her folder, replaced by her own copy with
# records of her choosing before root's restore.
fresh
"$bin" -i "$W/w.img" /REPAIR --undo "$W/co/r.undo" >/dev/null 2>&1 || true
# Her copy is byte for byte a valid undo file (as from an earlier run she
# could read): only its owner tells it from root's.
cp "$W/co/r.undo" "$W/co/.x"
chown "$co:$co" "$W/co/.x"
as_co mv -f "$W/co/.x" "$W/co/r.undo"
keep=1 want=2 attack "an undo file replaced by another user's" -- "$bin" --restore "$W/co/r.undo" -i "$W/w.img"

# 10. Her image, held open for writing by a process of hers, given to root
# to repair: the repair refuses it and writes nothing.
cp "$P/w.img" "$W/co/held.img"
chown "$co:$co" "$W/co/held.img"
as_co sh -c "exec 3<>'$W/co/held.img'; touch '$W/co/held.ready'; while [ ! -e '$W/co/held.stop' ]; do sleep 0.05; done" &
holder=$!
while [ ! -e "$W/co/held.ready" ]; do sleep 0.05; done
want=1 attack "an image another user holds open for writing" -- "$bin" -i "$W/co/held.img" /REPAIR
touch "$W/co/held.stop"
wait "$holder" || true

# 11. A volume label and a disk name with terminal controls: what --list
# prints holds none of them.
cp "$P/w.img" "$W/esc.img"
printf '\033[2J\233\033]0;' | dd of="$W/esc.img" bs=1 seek=43 conv=notrunc status=none
mkdir "$W/co/$(printf 'e\033[2J')"
cp "$W/esc.img" "$W/co/$(printf 'e\033[2J')/d.img"
"$bin" --list -i "$W/esc.img" -i "$W/co" >"$out" 2>&1 || true
if LC_ALL=C grep -q "$(printf '[\033\233]')" "$out"; then
  bad "terminal controls from a disk reach the terminal"
else
  ok "terminal controls from a disk and a name are filtered"
fi

echo "attacks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
