"""The voice formats a message can be in: name, sample rate and bytes a
second of voice data, as modem/voice_format.h has them for the C++ side.
A message's length in seconds is its voice data bytes over its format's
bytes a second."""

import collections

VoiceFormat = collections.namedtuple("VoiceFormat", "name sample_rate bytes_per_second")

FORMATS = {f.name: f for f in (
    VoiceFormat("rockwell", 7200, 3600),   # 4-bit samples at 7,200 Hz
    VoiceFormat("ulaw", 8000, 8000),
    VoiceFormat("alaw", 8000, 8000),
    VoiceFormat("u8", 8000, 8000),
    VoiceFormat("s8", 8000, 8000),
    VoiceFormat("ima", 8000, 4000),
    VoiceFormat("s16", 8000, 16000),
)}

# What answer records when it is not told otherwise.
DEFAULT = "rockwell"


def seconds(nbytes, format_name=DEFAULT):
    """A message's length in seconds, from its voice data bytes."""
    return nbytes / FORMATS[format_name].bytes_per_second


def seconds_text(nbytes, format_name=DEFAULT):
    return "%.1f" % seconds(nbytes, format_name)
