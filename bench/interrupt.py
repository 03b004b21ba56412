#!/usr/bin/env python3
"""Interrupted repairs: what a signal in the middle of /REPAIR leaves behind.

Writes repairable hosts and their exactly repaired bytes with
zapworm-fixtures, then:

  * SIGINT / SIGTERM runs (alternating): a fresh copy of the hosts is
    repaired and the signal sent after a random delay within one
    uninterrupted run's duration. Every host must then be byte for byte
    the original or the repaired file (a quarantine name is tolerated only
    for an original, and reported); a second, uninterrupted run must leave
    every host exactly repaired.
  * SIGKILL runs: nothing can be deferred, so every file left must still be
    a PE file whose section table lies within it, and each is classed as
    original, repaired, patched but not cut, patched and header changed but
    not cut, or other. A rerun shows how many of them the tool can still
    finish.

With --image 16 or --image 32 the hosts lie in a FAT16 or FAT32 volume
image instead (made with mkfs.fat and mcopy) and only SIGKILL runs are made:
`zapworm -i IMG C:\T /REPAIR` is killed at a random moment, fsck.fat -a is
run on a copy of what it left, the volume must then be clean (fsck.fat -n
says nothing but its two lines), and each host, read back with mcopy, is
classed as above. The rerun is made on that checked copy: the killed image
itself is marked as not cleanly shut down and would be refused.

With --every-write the test build (--test-bin build/zapworm-test) is
killed after its first write, then after its second, and so on until a run
ends by itself (ZW_CHANGE_KILL_AFTER on a host tree, each change of a file;
ZW_IMAGE_KILL_AFTER in an image, each write of the image). After each kill
(and fsck.fat -a, in an image) a second /REPAIR is made with --bin, and
every host must then be exactly repaired, or still be found infected by a
scan of it (under its name or its quarantine name); the count of hosts
that are neither must be 0. --max-kills caps the kill points (0: all);
--kill-step N kills after every N-th write only (a step prime to a host's
writes still meets every write of a host's repair, at other hosts).

Exits 1 when an invariant fails, 2 on a usage or setup error.
Usage: bench/interrupt.py [--bin build/zapworm] [--fixtures build/zapworm-fixtures]
                          [--runs 100] [--kill-runs 200] [--hosts 200] [--seed N]
                          [--image 16|32] [--every-write [--test-bin build/zapworm-test]
                          [--max-kills N]]
"""
import argparse
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

WAIT_LIMIT = 60.0  # seconds one run may take before it counts as hung
STATES = ("original", "repaired", "header-not-patched", "patched-not-cut", "patched+header-not-cut", "other",
          "quarantined")


def parse_pe(data):
    """(section headers as (offset of the header, PointerToRawData, SizeOfRawData)), or a reason."""
    if len(data) < 64 or data[:2] != b"MZ":
        return None, "no MZ header"
    lfa = struct.unpack_from("<i", data, 60)[0]
    if lfa < 64 or lfa + 248 > len(data) or data[lfa:lfa + 4] != b"PE\0\0":
        return None, "no PE signature at lfa_new"
    count = struct.unpack_from("<H", data, lfa + 6)[0]
    table = lfa + 248
    if table + 40 * count > len(data):
        return None, "section table past the end"
    sections = []
    for i in range(count):
        at = table + 40 * i
        size, ptr = struct.unpack_from("<II", data, at + 16)
        sections.append((at, ptr, size))
    return sections, None


def headers_within(data):
    """None when the headers describe data that is all in the file, else why not."""
    sections, why = parse_pe(data)
    if why:
        return why
    for at, ptr, size in sections:
        if size and ptr + size > len(data):
            return "section at header %#x ends at %d, file at %d" % (at, ptr + size, len(data))
    return None


class Host:
    """One host: its original bytes, its repaired bytes and the halfway states."""

    def __init__(self, name, original, repaired):
        self.name, self.original, self.repaired = name, original, repaired
        cut = len(repaired)
        start = cut - 50
        patched = bytearray(original)
        patched[start:start + 40] = repaired[start:start + 40]
        self.patched = bytes(patched)
        # The one header the repair changes: the section that holds the cut.
        sections, why = parse_pe(original)
        if why:
            raise SystemExit("%s: fixture is not a PE file: %s" % (name, why))
        holder = [at for at, ptr, size in sections if ptr <= cut <= ptr + size]
        if not holder:
            raise SystemExit("%s: no section holds the cut" % name)
        at = holder[0]
        patched[at + 16:at + 20] = repaired[at + 16:at + 20]
        self.patched_header = bytes(patched)
        header = bytearray(original)
        header[at + 16:at + 20] = repaired[at + 16:at + 20]
        self.header_only = bytes(header)
        if self.patched_header[:cut] != repaired:
            raise SystemExit("%s: repaired fixture differs from the original beyond patch and header" % name)

    def state(self, data):
        if data == self.original:
            return "original"
        if data == self.repaired:
            return "repaired"
        if data == self.patched:
            return "patched-not-cut"
        if data == self.patched_header:
            return "patched+header-not-cut"
        if data == self.header_only:
            return "header-not-patched"
        return "other"


def describe(h, data):
    """Where a file in no known state differs from its original."""
    ranges, i, n = [], 0, min(len(data), len(h.original))
    while i < n and len(ranges) < 3:
        if data[i] != h.original[i]:
            j = i
            while j < n and data[j] != h.original[j]:
                j += 1
            ranges.append("%d..%d" % (i, j - 1))
            i = j
        else:
            i += 1
    return "length %d (original %d, repaired %d), differs at %s; patch starts at %d" % (
        len(data), len(h.original), len(h.repaired), ", ".join(ranges) or "nothing", len(h.repaired) - 50)



def classify_killed(run, hosts, found, extra, states, others, failures):
    """Classes each host a killed run left (found: name -> (where, bytes)),
    counting its state; returns how many hosts were checked."""
    for h in hosts:
        if h.name not in found:
            failures.append("kill run %d: %s is gone" % (run, h.name))
            continue
        where, data = found[h.name]
        why = headers_within(data)
        if why:
            failures.append("kill run %d: %s: %s" % (run, where, why))
        st = h.state(data) if where == h.name else "quarantined"
        states[st] = states.get(st, 0) + 1
        if st == "other" and len(others) < 5:
            others.append("%s: %s" % (h.name, describe(h, data)))
    if extra:
        failures.append("kill run %d: unexpected files %s" % (run, sorted(extra)[:5]))
    return len(hosts)

def load_hosts(orig_dir, expect_dir):
    hosts = []
    for name in sorted(os.listdir(orig_dir)):
        with open(os.path.join(orig_dir, name), "rb") as f:
            original = f.read()
        with open(os.path.join(expect_dir, name), "rb") as f:
            repaired = f.read()
        hosts.append(Host(name, original, repaired))
    return hosts


def fresh_tree(tree, hosts):
    if os.path.exists(tree):
        shutil.rmtree(tree)
    os.mkdir(tree)
    for h in hosts:
        with open(os.path.join(tree, h.name), "wb") as f:
            f.write(h.original)


def read_tree(tree, hosts):
    """{host name: (name found under, bytes)}; a host missing from its name is
    looked for among the new names, by its original bytes."""
    present = {n: open(os.path.join(tree, n), "rb").read() for n in os.listdir(tree)}
    found = {}
    extra = {n: b for n, b in present.items() if n not in {h.name for h in hosts}}
    for h in hosts:
        if h.name in present:
            found[h.name] = (h.name, present[h.name])
            continue
        for n, b in list(extra.items()):
            if b == h.original:
                found[h.name] = (n, b)
                del extra[n]
                break
    return found, extra


def run_tool(binary, cwd, out_path, sig=None, delay=0.0):
    """Runs `binary T /REPAIR` in cwd; with sig, sends it after delay seconds.
    Returns (return code, whether the signal was sent before the end)."""
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([binary, "T", "/REPAIR"], cwd=cwd, stdout=out,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        sent = False
        if sig is not None:
            time.sleep(delay)
            if proc.poll() is None:
                proc.send_signal(sig)
                sent = True
        try:
            code = proc.wait(timeout=WAIT_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise SystemExit("zapworm did not end within %.0f s (cwd %s)" % (WAIT_LIMIT, cwd))
    return code, sent


def removed_lines(out_path):
    with open(out_path, "rb") as f:
        return f.read().count(b"  Removed")


def check_rerun(args, work, tree, hosts, failures, label):
    """The uninterrupted second run: every host exactly repaired."""
    code, _ = run_tool(args.bin, work, os.path.join(work, "rerun.txt"))
    found, extra = read_tree(tree, hosts)
    bad = [h.name for h in hosts if h.name not in found or found[h.name] != (h.name, h.repaired)]
    if code not in (0, 1) or bad or extra:
        failures.append("%s: rerun status %d, %d hosts not exactly repaired (%s), %d other files"
                        % (label, code, len(bad), ", ".join(bad[:5]), len(extra)))
    return len(bad)


MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null", SOURCE_DATE_EPOCH="946684800")


def sh(argv, **kw):
    return subprocess.run(argv, env=MTOOLS_ENV, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, **kw)


def make_image(path, bits, hosts, orig_dir):
    kib = 65536 if bits == 32 else 32768
    if sh(["mkfs.fat", "-C", "--invariant", "-F", str(bits), path, str(kib)]).returncode != 0:
        raise SystemExit("mkfs.fat failed")
    sh(["mmd", "-i", path, "::/T"])
    names = [os.path.join(orig_dir, h.name) for h in hosts]
    for i in range(0, len(names), 50):
        if sh(["mcopy", "-i", path] + names[i:i + 50] + ["::/T/"]).returncode != 0:
            raise SystemExit("mcopy failed")


def fsck_clean(path):
    r = sh(["fsck.fat", "-n", path])
    out = r.stdout.decode("latin-1")
    return r.returncode == 0 and out.count("\n") == 2, out


def read_image(path, out_dir, hosts):
    if os.path.exists(out_dir):
        shutil.rmtree(out_dir)
    os.mkdir(out_dir)
    sh(["mcopy", "-n", "-s", "-i", path, "::/T/*", out_dir + "/"])
    return read_tree(out_dir, hosts)


def run_image(binary, img, out_path, kill_after=None):
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([binary, "-i", img, "C:\\T", "/REPAIR"], stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, env=MTOOLS_ENV)
        if kill_after is not None:
            time.sleep(kill_after)
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
        try:
            return proc.wait(timeout=WAIT_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise SystemExit("zapworm did not end within %.0f s" % WAIT_LIMIT)


def measure_image(args, rng, seed, work):
    subprocess.run([args.fixtures, "--hosts", str(args.hosts), os.path.join(work, "orig"),
                    "--expect", os.path.join(work, "expect")], check=True, stdout=subprocess.DEVNULL)
    hosts = load_hosts(os.path.join(work, "orig"), os.path.join(work, "expect"))
    template = os.path.join(work, "template.img")
    make_image(template, args.image, hosts, os.path.join(work, "orig"))
    img, check = os.path.join(work, "run.img"), os.path.join(work, "check.img")
    out, files = os.path.join(work, "out.txt"), os.path.join(work, "files")
    failures = []
    deadline = time.monotonic() + args.budget
    times = []
    for _ in range(3):
        shutil.copyfile(template, img)
        t0 = time.monotonic()
        code = run_image(args.bin, img, out)
        times.append(time.monotonic() - t0)
        found, extra = read_image(img, files, hosts)
        clean, text = fsck_clean(img)
        if code != 1 or not clean or any(found.get(h.name) != (h.name, h.repaired) for h in hosts) or extra:
            print("FAIL: an uninterrupted repair in the image (status %d) is not exact and clean\n%s" % (code, text))
            return 1
    typical = sorted(times)[1]
    print("seed %d; %d hosts in a FAT%d image; an uninterrupted repair takes %.1f ms"
          % (seed, len(hosts), args.image, typical * 1000))
    states = {}
    others = []
    kchecked = kruns = left_unrepaired = 0
    for i in range(args.kill_runs):
        if time.monotonic() > deadline:
            failures.append("time budget spent after %d SIGKILL runs" % kruns)
            break
        shutil.copyfile(template, img)
        code = run_image(args.bin, img, out, rng.uniform(0, typical))
        kruns += 1
        if code not in (1, -signal.SIGKILL):
            failures.append("kill run %d: status %d" % (i, code))
        shutil.copyfile(img, check)
        sh(["fsck.fat", "-a", check])
        clean, text = fsck_clean(check)
        if not clean:
            failures.append("kill run %d: not clean after fsck.fat -a: %s" % (i, text.strip()[:200]))
        found, extra = read_image(check, files, hosts)
        kchecked += classify_killed(i, hosts, found, extra, states, others, failures)
        run_image(args.bin, check, os.path.join(work, "rerun.txt"))
        after, _ = read_image(check, files, hosts)
        left_unrepaired += sum(1 for h in hosts if after.get(h.name) != (h.name, h.repaired))
    print("SIGKILL (FAT%d image, after fsck.fat -a): %d runs, files checked %d, states: %s" % (
        args.image, kruns, kchecked, ", ".join("%s %d" % (k, states.get(k, 0)) for k in
                                               STATES)))
    for o in others:
        print("  other: " + o)
    print("  after a rerun, hosts still not exactly repaired: %d" % left_unrepaired)
    if kruns < args.kill_runs:
        failures.append("only %d of %d SIGKILL runs were made" % (kruns, args.kill_runs))
    for f in failures[:40]:
        print("FAIL: " + f)
    print("PASS" if not failures else "FAIL: %d problems" % len(failures))
    return 1 if failures else 0


def quarantine_name(name):
    base, dot, ext = name.rpartition(".")
    return (base + ".V" + ext[1:]) if dot else name + ".VIR"


def every_write(args, work):
    """A kill after every write in turn, each followed by fsck.fat -a (image)
    and a second repair: hosts neither exact nor still found must be 0."""
    subprocess.run([args.fixtures, "--hosts", str(args.hosts), os.path.join(work, "orig"),
                    "--expect", os.path.join(work, "expect")], check=True, stdout=subprocess.DEVNULL)
    hosts = load_hosts(os.path.join(work, "orig"), os.path.join(work, "expect"))
    image = args.image
    if image:
        template = os.path.join(work, "template.img")
        make_image(template, image, hosts, os.path.join(work, "orig"))
    img, tree, files = os.path.join(work, "run.img"), os.path.join(work, "T"), os.path.join(work, "files")
    out, rerun = os.path.join(work, "out.txt"), os.path.join(work, "rerun.txt")
    variable = "ZW_IMAGE_KILL_AFTER" if image else "ZW_CHANGE_KILL_AFTER"
    failures, states, others = [], {}, []
    neither = flagged_only = kills = 0
    t0 = time.monotonic()
    k = 0
    while True:
        k += args.kill_step
        if args.max_kills and kills >= args.max_kills:
            break
        env = dict(MTOOLS_ENV, **{variable: str(k)})
        if image:
            shutil.copyfile(template, img)
            argv, cwd = [args.test_bin, "-i", img, "C:\\T", "/REPAIR"], None
        else:
            fresh_tree(tree, hosts)
            argv, cwd = [args.test_bin, "T", "/REPAIR"], work
        with open(out, "wb") as o:
            code = subprocess.run(argv, cwd=cwd, env=env, stdout=o, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, timeout=WAIT_LIMIT).returncode
        if code != -signal.SIGKILL:
            if code != 1:
                failures.append("the run past the last write: status %d" % code)
            break
        kills += 1
        if image:
            sh(["fsck.fat", "-a", img])
            clean, text = fsck_clean(img)
            if not clean:
                failures.append("kill %d: not clean after fsck.fat -a: %s" % (k, text.strip()[:200]))
            found, extra = read_image(img, files, hosts)
        else:
            found, extra = read_tree(tree, hosts)
        classify_killed(k, hosts, found, extra, states, others, failures)
        rargv = [args.bin, "-i", img, "C:\\T", "/REPAIR"] if image else [args.bin, "T", "/REPAIR"]
        with open(rerun, "wb") as o:
            subprocess.run(rargv, cwd=cwd, env=MTOOLS_ENV, stdout=o, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=WAIT_LIMIT)
        after, _ = read_image(img, files, hosts) if image else read_tree(tree, hosts)
        for h in hosts:
            if after.get(h.name) == (h.name, h.repaired):
                continue
            found_infected = False
            for n in (h.name, quarantine_name(h.name)):
                if image:
                    sargv = [args.bin, "-i", img, "C:\\T\\" + n]
                elif os.path.exists(os.path.join(tree, n)):
                    sargv = [args.bin, os.path.join("T", n)]
                else:
                    continue
                r = subprocess.run(sargv, cwd=cwd, env=MTOOLS_ENV, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=WAIT_LIMIT)
                found_infected = found_infected or r.returncode == 1
            if found_infected:
                flagged_only += 1
            else:
                neither += 1
                failures.append("kill after write %d, then a second repair: %s is neither the exact repair "
                                "nor found infected" % (k, h.name))
    where = "a FAT%d image" % image if image else "a host tree"
    print("a kill after %s: %d hosts in %s; %d kill points (%s), %.0f s" % (
        "every %d writes" % args.kill_step if args.kill_step > 1 else "every write", len(hosts), where, kills,
        variable, time.monotonic() - t0))
    print("  states the kills left%s: %s" % (" (after fsck.fat -a)" if image else "",
                                             ", ".join("%s %d" % (s, states.get(s, 0)) for s in STATES)))
    for o in others:
        print("  other: " + o)
    print("  after a second /REPAIR: hosts neither exact nor found %d, found but not exact %d"
          % (neither, flagged_only))
    for f in failures[:40]:
        print("FAIL: " + f)
    print("PASS" if not failures else "FAIL: %d problems" % len(failures))
    return 1 if failures else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default="build/zapworm")
    ap.add_argument("--fixtures", default="build/zapworm-fixtures")
    ap.add_argument("--runs", type=int, default=100, help="SIGINT/SIGTERM runs (default 100)")
    ap.add_argument("--kill-runs", type=int, default=200, help="SIGKILL runs (default 200)")
    ap.add_argument("--hosts", type=int, default=200, help="hosts in the tree (default 200)")
    ap.add_argument("--seed", type=int, default=None, help="delay generator seed (default: from the clock)")
    ap.add_argument("--budget", type=float, default=300.0, help="seconds for all runs (default 300)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--image", type=int, choices=(16, 32), default=None,
                    help="put the hosts in a FAT16 or FAT32 image; SIGKILL runs only")
    ap.add_argument("--every-write", action="store_true", help="a kill after every write in turn (test build)")
    ap.add_argument("--test-bin", default="build/zapworm-test", help="the test build, for --every-write")
    ap.add_argument("--max-kills", type=int, default=0, help="with --every-write, at most this many kills")
    ap.add_argument("--kill-step", type=int, default=1,
                    help="with --every-write, kill after every N-th write only (default 1: every write)")
    args = ap.parse_args()
    for tool in (args.bin, args.fixtures) + ((args.test_bin,) if args.every_write else ()):
        if not os.access(tool, os.X_OK):
            print("interrupt.py: %s is not an executable (build first, or pass --bin/--fixtures)" % tool,
                  file=sys.stderr)
            return 2
    args.bin, args.fixtures = os.path.abspath(args.bin), os.path.abspath(args.fixtures)
    args.test_bin = os.path.abspath(args.test_bin)
    seed = args.seed if args.seed is not None else int(time.time())
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="zw-interrupt-")
    try:
        if args.every_write:
            return every_write(args, work)
        if args.image:
            return measure_image(args, rng, seed, work)
        return measure(args, rng, seed, work)
    finally:
        if args.keep:
            print("work directory kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def measure(args, rng, seed, work):
    subprocess.run([args.fixtures, "--hosts", str(args.hosts), os.path.join(work, "orig"),
                    "--expect", os.path.join(work, "expect")], check=True)
    hosts = load_hosts(os.path.join(work, "orig"), os.path.join(work, "expect"))
    tree = os.path.join(work, "T")
    out = os.path.join(work, "out.txt")
    failures = []
    deadline = time.monotonic() + args.budget

    # One uninterrupted run's duration, the median of three.
    times = []
    for _ in range(3):
        fresh_tree(tree, hosts)
        t0 = time.monotonic()
        code, _ = run_tool(args.bin, work, out)
        times.append(time.monotonic() - t0)
        found, extra = read_tree(tree, hosts)
        if code != 1 or any(found.get(h.name) != (h.name, h.repaired) for h in hosts) or extra:
            print("FAIL: an uninterrupted run (status %d) does not repair every host exactly" % code)
            return 1
    typical = sorted(times)[1]
    print("seed %d; %d hosts; an uninterrupted repair takes %.1f ms" % (seed, len(hosts), typical * 1000))

    # SIGINT and SIGTERM: deferred until the change at hand is complete.
    checked = half = quarantined = signalled = 0
    repaired_at_stop = []
    unnamed = {}  # repaired files the interrupted run's output does not name: how many runs
    runs = 0
    for i in range(args.runs):
        if time.monotonic() > deadline:
            failures.append("time budget spent after %d signal runs" % runs)
            break
        sig = signal.SIGINT if i % 2 == 0 else signal.SIGTERM
        fresh_tree(tree, hosts)
        code, sent = run_tool(args.bin, work, out, sig, rng.uniform(0, typical))
        runs += 1
        if code == -sig:
            signalled += 1
        elif code != 1:
            failures.append("run %d: status %d after %s" % (i, code, sig.name))
        found, extra = read_tree(tree, hosts)
        repaired = 0
        for h in hosts:
            checked += 1
            if h.name not in found:
                failures.append("run %d: %s is gone" % (i, h.name))
                continue
            where, data = found[h.name]
            if where != h.name:
                quarantined += 1  # read_tree matched it by its original bytes
                print("note: run %d: %s was renamed to %s, unchanged" % (i, h.name, where))
            elif data == h.repaired:
                repaired += 1
            elif data != h.original:
                half += 1
                failures.append("run %d (%s): %s is %s, neither original nor repaired"
                                % (i, sig.name, h.name, h.state(data)))
        if extra:
            failures.append("run %d: unexpected files %s" % (i, sorted(extra)[:5]))
        repaired_at_stop.append(repaired)
        gap = repaired - removed_lines(out)
        unnamed[gap] = unnamed.get(gap, 0) + 1
        check_rerun(args, work, tree, hosts, failures, "run %d" % i)

    mid = sum(1 for r in repaired_at_stop if 0 < r < len(hosts))
    print("SIGINT/SIGTERM: %d runs, %d ended by the signal, %d stopped part way (repaired when stopped: "
          "min %d, median %d, max %d)" % (runs, signalled, mid, min(repaired_at_stop, default=0),
                                          sorted(repaired_at_stop)[len(repaired_at_stop) // 2] if runs else 0,
                                          max(repaired_at_stop, default=0)))
    print("  files checked %d, half-repaired %d, quarantined %d; every rerun checked for exact repair"
          % (checked, half, quarantined))
    print("  repaired files the stopped run's output did not report as Removed: %s (count: runs)"
          % ", ".join("%d: %d" % kv for kv in sorted(unnamed.items())))

    # SIGKILL: nothing is deferred; the headers must still hold.
    states = {}
    others = []  # a few files in no known state, described
    kchecked = kruns = left_unrepaired = 0
    for i in range(args.kill_runs):
        if time.monotonic() > deadline:
            failures.append("time budget spent after %d SIGKILL runs" % kruns)
            break
        fresh_tree(tree, hosts)
        code, sent = run_tool(args.bin, work, out, signal.SIGKILL, rng.uniform(0, typical))
        kruns += 1
        if code not in (1, -signal.SIGKILL):
            failures.append("kill run %d: status %d" % (i, code))
        found, extra = read_tree(tree, hosts)
        kchecked += classify_killed(i, hosts, found, extra, states, others, failures)
        # What a rerun makes of it: a host left half-repaired may be beyond it.
        run_tool(args.bin, work, os.path.join(work, "rerun.txt"))
        after, _ = read_tree(tree, hosts)
        left_unrepaired += sum(1 for h in hosts if after.get(h.name) != (h.name, h.repaired))

    print("SIGKILL: %d runs, files checked %d, states: %s" % (
        kruns, kchecked, ", ".join("%s %d" % (k, states.get(k, 0)) for k in
                                   STATES)))
    for o in others:
        print("  other: " + o)
    print("  after a rerun, hosts still not exactly repaired: %d" % left_unrepaired)

    if runs < args.runs or kruns < args.kill_runs:
        failures.append("only %d of %d signal runs and %d of %d SIGKILL runs were made"
                        % (runs, args.runs, kruns, args.kill_runs))
    for f in failures[:40]:
        print("FAIL: " + f)
    if len(failures) > 40:
        print("FAIL: ... %d more" % (len(failures) - 40))
    print("PASS" if not failures else "FAIL: %d problems" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
