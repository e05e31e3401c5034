"""The whole-call tests' former helper: its names, now from the rig in
tests/pylib, for tests written against it."""

from rig.call import INIT as INIT_COMMANDS  # noqa: F401
from rig.call import RECORD_BANNER, RING_WAIT, expected_trace, sent_commands  # noqa: F401
from rig.framing import DLE, undoubled as undouble  # noqa: F401
from rig.programs import ANSWER, MODEMSIM  # noqa: F401
from rig.programs import ANSWER_CONVERT as MSGCONV  # noqa: F401
from rig.voicedata import message as doubled_message  # noqa: F401
