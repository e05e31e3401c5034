"""The greetings made from the owner's sound files. greet1.wav (or
greet1.flac, .ogg, .aiff, .au, .mp3: the first of these names that is
there) becomes greet1.<format>.msg for every voice format, so that
whichever format the modem of the next call chooses, its greeting is
ready; the same for greet2. They are made at the start and again when a
sound file changes (looked at before each call). greet1.msg and
greet2.msg, greetings put there by hand, are never touched: answer plays
them in place of the made ones for the Rockwell format."""

import os

from . import bounded
from .files import NotAFile, is_regular, open_regular, remove_quietly
from .formats import FORMATS
from .output import say, warn

GREETINGS = ("greet1", "greet2")
SOUND_SUFFIXES = (".wav", ".flac", ".ogg", ".aiff", ".au", ".mp3")
LIMIT = 60.0        # seconds for one conversion, far above what one takes
OUTPUT_CAP = 4096


def made_name(greeting, format_name):
    return "%s.%s.msg" % (greeting, format_name)


def sound_file(directory, greeting):
    """(name, identity) of the greeting's sound file in directory, or None.
    The identity changes whenever the file is replaced or written to; for a
    name that holds no regular file it says what is there instead."""
    for suffix in SOUND_SUFFIXES:
        name = greeting + suffix
        try:
            fd, st = open_regular(os.path.join(directory, name))
        except FileNotFoundError:
            continue
        except NotAFile as e:
            return name, str(e)
        os.close(fd)
        return name, (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
    return None


class Greetings:
    """Keeps the made greetings in `directory` in step with the sound files
    there. A greeting that cannot be made gets a line naming the file and
    why, once for each version of the sound file, and its made file is
    removed: a call then goes on as without that greeting, never with an
    older one."""

    def __init__(self, converter, directory, stop):
        self.converter = converter
        self.dir = directory
        self.stop = stop
        self.seen = {}   # greeting -> (identity of its sound file, whether all was made)

    def refresh(self):
        """Makes what is missing or out of date; a stop signal leaves the
        rest to the next look."""
        for greeting in GREETINGS:
            found = sound_file(self.dir, greeting)
            if found is None:
                self.seen.pop(greeting, None)
                continue
            name, identity = found
            before = self.seen.get(greeting)
            formats = list(FORMATS)
            if before is not None and before[0] == identity:
                if not before[1]:
                    continue    # told already; nothing new to try
                formats = [f for f in formats if not is_regular(self.path(greeting, f))]
                if not formats:
                    continue
            made = self.make(greeting, name, identity, formats)
            if made is None:
                return
            self.seen[greeting] = (identity, made)

    def path(self, greeting, format_name):
        return os.path.join(self.dir, made_name(greeting, format_name))

    def make(self, greeting, name, identity, formats):
        """True when every format was made, False when one could not be
        (each told), None when a stop signal came first."""
        if isinstance(identity, str):
            return self.cannot(greeting, name, "it is %s" % identity)
        if not self.converter:
            return self.cannot(greeting, name, "answer-convert not found")
        failed = {}
        for f in formats:
            why = self.convert(greeting, name, f)
            if why == bounded.STOPPED:
                return None
            if why:
                failed[f] = why
                remove_quietly(self.path(greeting, f))
        if not failed:
            say("greetings made from %s: %s" % (name, ", ".join(made_name(greeting, f) for f in formats)))
            return True
        reasons = set(failed.values())
        if len(failed) == len(formats) and len(reasons) == 1:
            return self.cannot(greeting, name, reasons.pop())
        for f, why in failed.items():
            warn("cannot make %s from %s (%s); a call in the %s format goes on without it"
                 % (made_name(greeting, f), name, why, f))
        return False

    def cannot(self, greeting, name, why):
        for f in FORMATS:
            remove_quietly(self.path(greeting, f))
        warn("cannot make the greetings from %s (%s); calls go on without them" % (name, why))
        return False

    def convert(self, greeting, name, format_name):
        """'' when made, else why not (or bounded.STOPPED)."""
        argv = [self.converter, "to-msg", "--format", format_name, name, made_name(greeting, format_name)]
        try:
            run = bounded.run_bounded(self.stop, argv, LIMIT, OUTPUT_CAP, cwd=self.dir)
        except OSError as e:
            return "cannot run %s: %s" % (self.converter, e.strerror)
        if run.why == bounded.STOPPED:
            return bounded.STOPPED
        if run.why == bounded.LATE:
            return "%s took longer than %g s" % (self.converter, LIMIT)
        if run.status == 0:
            return ""
        lines = run.output.decode("utf-8", "replace").strip().splitlines()
        if not lines:
            return "%s exited with status %d" % (self.converter, run.status)
        # "answer-convert: greet1.wav: not a sound file (...)": the name is told already.
        return lines[-1].replace("answer-convert: %s: " % name, "", 1)
