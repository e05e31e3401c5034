"""The voice formats a message can be in: name, sample rate and bytes a
second of voice data. Their table is formats_table.py, which the build
makes from modem/voice_formats.def, the rows the C++ programs are compiled
with; a message's length in seconds is its voice data bytes over its
format's bytes a second (length.py)."""

from .formats_table import ROWS, VoiceFormat

FORMATS = {f.name: f for f in ROWS}

# What answer records when it is not told otherwise: the Rockwell set's,
# the table's first row.
DEFAULT = ROWS[0].name

__all__ = ["DEFAULT", "FORMATS", "VoiceFormat"]
