#!/usr/bin/env python3
"""The logic's mutable data: every variable of static storage that the
objects of the logic folders define (nm, demangled, with sections), and a
failure for each one outside driver/, which owns the run's record. Exits 1
when there is one, 2 when there are no objects of the logic to read or when
they hold only the optimiser's intermediate code.

    python3 scripts/logic_data.py [BUILD_DIR]     # build-data by default
    python3 scripts/logic_data.py --self-test

The objects are those under BUILD_DIR/CMakeFiles/*.dir whose sources are in
a logic folder (the list in include_graph.py). Give a build without
interprocedural optimisation (a Debug build): with it the objects hold
intermediate code, whose symbol table lists no local data at all.

Mutable is what nm classes as data (B b D d C S s G g V v u) and does not
sit in a read-only section: .data.rel.ro* holds constants that hold
addresses, written once by the loader before the program starts. Passed
over, as not the program's own data:
- "guard variable for X": the flag the compiler adds to a function's static
  X that needs a constructor; X itself is listed.
- names from "__" or "DW.ref.": the implementation's own (the exception
  personality's pointer, the sanitizers' and the coverage counters' data).
- names in std::: the standard library's, from its headers
  (the stream initialiser of <iostream>, say); no program may define them.
"""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from include_graph import FRONT, LOGIC  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = set("BbDdCSsGgVvu")
READ_ONLY_SECTIONS = (".data.rel.ro",)
NOT_THE_PROGRAMS = ("guard variable for ", "__", "DW.ref.", "std::")


def parse_nm(text):
    """nm -C --format=sysv output of one object: its data definitions as
    (class, name, section), and whether it holds intermediate code only
    (a definition without a section)."""
    found, lto = [], False
    for line in text.splitlines():
        fields = line.split("|")
        if len(fields) < 7:
            continue
        # The name may itself hold "|" (operator|): the other six are last.
        name, kind, section = "|".join(fields[:-6]).strip(), fields[-5].strip(), fields[-1].strip()
        if kind in ("U", "w", "v") and not section:
            continue
        if not section:
            lto = True
        if kind in DATA:
            found.append((kind, name, section))
    return found, lto


def mutable(kind, name, section):
    """Whether a data definition is a variable of the program's own."""
    return not section.startswith(READ_ONLY_SECTIONS) and not name.startswith(NOT_THE_PROGRAMS)


def logic_objects(build, root=ROOT):
    """The objects of the logic's sources under build's CMakeFiles, one per
    source: {source: object}. An object left by a source since moved or
    removed is passed over."""
    found = {}
    top = os.path.join(build, "CMakeFiles")
    if not os.path.isdir(top):
        return found
    for target in sorted(os.listdir(top)):
        tdir = os.path.join(top, target)
        if not target.endswith(".dir") or not os.path.isdir(tdir):
            continue
        for dirpath, dirnames, filenames in os.walk(tdir):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(".cpp.o"):
                    continue
                path = os.path.join(dirpath, name)
                src = os.path.relpath(path, tdir)[: -len(".o")].replace(os.sep, "/")
                if src.split("/")[0] in LOGIC and os.path.isfile(os.path.join(root, src)):
                    found.setdefault(src, path)
    return found


def nm(path):
    return subprocess.run(["nm", "-C", "--format=sysv", path], check=True, capture_output=True, text=True).stdout


def outside_front(symbols):
    """{source: nm text} to the mutable data defined outside driver/, as
    (source, class, name, section), and the sources read as intermediate
    code."""
    found, lto = [], []
    for src in sorted(symbols):
        data, is_lto = parse_nm(symbols[src])
        if is_lto:
            lto.append(src)
        if src.split("/")[0] == FRONT:
            continue
        found += [(src, k, n, s) for k, n, s in sorted(data, key=lambda d: d[1]) if mutable(k, n, s)]
    return found, lto


def main(build):
    objs = logic_objects(build)
    if not objs:
        print("no objects of the logic under %s: build first" % build, file=sys.stderr)
        return 2
    found, lto = outside_front({src: nm(path) for src, path in objs.items()})
    if lto:
        print("%s: intermediate code (interprocedural optimisation), whose local data nm cannot see: "
              "give a Debug build" % ", ".join(lto), file=sys.stderr)
        return 2
    for src, kind, name, section in found:
        print("%s: %s %s (%s)" % (src, kind, name, section))
    if found:
        print("the logic's mutable data outside %s/: %d variables" % (FRONT, len(found)))
        return 1
    print("the logic's mutable data: none outside %s/ (%d objects read)" % (FRONT, len(objs)))
    return 0


def sysv(*rows):
    """Made-up nm -C --format=sysv lines from (name, class, section)."""
    return "\n\nSymbols from x.o:\n\nName Value Class Type Size Line Section\n\n" + "".join(
        "%-20s|0000000000000000|   %s  |            OBJECT|0000000000000008|     |%s\n" % (n, k, s)
        for n, k, s in rows)


class SelfTest(unittest.TestCase):
    def test_what_is_the_programs_mutable_data(self):
        cases = [
            # (what, name, class, section, mutable)
            ("a global", "ScanBuffer", "B", ".bss", True),
            ("an initialised global", "Counter", "D", ".data", True),
            ("a file's static", "(anonymous namespace)::ImageHint", "b", ".bss", True),
            ("a function's static", "Next()::Calls", "d", ".data", True),
            ("an inline function's static", "Pick()::Last", "u", ".bss._ZZ4PickvE4Last", True),
            ("a common block", "Loose", "C", "*COM*", True),
            ("a small-data global", "Small", "S", ".sbss", True),
            ("a constant holding an address", "(anonymous namespace)::kVerdict", "d", ".data.rel.ro.local",
             False),
            ("a global constant holding an address", "kNames", "D", ".data.rel.ro", False),
            ("a guard variable", "guard variable for Next()::Table", "b", ".bss", False),
            ("the exception personality", "DW.ref.__gxx_personality_v0", "V",
             ".data.rel.local.DW.ref.__gxx_personality_v0", False),
            ("a sanitizer's", "__odr_asan.Counter", "B", ".bss", False),
            ("the library's", "std::__ioinit", "b", ".bss", False),
        ]
        for what, name, kind, section, want in cases:
            found, _ = outside_front({"walk/walk.cpp": sysv((name, kind, section))})
            self.assertEqual(found, [("walk/walk.cpp", kind, name, section)] if want else [], what)

    def test_code_and_constants_are_no_data(self):
        text = sysv(("Sig", "R", ".rodata"), ("kStep", "r", ".rodata")) + (
            "ScanFile(char*)     |0000000000000000|   T  |              FUNC|0000000000000010|     |.text\n"
            "dos_read(int, void*, unsigned int)|                |   U  |            NOTYPE|                |     |*UND*\n"
            "operator|(A, A)     |0000000000000000|   W  |              FUNC|0000000000000010|     |.text._Zor\n")
        self.assertEqual(outside_front({"detect/search.cpp": text}), ([], []))

    def test_only_driver_may_hold_data(self):
        text = sysv(("Repair", "B", ".bss"))
        cases = [
            ("driver/display.cpp", []),
            ("driver/main.cpp", []),
            ("walk/walk.cpp", [("walk/walk.cpp", "B", "Repair", ".bss")]),
            ("run/record.cpp", [("run/record.cpp", "B", "Repair", ".bss")]),
            ("pefile/pefile.cpp", [("pefile/pefile.cpp", "B", "Repair", ".bss")]),
        ]
        for src, want in cases:
            self.assertEqual(outside_front({src: text})[0], want, src)

    def test_intermediate_code_is_refused(self):
        lto = ("FCname              |00000000|   B  |                  |        |     |\n"
               "ImagesMet           |        |   U  |                  |        |     |\n")
        self.assertEqual(outside_front({"driver/display.cpp": lto})[1], ["driver/display.cpp"])
        self.assertEqual(outside_front({"walk/walk.cpp": sysv(("FCname", "B", ".bss"))})[1], [])

    def test_objects_of_the_logic_are_found_once(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        root, build = tmp.name, os.path.join(tmp.name, "build")
        for path in ["walk/walk.cpp", "driver/main.cpp", "platform/fat/dir.cpp", "run/record.cpp"]:
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            open(os.path.join(root, path), "w").close()
        for obj in ["zw_logic.dir/walk/walk.cpp.o", "zw_logic.dir/walk/gone.cpp.o", "zapworm.dir/driver/main.cpp.o",
                    "zapworm-test.dir/driver/main.cpp.o", "zw_platform.dir/platform/fat/dir.cpp.o",
                    "zw_run.dir/run/record.cpp.o", "zw_logic.dir/walk/walk.cpp.o.d"]:
            path = os.path.join(build, "CMakeFiles", obj)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
        self.assertEqual(sorted(logic_objects(build, root)), ["driver/main.cpp", "run/record.cpp", "walk/walk.cpp"])
        self.assertEqual(logic_objects(os.path.join(root, "none"), root), {})


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(0 if unittest.main(argv=[sys.argv[0]], exit=False).result.wasSuccessful() else 1)
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-data")))
