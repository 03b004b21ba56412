#!/usr/bin/env python3
"""How fast zapworm scans a Windows 9x-like tree, against the least work
the job needs (bench/baseline.cpp), in one run of paired measurements.

    python3 bench/bench.py [--files 20000] [--runs 7] [--dir DIR]
    python3 bench/bench.py --corpus TREE [--corpus TREE2] [--reference BIN]

Builds the tree with the project's own fixture builder the first time
(zapworm-fixtures --tree N DIR), builds the baseline, then prints a table:
median wall time, paired ratio and peak memory of each command, and the
ratio of a run on a pseudo-terminal (every name drawn) to a piped one.
When yara is installed, it is timed too, with bench/zapworm.yar: rules for
the same four forms. Standard library only.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(cmd, out=subprocess.DEVNULL):
    """Runs cmd; returns (wall seconds, rusage peak in KiB, exit status)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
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
    (`baseline -r`), and zapworm on a pseudo-terminal of its own (the
    tool's own rate of progress drawing; no script(1), whose start would
    count) against the same run piped. Each ratio is the median of pairs
    run in turn."""
    ref = args.reference
    if not os.path.exists(ref):
        sys.exit("no reference binary %s (gcc -O2 -o %s .../baseline.c)" % (ref, ref))
    sink = open(os.devnull, "w")
    rows = []
    for tree in args.corpus:
        n = count_files(tree)
        zap = lambda: run([args.bin, tree], out=sink)
        base = lambda: run([ref, "-r", tree])
        pty = lambda: run_pty([args.bin, tree])
        for f in (zap, base, pty):  # a warm cache
            f()
        tz, tb, ratio, _, _ = paired(zap, base, args.runs)
        rows.append(("%d files, piped / baseline -r" % n, tz, tb, ratio))
        tp, tz2, pr, _, _ = paired(pty, zap, args.runs)
        rows.append(("%d files, pseudo-terminal / piped" % n, tp, tz2, pr))
    print("| run | median wall | median wall of the other | paired ratio |")
    print("|---|---|---|---|")
    for what, a, b, x in rows:
        print("| %s | %.3f s | %.3f s | %.2f |" % (what, a, b, x))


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
    args = ap.parse_args()
    if args.corpus:
        yardstick(args)
        return

    tree = args.dir or "/tmp/zw-bench/%d" % args.files
    if not os.path.isdir(tree):
        print("writing a tree of %d files under %s" % (args.files, tree), file=sys.stderr)
        subprocess.run([args.fixtures, "--tree", str(args.files), tree], check=True)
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
        pty = lambda: run(["script", "-qc", "%s %s" % (args.bin, name), "/dev/null"])
        tp, tz2, pty_ratio, _, _ = paired(pty, zap, args.runs)
        rows.append(("zapworm on a pseudo-terminal, every name drawn", tp, tp / tb, 0))
    else:
        pty_ratio = None

    rules = os.path.join(HERE, "zapworm.yar")
    if shutil.which("yara"):
        yara = lambda: run(["yara", "-r", "-p", "1", rules, name])
        ty, _, yr, _, _ = paired(yara, base, max(1, args.runs // 2))
        rows.append(("yara with the same four forms, 1 thread", ty, yr,
                     peak_kib(["yara", "-r", "-p", "1", rules, name])))

    print("tree: %s (%d files)\n" % (os.path.abspath(tree), args.files))
    print("| command | median wall | x baseline | peak memory |")
    print("|---|---|---|---|")
    for what, wall, x, peak in rows:
        print("| %s | %.3f s | %.2f | %s |" % (what, wall, x, "%.1f MiB" % (peak / 1024) if peak else "-"))
    if pty_ratio is not None:
        print("\npseudo-terminal / piped run of zapworm: %.2f (paired median)" % pty_ratio)
    print("zapworm / baseline: %.2f (paired median of %d runs)" % (ratio, args.runs))


if __name__ == "__main__":
    main()
