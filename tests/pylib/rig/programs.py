"""Where the programs under test are: CTest passes each built program in the
environment (ANSWER, MODEMSIM, ANSWER_CONVERT); run by hand, the default
build directory stands in."""

import os

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
_BUILD = os.path.join(REPO, "build")

ANSWER = os.environ.get("ANSWER") or os.path.join(_BUILD, "answer")
MODEMSIM = os.environ.get("MODEMSIM") or os.path.join(_BUILD, "sim", "modemsim")
ANSWER_CONVERT = (os.environ.get("ANSWER_CONVERT")
                  or os.path.join(_BUILD, "tools", "answer-convert", "answer-convert"))


def missing(*names):
    """The names (of ANSWER, MODEMSIM, ANSWER_CONVERT) that are not executable."""
    paths = {"ANSWER": ANSWER, "MODEMSIM": MODEMSIM, "ANSWER_CONVERT": ANSWER_CONVERT}
    return [n for n in names if not os.access(paths[n], os.X_OK)]


def sanitized(path=None):
    """True for a build with AddressSanitizer: its shadow memory makes the
    resident size meaningless as a figure of the program's own use."""
    try:
        with open(path or ANSWER, "rb") as f:
            return b"AddressSanitizer" in f.read()
    except OSError:
        return False
