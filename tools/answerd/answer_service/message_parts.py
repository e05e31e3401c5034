"""The files of one message in messages/, which go together: NAME.msg, its
sound file, its log, answer's record of its call and the owner's played
mark; their names (NAME is the moment the call came, -N for the Nth of one
second) and their removal."""

import os
import re

LOG = ".log"
WAV = ".wav"
REPORT = ".report"   # answer's record of the call (record.py)
PLAYED = ".played"
PARTS = (".msg", WAV, LOG, PLAYED, REPORT)   # the files of one message, deleted together
# How the temporary files answerd makes in messages/ begin: a page being
# written, a sound file being made, the start's probe. Only a kill leaves one.
PAGE_TEMPORARY, CONVERT_TEMPORARY, PROBE_TEMPORARY = ".index.html.", ".convert-", ".answerd-probe-"
TEMPORARY = (PAGE_TEMPORARY, CONVERT_TEMPORARY, PROBE_TEMPORARY)

STEM_TIME = "%Y-%m-%dT%H-%M-%S"
NAME_RE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d)(?:-(\d+))?\.msg$")


def stem_order(stem):
    """Sorts stems by time, then by their -N suffix."""
    m = NAME_RE.match(stem + ".msg")
    return (m.group(1), int(m.group(2) or 1)) if m else ("", 0)


def stem_time(stem):
    return stem[:10] + " " + stem[11:19].replace("-", ":")


def delete_files(folder, name):
    """Removes the files of the message NAME.msg (PARTS; a link itself,
    never its target). Returns the names removed, [] when the message was
    gone already, or NAME cannot be one. Raises OSError when a file cannot
    be removed."""
    stem = message_stem(name)
    if stem is None:
        return []
    gone = []
    for ext in PARTS:
        try:
            os.unlink(os.path.join(folder, stem + ext))
            gone.append(stem + ext)
        except FileNotFoundError:
            pass
    return gone


def message_stem(name):
    """The stem of a message's name (NAME.msg or NAME), or None for what
    cannot be one: a path, a hidden file, nothing."""
    stem = name[:-len(".msg")] if name.endswith(".msg") else name
    if not stem or "/" in stem or "\0" in stem or stem.startswith("."):
        return None
    return stem
