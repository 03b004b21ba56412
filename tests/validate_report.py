#!/usr/bin/env python3
"""Checks a run report against doc/report.schema.json: every line whole and
valid, "run" first, "summary" last unless --partial (a killed run).
Usage: validate_report.py SCHEMA REPORT [--partial]. Exit 0 when valid."""
import json
import sys

import jsonschema


def main():
    schema = json.load(open(sys.argv[1]))
    partial = "--partial" in sys.argv[3:]
    validator = jsonschema.Draft202012Validator(schema)
    data = open(sys.argv[2], "rb").read()
    if data and not data.endswith(b"\n"):
        print("the last line is not whole")
        return 1
    lines = data.decode("utf-8").splitlines()
    types = []
    for n, line in enumerate(lines, 1):
        rec = json.loads(line)
        errors = list(validator.iter_errors(rec))
        if errors:
            print("line %d: %s" % (n, errors[0].message))
            return 1
        types.append(rec["type"])
    if not types or types[0] != "run" or types.count("run") != 1:
        print("the report does not open with one run record")
        return 1
    if not partial and (types[-1] != "summary" or types.count("summary") != 1):
        print("the report does not end with one summary record")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
