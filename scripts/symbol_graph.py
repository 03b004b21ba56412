#!/usr/bin/env python3
"""The call graph of the platform's built objects, one node an object (its
source file), and any cycle in it. An object depends on another when it
leaves undefined a symbol the other defines (nm, demangled): a circle made
by calls shows up here, where the include graph cannot see it. Exits 1 when
there is a cycle, 2 when there are no objects to read.

    python3 scripts/symbol_graph.py [BUILD_DIR]     # build by default
    python3 scripts/symbol_graph.py --self-test

The objects read are those of the product's platform library
(CMakeFiles/zw_platform.dir) and of the test build's
(CMakeFiles/zw_platform_test.dir), each a graph of its own.
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from include_graph import find_cycle  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARIES = ["zw_platform", "zw_platform_test"]
# Definitions another object can bind to. Weak ones (inline functions,
# templates, emitted wherever they are used) and locals are no one's.
STRONG = set("TDBRGSC")


def parse_nm(text):
    """nm -C output of one object: its defined symbols (strong only) and its
    undefined ones, as two sets."""
    defined, undefined = set(), set()
    for line in text.splitlines():
        if not line.strip():
            continue
        # "ADDRESS TYPE NAME" for a definition, "         U NAME" without one.
        parts = line.split(None, 2) if line[0] not in " \t" else ["", *line.split(None, 1)]
        if len(parts) < 3:
            continue
        kind, name = parts[1], parts[2]
        if kind == "U":
            undefined.add(name)
        elif kind in STRONG:
            defined.add(name)
    return defined, undefined


def graph(symbols):
    """{node: (defined, undefined)} to {node: {node: symbols it takes}}."""
    owner = {}
    for node, (defined, _) in symbols.items():
        for s in defined:
            owner.setdefault(s, node)
    edges = {}
    for node, (_, undefined) in symbols.items():
        out = edges.setdefault(node, {})
        for s in undefined:
            to = owner.get(s)
            if to and to != node:
                out.setdefault(to, set()).add(s)
    return edges


def objects(build, library, root=ROOT):
    """The objects of a library's target under build, by source path; an
    object left by a source since moved or removed is passed over."""
    top = os.path.join(build, "CMakeFiles", library + ".dir")
    found = {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for name in filenames:
            if name.endswith(".cpp.o"):
                path = os.path.join(dirpath, name)
                src = os.path.relpath(path, top)[: -len(".o")].replace(os.sep, "/")
                if os.path.isfile(os.path.join(root, src)):
                    found[src] = path
    return found


def nm(path):
    return subprocess.run(["nm", "-C", path], check=True, capture_output=True, text=True).stdout


def describe_cycle(cycle, edges):
    steps = []
    for a, b in zip(cycle, cycle[1:]):
        syms = sorted(edges[a][b])
        more = " and %d more" % (len(syms) - 2) if len(syms) > 2 else ""
        steps.append("  %s -> %s  (%s%s)" % (a, b, ", ".join(syms[:2]), more))
    return "\n".join(steps)


def check(name, symbols):
    edges = graph(symbols)
    for node in sorted(edges):
        print("%-32s -> %s" % (node, " ".join(sorted(edges[node])) or "-"))
    cycle = find_cycle({n: set(e) for n, e in edges.items()})
    if cycle:
        print("%s: cycle among the objects: %s" % (name, " -> ".join(cycle)))
        print(describe_cycle(cycle, edges))
        return 1
    print("%s: no cycle among the objects" % name)
    return 0


def main(build):
    status, read = 0, 0
    for library in LIBRARIES:
        objs = objects(build, library)
        if not objs:
            continue
        read += 1
        status |= check(library, {src: parse_nm(nm(path)) for src, path in sorted(objs.items())})
    if not read:
        print("no objects of %s under %s: build first" % (" or ".join(LIBRARIES), build), file=sys.stderr)
        return 2
    return status


class SelfTest(unittest.TestCase):
    NM_DRIVE = (
        "0000000000000000 T drive_mount(Backend const*)\n"
        "0000000000000000 W std::vector<int>::~vector()\n"
        "0000000000000010 t (anonymous namespace)::Local()\n"
        "                 U image_holds_volume(unsigned char const*, unsigned long)\n"
        "                 U memcpy\n"
    )
    NM_FAT = (
        "0000000000000000 T image_holds_volume(unsigned char const*, unsigned long)\n"
        "0000000000000000 B (anonymous namespace)::g_table\n"
        "                 U drive_mount(Backend const*)\n"
        "                 U std::vector<int>::~vector()\n"
    )

    def test_parse_nm(self):
        defined, undefined = parse_nm(self.NM_DRIVE)
        self.assertEqual(defined, {"drive_mount(Backend const*)"})
        self.assertEqual(undefined, {"image_holds_volume(unsigned char const*, unsigned long)", "memcpy"})

    def test_calls_both_ways_are_a_cycle(self):
        edges = graph({"dos/drive.cpp": parse_nm(self.NM_DRIVE), "fatimage.cpp": parse_nm(self.NM_FAT)})
        self.assertEqual(edges["dos/drive.cpp"], {"fatimage.cpp": {"image_holds_volume(unsigned char const*, unsigned long)"}})
        self.assertEqual(edges["fatimage.cpp"], {"dos/drive.cpp": {"drive_mount(Backend const*)"}})
        self.assertEqual(find_cycle({n: set(e) for n, e in edges.items()}),
                         ["dos/drive.cpp", "fatimage.cpp", "dos/drive.cpp"])

    def test_weak_and_outside_symbols_make_no_edge(self):
        cases = [
            ("a weak definition is no one's", "0 W inline_f()\n", "  U inline_f()\n"),
            ("a local definition is no one's", "0 t helper()\n", "  U helper()\n"),
            ("a symbol of the C library", "0 T f()\n", "  U memcpy\n"),
        ]
        for what, a, b in cases:
            edges = graph({"a.cpp": parse_nm(a), "b.cpp": parse_nm(b)})
            self.assertEqual(edges, {"a.cpp": {}, "b.cpp": {}}, what)

    def test_one_way_is_no_cycle(self):
        edges = graph({"a.cpp": parse_nm("0 T f()\n"), "b.cpp": parse_nm("0 T g()\n  U f()\n")})
        self.assertEqual(edges, {"a.cpp": {}, "b.cpp": {"a.cpp": {"f()"}}})
        self.assertIsNone(find_cycle({n: set(e) for n, e in edges.items()}))


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(0 if unittest.main(argv=[sys.argv[0]], exit=False).result.wasSuccessful() else 1)
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")))
