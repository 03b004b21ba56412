#!/usr/bin/env python3
"""How fast zapworm scans a Windows 9x-like tree, against the least work
the job needs (bench/baseline.cpp), in one run of paired measurements.

    python3 bench/bench.py --corpus TREE [--corpus TREE2] [--reference BIN]
    python3 bench/bench.py [--files 20000] [--runs 7] [--dir DIR] [--image-only]
    python3 bench/bench.py --archives [--against BIN] [--runs 7]

Builds the tree with the project's own fixture builder the first time
(zapworm-fixtures --tree N DIR), builds the baseline, then prints a table:
median wall time, paired ratio and peak memory of each command, and the
ratio of a run on a pseudo-terminal to a piped one, both under script(1).
When yara is installed, it is timed too, with bench/zapworm.yar: rules for
the same four forms.

The image row copies the same tree into a FAT32 image with mtools the
first time (kept beside the tree as DIR.img), then times
zapworm -i DIR.img C:\ against zapworm DIR in paired runs (goal: at most
1.2 times the host scan), and gives the peak memory of a scan of an
8 GiB FAT32 volume held in a sparse file (goal: under 8 MiB).
--image-only runs just that row. Needs mtools and dosfstools.

The container row converts the same image into qcow2 with qemu-img the
first time (kept as DIR.qcow2) and times zapworm -i DIR.qcow2 C:\ (the
qemu-storage-daemon export up, the container's stored ranges read from its
file by qemu-img map) against zapworm -i DIR.img C:\ in paired runs (goal:
at most 1.5 times the raw scan); and gives the start-up cost on its own: an
empty FAT32 volume in qcow2 against the same raw volume, the export mounted,
the map taken and the export torn down around an empty scan.
--container-only runs just that row. Needs qemu-utils, qemu-system-common
and fuse3; skipped without them.

The floppy row (--floppies) writes 100 floppy images the first time
(1.44 MB FAT12 by mkfs.fat -C, each with a few files of a small tree,
kept under /tmp/zw-bench/floppies) and times one run over them all,
zapworm -i FOLDER, against 100 separate runs, zapworm -i IMAGE each
(goal: at most 0.5 times). Needs mtools and dosfstools.
The report row (--report-row) times a run over one tree with
--report FILE against the same run without it (goal: at most 1.05 times),
on the yardstick corpus by default (/tmp/bench-corpus/default, made by
make_corpus.py); with --against BIN, also the run without a report
against the same run of another build (BIN), so that the report costs a
run without one nothing.
The undo row (--undo-row) writes N repairable hosts (zapworm-fixtures
--hosts N, the interrupted-repair bench's kind; --hosts, default 1000) into
a FAT32 image the first time (kept as /tmp/zw-bench/hosts-N.img) and
times, each on a fresh copy, zapworm -i IMG /REPAIR --undo FILE against
the same repair without it (goal: at most 1.3 times), and zapworm -i IMG
/REPAIR --dry-run against the repair (goal: at most 1.1 times).
The slow-disk row (--slow-disk) serves the yardstick's 2,000-file FAT32
image (/tmp/bench-corpus/small.img, or --image) as a disk whose every read
waits 0.5, 2 and 10 ms: through nbdkit's delay filter and nbdfuse (one
NBD connection per --nbd-connections, 16 by default) where they, FUSE and
root are there, and through the test build's own delay (zapworm-test with
ZW_TEST_READ_DELAY_US, applied to each read, those of the read-ahead
included, so that reads in parallel overlap their delays). For each delay
it gives the median of 3 runs of the scan, of dd over the whole image (1 MiB
reads; with the own delay, the same reads each after the delay), and of
the least work: the scan's own reads (logged by zapworm-test with the
read-ahead off) issued 32 at a time; and one scan with --read-ahead 0.
Goals: the scan at most 0.35 times dd and 2 times the least work.
The archive rows (--archives) time three runs in paired measurements:
1,000 small ZIPs of ten members each (six programs, one ZIP in ten with an
infected one, and four text files, from a fixture tree, zapworm-fixtures
--tree 3000; written by zipfile with deflate the first time and kept under
/tmp/zw-bench/zips-1000), zapworm FOLDER against bsdtar -xOf EACH >
/dev/null of each ZIP one after another, one process per archive as a
user's loop would run them: in a shell loop or in this script's own loop
of subprocess calls, whichever is cheaper here, timed twice each first
and named in the row (goal: at most 1.1 times); the 2,000-file tree
(/tmp/bench-corpus/small, made by make_corpus.py, or --dir, else a fixture
tree of 2,000 files) in one ZIP made by zip -r -q the first time (kept as
/tmp/zw-bench/zip-of-NAME/NAME.zip), zapworm on the folder holding the ZIP
against zapworm TREE (goal: at most 1.5 times); and, with --against BIN,
zapworm TREE (no archive in it) against BIN TREE, another build (goal: at
most 1.02 times). The first two rows also say how many files the scan
found infected, so that a build that does not look inside archives shows
as one. Needs bsdtar, and zip the first time.
Standard library only.
"""
import argparse
import concurrent.futures
import os
import tempfile
import shlex
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(cmd, out=subprocess.DEVNULL, env=None):
    """Runs cmd; returns (wall seconds, rusage peak in KiB, exit status)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    return wall, usage.ru_maxrss, os.waitstatus_to_exitcode(status)


def peak_kib(cmd):
    """Peak RSS of one run of cmd, by /usr/bin/time (a forked child's own
    rusage would count the Python parent's pages from before the exec)."""
    if not os.path.exists("/usr/bin/time"):
        return 0
    r = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    lines = r.stderr.strip().splitlines()
    return int(lines[-1]) if lines and lines[-1].isdigit() else 0


def paired(a, b, runs):
    """Runs a and b in turn; returns their medians and the median of a/b."""
    ta, tb, ratios, peak_a, peak_b = [], [], [], 0, 0
    for _ in range(runs):
        wa, pa, _ = a()
        wb, pb, _ = b()
        ta.append(wa)
        tb.append(wb)
        ratios.append(wa / wb)
        peak_a, peak_b = max(peak_a, pa), max(peak_b, pb)
    return statistics.median(ta), statistics.median(tb), statistics.median(ratios), peak_a, peak_b


def run_pty(cmd, width=80):
    """Runs cmd with a pseudo-terminal as its standard output (TERM=xterm),
    the bytes drained as they come; returns what run() returns."""
    import fcntl, pty, struct, termios, threading
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, width, 0, 0))

    def drain():
        try:
            while os.read(master, 65536):
                pass
        except OSError:  # EIO: the child has gone
            pass

    reader = threading.Thread(target=drain)
    reader.start()
    env = dict(os.environ, TERM="xterm")
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=slave, stderr=slave, stdin=subprocess.DEVNULL, env=env)
    os.close(slave)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    reader.join()
    os.close(master)
    return wall, usage.ru_maxrss, os.waitstatus_to_exitcode(status)


def count_files(tree):
    return sum(len(files) for _, _, files in os.walk(tree))


def yardstick(args):
    """The shared yardstick's rows: for each corpus given (its make_corpus.py
    trees), zapworm with its output piped to a file against its reference
    (`baseline -r`), and zapworm on a pseudo-terminal under script(1)
    against the same command under script with its output piped to a
    file: script and the shell it starts (about 15 ms) are in both, so the
    ratio is the terminal's own cost. Without script, a pseudo-terminal of
    this script's own is used, against the bare piped run. Each ratio is
    the median of pairs run in turn."""
    ref = args.reference
    if not os.path.exists(ref):
        sys.exit("no reference binary %s (gcc -O2 -o %s .../baseline.c)" % (ref, ref))
    sink = open(os.devnull, "w")
    rows = []
    for tree in args.corpus:
        n = count_files(tree)
        zap = lambda: run([args.bin, tree], out=sink)
        base = lambda: run([ref, "-r", tree])
        if shutil.which("script"):
            line = "%s %s" % (shlex.quote(args.bin), shlex.quote(tree))
            term = dict(os.environ, TERM="xterm")
            pty = lambda: run(["script", "-qc", line, "/dev/null"], env=term)
            piped = lambda: run(["script", "-qc", line + " > /dev/null", "/dev/null"], env=term)
            what = "%d files, pseudo-terminal under script / piped under script" % n
        else:
            pty = lambda: run_pty([args.bin, tree])
            piped = zap
            what = "%d files, pseudo-terminal (no script) / piped" % n
        for f in (zap, base, pty, piped):  # a warm cache
            f()
        tz, tb, ratio, _, _ = paired(zap, base, args.runs)
        rows.append(("%d files, piped / baseline -r" % n, tz, tb, ratio))
        tp, tz2, pr, _, _ = paired(pty, piped, args.runs)
        rows.append((what, tp, tz2, pr))
    print("| run | median wall | median wall of the other | paired ratio |")
    print("|---|---|---|---|")
    for what, a, b, x in rows:
        print("| %s | %.3f s | %.3f s | %.2f |" % (what, a, b, x))
IMAGE_GOAL = 1.2
BIG_GOAL_KIB = 8 * 1024
CONTAINER_GOAL = 1.5
# Fixed timestamps, so the same tree gives the same image.
MTOOLS_ENV = dict(os.environ, SOURCE_DATE_EPOCH="946684800", MTOOLS_SKIP_CHECK="1")


def need_tools(*names):
    missing = [n for n in names if not shutil.which(n, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")]
    if missing:
        sys.exit("bench: the image row needs %s (apt-get install mtools dosfstools)" % ", ".join(missing))


def tool(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def image_size_kib(tree):
    """Room for the tree in 4 KiB clusters (mkfs.fat's choice up to 8 GiB),
    its directories, and a margin for the FATs."""
    kib, dirs = 0, 0
    for top, subdirs, files in os.walk(tree):
        dirs += len(subdirs)
        for f in files:
            kib += (os.path.getsize(os.path.join(top, f)) + 4095) // 4096 * 4
    return max(int(kib * 1.1) + dirs * 8 + 64 * 1024, 64 * 1024)


def build_image(tree, image):
    """The tree's contents at the root of a FAT32 image, by mcopy; timed."""
    need_tools("mkfs.fat", "mcopy")
    part = image + ".part"
    if os.path.exists(part):
        os.unlink(part)
    size = image_size_kib(tree)
    print("bench: copying %s into a FAT32 image of %d MiB, %s" % (tree, size // 1024, image), file=sys.stderr)
    start = time.perf_counter()
    subprocess.run([tool("mkfs.fat"), "-F", "32", "-n", "WIN98", "-C", part, str(size)], check=True,
                   stdout=subprocess.DEVNULL, env=MTOOLS_ENV)
    entries = sorted(os.path.join(tree, e) for e in os.listdir(tree))
    # -D a: a name that clashes with another once in 8.3 form gets a
    # name of its own rather than a question.
    subprocess.run([tool("mcopy"), "-s", "-Q", "-D", "a", "-i", part] + entries + ["::/"], check=True,
                   stdin=subprocess.DEVNULL, env=MTOOLS_ENV)
    os.rename(part, image)
    return time.perf_counter() - start


def build_big(image, tree):
    """An 8 GiB FAT32 volume in a sparse file, a few of the tree's files in it."""
    need_tools("mkfs.fat", "mcopy", "truncate")
    part = image + ".part"
    if os.path.exists(part):
        os.unlink(part)
    subprocess.run(["truncate", "-s", "8G", part], check=True)
    subprocess.run([tool("mkfs.fat"), "-F", "32", "-n", "BIG", part], check=True, stdout=subprocess.DEVNULL,
                   env=MTOOLS_ENV)
    few = []
    for top, _, files in os.walk(tree):
        few += [os.path.join(top, f) for f in sorted(files)]
        if len(few) >= 20:
            break
    subprocess.run([tool("mcopy"), "-Q", "-D", "a", "-i", part] + few[:20] + ["::/"], check=True,
                   stdin=subprocess.DEVNULL, env=MTOOLS_ENV)
    os.rename(part, image)


def check_image_drive(binary, image):
    """Stops the bench, saying why, when the tool cannot read the image."""
    r = subprocess.run([binary, "-i", image], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, text=True)
    if r.returncode != 0:
        sys.exit("bench: %s -i %s refused the image (status %d): %s\n"
                 "bench: the image row needs a build with the FAT drive" %
                 (binary, image, r.returncode, (r.stderr or r.stdout).strip()))


def image_rows(args, tree, name, rows, notes):
    image = args.image or os.path.abspath(tree) + ".img"
    if not os.path.exists(image):
        took = build_image(tree, image)
        notes.append("image built by mkfs.fat and mcopy in %.1f s: %s" % (took, image))
    check_image_drive(args.bin, image)
    out = open(os.path.join(os.path.dirname(os.path.abspath(tree)), "zw-bench-out.txt"), "w")
    host = lambda: run([args.bin, name], out=out)
    img = lambda: run([args.bin, "-i", image, "C:\\"], out=out)
    for f in (host, img):  # a warm cache, and the status: a scan that fails is no figure
        _, _, status = f()
        if status not in (0, 1):
            sys.exit("bench: a scan ended with status %d; see %s" % (status, out.name))
    ti, th, ratio, _, _ = paired(img, host, args.runs)
    out.close()
    peak_host = peak_kib([args.bin, name])
    peak_img = peak_kib([args.bin, "-i", image, "C:\\"])
    rows.append(("zapworm on the host tree, output to a file", th, 1.0, peak_host))
    rows.append(("zapworm -i on a FAT32 image of the tree, output to a file", ti, ratio, peak_img))
    notes.append("image / host scan: %.2f (paired median of %d runs; goal <= %.1f)%s" %
                 (ratio, args.runs, IMAGE_GOAL, "" if ratio <= IMAGE_GOAL else "  ** over the goal **"))
    notes.append("peak memory: host scan %.1f MiB, image scan %.1f MiB" % (peak_host / 1024, peak_img / 1024))

    big = os.path.join(os.path.dirname(os.path.abspath(tree)), "big8g.img")
    if not os.path.exists(big):
        build_big(big, tree)
    check_image_drive(args.bin, big)
    peak_big = peak_kib([args.bin, "-i", big, "C:\\"])
    notes.append("8 GiB FAT32 volume (%s): peak memory %.1f MiB (goal < %d MiB)%s" %
                 (big, peak_big / 1024, BIG_GOAL_KIB // 1024,
                  "" if 0 < peak_big < BIG_GOAL_KIB else "  ** over the goal **" if peak_big else "  (no /usr/bin/time)"))


def container_rows(args, tree, rows, notes):
    """The image read through a qcow2 container, against the raw image."""
    if not (tool("qemu-img") and tool("qemu-storage-daemon") and os.path.exists("/dev/fuse")):
        notes.append("container row skipped: needs qemu-img, qemu-storage-daemon and FUSE")
        return
    image = args.image or os.path.abspath(tree) + ".img"
    if not os.path.exists(image):
        build_image(tree, image)
    qcow = os.path.splitext(image)[0] + ".qcow2"
    if not os.path.exists(qcow) or os.path.getmtime(qcow) < os.path.getmtime(image):
        start = time.perf_counter()
        subprocess.run([tool("qemu-img"), "convert", "-f", "raw", "-O", "qcow2", image, qcow + ".part"], check=True)
        os.rename(qcow + ".part", qcow)
        notes.append("qcow2 made by qemu-img convert in %.1f s: %s" % (time.perf_counter() - start, qcow))
    check_image_drive(args.bin, qcow)
    out = open(os.path.join(os.path.dirname(os.path.abspath(tree)), "zw-bench-out.txt"), "w")
    raw = lambda: run([args.bin, "-i", image, "C:\\"], out=out)
    vm = lambda: run([args.bin, "-i", qcow, "C:\\"], out=out)
    for f in (raw, vm):
        _, _, status = f()
        if status not in (0, 1):
            sys.exit("bench: a scan ended with status %d; see %s" % (status, out.name))
    tv, tr, ratio, _, _ = paired(vm, raw, args.runs)
    out.close()
    rows.append(("zapworm -i on the raw FAT32 image", tr, 1.0, peak_kib([args.bin, "-i", image, "C:\\"])))
    rows.append(("zapworm -i on the same image in qcow2 (daemon export and qemu-img map)", tv, ratio,
                 peak_kib([args.bin, "-i", qcow, "C:\\"])))
    notes.append("qcow2 / raw image scan: %.2f (paired median of %d runs; goal <= %.1f)%s" %
                 (ratio, args.runs, CONTAINER_GOAL, "" if ratio <= CONTAINER_GOAL else "  ** over the goal **"))

    # The daemon's and the map's own cost: an empty volume, so the scan itself is nothing.
    empty = os.path.join(os.path.dirname(os.path.abspath(tree)), "empty32.img")
    if not os.path.exists(empty):
        subprocess.run([tool("mkfs.fat"), "-F", "32", "-C", empty, str(64 * 1024)], check=True,
                       stdout=subprocess.DEVNULL, env=MTOOLS_ENV)
    empty_qcow = os.path.splitext(empty)[0] + ".qcow2"
    if not os.path.exists(empty_qcow):
        subprocess.run([tool("qemu-img"), "convert", "-f", "raw", "-O", "qcow2", empty, empty_qcow], check=True)
    e_raw = lambda: run([args.bin, "-i", empty, "C:\\"])
    e_vm = lambda: run([args.bin, "-i", empty_qcow, "C:\\"])
    te, tr0, _, _, _ = paired(e_vm, e_raw, args.runs)
    rows.append(("zapworm -i on an empty FAT32 volume in qcow2 (daemon start-up, map, teardown)", te, te / tr0,
                 peak_kib([args.bin, "-i", empty_qcow, "C:\\"])))
    notes.append("export mounted, mapped and torn down: %.1f ms (empty qcow2 %.1f ms - empty raw %.1f ms)" %
                 ((te - tr0) * 1000, te * 1000, tr0 * 1000))


def floppy_rows(args):
    """Times one run over 100 floppies against 100 runs of one each."""
    folder = "/tmp/zw-bench/floppies"
    count = 100
    if not os.path.isdir(folder) or len(os.listdir(folder)) < count:
        print("writing %d floppy images under %s" % (count, folder), file=sys.stderr)
        os.makedirs(folder, exist_ok=True)
        files = folder + ".files"
        if not os.path.isdir(files):
            subprocess.run([args.fixtures, "--tree", "40", files], check=True, stdout=subprocess.DEVNULL)
        picks = []
        for top, _, names in os.walk(files):
            picks += [os.path.join(top, n) for n in sorted(names)]
        for i in range(count):
            img = os.path.join(folder, "f%03d.img" % i)
            if os.path.exists(img):
                continue
            subprocess.run(["mkfs.fat", "-C", img, "1440"], check=True, stdout=subprocess.DEVNULL)
            some = [picks[(i * 3 + k) % len(picks)] for k in range(4)]
            subprocess.run(["mcopy", "-i", img, "-D", "o"] + some + ["::/"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    images = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".img"))
    sink = open(os.devnull, "w")
    one = lambda: run([args.bin, "-i", folder], out=sink)

    def each():
        start = time.perf_counter()
        for img in images:
            run([args.bin, "-i", img], out=sink)
        return time.perf_counter() - start, 0, 0

    one(), each()  # a warm cache
    t1, tn, ratio, _, _ = paired(one, each, max(3, args.runs // 2))
    rows = [("%d separate runs, zapworm -i IMAGE each" % len(images), tn, 1.0, 0),
            ("one run, zapworm -i FOLDER", t1, ratio, peak_kib([args.bin, "-i", folder]))]
    print_table(folder, len(images), rows, "x separate runs")
    print("\none run / %d separate runs: %.2f (paired median; goal: at most 0.5)" % (len(images), ratio))


def report_rows(args):
    """Times a run with --report against one without, and against --against."""
    tree = args.dir or "/tmp/bench-corpus/default"
    os.chdir(os.path.dirname(os.path.abspath(tree)))
    name = os.path.basename(os.path.abspath(tree))
    sink = open(os.devnull, "w")
    report = "/tmp/zw-bench-report.jsonl"
    plain = lambda: run([args.bin, name], out=sink)
    with_report = lambda: run([args.bin, name, "--report", report], out=sink)
    plain(), with_report()  # a warm cache
    tr, tp, ratio, _, _ = paired(with_report, plain, args.runs)
    with open(report) as f:
        records = sum(1 for _ in f)
    rows = [("zapworm TREE", tp, 1.0, peak_kib([args.bin, name])),
            ("zapworm TREE --report FILE (%d records)" % records, tr, ratio,
             peak_kib([args.bin, name, "--report", report]))]
    os.unlink(report)
    against = None
    if args.against:
        other = lambda: run([args.against, name], out=sink)
        other()
        _, to, against, _, _ = paired(plain, other, args.runs)
        rows.append(("%s TREE" % args.against, to, to / tp, 0))
    print_table(tree, count_files(name), rows, "x run without a report")
    print("\nwith / without --report: %.3f (paired median of %d; goal: at most 1.05)" % (ratio, args.runs))
    if against is not None:
        print("without --report, this build / %s: %.3f (paired median of %d)" % (args.against, against, args.runs))


def undo_rows(args):
    """Times a repair on an image with --undo, and its dry run, against the repair."""
    need_tools("mkfs.fat", "mcopy")
    work = "/tmp/zw-bench"
    os.makedirs(work, exist_ok=True)
    hosts = os.path.join(work, "hosts-%d" % args.hosts)
    image = hosts + ".img"
    if not os.path.exists(image):
        if not os.path.isdir(hosts):
            subprocess.run([args.fixtures, "--hosts", str(args.hosts), hosts], check=True,
                           stdout=subprocess.DEVNULL)
        build_image(hosts, image)
    sink = open(os.devnull, "w")
    copies = {}

    def fresh(tag):
        path = os.path.join(work, "undo-row-%s.img" % tag)
        shutil.copyfile(image, path)
        copies[tag] = path
        return path

    def repair(tag, extra):
        def go():
            path = fresh(tag)
            undo = path + ".undo"
            if os.path.exists(undo):
                os.unlink(undo)
            words = [a.replace("UNDO", undo) for a in extra]
            return run([args.bin, "-i", path, "/REPAIR"] + words, out=sink)
        return go

    plain = repair("plain", [])
    undo = repair("undo", ["--undo", "UNDO"])
    dry = repair("dry", ["--dry-run"])
    plain(), undo(), dry()  # a warm cache
    tu, tp, ratio_undo, pu, pp = paired(undo, plain, args.runs)
    undo_bytes = os.path.getsize(copies["undo"] + ".undo")
    td, tp2, ratio_dry, pd, _ = paired(dry, plain, args.runs)
    rows = [("zapworm -i IMG /REPAIR", tp, 1.0, pp),
            ("zapworm -i IMG /REPAIR --undo FILE (%d KiB kept)" % (undo_bytes // 1024), tu, ratio_undo, pu),
            ("zapworm -i IMG /REPAIR --dry-run", td, ratio_dry, pd)]
    for path in copies.values():
        for p in (path, path + ".undo"):
            if os.path.exists(p):
                os.unlink(p)
    print_table(image, args.hosts, rows, "x repair")
    print("\n--undo / without: %.3f (paired median of %d; goal: at most 1.3)" % (ratio_undo, args.runs))
    print("--dry-run / repair: %.3f (paired median of %d; goal: at most 1.1)" % (ratio_dry, args.runs))


ZIP_COUNT = 1000
ZIP_LOOP_GOAL = 1.1
ZIP_TREE_GOAL = 1.5
NO_ARCHIVE_GOAL = 1.02
ZIP_MEMBER_MAX = 64 * 1024
ZIP_TEXT_EXTS = ("TXT", "INI", "LOG", "HTM", "INF", "BAK")


def build_zips(args, folder, count):
    """Writes count ZIPs of ten members each into folder: six programs (PE
    and DOS) and four text files, each of at most 64 KiB, taken from a
    fixture tree written for the purpose and removed after; in one ZIP of
    ten, one program is an infected one the tree planted. Fixed dates and
    a fixed seed, so that the same fixture builder gives the same archives;
    the folder is renamed into place whole, so that a build cut short is
    never taken for a finished one."""
    import random
    import zipfile
    tree = folder + ".files"
    part = folder + ".part"
    for d in (tree, part):
        shutil.rmtree(d, ignore_errors=True)
    print("bench: writing %d ZIPs of ten members under %s" % (count, folder), file=sys.stderr)
    listing = subprocess.run([args.fixtures, "--tree", "3000", tree], check=True, stdout=subprocess.PIPE,
                             text=True).stdout
    planted, infected = set(), []
    for line in listing.splitlines():
        verdict, _, rel = line.partition("\t")
        if rel:
            planted.add(rel)
            if verdict != "-":
                infected.append(rel)
    programs, texts = [], []
    for top, dirs, names in os.walk(tree):
        dirs.sort()
        for n in sorted(names):
            path = os.path.join(top, n)
            rel = os.path.relpath(path, tree)
            if rel in planted or os.path.getsize(path) > ZIP_MEMBER_MAX:
                continue
            with open(path, "rb") as f:
                head = f.read(2)
            if head == b"MZ":
                programs.append(rel)
            elif os.path.splitext(n)[1][1:].upper() in ZIP_TEXT_EXTS:
                texts.append(rel)
    rng = random.Random(1999)
    os.makedirs(part)
    for i in range(count):
        members = rng.sample(programs, 6) + rng.sample(texts, 4)
        if i % 10 == 0:
            members[0] = infected[(i // 10) % len(infected)]
        rng.shuffle(members)
        with zipfile.ZipFile(os.path.join(part, "pack%04d.zip" % i), "w") as z:
            for rel in members:
                info = zipfile.ZipInfo(rel, date_time=(1999, 6, 1, 12, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(os.path.join(tree, rel), "rb") as f:
                    z.writestr(info, f.read())
    os.rename(part, folder)
    shutil.rmtree(tree)


def infected_count(binary, target):
    """The count a run over target ends with ("N files were found infected"), or None."""
    r = subprocess.run([binary, target], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, text=True, errors="replace")
    for line in r.stdout.splitlines():
        words = line.split()
        if words[1:] == ["files", "were", "found", "infected."] and words[0].isdigit():
            return int(words[0])
    return None


def check_scan(binary, target):
    """Stops the bench, saying why, when a scan of target fails: a failed run is no figure."""
    _, _, status = run([binary, target])
    if status not in (0, 1):
        sys.exit("bench: %s %s ended with status %d" % (binary, target, status))


def archive_tree(args):
    """The 2,000-file tree of the archive rows: --dir, else the yardstick's
    small tree, else a fixture tree of 2,000 files written the first time."""
    if args.dir:
        return os.path.abspath(args.dir)
    if os.path.isdir("/tmp/bench-corpus/small"):
        return "/tmp/bench-corpus/small"
    tree = "/tmp/zw-bench/2000"
    if not os.path.isdir(tree):
        print("bench: writing a tree of 2000 files under %s" % tree, file=sys.stderr)
        subprocess.run([args.fixtures, "--tree", "2000", tree], check=True, stdout=subprocess.DEVNULL)
    return tree


def archive_rows(args):
    """The archive rows: a folder of 1,000 small ZIPs against bsdtar over
    each; a ZIP of the 2,000-file tree against the tree; and, with
    --against, the tree (no archive in it) against another build."""
    if not shutil.which("bsdtar"):
        sys.exit("bench: the archive rows need bsdtar (apt-get install libarchive-tools)")
    sink = open(os.devnull, "w")

    # 1. A folder of small ZIPs, in one run, against extracting each to nowhere.
    folder = "/tmp/zw-bench/zips-%d" % ZIP_COUNT
    if not os.path.isdir(folder):
        build_zips(args, folder, ZIP_COUNT)
    zips = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".zip"))
    planted = (len(zips) + 9) // 10
    scan = lambda: run([args.bin, folder], out=sink)

    def py_loop():
        start = time.perf_counter()
        for z in zips:
            run(["bsdtar", "-xOf", z], out=sink)
        return time.perf_counter() - start, 0, 0

    loop_line = 'for f in %s/*.zip; do bsdtar -xOf "$f"; done > /dev/null' % shlex.quote(folder)
    sh_loop = lambda: run(["sh", "-c", loop_line])
    check_scan(args.bin, folder)
    for z in zips:  # a warm cache, and every archive whole: bsdtar reads each without a complaint
        _, _, status = run(["bsdtar", "-xOf", z], out=sink)
        if status != 0:
            sys.exit("bench: bsdtar -xOf %s ended with status %d" % (z, status))
    # The loop of a user, one process per archive: whichever of a shell
    # loop and this script's own loop of subprocess calls costs less here.
    t_sh = min(sh_loop()[0] for _ in range(2))
    t_py = min(py_loop()[0] for _ in range(2))
    loop, loop_name = (sh_loop, "a shell loop") if t_sh <= t_py else (py_loop, "a loop of subprocess calls")
    ts, tl, ratio, _, _ = paired(scan, loop, args.runs)
    rows = [("bsdtar -xOf EACH > /dev/null, %d processes in %s" % (len(zips), loop_name), tl, 1.0,
             peak_kib(["sh", "-c", loop_line])),
            ("zapworm FOLDER", ts, ratio, peak_kib([args.bin, folder]))]
    found = infected_count(args.bin, folder)
    print_table(folder, len(zips), rows, "x bsdtar loop")
    print("\nloop: a shell loop %.3f s, a loop of subprocess calls %.3f s (the fastest of 2 each); "
          "timed: %s" % (t_sh, t_py, loop_name))
    print("found infected: %s of the %d infected members%s" %
          ("?" if found is None else found, planted,
           " (none: this build does not look inside archives, and the ratio is no measure of it)" if not found else ""))
    print("zapworm FOLDER / bsdtar loop: %.3f (paired median of %d; goal: at most %.1f)%s" %
          (ratio, args.runs, ZIP_LOOP_GOAL, "" if ratio <= ZIP_LOOP_GOAL else "  ** over the goal **"))

    # 2. The 2,000-file tree in one ZIP, against the tree itself.
    tree = archive_tree(args)
    name = os.path.basename(tree)
    zipdir = "/tmp/zw-bench/zip-of-%s" % name
    if not os.path.isdir(zipdir):
        if not shutil.which("zip"):
            sys.exit("bench: the ZIP of the tree is made by zip (apt-get install zip)")
        part = zipdir + ".part"
        shutil.rmtree(part, ignore_errors=True)
        os.makedirs(part)
        start = time.perf_counter()
        subprocess.run(["zip", "-r", "-q", os.path.join(part, name + ".zip"), name], check=True,
                       cwd=os.path.dirname(tree), stdin=subprocess.DEVNULL)
        os.rename(part, zipdir)
        print("bench: %s zipped by zip -r -q in %.1f s: %s" % (tree, time.perf_counter() - start, zipdir),
              file=sys.stderr)
    archive = os.path.join(zipdir, name + ".zip")
    files = count_files(tree)
    in_tree = lambda: run([args.bin, tree], out=sink)
    in_zip = lambda: run([args.bin, zipdir], out=sink)
    check_scan(args.bin, tree)
    check_scan(args.bin, zipdir)
    in_tree(), in_zip()  # a warm cache
    tz, tt, zratio, _, _ = paired(in_zip, in_tree, args.runs)
    found_tree, found_zip = infected_count(args.bin, tree), infected_count(args.bin, zipdir)
    rows = [("zapworm TREE", tt, 1.0, peak_kib([args.bin, tree])),
            ("zapworm DIR, DIR holding the tree as one ZIP (%.0f MiB)" % (os.path.getsize(archive) / 1048576),
             tz, zratio, peak_kib([args.bin, zipdir]))]
    print()
    print_table(tree, files, rows, "x tree scan")
    print("\nfound infected: %s in the tree, %s in its ZIP" %
          tuple("?" if n is None else n for n in (found_tree, found_zip)))
    print("zapworm DIR with the ZIP / zapworm TREE: %.3f (paired median of %d; goal: at most %.1f)%s" %
          (zratio, args.runs, ZIP_TREE_GOAL, "" if zratio <= ZIP_TREE_GOAL else "  ** over the goal **"))

    # 3. No archive at all: what the archive code costs a scan that meets none.
    print()
    if not args.against:
        print("no-archive row skipped: give --against BIN, the build to time this one against")
        return
    check_scan(args.against, tree)
    other = lambda: run([args.against, tree], out=sink)
    other()
    tt2, to, aratio, _, _ = paired(in_tree, other, args.runs)
    rows = [("%s TREE" % args.against, to, 1.0, peak_kib([args.against, tree])),
            ("zapworm TREE (this build)", tt2, aratio, peak_kib([args.bin, tree]))]
    print_table(tree, files, rows, "x other build")
    print("\nthis build / %s, no archive in the tree: %.3f (paired median of %d; goal: at most %.2f)%s" %
          (args.against, aratio, args.runs, NO_ARCHIVE_GOAL,
           "" if aratio <= NO_ARCHIVE_GOAL else "  ** over the goal **"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--files", type=int, default=20000, help="files in the tree (default 20000)")
    ap.add_argument("--runs", type=int, default=7, help="paired runs (default 7)")
    ap.add_argument("--dir", help="the tree (default /tmp/zw-bench/FILES)")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "zapworm"))
    ap.add_argument("--fixtures", default=os.path.join(ROOT, "build", "zapworm-fixtures"))
    ap.add_argument("--corpus", action="append",
                    help="a tree of the shared yardstick (make_corpus.py); repeat for more: "
                         "times only the yardstick's rows, against --reference")
    ap.add_argument("--reference", default="/tmp/bench-baseline",
                    help="the yardstick's baseline, built from its baseline.c (run with -r)")
    ap.add_argument("--image", help="the FAT32 image of the tree (default DIR.img, built the first time)")
    ap.add_argument("--image-only", action="store_true", help="run only the image row")
    ap.add_argument("--container-only", action="store_true", help="run only the qcow2 container row")
    ap.add_argument("--slow-disk", action="store_true",
                    help="the slow-disk row: the 2,000-file image with a delay on each read")
    ap.add_argument("--nbd-connections", type=int, default=16, help="the slow-disk row's NBD connections")
    ap.add_argument("--floppies", action="store_true",
                    help="run only the floppy row: one run over 100 floppy images against 100 runs")
    ap.add_argument("--report-row", action="store_true",
                    help="run only the report row: a run with --report FILE against one without")
    ap.add_argument("--against", help="another build's zapworm: the report row times it without a report, "
                                      "the archive rows on the tree without archives")
    ap.add_argument("--undo-row", action="store_true",
                    help="run only the undo row: a repair on an image with --undo, and its dry run, against it")
    ap.add_argument("--hosts", type=int, default=1000, help="the undo row: repairable hosts in the image")
    ap.add_argument("--archives", action="store_true",
                    help="run only the archive rows: 1,000 small ZIPs against bsdtar over each, a ZIP of the "
                         "2,000-file tree against the tree, and with --against the tree against another build")
    args = ap.parse_args()
    if args.archives:
        archive_rows(args)
        return
    if args.undo_row:
        undo_rows(args)
        return
    if args.slow_disk:
        slow_disk_rows(args)
        return
    if args.report_row:
        report_rows(args)
        return
    if args.floppies:
        floppy_rows(args)
        return
    if args.corpus:
        yardstick(args)
        return

    tree = args.dir or "/tmp/zw-bench/%d" % args.files
    if not os.path.isdir(tree):
        print("writing a tree of %d files under %s" % (args.files, tree), file=sys.stderr)
        subprocess.run([args.fixtures, "--tree", str(args.files), tree], check=True)
    if args.container_only:
        rows, notes = [], []
        container_rows(args, tree, rows, notes)
        if rows:
            print_table(tree, args.files, rows, "x raw image scan")
            print()
        for n in notes:
            print(n)
        return
    if args.image_only:
        os.chdir(os.path.dirname(os.path.abspath(tree)))
        name = os.path.basename(os.path.abspath(tree))
        rows, notes = [], []
        image_rows(args, tree, name, rows, notes)
        print_table(tree, args.files, rows, "x host scan")
        print()
        for n in notes:
            print(n)
        return

    baseline = os.path.join(ROOT, "build", "bench-baseline")
    source = os.path.join(HERE, "baseline.cpp")
    if not os.path.exists(baseline) or os.path.getmtime(baseline) < os.path.getmtime(source):
        subprocess.run(["g++", "-O2", "-std=c++17", "-o", baseline, source], check=True)

    # The tree is named by a short relative path, as a user would type it.
    os.chdir(os.path.dirname(os.path.abspath(tree)))
    name = os.path.basename(os.path.abspath(tree))
    sink = open(os.devnull, "w")
    zap = lambda: run([args.bin, name], out=sink)
    base = lambda: run([baseline, name])
    for f in (zap, base):  # a warm cache
        f()

    rows = []
    tz, tb, ratio, _, _ = paired(zap, base, args.runs)
    rows.append(("baseline (least work: reads, tests, reopen)", tb, 1.0, peak_kib([baseline, name])))
    rows.append(("zapworm, output to a file", tz, ratio, peak_kib([args.bin, name])))

    if shutil.which("script"):
        # Against the same command under script, piped: script and its shell
        # start in both.
        line = "%s %s" % (shlex.quote(args.bin), shlex.quote(name))
        term = dict(os.environ, TERM="xterm")
        pty = lambda: run(["script", "-qc", line, "/dev/null"], env=term)
        piped = lambda: run(["script", "-qc", line + " > /dev/null", "/dev/null"], env=term)
        tp, tz2, pty_ratio, _, _ = paired(pty, piped, args.runs)
        rows.append(("zapworm on a pseudo-terminal under script (its start included)", tp, tp / tb, 0))
    else:
        pty_ratio = None

    rules = os.path.join(HERE, "zapworm.yar")
    if shutil.which("yara"):
        yara = lambda: run(["yara", "-r", "-p", "1", rules, name])
        ty, _, yr, _, _ = paired(yara, base, max(1, args.runs // 2))
        rows.append(("yara with the same four forms, 1 thread", ty, yr,
                     peak_kib(["yara", "-r", "-p", "1", rules, name])))

    notes = []
    print_table(tree, args.files, rows)
    if pty_ratio is not None:
        print("\npseudo-terminal / piped run of zapworm, both under script: %.2f (paired median)" % pty_ratio)
    print("zapworm / baseline: %.2f (paired median of %d runs)" % (ratio, args.runs))
    # The image row, in a table of its own: its ratio is to the host scan.
    if tool("mkfs.fat") and tool("mcopy"):
        image = []
        image_rows(args, tree, name, image, notes)
        print()
        print_table(tree, args.files, image, "x host scan")
        print()
        for n in notes:
            print(n)
    else:
        print("\nimage row skipped: needs mtools and dosfstools")
    if tool("mkfs.fat") and tool("mcopy"):
        container, cnotes = [], []
        container_rows(args, tree, container, cnotes)
        if container:
            print()
            print_table(tree, args.files, container, "x raw image scan")
        print()
        for n in cnotes:
            print(n)


SLOW_DELAYS_MS = (0.5, 2, 10)
SLOW_DD_GOAL = 0.35
SLOW_LEAST_GOAL = 2.0


def replay_tool():
    """bench/replay.cpp, built the first time."""
    binary = os.path.join(ROOT, "build", "bench-replay")
    source = os.path.join(HERE, "replay.cpp")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        subprocess.run(["g++", "-O2", "-std=c++17", "-pthread", "-o", binary, source], check=True)
    return binary


def replay(path, log, width, delay_s):
    """Reads each "offset length" line of log from path, width at a time,
    each after delay_s; returns the wall seconds."""
    r = subprocess.run([replay_tool(), path, log, str(width), str(int(delay_s * 1e6))], check=True,
                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    return float(r.stdout)


def whole_image(path, delay_s):
    """Reads path whole in 1 MiB reads, each after delay_s (dd with the
    test build's delay); returns the wall seconds."""
    if not delay_s:
        return run(["dd", "if=" + path, "of=/dev/null", "bs=1M"])[0]
    size = os.path.getsize(path)
    with tempfile.NamedTemporaryFile("w", prefix="zw-dd-") as log:
        log.write("".join("%d %d\n" % (off, min(1 << 20, size - off)) for off in range(0, size, 1 << 20)))
        log.flush()
        return replay(path, log.name, 1, delay_s)


class NbdDisk:
    """The image served by nbdkit with a delay on each read, mounted as a
    file by nbdfuse; torn down on exit."""

    def __init__(self, image, delay_ms, connections):
        self.dir = tempfile.mkdtemp(prefix="zw-slow-")
        self.sock = os.path.join(self.dir, "sock")
        self.mnt = os.path.join(self.dir, "mnt")
        os.mkdir(self.mnt)
        self.path = os.path.join(self.mnt, "disk.img")
        pidfile = os.path.join(self.dir, "nbdkit.pid")
        subprocess.run(["nbdkit", "-r", "-U", self.sock, "-P", pidfile, "--filter=delay", "file", image,
                        "rdelay=%gms" % delay_ms], check=True)
        for _ in range(200):
            if os.path.exists(pidfile) and open(pidfile).read().strip():
                break
            time.sleep(0.05)
        self.kit = int(open(pidfile).read())
        self.fuse = subprocess.Popen(["nbdfuse", "-r", "-C", str(connections), self.path, "--unix", self.sock],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            if os.path.exists(self.path):
                return
            time.sleep(0.05)
        self.close()
        raise RuntimeError("nbdfuse did not mount %s" % self.path)

    def close(self):
        subprocess.run(["fusermount3", "-u", self.mnt], stderr=subprocess.DEVNULL)
        self.fuse.wait()
        try:
            os.kill(self.kit, 15)
        except ProcessLookupError:
            pass
        shutil.rmtree(self.dir, ignore_errors=True)


def slow_disk_rows(args):
    image = args.image or "/tmp/bench-corpus/small.img"
    if not os.path.exists(image):
        sys.exit("bench: %s is missing: python3 /work/shared/bench/make_corpus.py --small, or --image" % image)
    test_bin = os.path.join(os.path.dirname(os.path.abspath(args.bin)), "zapworm-test")
    log = tempfile.NamedTemporaryFile(prefix="zw-reads-", delete=False)
    log.close()
    run([test_bin, "--read-ahead", "0", "-i", image], env=dict(os.environ, ZW_TEST_READ_LOG=log.name))
    reads = [tuple(int(x) for x in line.split()) for line in open(log.name)]
    print("image: %s; the scan's own reads: %d, %.1f MiB\n" %
          (image, len(reads), sum(r[1] for r in reads) / 1048576))
    modes = []
    if tool("nbdkit") and tool("nbdfuse") and os.path.exists("/dev/fuse") and os.geteuid() == 0:
        modes.append("nbd")
    else:
        print("nbdkit, nbdfuse, FUSE or root missing: the test build's own delay only\n")
    modes.append("own")
    runs = 3
    print("| disk | delay | scan | read-ahead off | dd whole image | least work (32 at a time) "
          "| scan / dd | scan / least |")
    print("|---|---|---|---|---|---|---|---|")
    over = []
    for mode in modes:
        for delay in SLOW_DELAYS_MS:
            out = open(os.devnull, "w")
            if mode == "nbd":
                disk = NbdDisk(image, delay, args.nbd_connections)
                path, env, binary, delay_s = disk.path, None, args.bin, 0
            else:
                disk, path, binary, delay_s = None, image, test_bin, delay / 1000
                env = dict(os.environ, ZW_TEST_READ_DELAY_US=str(int(delay * 1000)))
            try:
                scan = statistics.median(run([binary, "-i", path], out=out, env=env)[0] for _ in range(runs))
                off = run([binary, "--read-ahead", "0", "-i", path], out=out, env=env)[0]
                dd = statistics.median(whole_image(path, delay_s) for _ in range(runs))
                least = statistics.median(replay(path, log.name, 32, delay_s) for _ in range(runs))
            finally:
                if disk:
                    disk.close()
            name = "nbdkit + nbdfuse (%d connections)" % args.nbd_connections if mode == "nbd" else \
                "test build's own delay"
            print("| %s | %g ms | %.3f s | %.3f s | %.3f s | %.3f s | %.2f | %.2f |" %
                  (name, delay, scan, off, dd, least, scan / dd, scan / least))
            if scan / dd > SLOW_DD_GOAL or scan / least > SLOW_LEAST_GOAL:
                over.append("%s at %g ms" % (name, delay))
    os.unlink(log.name)
    print("\ngoals: scan <= %.2f x dd and <= %.1f x least work%s" %
          (SLOW_DD_GOAL, SLOW_LEAST_GOAL, "; over: " + ", ".join(over) if over else ": met"))


def print_table(tree, files, rows, against="x baseline"):
    print("tree: %s (%d files)\n" % (os.path.abspath(tree), files))
    print("| command | median wall | %s | peak memory |" % against)
    print("|---|---|---|---|")
    for what, wall, x, peak in rows:
        print("| %s | %.3f s | %.2f | %s |" % (what, wall, x, "%.1f MiB" % (peak / 1024) if peak else "-"))


if __name__ == "__main__":
    main()
