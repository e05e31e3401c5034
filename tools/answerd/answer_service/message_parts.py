"""The files of one message in messages/: NAME.msg, its sound file, its
log and the owner's played mark, which go together."""

import os

PLAYED = ".played"
PARTS = (".msg", ".wav", ".log", PLAYED)   # the files of one message, deleted together


def delete_files(folder, name):
    """Removes the files of the message NAME.msg (.msg, .wav, .log,
    .played; a link itself, never its target). Returns the names removed,
    [] when the message was gone already, or NAME cannot be one. Raises
    OSError when a file cannot be removed."""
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
