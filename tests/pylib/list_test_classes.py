"""Prints the test classes of a Python test module, one name a line: the
classes that have a test_ method, of their own or from a class of the same
file they derive from. CMake reads them at configure time, to give each
class a CTest entry of its own (tests/pylib/PythonSuite.cmake).

usage: python3 list_test_classes.py FILE
"""

import ast
import sys


def test_classes(source):
    classes = {}
    for node in ast.parse(source).body:
        if isinstance(node, ast.ClassDef):
            own = any(isinstance(item, ast.FunctionDef) and item.name.startswith("test_")
                      for item in node.body)
            bases = [b.id for b in node.bases if isinstance(b, ast.Name)]
            classes[node.name] = (own, bases)

    def has_tests(name, seen=()):
        own, bases = classes[name]
        return own or any(b in classes and b not in seen and has_tests(b, seen + (name,)) for b in bases)

    return [name for name in classes if has_tests(name)]


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        print("\n".join(test_classes(f.read())))
