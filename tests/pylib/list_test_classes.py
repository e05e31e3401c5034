"""Prints the test classes of a Python test module, one a line: the name, then
the CTest labels the class declares (if any), separated by spaces. A test
class is one that has a test_ method, of its own or from a class of the same
file it derives from. CMake reads them at configure time, to give each class
a CTest entry of its own with those labels (tests/pylib/PythonSuite.cmake).

A class declares its labels in a class attribute, a tuple of strings:

    class FileFaults(Case):
        LABELS = ("user",)

and a class of the same file that derives from it has them too. The labels
and what they mean: docs/developers.md, "Building and testing".

usage: python3 list_test_classes.py FILE
"""

import ast
import sys


def declared_labels(node):
    """The strings of a LABELS = (...) assignment in the class body."""
    for item in node.body:
        if (isinstance(item, ast.Assign) and len(item.targets) == 1
                and isinstance(item.targets[0], ast.Name) and item.targets[0].id == "LABELS"):
            value = ast.literal_eval(item.value)
            if not isinstance(value, (tuple, list)) or not all(isinstance(v, str) for v in value):
                raise ValueError("line %d: LABELS is not a tuple of strings" % item.lineno)
            return list(value)
    return []


def test_classes(source):
    """[(class name, its labels in order)] for every test class of source."""
    classes = {}
    for node in ast.parse(source).body:
        if isinstance(node, ast.ClassDef):
            own = any(isinstance(item, ast.FunctionDef) and item.name.startswith("test_")
                      for item in node.body)
            bases = [b.id for b in node.bases if isinstance(b, ast.Name)]
            classes[node.name] = (own, bases, declared_labels(node))

    def lineage(name, seen=()):
        """name and the classes of this file it derives from, nearest first."""
        out = [name]
        for b in classes[name][1]:
            if b in classes and b not in seen:
                out += lineage(b, seen + (name,))
        return out

    listed = []
    for name in classes:
        family = lineage(name)
        if any(classes[c][0] for c in family):
            labels = []
            for c in family:
                labels += [label for label in classes[c][2] if label not in labels]
            listed.append((name, labels))
    return listed


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        listed = test_classes(f.read())
    print("\n".join(" ".join([name] + labels) for name, labels in listed))
