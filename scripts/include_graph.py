#!/usr/bin/env python3
"""The include graphs of the sources, and any cycle in them. Exits 1 when
there is a cycle, or when the logic includes more of the platform than its
seam.

- The scanner's logic, one node a module (a header and the sources that
  implement it: a source's first include is its own header).
- The platform, one node a file, over every folder of platform/.

    python3 scripts/include_graph.py
    python3 scripts/include_graph.py --self-test
"""
import os
import re
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOGIC = ["driver", "walk", "pefile", "detect", "repair"]
PLATFORM = "platform"
SEAM = "platform/dos.h"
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


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(0 if unittest.main(argv=[sys.argv[0]], exit=False).result.wasSuccessful() else 1)
    sys.exit(main())
