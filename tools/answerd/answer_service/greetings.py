"""The greetings made from the owner's sound files. greet1.wav (or
greet1.flac, .ogg, .aiff, .au, .mp3: the first of these names that is
there) becomes greet1.<format>.msg for every voice format, so that
whichever format the modem of the next call chooses, its greeting is
ready; the same for greet2. They are made at the start and again when a
sound file changes (looked at before each call). greet1.msg and
greet2.msg, greetings put there by hand, are never touched: answer plays
them in place of the made ones for the Rockwell format. Where no sound file
stands, a greet1.msg (Rockwell data, as the owners of Rockwell modems have
them) is the source: through a WAV made from it (in a directory of its own,
not in DIR), greet1.<format>.msg for every other format; made files newer
than it are kept at a start, so that a restart converts nothing again.

A call in a format that has no greeting is told once, after the first such
call: which file is missing and the one command that makes it."""

import os
import shutil
import tempfile

from . import bounded
from .files import NotAFile, is_regular, open_regular, remove_quietly
from .formats import FORMATS
from .output import say, warn

GREETINGS = ("greet1", "greet2")
SOUND_SUFFIXES = (".wav", ".flac", ".ogg", ".aiff", ".au", ".mp3")
LIMIT = 60.0        # seconds for one conversion, far above what one takes
OUTPUT_CAP = 4096
PREVIOUS_WAV = ".previous.wav"   # greetN.previous.wav: the sound file a new greeting replaced
GREETING_MODE = 0o660            # a greeting the owner changes (inbox, phone): answerd's group writes it


def made_name(greeting, format_name):
    return "%s.%s.msg" % (greeting, format_name)


def rockwell_file(directory, greeting):
    """(name, identity) of the greeting's Rockwell message greetN.msg, as
    sound_file gives them, or None."""
    name = greeting + ".msg"
    try:
        fd, st = open_regular(os.path.join(directory, name))
    except FileNotFoundError:
        return None
    except NotAFile as e:
        return name, str(e)
    os.close(fd)
    return name, (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


def has_greeting(directory, greeting, format_name):
    """Whether a call in the format finds the greeting (greeting_file.h)."""
    names = [made_name(greeting, format_name)]
    if format_name == "rockwell":
        names.insert(0, greeting + ".msg")
    return any(is_regular(os.path.join(directory, n)) for n in names)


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
        self.told = set()   # (greeting, format) whose absence was told after a call
        self.unmade = {}    # greeting -> why its formats could not be made from greetN.msg

    def refresh(self):
        """Makes what is missing or out of date; a stop signal leaves the
        rest to the next look."""
        for greeting in GREETINGS:
            found = sound_file(self.dir, greeting)
            formats = list(FORMATS)
            if found is None:
                # The Rockwell greeting plays as it is; the others are made from
                # it. One that is no regular file is told by the spool's check.
                found = rockwell_file(self.dir, greeting)
                formats.remove("rockwell")
                if found is not None and isinstance(found[1], str):
                    found = None
                if found is not None and greeting not in self.seen:
                    formats = [f for f in formats if not self.newer(greeting, f, found[1])]
                    if not formats:
                        self.seen[greeting] = (found[1], True)
                        continue
            if found is None:
                self.seen.pop(greeting, None)
                continue
            name, identity = found
            before = self.seen.get(greeting)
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

    def newer(self, greeting, format_name, identity):
        """Whether the made file is there and newer than its source."""
        try:
            st = os.lstat(self.path(greeting, format_name))
        except OSError:
            return False
        return is_regular(self.path(greeting, format_name)) and st.st_mtime_ns >= identity[3]

    def path(self, greeting, format_name):
        return os.path.join(self.dir, made_name(greeting, format_name))

    def make(self, greeting, name, identity, formats):
        """True when every format was made, False when one could not be
        (each told), None when a stop signal came first."""
        if isinstance(identity, str):
            return self.cannot(greeting, name, "it is %s" % identity)
        if not self.converter:
            return self.cannot(greeting, name, "answer-convert not found")
        if name.endswith(".msg"):
            return self.make_from_rockwell(greeting, name, formats)
        failed = {}
        for f in formats:
            why = self.convert(greeting, name, f)
            if why == bounded.STOPPED:
                return None
            if why:
                failed[f] = why
                remove_quietly(self.path(greeting, f))
        if not failed:
            self.made(greeting, name, formats)
            return True
        reasons = set(failed.values())
        if len(failed) == len(formats) and len(reasons) == 1:
            return self.cannot(greeting, name, reasons.pop())
        for f, why in failed.items():
            warn("cannot make %s from %s (%s); a call in the %s format goes on without it"
                 % (made_name(greeting, f), name, why, f))
        return False

    def make_from_rockwell(self, greeting, name, formats):
        """make() from greetN.msg: a WAV of it in a directory of its own,
        then each format from that, in silence either way (a Rockwell modem
        needs none of them, and the voice tools may be missing on purpose):
        a call in a format left without its greeting tells it, with why
        (tell_missing)."""
        self.unmade.pop(greeting, None)
        work = tempfile.mkdtemp(prefix="answerd-greeting-")
        try:
            source = os.path.join(work, greeting + ".wav")
            why = self.run_converter(["to-wav", name, source], name)
            for f in formats if not why else []:
                why = self.convert(greeting, source, f)
                if why:
                    break
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if why == bounded.STOPPED:
            return None
        if why:
            for f in formats:
                remove_quietly(self.path(greeting, f))
            self.unmade[greeting] = why
            return False
        return True

    def made(self, greeting, name, formats):
        say("greetings made from %s: %s" % (name, ", ".join(made_name(greeting, f) for f in formats)))

    def cannot(self, greeting, name, why, formats=FORMATS):
        for f in formats:
            remove_quietly(self.path(greeting, f))
        warn("cannot make the greetings from %s (%s); calls go on without them" % (name, why))
        return False

    def tell_missing(self, format_name):
        """After a call in the format: each greeting it had none of, told
        once, with the command that makes it (and, when answerd could not
        make it from greetN.msg, why). A sound file that could not be made
        into greetings was told when it was tried."""
        for greeting in GREETINGS:
            if (greeting, format_name) in self.told or has_greeting(self.dir, greeting, format_name):
                continue
            if greeting in self.seen and greeting not in self.unmade:
                continue
            self.told.add((greeting, format_name))
            made = made_name(greeting, format_name)
            why = self.unmade.get(greeting)
            warn("the call was in the %s format, and %s has no %s%s: callers hear no %s; make it with: "
                 "answer-convert to-msg --format %s SOUND %s/%s (or put SOUND at %s/%s.wav)"
                 % (format_name, self.dir, made,
                    " (it could not be made from %s.msg: %s)" % (greeting, why) if why else "",
                    greeting, format_name, self.dir, made, self.dir, greeting))

    def convert(self, greeting, name, format_name):
        """'' when made, else why not (or bounded.STOPPED)."""
        return self.run_converter(["to-msg", "--format", format_name, name, made_name(greeting, format_name)],
                                  name)

    def run_converter(self, args, name):
        """'' when the converter did it, else why not (or bounded.STOPPED)."""
        argv = [self.converter] + args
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
