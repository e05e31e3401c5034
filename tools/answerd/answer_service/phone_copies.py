"""Copies of the messages for hearing them by phone. answer plays a message
to an owner who calls in only in the voice format of that call; a message
recorded before the modem changed its format (another modem, or --modem and
--voice-format changed) is played from a copy in the call's format that
answerd keeps in messages/.phone/NAME.FORMAT.msg, made with the converter
from the message's sound file (NAME.wav), as the greetings are made.

The copies are made when a call's record names a format that is not the one
they were last made for (and once after answerd's start), beside the next
ring wait; a modem that keeps its format costs nothing after that. Only
while messages by phone are on (DIR/remote-code passed to answer). The
messages set aside in messages/deleted/ (deleted.py) have theirs too, made
from the sound file there: a message restored, by the inbox or by hand,
plays by phone at the next call with nothing more to do. Copies whose
message is gone for good are removed then too, and as answerd empties
deleted/. A copy that cannot be made is said once in a line; that message
is then skipped by phone with a prompt, as before."""

import os
import shutil
import tempfile

from . import bounded
from .convert import CONVERTER_OUTPUT
from .deleted import FOLDER as DELETED
from .files import is_regular
from .formats import FORMATS
from .message_facts import message_format
from .output import shown, warn

COPIES = ".phone"


def copy_name(stem, format_name):
    return "%s.%s.msg" % (stem, format_name)


class PhoneCopies:
    def __init__(self, converter, messages, stop):
        self.converter = converter
        self.messages = messages
        self.dir = os.path.join(messages, COPIES)
        self.stop = stop
        self.made_for = None   # the format the copies were last made for
        self.failed = set()    # (stem, format) said once

    def refresh(self, format_name):
        """Makes the copies a call in format_name needs."""
        if not self.converter or not format_name or format_name == self.made_for:
            return
        wanted = self.wanted(format_name)
        if wanted is None:
            return
        self.prune()
        done = True
        for copy, (folder, stem) in sorted(wanted.items()):
            if self.stop.signal is not None:
                return
            if not is_regular(os.path.join(self.dir, copy)):
                done = self.make(folder, stem, format_name, copy) and done
        if done:
            self.made_for = format_name

    def wanted(self, format_name):
        """{copy's name: (folder, stem)} of the messages in another format
        than format_name, those in the list and those set aside (one of
        the same name in the list first); None when messages/ cannot be
        read (said)."""
        wanted = {}
        for folder in (self.messages, os.path.join(self.messages, DELETED)):
            if folder != self.messages and os.path.islink(folder):
                continue    # deleted/ as deleted.py has it: a folder, never a link followed
            try:
                names = os.listdir(folder)
            except FileNotFoundError:
                continue
            except OSError as e:
                warn("cannot read %s for the copies by phone: %s" % (shown(folder), e.strerror))
                if folder == self.messages:
                    return None
                continue
            for name in names:
                if name.startswith(".") or not name.endswith(".msg"):
                    continue
                stem = name[:-4]
                if copy_name(stem, format_name) in wanted or not is_regular(os.path.join(folder, name)):
                    continue
                if message_format(folder, stem) != format_name:
                    wanted[copy_name(stem, format_name)] = (folder, stem)
        return wanted

    def prune(self):
        """Removes the copies whose message is gone, from the list and
        from deleted/."""
        try:
            there = os.listdir(self.dir)
        except OSError:
            return
        for name in there:
            stem = name[:-4].rsplit(".", 1)[0]
            if name.endswith(".msg") and not any(
                    is_regular(os.path.join(self.messages, folder, stem + ".msg")) for folder in ("", DELETED)):
                self.remove(name)

    def forget(self, stems):
        """Removes the copies of the messages STEMS, removed for good,
        by their names."""
        for stem in stems:
            for format_name in FORMATS:
                self.remove(copy_name(stem, format_name))

    def remove(self, copy):
        try:
            os.unlink(os.path.join(self.dir, copy))
        except OSError:
            pass

    def make(self, folder, stem, format_name, copy):
        """Makes one copy from the message's sound file in folder; True
        when made."""
        wav = os.path.join(folder, stem + ".wav")
        if not is_regular(wav):
            return self.cannot(stem, format_name, "%s.wav is not made yet" % stem)
        try:
            os.makedirs(self.dir, mode=0o770, exist_ok=True)
            if not os.path.isdir(self.dir) or os.path.islink(self.dir):
                return self.cannot(stem, format_name, "%s is not a folder" % shown(self.dir))
            work = tempfile.mkdtemp(prefix=".copy-", dir=self.dir)
        except OSError as e:
            return self.cannot(stem, format_name, e.strerror)
        try:
            out = os.path.join(work, copy)
            limit = 60.0 + os.lstat(wav).st_size / 40000.0
            argv = [self.converter, "to-msg", "--format", format_name, wav, out]
            try:
                run = bounded.run_bounded(self.stop, argv, limit, CONVERTER_OUTPUT, cwd=work,
                                          env=dict(os.environ, TMPDIR=work))
            except OSError as e:
                return self.cannot(stem, format_name, "cannot run %s: %s" % (self.converter, e.strerror))
            if run.why is not None or run.status != 0 or not is_regular(out):
                why = run.why or run.output.decode("utf-8", "replace").strip() or "status %s" % run.status
                return self.cannot(stem, format_name, str(why))
            try:
                os.link(out, os.path.join(self.dir, copy))
            except FileExistsError:
                pass
            except OSError as e:
                return self.cannot(stem, format_name, e.strerror)
            return True
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def cannot(self, stem, format_name, why):
        if (stem, format_name) not in self.failed:
            self.failed.add((stem, format_name))
            warn("no %s copy of %s.msg for hearing it by phone: %s" % (format_name, stem, why))
        return False
