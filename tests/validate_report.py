#!/usr/bin/env python3
"""Checks a run report against doc/report.schema.json: every line whole and
valid, "run" first, "summary" last unless --partial (a killed run), and
each file record's steps in an order a run gives them.
Usage: validate_report.py SCHEMA REPORT [--partial]. Exit 0 when valid."""
import json
import sys

import jsonschema


ATTRIBUTE_STEPS = ("attributes cleared", "unable to clear attributes",
                   "attributes restored", "unable to restore attributes")


def steps_problem(steps, action):
    """Why a file record's steps do not hold together, or None: its action
    is the last step that is no attribute step, and an attribute cleared
    before the repair is followed by one step that sets it back (or says
    it could not)."""
    outcomes = [s for s in steps if s not in ATTRIBUTE_STEPS]
    if not outcomes or outcomes[-1] != action:
        return "the action %r is not the last outcome of the steps %r" % (action, steps)
    cleared = steps.count("attributes cleared")
    back = steps.count("attributes restored") + steps.count("unable to restore attributes")
    if cleared > 1 or back != cleared:
        return "the attributes cleared are not set back once: %r" % (steps,)
    if cleared and steps.index("attributes cleared") > min(
            i for i, s in enumerate(steps) if s in ATTRIBUTE_STEPS[2:]):
        return "the attributes are set back before they were cleared: %r" % (steps,)
    return None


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
        if rec["type"] == "file":
            why = steps_problem(rec["steps"], rec["action"])
            if why:
                print("line %d: %s" % (n, why))
                return 1
    if not types or types[0] != "run" or types.count("run") != 1:
        print("the report does not open with one run record")
        return 1
    if not partial and (types[-1] != "summary" or types.count("summary") != 1):
        print("the report does not end with one summary record")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
