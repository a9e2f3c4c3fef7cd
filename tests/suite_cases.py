#!/usr/bin/env python3
"""Prints the test classes of an end-to-end suite, one a line, for CTest to run each as a test
of its own: the suites' long cases then run beside one another, and a case that times things
can be kept apart from the rest.

Usage: suite_cases.py SUITE.py

The file is read, not imported: a suite takes the program to test from its command line when
it is loaded, and at configure time there is none yet. A class counts when it, or a class of
the same file that it is made from, has a test_ method, as unittest's loader sees it.
"""
import ast
import sys


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        tree = ast.parse(f.read(), sys.argv[1])
    classes = {c.name: c for c in tree.body if isinstance(c, ast.ClassDef)}

    def has_tests(name, seen=()):
        c = classes.get(name)
        if c is None or name in seen:
            return False
        if any(isinstance(m, ast.FunctionDef) and m.name.startswith("test") for m in c.body):
            return True
        return any(isinstance(b, ast.Name) and has_tests(b.id, seen + (name,)) for b in c.bases)

    for name in classes:
        if has_tests(name):
            print(name)


if __name__ == "__main__":
    main()
