"""The shape of answerd's and answer-inbox's packages, read from their
sources: no module imports another that imports it back (directly or
through others), no import hides inside a function or a class, no module
is longer than 500 lines and no function longer than 70. A small checker,
proved first on packages made to break each rule."""

import ast
import os
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES = [os.path.join(HERE, "answer_service"),
            os.path.join(os.path.dirname(HERE), "answer-inbox", "answer_inbox")]
MODULE_LINES = 500
FUNCTION_LINES = 70


def modules(package_dirs):
    """{dotted name: path} of every module of the packages."""
    found = {}
    for folder in package_dirs:
        package = os.path.basename(folder)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".py"):
                stem = name[:-3]
                found[package if stem == "__init__" else package + "." + stem] = os.path.join(folder, name)
    return found


def imported(name, path, tree, known):
    """The modules of `known` that the module `name` imports."""
    package = name if path.endswith("__init__.py") else name.rpartition(".")[0]
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            out.update(a.name for a in node.names if a.name in known)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parts = package.split(".")
                parent = ".".join(parts[:len(parts) - node.level + 1])
                base = parent + ("." + base if base else "")
            if base in known:
                out.add(base)
            out.update(base + "." + a.name for a in node.names if base + "." + a.name in known)
    out.discard(name)
    return out


def hidden_imports(tree):
    """(line, what) of every import inside a function, a method or a class."""
    found = []

    def visit(node, inside):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.Import, ast.ImportFrom)) and inside:
                found.append((child.lineno, "import inside %s" % inside))
            scope = inside
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)):
                scope = "a function"
            elif isinstance(child, ast.ClassDef):
                scope = scope or "a class"
            visit(child, scope)
    visit(tree, None)
    return found


def long_functions(tree):
    return [(n.lineno, "%s is %d lines" % (n.name, n.end_lineno - n.lineno + 1)) for n in ast.walk(tree)
            if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) and n.end_lineno - n.lineno + 1 > FUNCTION_LINES]


def cycles(graph):
    """Each import circle of graph ({module: modules it imports}), once, as
    the list of its modules."""
    found, done, path = [], set(), []

    def walk(m):
        if m in path:
            circle = path[path.index(m):]
            key = frozenset(circle)
            if key not in {frozenset(c) for c in found}:
                found.append(circle + [m])
            return
        if m in done:
            return
        path.append(m)
        for n in sorted(graph.get(m, ())):
            walk(n)
        path.pop()
        done.add(m)
    for m in sorted(graph):
        walk(m)
    return found


def faults(package_dirs):
    """Every fault of the packages, as lines for people."""
    known = modules(package_dirs)
    graph, out = {}, []
    for name, path in known.items():
        with open(path, encoding="utf-8") as f:
            source = f.read()
        tree = ast.parse(source, path)
        graph[name] = imported(name, path, tree, known)
        where = os.path.relpath(path, os.path.dirname(os.path.dirname(package_dirs[0])))
        out += ["%s:%d: %s" % (where, line, what) for line, what in hidden_imports(tree) + long_functions(tree)]
        lines = source.count("\n")
        if lines > MODULE_LINES:
            out.append("%s: %d lines" % (where, lines))
    out += ["import circle: %s" % " -> ".join(c) for c in cycles(graph)]
    return out


class ModulesTest(unittest.TestCase):

    def test_the_checker_finds_each_fault(self):
        five_hundred = "x = 1\n" * 501
        long_function = "def f():\n" + "    x = 1\n" * 70
        cases = [
            # files of a package "pkg", the faults expected (a part of each line)
            ({"a.py": "from . import b\n", "b.py": "from .c import x\n", "c.py": "from .a import y\n"},
             ["import circle: pkg.a -> pkg.b -> pkg.c -> pkg.a"]),
            ({"a.py": "import pkg.b\n", "b.py": "from pkg import a\n"}, ["import circle: pkg.a -> pkg.b -> pkg.a"]),
            ({"a.py": "def f():\n    from .b import g\n    return g\n", "b.py": "x = 1\n"},
             ["a.py:2: import inside a function"]),
            ({"a.py": "class C:\n    import os\n"}, ["a.py:2: import inside a class"]),
            ({"a.py": "class C:\n    def m(self):\n        import os\n"}, ["a.py:3: import inside a function"]),
            ({"a.py": "f = lambda: __import__('os')\nimport os\ntry:\n    import json\nexcept ImportError:\n"
                      "    json = None\n", "b.py": "from .a import f\n"}, []),
            ({"a.py": five_hundred}, ["a.py: 501 lines"]),
            ({"a.py": long_function}, ["a.py:1: f is 71 lines"]),
        ]
        for files, want in cases:
            with self.subTest(files=sorted(files), want=want), tempfile.TemporaryDirectory() as top:
                pkg = os.path.join(top, "src", "pkg")
                os.makedirs(pkg)
                for name, text in dict(files, **{"__init__.py": ""}).items():
                    with open(os.path.join(pkg, name), "w") as f:
                        f.write(textwrap.dedent(text))
                got = faults([pkg])
                self.assertEqual(len(got), len(want), got)
                for line, part in zip(sorted(got), sorted(want)):
                    self.assertIn(part, line)

    def test_answerd_and_the_inbox_keep_the_house_rules(self):
        known = modules(PACKAGES)
        self.assertIn("answer_service.index", known)
        self.assertIn("answer_inbox.cli", known)
        self.assertEqual(faults(PACKAGES), [])


if __name__ == "__main__":
    unittest.main()
