"""The reliability tests' former helper: its names, now from the rig in
tests/pylib, for tests written against it."""

import hashlib

from rig.call import ANSWER_CMDS, CALL, GONE_LINE, INIT, MILESTONES, PLAY, RECORD, STALL_LINE  # noqa: F401
from rig.case import Case  # noqa: F401
from rig.framing import DLE, ETX, doubled  # noqa: F401
from rig.framing import played as undoubled  # noqa: F401
from rig.answer import Answer  # noqa: F401
from rig.process import (CLK_TCK, NOBODY, Lines, Proc, as_nobody, cpu_seconds, have_nonroot,  # noqa: F401
                         status_kb)
from rig.programs import ANSWER, MODEMSIM, sanitized  # noqa: F401
from rig.scripted import ScriptedModem
from rig.sim import Sim  # noqa: F401
from rig.tty import TIOCGEXCL, TIOCVHANGUP, drain, lock_free, raw_pty, tty_settings  # noqa: F401
from rig.voicedata import voice  # noqa: F401


def sha(data):
    return hashlib.sha256(data).hexdigest()


def is_prefix(part, whole):
    return whole[:len(part)] == part


def ScriptModem(tc, pieces, gap=0.05, end="wait"):
    return ScriptedModem(rx=pieces, gap=gap, end=end, ring_after=0.2).start(tc)
