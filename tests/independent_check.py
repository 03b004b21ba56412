"""Repaired programs, read by an independent PE parser (pefile).

Usage: independent_check.py ORIGINAL REPAIRED [ORIGINAL REPAIRED ...]
Each repaired file must parse without any warning the original did not
have, and its section table must agree with its new length.
"""
import sys

import pefile


def load(path):
    pe = pefile.PE(path)
    return pe, set(pe.get_warnings())


def main(args):
    if len(args) % 2 or not args:
        print(__doc__)
        return 2
    bad = 0
    for original, repaired in zip(args[0::2], args[1::2]):
        _, before = load(original)
        pe, after = load(repaired)
        size = len(pe.__data__)
        ends = [s.PointerToRawData + s.SizeOfRawData for s in pe.sections if s.SizeOfRawData]
        problems = sorted(after - before)
        if max(ends) != size:
            problems.append("sections end at %d, file at %d" % (max(ends), size))
        if pe.get_overlay_data_start_offset() is not None:
            problems.append("data past the last section")
        for p in problems:
            print("%s: %s" % (repaired, p))
            bad += 1
    print("independent check: %d repaired files, %d problems" % (len(args) // 2, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
