"""The CTest labels, as the tests declare them: the listing gives each class
the labels of its own and of the classes it derives from, and every test
whose outcome can depend on the user carries the label user, which CI's
pass as a normal user picks (the labels: cmake/answer.cmake)."""

import os
import re
import textwrap
import unittest

import list_test_classes
from rig import programs
from user_signs import cxx_signs, python_signs, rig_signs

REPO = programs.REPO


class Listing(unittest.TestCase):

    def test_labels_of_a_class_and_of_the_classes_it_derives_from(self):
        source = textwrap.dedent('''
            import unittest
            from rig.case import Case

            class Base(unittest.TestCase):
                LABELS = ("user",)
                def helper(self):
                    pass

            class Plain(Case):
                def test_a(self):
                    pass

            class Rooted(Base):
                def test_b(self):
                    pass

            class Both(Rooted):
                LABELS = ("optional-tools", "user")
                def test_c(self):
                    pass

            class NoTests(Base):
                LABELS = ("sanitize",)
        ''')
        self.assertEqual(list_test_classes.test_classes(source),
                         [("Plain", []), ("Rooted", ["user"]), ("Both", ["optional-tools", "user"])])

    def test_labels_that_are_not_strings_are_refused(self):
        with self.assertRaises(ValueError):
            list_test_classes.test_classes("class A:\n    LABELS = (1,)\n    def test_a(self): pass\n")


class UserLabel(unittest.TestCase):
    """Every test that can depend on the user is labelled user."""

    def test_the_signs_are_found(self):
        rig = rig_signs()
        # the rig's helpers that ask for root (or work differently as root)
        for name in ("have_nonroot", "need_nobody", "box_on_tmpfs"):
            self.assertIn(name, rig)
        source = textwrap.dedent('''
            import os, subprocess
            from rig.process import have_nonroot

            def unreadable(path):
                os.chmod(path, 0o000)

            TABLE = [("gone", unreadable)]

            class A:
                def test_a(self):
                    for name, f in TABLE:
                        f(name)

            class B:
                def test_b(self):
                    os.chmod("x", 0o755)
                    subprocess.run(["true"], user=None)

            class C:
                def test_c(self):
                    subprocess.run(["true"], user="nobody")

            class D:
                def test_d(self):
                    if have_nonroot():
                        pass

            class E(D):
                pass
        ''')
        signs = python_signs(source, rig)
        self.assertEqual(sorted(signs), ["A", "C", "D", "E"])
        self.assertIn("chmod 0o0", signs["A"])
        self.assertIn("user=", signs["C"])
        self.assertIn("have_nonroot", signs["E"])
        self.assertEqual(cxx_signs("f(); if (geteuid() == 0) x(); chmod(p, 0644);"), ["geteuid"])
        self.assertEqual(cxx_signs("mkdir(d, 0555); chmod(p, 0);"), ["mkdir 0555", "chmod 0"])

    def test_every_test_that_can_depend_on_the_user_is_labelled_user(self):
        rig = rig_signs()
        unlabelled = []
        for prefix, module, suite_labels, folder in python_suites(REPO):
            path = os.path.join(folder, module + ".py")
            with open(path, encoding="utf-8") as f:
                source = f.read()
            labels = dict(list_test_classes.test_classes(source))
            for name, signs in python_signs(source, rig).items():
                if name in labels and "user" not in labels[name] + suite_labels:
                    unlabelled.append("%s.%s (%s): %s" % (prefix, name, os.path.relpath(path, REPO),
                                                          ", ".join(sorted(signs))))
        for name, sources, labels, folder in cxx_tests(REPO):
            signs = []
            for path in included(sources, folder):
                with open(path, encoding="utf-8") as f:
                    signs += cxx_signs(f.read())
            if signs and "user" not in labels:
                unlabelled.append("%s (%s): %s" % (name, os.path.relpath(folder, REPO), ", ".join(signs)))
        if unlabelled:
            self.fail("tests whose outcome can depend on the user, without the label user (give it in a "
                      "LABELS class attribute, or LABELS user in answer_gtest):\n  " + "\n  ".join(unlabelled))


# -- the tests CMake declares, read from the CMakeLists.txt files

def cmake_calls(function, root):
    """(the folder, the arguments) of every call of function in the tree."""
    rx = re.compile(r"^\s*%s\(([^)]*)\)" % re.escape(function), re.M)
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(("build", "."))]
        if "CMakeLists.txt" in files:
            with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                text = re.sub(r"#.*", "", f.read())
            for m in rx.finditer(text):
                yield folder, m.group(1).split()


def keyword_split(args, keywords):
    """The arguments before the first keyword, and {keyword: its values}."""
    plain, by_keyword, current = [], {}, None
    for a in args:
        if a in keywords:
            current = by_keyword.setdefault(a, [])
        elif current is None:
            plain.append(a)
        else:
            current.append(a)
    return plain, by_keyword


def python_suites(root):
    """(prefix, module, the suite's labels, folder) of every python_suite."""
    for folder, args in cmake_calls("python_suite", root):
        plain, kw = keyword_split(args, {"TIMEOUT", "LABELS"})
        if "${" in " ".join(plain):
            raise AssertionError("%s: python_suite(%s): this check reads only suites named as they are"
                                 % (folder, " ".join(args)))
        yield plain[0], plain[1], kw.get("LABELS", []), folder


def cxx_tests(root):
    """(name, sources, labels, folder) of every answer_gtest."""
    for folder, args in cmake_calls("answer_gtest", root):
        plain, kw = keyword_split(args, {"LIBS", "PROGRAMS", "TIMEOUT", "LABELS"})
        yield plain[0], [os.path.join(folder, s) for s in plain[1:]], kw.get("LABELS", []), folder


def included(sources, folder):
    """The sources and the project's headers they include, at any depth, and
    the source beside a header of the tests' own rigs (named for tests, or
    under tests/): its helpers' bodies."""
    seen, todo = [], list(sources)
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.append(path)
        with open(path, encoding="utf-8") as f:
            for name in re.findall(r'^#include "([^"]+)"', f.read(), re.M):
                for base in (os.path.dirname(path), folder, REPO):
                    header = os.path.normpath(os.path.join(base, name))
                    if os.path.isfile(header):
                        todo.append(header)
                        body = os.path.splitext(header)[0] + ".cc"
                        rig = "test" in os.path.basename(header) or os.path.relpath(header, REPO).startswith("tests/")
                        if rig and os.path.isfile(body):
                            todo.append(body)
                        break
    return seen


if __name__ == "__main__":
    unittest.main()
