#!/usr/bin/env python3
"""The include graphs of the sources, and any cycle in them. Exits 1 when
there is a cycle, when the logic includes more of the platform than its
seam, when a logic folder other than driver/ includes driver/, when the
platform includes the logic, when a file in platform/ runs over 600 lines,
or when sources sit in a folder no list below names.

- The scanner's logic, one node a module (a header and the sources that
  implement it: a source's first include is its own header).
- The platform, one node a file, over every folder of platform/.
- The folders, one node a folder: each logic folder, each folder of
  platform/, the seam platform/dos.h, and each module at platform/'s top.
  A cycle here is two folders that lean on each other, which the graphs of
  files cannot see when no one file closes the circle.

    python3 scripts/include_graph.py
    python3 scripts/include_graph.py --self-test
"""
import contextlib
import io
import os
import re
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The folders of the logic: the one list of them, which logic_data.py reads
# too. A new logic folder is added here.
LOGIC = ["driver", "walk", "pefile", "detect", "repair", "run"]
# The one logic folder the others may not include: the run's front, which
# includes all of them.
FRONT = "driver"
PLATFORM = "platform"
SEAM = "platform/dos.h"
# Folders whose sources are not the product's: the tests and their
# support, the fuzz targets, the benchmarks.
OUTSIDE = ["tests", "fuzz", "bench"]
# The longest a file in platform/ may run, in lines.
MAX_PLATFORM_LINES = 600
# The host's entry, which sets the run up: it may include any platform header.
ENTRY = "driver/main.cpp"
# Host-side files beside it: the report for scripts, the image drive put
# together (which the tests use too), the restore of a disk, a disk's
# session, the walk over a folder of disks.
HOST_SIDE = {ENTRY, "driver/report.cpp", "driver/report.h", "driver/imagedrive.cpp", "driver/imagedrive.h",
             "driver/diskrestore.cpp", "driver/diskrestore.h", "driver/session.cpp", "driver/session.h",
             "driver/shelf.cpp", "driver/shelf.h"}
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def module(path):
    return os.path.splitext(path)[0]


def find_cycle(edges):
    """One cycle of a graph {node: set of nodes}, as a list of nodes whose
    last is its first; None when there is none. Depth-first, in sorted
    order, so that the same graph always gives the same cycle."""
    state, stack = {}, []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for m in sorted(edges.get(n, ())):
            if state.get(m) == 1:
                return stack[stack.index(m):] + [m]
            if m not in state:
                found = visit(m)
                if found:
                    return found
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(edges):
        if n not in state:
            cycle = visit(n)
            if cycle:
                return cycle
    return None


def sources(root, folder):
    """Every header and source under folder, as paths from root, sorted."""
    found = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, folder)):
        dirnames.sort()
        for name in filenames:
            if name.endswith((".h", ".cpp")):
                found.append(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    return sorted(found)


def includes(root, path):
    with open(os.path.join(root, path)) as f:
        return INCLUDE.findall(f.read())


def logic_graph(root):
    edges = {}
    for d in LOGIC:
        for path in sources(root, d):
            incs = includes(root, path)
            node = module(path)
            if path.endswith(".cpp") and incs and incs[0].split("/")[0] in LOGIC:
                node = module(incs[0])  # the module this source implements
            for inc in incs:
                if inc.split("/")[0] in LOGIC and module(inc) != node:
                    edges.setdefault(node, set()).add(module(inc))
            edges.setdefault(node, set())
    return edges


def platform_graph(root):
    edges = {}
    for path in sources(root, PLATFORM):
        edges[path] = {inc for inc in includes(root, path) if inc.startswith(PLATFORM + "/") and inc != path}
    return edges


def seam_breaches(root):
    """The logic's includes of the platform other than its seam, as
    (file, header) pairs."""
    found = []
    for d in LOGIC:
        for path in sources(root, d):
            if path in HOST_SIDE:
                continue
            for inc in includes(root, path):
                if inc.startswith(PLATFORM + "/") and inc != SEAM:
                    found.append((path, inc))
    return found


def folder_of(path):
    """The folder graph's node of a file: the seam itself, the folder of
    platform/ it is in (a file at platform/'s top: its module), or its logic
    folder; None for a file of no folder listed above."""
    parts = path.split("/")
    if path == SEAM:
        return SEAM
    if parts[0] == PLATFORM and len(parts) > 1:
        return module(path) if len(parts) == 2 else "/".join(parts[:2])
    if parts[0] in LOGIC and len(parts) > 1:
        return parts[0]
    return None


def product_sources(root):
    """Every header and source of the logic and of the platform."""
    return [p for d in LOGIC + [PLATFORM] for p in sources(root, d)]


def resolve(path, inc):
    """An include as a path from the root: one without a folder is beside
    the file that includes it."""
    return inc if "/" in inc else "/".join(path.split("/")[:-1] + [inc])


def folder_graph(root):
    """{folder: {folder: [(file, include), ...]}}, and the includes of a
    folder no list names, as (file, include) pairs."""
    edges, unknown = {}, []
    for path in product_sources(root):
        node = folder_of(path)
        out = edges.setdefault(node, {})
        for inc in includes(root, path):
            to = folder_of(resolve(path, inc))
            if to is None:
                unknown.append((path, inc))
            elif to != node:
                out.setdefault(to, []).append((path, inc))
    return edges, unknown


def components(edges):
    """The strongly connected parts of a graph {node: set of nodes} that
    hold more than one node, each a sorted list, in sorted order."""
    index, low, stack, on, found = {}, {}, [], set(), []

    def visit(n):
        index[n] = low[n] = len(index)
        stack.append(n)
        on.add(n)
        for m in sorted(edges.get(n, ())):
            if m not in index:
                visit(m)
                low[n] = min(low[n], low[m])
            elif m in on:
                low[n] = min(low[n], index[m])
        if low[n] == index[n]:
            part = []
            while True:
                m = stack.pop()
                on.discard(m)
                part.append(m)
                if m == n:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for n in sorted(edges):
        if n not in index:
            visit(n)
    return sorted(found)


def folder_cycles(edges):
    """For each knot of folders that lean on each other: one cycle through
    it, and every include between two of its folders, as (from, to, file,
    include)."""
    plain = {n: set(e) for n, e in edges.items()}
    found = []
    for part in components(plain):
        inside = {n: plain[n] & set(part) for n in part}
        links = [(a, b, f, i) for a in part for b in sorted(inside[a]) for f, i in edges[a][b]]
        found.append((find_cycle(inside), links))
    return found


def front_includes(root):
    """The includes of driver/ from another logic folder, as (file, header)."""
    return [(path, inc) for d in LOGIC if d != FRONT for path in sources(root, d)
            for inc in includes(root, path) if folder_of(resolve(path, inc)) == FRONT]


def platform_logic_includes(root):
    """The platform's includes of the logic (a FAT volume that knew of PE
    files, say), as (file, header)."""
    return [(path, inc) for path in sources(root, PLATFORM) for inc in includes(root, path)
            if inc.split("/")[0] in LOGIC]


def long_platform_files(root):
    """The files of platform/ over the longest allowed, as (file, lines)."""
    found = []
    for path in sources(root, PLATFORM) + platform_tables(root):
        with open(os.path.join(root, path), "rb") as f:
            lines = f.read().count(b"\n")
        if lines > MAX_PLATFORM_LINES:
            found.append((path, lines))
    return sorted(found)


def platform_tables(root):
    """The tables of platform/ that a source includes (.inc)."""
    found = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, PLATFORM)):
        dirnames.sort()
        for name in filenames:
            if name.endswith(".inc"):
                found.append(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    return sorted(found)


def unlisted_folders(root):
    """The folders at the top that hold headers or sources but are in none
    of the lists above, so that no folder escapes the checks. Hidden folders
    and build trees (they hold a CMakeCache.txt) are passed over."""
    known = set(LOGIC + [PLATFORM] + OUTSIDE)
    found = []
    for name in sorted(os.listdir(root)):
        top = os.path.join(root, name)
        if name.startswith(".") or name in known or not os.path.isdir(top):
            continue
        if os.path.exists(os.path.join(top, "CMakeCache.txt")):
            continue
        if sources(root, name):
            found.append(name)
    return found


def report(name, edges):
    cycle = find_cycle(edges)
    if cycle:
        print("%s: cycle: %s" % (name, " -> ".join(cycle)))
        return 1
    print("%s: no cycle" % name)
    return 0


def main(root=ROOT):
    status = 0
    logic = logic_graph(root)
    for node in sorted(logic):
        print("%-16s -> %s" % (node, " ".join(sorted(logic[node])) or "(platform only)"))
    status |= report("logic", logic)
    platform = platform_graph(root)
    for node in sorted(platform):
        print("%-30s -> %s" % (node, " ".join(sorted(platform[node])) or "-"))
    status |= report("platform", platform)
    for path, inc in seam_breaches(root):
        print("%s includes %s: the logic includes only %s" % (path, inc, SEAM))
        status = 1
    status |= check_folders(root)
    return status


def check_folders(root):
    status = 0
    for name in unlisted_folders(root):
        print("%s/ holds sources but is in no list of scripts/include_graph.py (LOGIC, OUTSIDE)" % name)
        status = 1
    folders, unknown = folder_graph(root)
    for node in sorted(folders):
        print("%-22s -> %s" % (node, " ".join(sorted(folders[node])) or "-"))
    for path, inc in unknown:
        print("%s includes %s, of no folder the checks know" % (path, inc))
        status = 1
    cycles = folder_cycles(folders)
    for cycle, links in cycles:
        print("folders: cycle: %s (among %s)" % (" -> ".join(cycle), ", ".join(sorted({a for a, _, _, _ in links}))))
        for a, b, path, inc in links:
            print("  %s -> %s: %s includes %s" % (a, b, path, inc))
        status = 1
    if not cycles:
        print("folders: no cycle")
    for path, inc in front_includes(root):
        print("%s includes %s: only %s/ includes %s/" % (path, inc, FRONT, FRONT))
        status = 1
    for path, inc in platform_logic_includes(root):
        print("%s includes %s: the platform includes nothing of the logic" % (path, inc))
        status = 1
    for path, lines in long_platform_files(root):
        print("%s: %d lines, over the %d a file in %s/ may have" % (path, lines, MAX_PLATFORM_LINES, PLATFORM))
        status = 1
    return status


class SelfTest(unittest.TestCase):
    def test_cycles(self):
        cases = [
            ("none", {"a": {"b"}, "b": {"c"}, "c": set()}, None),
            ("two files", {"a": {"b"}, "b": {"a"}}, ["a", "b", "a"]),
            ("through a third", {"a": {"b"}, "b": {"c"}, "c": {"a"}}, ["a", "b", "c", "a"]),
            ("a diamond is none", {"a": {"b", "c"}, "b": {"d"}, "c": {"d"}, "d": set()}, None),
            ("beside a clean part", {"x": {"y"}, "y": set(), "p": {"q"}, "q": {"p"}}, ["p", "q", "p"]),
        ]
        for what, edges, want in cases:
            self.assertEqual(find_cycle(edges), want, what)

    def tree(self, files):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root = tmp.name
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        return root

    def test_platform_files_in_subfolders_are_nodes(self):
        root = self.tree({
            "platform/dos.h": "",
            "platform/dos/drive.h": '#include "platform/dos.h"\n#include "platform/fat/volume.h"\n',
            "platform/fat/volume.h": '#include "platform/dos/drive.h"\n',
            "platform/fat/volume.cpp": '#include "platform/fat/volume.h"\n#include <vector>\n',
        })
        edges = platform_graph(root)
        self.assertEqual(edges["platform/fat/volume.cpp"], {"platform/fat/volume.h"})
        self.assertEqual(find_cycle(edges), ["platform/dos/drive.h", "platform/fat/volume.h", "platform/dos/drive.h"])

    def test_the_logic_includes_only_the_seam(self):
        root = self.tree({
            "driver/main.cpp": '#include "platform/term/console.h"\n',
            "walk/walk.cpp": '#include "walk/walk.h"\n#include "platform/dos.h"\n#include "platform/dos/names.h"\n',
            "walk/walk.h": '#include "platform/dos.h"\n',
        })
        self.assertEqual(seam_breaches(root), [("walk/walk.cpp", "platform/dos/names.h")])


    def test_folders_that_lean_on_each_other(self):
        cases = [
            ("two platform folders, no one file in a circle", {
                "platform/disk/sniff.cpp": '#include "platform/disk/sniff.h"\n#include "platform/fat/boot.h"\n',
                "platform/disk/sniff.h": "",
                "platform/fat/boot.h": "",
                "platform/fat/image.h": '#include "platform/disk/sniff.h"\n',
            }, [(["platform/disk", "platform/fat", "platform/disk"],
                 [("platform/disk", "platform/fat", "platform/disk/sniff.cpp", "platform/fat/boot.h"),
                  ("platform/fat", "platform/disk", "platform/fat/image.h", "platform/disk/sniff.h")])]),
            ("two logic modules of two folders", {
                "detect/scan.cpp": '#include "detect/scan.h"\n#include "repair/repair.h"\n',
                "detect/scan.h": "", "detect/detect.h": "", "repair/repair.h": "",
                "repair/host.cpp": '#include "repair/host.h"\n#include "detect/detect.h"\n',
                "repair/host.h": "",
            }, [(["detect", "repair", "detect"],
                 [("detect", "repair", "detect/scan.cpp", "repair/repair.h"),
                  ("repair", "detect", "repair/host.cpp", "detect/detect.h")])]),
            ("through a third folder", {
                "walk/walk.cpp": '#include "detect/scan.h"\n',
                "detect/scan.cpp": '#include "driver/display.h"\n',
                "driver/driver.cpp": '#include "walk/walk.h"\n',
            }, [(["detect", "driver", "walk", "detect"],
                 [("detect", "driver", "detect/scan.cpp", "driver/display.h"),
                  ("driver", "walk", "driver/driver.cpp", "walk/walk.h"),
                  ("walk", "detect", "walk/walk.cpp", "detect/scan.h")])]),
            ("the seam is a node of its own, no bridge", {
                "platform/dos.h": "",
                "platform/fat/volume.cpp": '#include "platform/dos.h"\n',
                "platform/dos/drive.cpp": '#include "platform/dos.h"\n#include "platform/fat/volume.h"\n',
                "walk/walk.cpp": '#include "platform/dos.h"\n',
            }, []),
            ("a file at platform's top is its own node", {
                "platform/outputs.cpp": '#include "platform/outputs.h"\n#include "platform/disk/inuse.h"\n',
                "platform/disk/inuse.cpp": '#include "platform/dosclock.h"\n',
            }, []),
        ]
        for what, files, want in cases:
            root = self.tree(files)
            edges, unknown = folder_graph(root)
            self.assertEqual(unknown, [], what)
            self.assertEqual(folder_cycles(edges), want, what)
            self.assertEqual(check_folders_quietly(root), 1 if want else 0, what)

    def test_rules_on_what_a_folder_includes(self):
        cases = [
            # (what, file, its text, the rule it breaks or None)
            ("a logic folder includes driver/", "walk/walk.cpp", '#include "driver/display.h"\n', front_includes),
            ("a new logic folder includes driver/", "run/record.cpp", '#include "driver/display.h"\n',
             front_includes),
            ("driver/ includes itself", "driver/driver.cpp", '#include "driver/display.h"\n', None),
            ("driver/ includes the logic", "driver/driver.cpp", '#include "walk/walk.h"\n', None),
            ("fat includes pefile/", "platform/fat/boot.cpp", '#include "pefile/pefile.h"\n',
             platform_logic_includes),
            ("fat includes detect/", "platform/fat/image.h", '#include "detect/layout.h"\n', platform_logic_includes),
            ("disk includes walk/", "platform/disk/sniff.cpp", '#include "walk/walk.h"\n', platform_logic_includes),
            ("fat includes disk", "platform/fat/image.h", '#include "platform/disk/bytes.h"\n', None),
        ]
        for what, path, text, rule in cases:
            root = self.tree({path: text})
            for check in (front_includes, platform_logic_includes):
                want = [(path, INCLUDE.findall(text)[0])] if check is rule else []
                self.assertEqual(check(root), want, what)
            self.assertEqual(check_folders_quietly(root), 1 if rule else 0, what)

    def test_no_folder_escapes(self):
        cases = [
            ("a logic folder not listed", {"scan/scan.cpp": "", "walk/walk.cpp": ""}, ["scan"], []),
            ("its header included", {"walk/walk.cpp": '#include "scan/scan.h"\n'}, [],
             [("walk/walk.cpp", "scan/scan.h")]),
            ("the product includes the tests", {"platform/fat/image.cpp": '#include "tests/support/fat.h"\n'},
             [], [("platform/fat/image.cpp", "tests/support/fat.h")]),
            ("tests, fuzz, bench, a build tree, hidden", {
                "tests/a_test.cpp": "", "fuzz/f.cpp": "", "bench/b.cpp": "", ".git/x.h": "",
                "build-rel/CMakeCache.txt": "", "build-rel/CMakeFiles/id.cpp": "", "doc/schema.json": "",
            }, [], []),
            ("a folder beside its own include", {"platform/term/codepage.cpp": '#include "codepages.inc"\n'},
             [], []),
        ]
        for what, files, folders, unknown in cases:
            root = self.tree(files)
            self.assertEqual(unlisted_folders(root), folders, what)
            self.assertEqual(folder_graph(root)[1], unknown, what)
            self.assertEqual(check_folders_quietly(root), 1 if folders or unknown else 0, what)

    def test_platform_files_are_short(self):
        cases = [
            ("at the limit", "platform/fat/dir.cpp", MAX_PLATFORM_LINES, []),
            ("one over", "platform/fat/dir.cpp", MAX_PLATFORM_LINES + 1, [("platform/fat/dir.cpp", 601)]),
            ("a table too", "platform/term/pages.inc", 700, [("platform/term/pages.inc", 700)]),
            ("a header at the top", "platform/dos.h", 650, [("platform/dos.h", 650)]),
            ("not the logic's", "detect/scan.cpp", 700, []),
        ]
        for what, path, lines, want in cases:
            root = self.tree({path: "x\n" * lines})
            self.assertEqual(long_platform_files(root), want, what)
            self.assertEqual(check_folders_quietly(root), 1 if want else 0, what)


def check_folders_quietly(root):
    with contextlib.redirect_stdout(io.StringIO()):
        return check_folders(root)


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(0 if unittest.main(argv=[sys.argv[0]], exit=False).result.wasSuccessful() else 1)
    sys.exit(main())
