"""Message files that cannot be read or written. Each fault is one clear line;
the modem is still taken through every step back to command mode and the call
completes; what could be written is kept."""

import os
import shutil
import sys
import unittest

from rig.answer import Answer
from rig.call import CALL
from rig.case import Case
from rig.framing import played
from rig.process import as_nobody, have_nonroot
from rig.sim import Sim
from rig.voicedata import voice

FSIZE = 5000  # not a multiple of the file's 4 KB buffer: the last write is cut short

# Starts a program with SIGXFSZ ignored, so that a write past the file size
# limit fails with EFBIG instead of killing it.
IGNORE_XFSZ = ("import os, signal, sys; signal.signal(signal.SIGXFSZ, signal.SIG_IGN); "
               "os.execv(sys.argv[1], sys.argv[1:])")


class FileFaults(Case):

    def setup_missing(self):
        os.unlink(os.path.join(self.work, "greet1.msg"))

    def setup_unreadable(self):
        os.chmod(os.path.join(self.work, "greet1.msg"), 0o000)

    def setup_directory(self):
        os.unlink(os.path.join(self.work, "greet1.msg"))
        os.mkdir(os.path.join(self.work, "greet1.msg"))

    def setup_fifo(self):
        # Nobody ever writes to it: opening or reading it must not wait.
        os.unlink(os.path.join(self.work, "greet1.msg"))
        os.mkfifo(os.path.join(self.work, "greet1.msg"))

    def setup_readonly_dir(self):
        os.chmod(self.work, 0o555)

    def setup_test_msg_directory(self):
        os.mkdir(os.path.join(self.work, "test.msg"))

    def setup_fsize(self):
        pass

    CASES = [
        # name, set-up, the one line expected, other lines expected, needs a
        # user other than root, file size limit
        ("greet1.msg missing", setup_missing,
         "Cannot play greet1.msg: No such file or directory", [], False, None),
        ("greet1.msg unreadable", setup_unreadable,
         "Cannot play greet1.msg: Permission denied", [], True, None),
        ("greet1.msg a directory", setup_directory,
         "Cannot play greet1.msg: Is a directory", [], False, None),
        ("greet1.msg a FIFO", setup_fifo,
         "Cannot play greet1.msg: not a regular file", [], False, None),
        ("test.msg in a read-only directory", setup_readonly_dir,
         "Cannot record into test.msg: Permission denied",
         ["Cannot play test.msg: No such file or directory"], True, None),
        ("test.msg a directory", setup_test_msg_directory,
         "Cannot record into test.msg: Is a directory",
         ["Cannot play test.msg: Is a directory"], False, None),
        ("test.msg past the file size limit", setup_fsize,
         f"Cannot write test.msg: File too large ({FSIZE} bytes kept)", [], False, FSIZE),
    ]

    def test_file_faults(self):
        for case in self.CASES:
            with self.subTest(case[0]):
                self.run_case(*case, caller=voice(9000, 41))

    # A recording cut short by a failing write can end with the first DLE of
    # a pair. Played back as it stands, that DLE would pair with the DLE of the
    # closing DLE ETX, the ETX would go as data, and the modem would stay in
    # voice transmission, taking the rest of the call ("ath" included) as
    # voice data.
    def test_file_size_limit_inside_an_escape(self):
        caller = bytearray(voice(9000, 43, [b for b in range(256) if b != 0x10]))
        # test.msg is "\r\n" + caller, so the limit falls after caller[FSIZE - 3].
        caller[FSIZE - 3:FSIZE - 1] = b"\x10\x10"
        self.run_case("test.msg cut inside an escape", FileFaults.setup_fsize,
                      f"Cannot write test.msg: File too large ({FSIZE} bytes kept)", [], False, FSIZE,
                      caller=bytes(caller))

    def run_case(self, name, setup, line, others, needs_user, fsize, caller):
        if needs_user and have_nonroot():
            self.skipTest(f"{name}: {have_nonroot()}")
        if fsize and not shutil.which("prlimit"):
            self.skipTest("prlimit (util-linux) is not installed")
        work = os.path.join(self.tmp, name.replace(" ", "-"))
        os.mkdir(work)
        os.chmod(work, 0o777 if needs_user else 0o755)
        self.work = work
        greet1, greet2 = self.greetings()
        sim = Sim(self, "--speed", 10, "--caller", self.put("caller.msg", caller, where=self.tmp))
        prefix = []
        if needs_user:
            os.chmod(sim.pty, 0o666)
            prefix = as_nobody()
        if fsize:
            prefix = ["prlimit", f"--fsize={fsize}", "--", sys.executable, "-c", IGNORE_XFSZ]
        setup(self)
        try:
            ans = Answer(self, work, sim.pty, prefix=prefix)
            rc = ans.wait(90)
        finally:
            os.chmod(work, 0o755)
        lines = ans.lines()
        self.report(name, exit=rc)
        cannot = [l for l in lines if l.startswith("Cannot ")]
        self.assertEqual(cannot, [line] + others)
        self.assertEqual(rc, 0)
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

if __name__ == "__main__":
    unittest.main()
