"""Signs in a test's source that its outcome can depend on the user who runs
it, root or not: it asks who the user is, switches users, changes an owner,
makes a device node, takes from a file's owner a permission that root does
not need, or runs a program as another user. tests/pylib/test_labels.py
wants every such test labelled user.

The signs are read, not run: in a Python module, those of a test class, of
the classes of the file it derives from and of the functions, classes and
tables of the file it names (at any depth), and the rig's helpers that show
such a sign themselves; in C++, those of the sources and the project's
headers they include."""

import ast
import os
import re

# Calls that ask for, or use, who the process is.
USER_CALLS = {"geteuid", "getuid", "getegid", "getgid", "seteuid", "setuid", "setgid", "setegid",
              "setresuid", "setresgid", "setgroups", "initgroups", "chown", "lchown", "fchown", "mknod"}
CHMOD_CALLS = {"chmod", "fchmod", "lchmod"}
RIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rig")


def _own_signs(node, keywords=True):
    """The signs inside node itself, without following names; keywords:
    whether a call's user= counts (not in the rig, which passes one on)."""
    signs = set()
    for n in ast.walk(node):
        name = n.id if isinstance(n, ast.Name) else n.attr if isinstance(n, ast.Attribute) else None
        if name in USER_CALLS:
            signs.add(name)
        if isinstance(n, ast.Call):
            called = n.func.attr if isinstance(n.func, ast.Attribute) else getattr(n.func, "id", None)
            mode = n.args[1] if len(n.args) > 1 else None
            if (called in CHMOD_CALLS and isinstance(mode, ast.Constant) and isinstance(mode.value, int)
                    and mode.value & 0o600 != 0o600):
                signs.add("chmod %#o" % mode.value)
            for k in n.keywords if keywords else ():
                if k.arg == "user" and not (isinstance(k.value, ast.Constant) and k.value.value is None):
                    signs.add("user=")
    return signs


def _names(node):
    return {n.id if isinstance(n, ast.Name) else n.attr
            for n in ast.walk(node) if isinstance(n, (ast.Name, ast.Attribute))}


def rig_signs():
    """{name of a rig helper: its signs}: the rig's functions and methods
    that show a sign or name a helper that does, and the classes whose
    __init__ is one of them."""
    functions, classes = {}, {}
    for file in sorted(os.listdir(RIG)):
        if file.endswith(".py"):
            with open(os.path.join(RIG, file), encoding="utf-8") as f:
                tree = ast.parse(f.read())
            for node in ast.walk(tree):
                if isinstance(node, ast.FunctionDef) and node.name != "__init__":
                    functions.setdefault(node.name, []).append(node)
                elif isinstance(node, ast.ClassDef):
                    classes[node.name] = [item for item in node.body
                                          if isinstance(item, ast.FunctionDef) and item.name == "__init__"]
    found = {}
    everything = list(functions.items()) + list(classes.items())
    for name, nodes in everything:
        signs = set().union(set(), *(_own_signs(n, keywords=False) for n in nodes))
        if signs:
            found[name] = signs
    changed = True
    while changed:
        changed = False
        for name, nodes in everything:
            if name not in found:
                used = set().union(set(), *(_names(n) for n in nodes)) & set(found)
                if used:
                    found[name] = used
                    changed = True
    return found


def python_signs(source, rig=None):
    """{test class: its signs} for the classes of source that show any."""
    rig = rig_signs() if rig is None else rig
    top = {}
    for node in ast.parse(source).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            top[node.name] = node
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            targets = node.targets if isinstance(node, ast.Assign) else [node.target]
            for t in targets:
                if isinstance(t, ast.Name):
                    top[t.id] = node
    found = {}
    for name, node in top.items():
        if not isinstance(node, ast.ClassDef):
            continue
        reached, todo = set(), [name]
        while todo:
            n = todo.pop()
            if n in reached:
                continue
            reached.add(n)
            todo += [m for m in _names(top[n]) if m in top]
            todo += [b.id for b in getattr(top[n], "bases", []) if isinstance(b, ast.Name) and b.id in top]
        signs = set()
        for n in reached:
            signs |= _own_signs(top[n])
            signs |= {m for m in _names(top[n]) if m in rig and m not in top}
        if signs:
            found[name] = signs
    return found


_CXX_CALL = r"\b(?P<call>%s)\s*\(" % "|".join(sorted(USER_CALLS))
# chmod or mkdir with a literal mode (the path may hold one level of brackets)
_CXX_MODE = r"\b(?P<moded>chmod|fchmod|mkdir)\s*\((?:[^;()]|\([^()]*\))*?,\s*(?P<mode>0[0-7]*)\s*\)"


def cxx_signs(text):
    """The signs in a C++ source, in order."""
    signs = []
    for m in re.finditer("%s|%s" % (_CXX_CALL, _CXX_MODE), text):
        if m.group("call"):
            sign = m.group("call")
        elif int(m.group("mode"), 8) & 0o600 != 0o600:
            sign = "%s %s" % (m.group("moded"), m.group("mode"))
        else:
            continue
        if sign not in signs:
            signs.append(sign)
    return signs
