"""Message files that cannot be read or written, and whatever may stand at
test.msg. Each fault is one clear line; the modem is still taken through every
step back to command mode and the call completes; what could be written is
kept. test.msg is always a new file of this call's own: whatever stood at the
name (a link, another's file, a FIFO) is replaced, never written through, and
the replay plays the file recorded, whatever stands at the name by then. A
message that cannot be made or kept whole ends the call with status 4."""

import os
import shutil
import stat
import unittest

from rig.answer import Answer
from rig.call import CALL
from rig.case import Case
from rig.framing import played
from rig.process import NOBODY, as_nobody, have_nonroot
from rig.sim import Sim
from rig.voicedata import voice

FSIZE = 5000  # not a multiple of the file's 4 KB buffer: the last write is cut short

STALE = b"the message of the call before\n"
VICTIM = b"a file that test.msg points to\n"
SECRET = b"a file the caller must never hear\n"
NOT_RECORDED = "Cannot play test.msg: not recorded in this call"
UMASK = 0o027  # the program's: test.msg must be made 0640


class FileCase:
    """line: the one complaint expected (None: none, and the caller's whole
    message is in a new test.msg of the program's own); others: further lines
    starting with "Cannot "; status: answer's exit status; not_recorded: the
    final playback must send nothing (what stands at test.msg is not this
    call's); check(tc): what else must hold afterwards."""

    def __init__(self, name, setup, line, others=(), needs_user=False, fsize=None, status=4,
                 not_recorded=False, check=None):
        self.name, self.setup, self.line = name, setup, line
        if line is None:
            status = 0
        self.others = list(others) + ([NOT_RECORDED] if not_recorded else [])
        self.needs_user, self.fsize, self.status = needs_user, fsize, status
        self.not_recorded, self.check = not_recorded, check


class FileFaults(Case):
    """The faults' set-ups and checks and one case's run; the classes below
    each take a group of cases, so that the groups run side by side."""

    LABELS = ("user",)

    def at(self, name):
        return os.path.join(self.work, name)

    def setup_missing(self):
        os.unlink(self.at("greet1.msg"))

    def setup_unreadable(self):
        os.chmod(self.at("greet1.msg"), 0o000)

    def setup_directory(self):
        os.unlink(self.at("greet1.msg"))
        os.mkdir(self.at("greet1.msg"))

    def setup_fifo(self):
        # Nobody ever writes to it: opening or reading it must not wait.
        os.unlink(self.at("greet1.msg"))
        os.mkfifo(self.at("greet1.msg"))

    def setup_readonly_dir(self):
        os.chmod(self.work, 0o555)

    def setup_test_msg_directory(self):
        os.mkdir(self.at("test.msg"))

    def setup_test_msg_fifo(self):
        # No reader: opening it for writing would wait for ever.
        os.mkfifo(self.at("test.msg"))

    def setup_test_msg_fifo_read(self):
        # A reader is there: the open would succeed, and the voice would go
        # to whoever reads.
        os.mkfifo(self.at("test.msg"))
        self.fifo_reader = os.open(self.at("test.msg"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, self.fifo_reader)

    def check_fifo_unwritten(self):
        try:
            got = os.read(self.fifo_reader, 65536)
        except BlockingIOError:
            got = b""
        self.assertEqual(got, b"", "the recording went into the FIFO")

    def setup_test_msg_device(self):
        try:
            os.mknod(self.at("test.msg"), stat.S_IFCHR | 0o666, os.makedev(1, 3))  # /dev/null
        except PermissionError:
            self.skipTest("making a device node needs CAP_MKNOD")

    def setup_test_msg_link(self):
        self.victim = self.put("victim", VICTIM, where=self.tmp)
        os.symlink(self.victim, self.at("test.msg"))

    def check_victim_untouched(self):
        with open(self.victim, "rb") as f:
            self.assertEqual(f.read(), VICTIM, "the link was followed")

    def setup_test_msg_dangling(self):
        self.victim = os.path.join(self.tmp, "nothing-here")
        os.symlink(self.victim, self.at("test.msg"))

    def check_dangling_kept(self):
        self.assertFalse(os.path.lexists(self.victim), "the link's target was created")

    def setup_test_msg_readonly(self):
        self.put("test.msg", STALE)
        os.chmod(self.at("test.msg"), 0o444)

    def setup_test_msg_planted(self):
        # Someone else's file, writable by all, that they also hold under a
        # name of their own: what the program writes into it, they read.
        self.victim = self.put("test.msg", STALE)
        os.chmod(self.victim, 0o666)
        if os.geteuid() == 0:
            os.chown(self.victim, NOBODY, NOBODY)
        self.spy = os.path.join(self.tmp, "spy")
        os.link(self.victim, self.spy)

    def check_spy_untouched(self):
        with open(self.spy, "rb") as f:
            self.assertEqual(f.read(), STALE, "the caller's voice went into another's file")

    def setup_sticky_other(self):
        # A directory like /tmp: anyone may make files, only their owner may
        # replace them. The program, as nobody, cannot take test.msg's name.
        self.put("test.msg", STALE)
        os.chmod(self.at("test.msg"), 0o666)
        self.sticky = True
        self.spy = self.at("test.msg")

    def setup_fsize(self):
        pass

    def run_cases(self, cases):
        for case in cases:
            with self.subTest(case.name):
                self.run_case(case, caller=voice(9000, 41))

    def run_case(self, case, caller):
        name, fsize = case.name, case.fsize
        if case.needs_user and have_nonroot():
            self.skipTest(f"{name}: {have_nonroot()}")
        if fsize and not shutil.which("prlimit"):
            self.skipTest("prlimit (util-linux) is not installed")
        work = os.path.join(self.tmp, name.replace(" ", "-").replace("'", ""))
        os.mkdir(work)
        os.chmod(work, 0o777 if case.needs_user else 0o755)
        self.work = work
        self.sticky = False
        greet1, greet2 = self.greetings()
        sim = Sim(self, "--speed", 10, "--caller", self.put("caller.msg", caller, where=self.tmp))
        prefix = []
        if case.needs_user:
            os.chmod(sim.pty, 0o666)
            prefix = as_nobody()
        if fsize:
            prefix = ["prlimit", f"--fsize={fsize}", "--"]
        case.setup(self)
        if self.sticky:
            os.chmod(work, 0o1777)
        old_umask = os.umask(UMASK)
        try:
            ans = Answer(self, work, sim.pty, prefix=prefix)
        finally:
            os.umask(old_umask)
        try:
            rc = ans.wait(90)
        finally:
            os.chmod(work, 0o755)
        lines = ans.lines()
        self.report(name, exit=rc)
        cannot = [l for l in lines if l.startswith("Cannot ")]
        self.assertEqual(cannot, ([case.line] if case.line else []) + case.others)
        self.assertEqual(rc, case.status)
        self.assertEqual(ans.sent(), CALL)
        self.assertEqual(lines[-2], "sending: ath")
        if fsize:
            # Every byte that fitted under the limit, and nothing else.
            with open(os.path.join(work, "test.msg"), "rb") as f:
                kept = f.read()
            self.assertEqual(len(kept), fsize)
            self.assertPrefix(kept, b"\r\n" + caller, "test.msg")
        # The modem was taken out of each voice mode: it saw every command,
        # ATX and ATV after the recording included, and each playback ended
        # with DLE ETX; it ended by itself after "ath".
        self.assertEqual(sim.finish(), 0)
        self.assertEqual(sim.commands(), CALL)
        ends = [w for _, w in sim.events() if w.startswith("vcon-after-playback")]
        self.assertEqual(len(ends), 3, sim.events())
        self.assertEqual(sim.read("play-1.raw"), b"" if "greet1" in name else played(greet1))
        if fsize:
            self.assertEqual(sim.read("play-3.raw"), played(kept))
        if case.not_recorded:
            self.assertEqual(sim.read("play-3.raw"), b"", "played what this call did not record")
        if case.line is None:
            st = os.lstat(os.path.join(work, "test.msg"))
            self.assertTrue(stat.S_ISREG(st.st_mode), "test.msg is not a regular file")
            self.assertEqual(st.st_nlink, 1, "test.msg has other names")
            self.assertEqual(st.st_uid, os.getuid(), "test.msg is not the program's own")
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o666 & ~UMASK)
            with open(os.path.join(work, "test.msg"), "rb") as f:
                self.assertEqual(f.read(), b"\r\n" + caller)
            self.assertEqual(sim.read("play-3.raw"), played(b"\r\n" + caller))
        self.assertEqual([n for n in os.listdir(work) if n.startswith(".test.msg")], [],
                         "a temporary file was left behind")
        if case.check:
            case.check(self)


class GreetingFaults(FileFaults):
    """greet1.msg missing, unreadable or no file: the call goes on without it."""

    CASES = [
        FileCase("greet1.msg missing", FileFaults.setup_missing,
                 "Cannot play greet1.msg: No such file or directory", status=0),
        FileCase("greet1.msg unreadable", FileFaults.setup_unreadable,
                 "Cannot play greet1.msg: Permission denied", needs_user=True, status=0),
        FileCase("greet1.msg a directory", FileFaults.setup_directory,
                 "Cannot play greet1.msg: Is a directory", status=0),
        FileCase("greet1.msg a FIFO", FileFaults.setup_fifo,
                 "Cannot play greet1.msg: not a regular file", status=0),
    ]

    def test_file_faults(self):
        self.run_cases(self.CASES)


class RecordingRefused(FileFaults):
    """test.msg cannot be made: nothing recorded, and nothing played back as this call's."""

    CASES = [
        FileCase("test.msg in a read-only directory", FileFaults.setup_readonly_dir,
                 "Cannot record into test.msg: Permission denied", needs_user=True,
                 not_recorded=True),
        FileCase("test.msg a directory", FileFaults.setup_test_msg_directory,
                 "Cannot record into test.msg: Is a directory", not_recorded=True),
        FileCase("test.msg another's file in a sticky directory", FileFaults.setup_sticky_other,
                 "Cannot record into test.msg: Operation not permitted", needs_user=True,
                 not_recorded=True, check=FileFaults.check_spy_untouched),
    ]

    def test_file_faults(self):
        self.run_cases(self.CASES)


class TestMsgReplaced(FileFaults):
    """Whatever stands at test.msg is replaced by a file of this call's."""

    CASES = [
        FileCase("test.msg a FIFO nobody reads", FileFaults.setup_test_msg_fifo, None),
        FileCase("test.msg a FIFO with a reader", FileFaults.setup_test_msg_fifo_read, None,
                 check=FileFaults.check_fifo_unwritten),
        FileCase("test.msg a device", FileFaults.setup_test_msg_device, None),
        FileCase("test.msg a link to a file", FileFaults.setup_test_msg_link, None,
                 check=FileFaults.check_victim_untouched),
        FileCase("test.msg a dangling link", FileFaults.setup_test_msg_dangling, None,
                 check=FileFaults.check_dangling_kept),
        FileCase("test.msg read-only, holding an earlier message", FileFaults.setup_test_msg_readonly, None),
        FileCase("test.msg another's file, hard-linked elsewhere", FileFaults.setup_test_msg_planted, None,
                 check=FileFaults.check_spy_untouched),
    ]

    def test_file_faults(self):
        self.run_cases(self.CASES)


class FileSizeLimit(FileFaults):
    """No wrapper ignores SIGXFSZ: the program must, or the limit kills it."""

    CASES = [
        FileCase("test.msg past the file size limit", FileFaults.setup_fsize,
                 f"Cannot write test.msg: File too large ({FSIZE} bytes kept)", fsize=FSIZE),
    ]

    def test_file_faults(self):
        self.run_cases(self.CASES)

    # A recording cut short by a failing write can end with the first DLE of
    # a pair. Played back as it stands, that DLE would pair with the DLE of the
    # closing DLE ETX, the ETX would go as data, and the modem would stay in
    # voice transmission, taking the rest of the call ("ath" included) as
    # voice data.
    def test_file_size_limit_inside_an_escape(self):
        caller = bytearray(voice(9000, 43, [b for b in range(256) if b != 0x10]))
        # test.msg is "\r\n" + caller, so the limit falls after caller[FSIZE - 3].
        caller[FSIZE - 3:FSIZE - 1] = b"\x10\x10"
        self.run_case(FileCase("test.msg cut inside an escape", FileFaults.setup_fsize,
                               f"Cannot write test.msg: File too large ({FSIZE} bytes kept)",
                               fsize=FSIZE), caller=bytes(caller))


class ReplaySwap(FileFaults):
    def test_test_msg_swapped_before_the_replay(self):
        # Between the recording and the replay, test.msg becomes a link to a
        # secret (or any other file): the caller hears their own message.
        caller = voice(9000, 47)
        greet1, greet2 = self.greetings(g2=voice(7200, 2))  # 2 s: time to swap
        secret = self.put("secret", SECRET, where=self.tmp)
        sim = Sim(self, "--speed", 10, "--caller", self.put("caller.msg", caller, where=self.tmp))
        ans = Answer(self, self.work, sim.pty)
        sim.wait_event("connect-vtx 2", 60)
        path = os.path.join(self.work, "test.msg")
        os.rename(path, os.path.join(self.tmp, "moved.msg"))
        os.symlink(secret, path)
        rc = ans.wait(90)
        self.assertEqual(rc, 0)
        self.assertEqual(sim.finish(), 0)
        self.assertEqual(sim.read("play-3.raw"), played(b"\r\n" + caller))


if __name__ == "__main__":
    unittest.main()
