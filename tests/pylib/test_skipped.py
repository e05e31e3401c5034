"""tests/run's list of the tests that skipped: every name whole, whatever
the test prints around it (a docstring, a subtest's parameters), and why."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SKIPPED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "skipped")

# A unittest module whose tests skip in each way unittest -v prints a skip.
MODULE = textwrap.dedent('''
    import unittest

    class One(unittest.TestCase):
        def test_with_a_docstring(self):
            """A docstring whose first line is printed
            before the skip."""
            self.skipTest("needs root")

        def test_plain(self):
            self.skipTest("sox is not installed")

        def test_quoted(self):
            self.skipTest("another's file: needs root")

        def test_table(self):
            for name in ("a case", "another"):
                with self.subTest(name):
                    self.skipTest(name + ": needs a second user")
''')

# What GoogleTest prints for a skipped test.
GTEST = textwrap.dedent('''\
    [ RUN      ] Messages.PlaysAFifo
    /src/messages_test.cc:12: Skipped
    mkfifo is not allowed here
    [  SKIPPED ] Messages.PlaysAFifo (0 ms)
''')


class SkipList(unittest.TestCase):

    def test_whole_names_and_reasons(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "skippy.py"), "w") as f:
                f.write(MODULE)
            run = subprocess.run([sys.executable, "-m", "unittest", "-v", "skippy"], cwd=d,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=60)
            log = os.path.join(d, "LastTest.log")
            with open(log, "w") as f:
                f.write(GTEST + run.stdout)
            out = subprocess.run([SKIPPED, log], stdout=subprocess.PIPE, text=True, timeout=60,
                                 check=True).stdout
        self.assertEqual(sorted(out.splitlines()), [
            "  Messages.PlaysAFifo: mkfifo is not allowed here",
            "  skippy.One.test_plain: sox is not installed",
            "  skippy.One.test_quoted: another's file: needs root",
            "  skippy.One.test_table [a case]: a case: needs a second user",
            "  skippy.One.test_table [another]: another: needs a second user",
            "  skippy.One.test_with_a_docstring: needs root",
        ], run.stdout)


if __name__ == "__main__":
    unittest.main()
