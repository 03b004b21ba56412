#!/usr/bin/env python3
"""The include graph of the scanner's logic, one node a module (a header and
the sources that implement it: a source's first include is its own header),
and any cycle in it. Exits 1 when there is a cycle.

    python3 scripts/include_graph.py
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOGIC = ["driver", "walk", "pefile", "detect", "repair"]
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


def module(path):
    return os.path.splitext(path)[0]


def main():
    edges = {}
    for d in LOGIC:
        for name in sorted(os.listdir(os.path.join(ROOT, d))):
            if not name.endswith((".h", ".cpp")):
                continue
            path = d + "/" + name
            incs = INCLUDE.findall(open(os.path.join(ROOT, path)).read())
            node = module(path)
            if name.endswith(".cpp") and incs and incs[0].split("/")[0] in LOGIC:
                node = module(incs[0])  # the module this source implements
            for inc in incs:
                if inc.split("/")[0] in LOGIC and module(inc) != node:
                    edges.setdefault(node, set()).add(module(inc))
            edges.setdefault(node, set())
    for node in sorted(edges):
        print("%-16s -> %s" % (node, " ".join(sorted(edges[node])) or "(platform only)"))
    # Depth-first search for a cycle.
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
                print("cycle: " + " -> ".join(cycle))
                return 1
    print("no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
