"""The spool: DIR, where answer records test.msg beside the greetings, and
DIR/messages, where each call's message is filed under the call's start
time with its log, its sound file and the inbox page. A full disk is no
reason to stop: what cannot be written now is held and written when there
is room."""

import errno
import fcntl
import os
import stat
import tempfile
import time

from .call_log import CallLog, note
from .files import (NO_ROOM, UMASK, NotAFile, fsync_dir, names_in, not_own, open_regular, remove_quietly,
                    what_is)
from .formats import DEFAULT
from .greetings import GREETINGS, sound_file
from .inbox_static import inbox_title
from .length import data_seconds, seconds_shown
from .message_parts import NAME_RE, PROBE_TEMPORARY, REPORT, STEM_TIME, stem_order
from .message_file import scan_message
from .output import warn
from .record import REPORT_NAME, file_record
from .spool_index import SpoolIndex, remove_temporary
from .statuses import EXIT_SETUP


# Where a test.msg that is not answerd's own to file is moved, in DIR, so
# that the next call records.
ODD_DIR = "odd"


class Spool(SpoolIndex):
    def __init__(self, directory):
        self.dir = os.path.abspath(directory)
        self.messages = os.path.join(self.dir, "messages")
        self.test_msg = os.path.join(self.dir, "test.msg")
        self.report = os.path.join(self.dir, REPORT_NAME)   # where answer writes its record of a run
        SpoolIndex.__init__(self, self.messages, inbox_title(self.dir))
        self.full = False          # a write failed for want of room, not yet caught up
        self.held_logs = []        # logs with a tail still to be written
        self.unfiled = None        # the stem of a call whose test.msg could not be filed

    # -- room on the disk

    def no_room(self, e, what):
        """Reports a failed write: one line when the disk fills, one per
        other failure. Returns True when it was for want of room."""
        if e.errno in NO_ROOM:
            if not self.full:
                warn("%s: %s (%s); messages are kept as far as there is room, the inbox, logs "
                     "and sound files follow when there is room again" % (self.messages, e.strerror, what))
            self.full = True
            return True
        warn("%s: %s" % (what, e.strerror))
        return False

    def hold(self, log):
        """Closes a log, or keeps it to be finished when there is room."""
        if not log.close():
            self.no_room(log.error, "%s not finished" % os.path.basename(log.path))
            self.held_logs.append(log)

    # -- start

    def check_places(self):
        """Checks that answer can record in DIR and answerd can file what it
        records in DIR/messages; says what is wrong in one line. Returns an
        exit status, 0 when all is well. A full disk is not a reason to
        stop: calls are answered and filed as far as there is room."""
        try:
            os.mkdir(self.messages, 0o777)
        except FileExistsError:
            pass
        except OSError as e:
            warn("cannot create %s: %s" % (self.messages, e.strerror))
            return EXIT_SETUP
        if not os.path.isdir(self.messages):
            warn("%s is not a directory" % self.messages)
            return EXIT_SETUP
        self.watch_messages()   # before the probe: the folder as the last stop left it
        if os.stat(self.messages).st_dev != os.stat(self.dir).st_dev:
            # Messages are moved out of test.msg by rename, which is what
            # makes the move all-or-nothing; it cannot cross filesystems.
            warn("%s is on another filesystem than %s; it must not be a mount of its own"
                 % (self.messages, self.dir))
            return EXIT_SETUP
        # A file made where answer records and moved to where answerd files:
        # what every call does.
        try:
            fd, probe = tempfile.mkstemp(prefix=PROBE_TEMPORARY, dir=self.dir)
            os.close(fd)
        except OSError as e:
            if e.errno not in NO_ROOM:
                return self.cannot("answer cannot record in %s" % self.dir, e)
            self.no_room(e, "cannot test %s" % self.dir)
            return 0
        moved = os.path.join(self.messages, os.path.basename(probe))
        try:
            os.rename(probe, moved)
        except OSError as e:
            remove_quietly(probe)
            if e.errno not in NO_ROOM:
                return self.cannot("cannot file messages in %s" % self.messages, e)
            self.no_room(e, "cannot test %s" % self.messages)
            return 0
        remove_quietly(moved)
        return 0

    def cannot(self, what, e):
        warn("%s: %s" % (what, e.strerror))
        return EXIT_SETUP

    def lock(self):
        path = os.path.join(self.messages, ".answerd.lock")
        try:
            self.lock_fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                                   0o666 & ~UMASK)
        except OSError as e:
            if e.errno == errno.ELOOP:
                warn("%s is a symbolic link; not followed (remove it)" % path)
            else:
                warn("cannot open %s: %s" % (path, e.strerror))
            return EXIT_SETUP
        try:
            fcntl.flock(self.lock_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            warn("%s is already served by another answerd" % self.dir)
            return 1
        return 0

    def clear_leftovers(self):
        """Removes the temporary files of an answerd that was killed: in
        messages/ those the start's sync saw (clear_temporary), in DIR
        (which holds a few files) every one. A link is removed itself,
        never what it points to."""
        self.clear_temporary()
        for name in names_in(self.dir):
            if name.startswith((PROBE_TEMPORARY, REPORT_NAME + ".")):
                remove_temporary(os.path.join(self.dir, name))

    def check_greetings(self):
        for greeting in GREETINGS:
            if sound_file(self.dir, greeting):
                continue   # the greetings are made from it
            greeting += ".msg"
            try:
                fd, _ = open_regular(os.path.join(self.dir, greeting))
                os.close(fd)
            except FileNotFoundError:
                stem = greeting[:-4]
                warn("warning: %s has no %s.wav (nor %s); callers will not hear it: "
                     "install -m 644 /usr/share/answer/%s.wav %s/ gives it the package's"
                     % (self.dir, stem, greeting, stem, self.dir))
            except NotAFile as e:
                warn("warning: %s/%s is %s; callers will not hear it" % (self.dir, greeting, e))

    def our_logs(self):
        """Stems of the call logs in messages/, oldest first."""
        stems = [name[:-4] for name in os.listdir(self.messages)
                 if name.endswith(".log") and NAME_RE.match(name[:-4] + ".msg")]
        return sorted(stems, key=stem_order)

    # -- filing

    def reserve(self, when):
        """A file name stem for a call that started at `when`, unused by any
        message, trace or sound file; its log is created here, exclusively,
        which keeps the stem ours. When no file can be created (a full
        disk), the log is held until there is room. Returns (stem, log)."""
        base = time.strftime(STEM_TIME, time.localtime(when))
        n = 1
        while True:
            stem = base if n == 1 else "%s-%d" % (base, n)
            path = os.path.join(self.messages, stem + ".log")
            taken = any(os.path.lexists(os.path.join(self.messages, stem + ext)) for ext in (".msg", ".wav"))
            if not taken:
                try:
                    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                 0o666 & ~UMASK)
                    return stem, CallLog(path, fd)
                except FileExistsError:
                    pass
                except OSError as e:
                    self.no_room(e, "cannot create %s" % path)
                    return stem, CallLog(path, None)
            n += 1

    def take_record(self, stem):
        """answer's record of the call STEM (DIR/.answerd-report), moved
        beside the call's log as messages/STEM.report; None when answer
        left none."""
        return file_record(self.report, os.path.join(self.messages, stem + REPORT))

    def end_record(self, stem, status):
        """Appends the run's exit status to STEM.report, a record answer
        could not end (complete=no: a full disk; its exit status is the one
        fact of its end that answerd knows). Appended, as the record only
        ever is; held, as a log's tail, while the disk is full."""
        path = os.path.join(self.messages, stem + REPORT)
        try:
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            return
        record = CallLog(path, fd)
        record.write(b"status=%d\n" % status)
        self.hold(record)

    def open_log(self, stem):
        """The log of an earlier call, to add to (never through a link)."""
        path = os.path.join(self.messages, stem + ".log")
        try:
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            if stat.S_ISREG(os.fstat(fd).st_mode):
                return CallLog(path, fd)
            os.close(fd)
        except OSError:
            pass
        return CallLog(path, None, nowhere=True)

    def take_test_msg(self):
        """(fd, stat, bytes, data bytes) of DIR/test.msg, or None when there
        is none. Raises NotAFile for anything but a regular file of
        answerd's own (not_own)."""
        try:
            fd, st = open_regular(self.test_msg)
        except FileNotFoundError:
            return None
        why = not_own(st)
        if why:
            os.close(fd)
            raise NotAFile(why)
        try:
            total, nbytes = scan_message(fd)
        except OSError as e:
            os.close(fd)
            raise NotAFile("unreadable (%s)" % e.strerror)
        return fd, st, total, nbytes

    def odd_test_msg(self):
        """What stands at test.msg, in words, when it is not a regular file
        of answerd's own (a directory, a FIFO, a device, a link, a hard
        link, another's file); None when it is one, or nothing is there."""
        try:
            st = os.lstat(self.test_msg)
        except FileNotFoundError:
            return None
        if not stat.S_ISREG(st.st_mode):
            return what_is(st.st_mode)
        return not_own(st)

    def move_odd(self, what, log=None, loud=True):
        """Moves an odd test.msg (`what` says what it is) out of answer's
        way, with one line in log (when given) and, when loud, on stderr.
        Returns where it went, or None when it could not be moved (it is
        then left where it is)."""
        try:
            where = self.put_aside()
        except OSError as e:
            text = "%s; it cannot be moved aside (%s): answer cannot record until it is moved away" % (
                what, e.strerror)
            where = None
        else:
            text = "%s; moved aside to %s, so that the next call records" % (what, where)
        note(log, text)
        if loud:
            warn(text)
        return where

    def clear_the_way(self):
        """Before a call: a test.msg that is not answerd's own regular file
        (a directory planted there, say) would cost this call its message,
        or hand it to someone else."""
        odd = self.odd_test_msg()
        if odd:
            self.move_odd("%s is %s, not a message" % (self.test_msg, odd))

    def put_aside(self):
        """Moves whatever stands at test.msg (never what a link points to)
        into DIR/odd/ as test.msg-TIME[-N], out of answer's way. Returns
        where it went. Raises OSError when it cannot be moved; DIR/odd must
        be a directory of answerd's own, not a link."""
        odd = os.path.join(self.dir, ODD_DIR)
        try:
            os.mkdir(odd, 0o777)
        except FileExistsError:
            pass
        fd = os.open(odd, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            st = os.fstat(fd)
            if st.st_uid != os.geteuid():
                raise OSError(errno.EPERM, "%s is not answerd's own directory" % odd)
            base = "test.msg-" + time.strftime(STEM_TIME)
            for n in range(1, 1000):
                name = base if n == 1 else "%s-%d" % (base, n)
                try:
                    os.lstat(name, dir_fd=fd)
                except FileNotFoundError:
                    os.rename(self.test_msg, name, dst_dir_fd=fd)
                    return os.path.join(odd, name)
            raise OSError(errno.EEXIST, "no free name in %s" % odd)
        finally:
            os.close(fd)

    def move_in(self, stem, log, total, nbytes, quiet=False, format_name=DEFAULT, told=None):
        """Moves test.msg to messages/STEM.msg. False when it could not be
        moved (it stays where it is, and no call is answered until it is
        filed); `quiet` for another try, whose failure has been told
        already."""
        dst = os.path.join(self.messages, stem + ".msg")
        try:
            if log.reserved:
                # A rename within one filesystem: the message is never half
                # here, half there. The stem is reserved (its log was
                # created exclusively), so nothing is overwritten.
                os.rename(self.test_msg, dst)
            else:
                # No log could be made to reserve the name: a link fails
                # rather than replace anything.
                os.link(self.test_msg, dst)
                os.unlink(self.test_msg)
        except OSError as e:
            self.unfiled = stem
            if not quiet:
                self.no_room(e, "cannot file %s" % self.test_msg)
                note(log, "the message could not be filed (%s); it stays as %s"
                     % (e.strerror, self.test_msg))
            return False
        self.unfiled = None
        try:
            fd = os.open(dst, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
            fsync_dir(self.messages)
            fsync_dir(self.dir)
        except OSError:
            pass  # it is there; only its durability is in question
        note(log, "message kept as %s.msg (%d bytes, %s s)"
             % (stem, total, seconds_shown(data_seconds(nbytes, format_name, told))))
        return True

