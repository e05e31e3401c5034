"""A message's length in seconds: the length a listener hears, which is its
sound file's. The Rockwell decoder puts back the silence that a modem with
silence deletion (AT#VSD=1) left out of the voice data, so a Rockwell WAV
can be seconds longer than the data at 3,600 bytes a second; the other
formats' WAVs are as long as their data. Before the sound file is made, or
without one, the voice data's length in its format is the best there is; in
a format answerd does not know, the length answer's record gave.
The index (and so --list and both inbox pages), the log and --on-message all
take it from here."""

import os
import wave

from .files import NotAFile, open_regular
from .formats import DEFAULT, FORMATS


def wav_seconds(path):
    """The length of the WAV file at path, or None when there is none that
    can be read (a link or a FIFO is not followed, a broken header is no
    length)."""
    try:
        fd, _ = open_regular(path)
    except (OSError, NotAFile):
        return None
    with os.fdopen(fd, "rb") as f:
        try:
            with wave.open(f) as w:
                rate = w.getframerate()
                return w.getnframes() / rate if rate > 0 else None
        except (wave.Error, EOFError, OSError, ValueError):
            return None


def data_seconds(nbytes, format_name=DEFAULT, told=None):
    """The length of nbytes of voice data in format_name; in a format not in
    the table, `told` (answer's own count), else 0."""
    f = FORMATS.get(format_name)
    if f is not None:
        return nbytes / f.bytes_per_second
    return told if told is not None else 0.0


def message_seconds(folder, stem, nbytes, format_name=DEFAULT, told=None):
    s = wav_seconds(os.path.join(folder, stem + ".wav"))
    return s if s is not None else data_seconds(nbytes, format_name, told)


def seconds_shown(secs):
    """A length as --list, the inbox and the log show it."""
    return "%.1f" % secs
