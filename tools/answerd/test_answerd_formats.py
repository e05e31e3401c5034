"""answerd in every voice format: the greetings it makes from the owner's
sound files, for whichever format a modem chooses.

Real programs throughout: answerd as a process, the built converter with
sox and the pvftools (skipped, naming them, when they are missing).
"""

import os
import shutil
import subprocess
import unittest

from answer_service.formats import FORMATS
from rig.framing import undoubled
from rig.answerd import Rig

VOICE_TOOLS = ("sox", "lintopvf", "pvftormd", "rmdtopvf", "pvftolin")


def voice_tools_missing():
    missing = [t for t in VOICE_TOOLS if not shutil.which(t)]
    return ("%s not on PATH (Debian packages sox, mgetty-pvftools)" % ", ".join(missing)) if missing else None


class GreetingSoundsTest(Rig):
    """greet1.wav and greet2.wav become a greeting in every format; a new
    sound file is made again before the next call; a broken one is told,
    once, and leaves no greeting behind."""

    def setUp(self):
        super().setUp()
        if voice_tools_missing():
            self.skipTest(voice_tools_missing())
        os.unlink(os.path.join(self.box, "greet2.msg"))
        with open(os.path.join(self.box, "greet1.msg"), "rb") as f:
            self.greet1_msg = f.read()

    def tone(self, name, seconds, pitch):
        r = subprocess.run(["sox", "-R", "-V1", "-n", "-r", "22050", "-b", "16", "-c", "1",
                            os.path.join(self.box, name), "synth", str(seconds), "sine", str(pitch),
                            "vol", "0.5"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)

    def made_seconds(self, greeting):
        """Each made file's length, by its format's bytes a second."""
        lengths = {}
        for f in FORMATS.values():
            with open(os.path.join(self.box, "%s.%s.msg" % (greeting, f.name)), "rb") as msg:
                lengths[f.name] = len(undoubled(msg.read())) / f.bytes_per_second
        return lengths

    def assertMade(self, greeting, seconds):
        for name, got in self.made_seconds(greeting).items():
            self.assertAlmostEqual(got, seconds, delta=seconds * 0.01, msg="%s.%s.msg" % (greeting, name))

    def test_made_for_every_format_made_again_when_changed_and_a_broken_one_told(self):
        self.tone("greet1.wav", 1.0, 440)
        self.tone("greet2.wav", 0.5, 660)
        d = self.answerd("--max-pause", "0.3")   # no modem: answerd tries again and again
        d.wait_line(r"^answerd: greetings made from greet2\.wav: greet2\.rockwell\.msg, greet2\.ulaw\.msg", 60)
        d.wait_line(r"^answerd: greetings made from greet1\.wav: ", 5)
        self.assertMade("greet1", 1.0)
        self.assertMade("greet2", 0.5)
        with open(os.path.join(self.box, "greet1.msg"), "rb") as f:
            self.assertEqual(f.read(), self.greet1_msg, "the hand-made greet1.msg was touched")
        self.assertFalse([line for line in d.errors() if "greet2" in line], d.errors())

        # A new sound file is made again at the next look, before the next call.
        self.tone("greet1.wav", 2.0, 440)
        d.wait_line(r"^answerd: greetings made from greet1\.wav: ", 30, count=2)
        self.assertMade("greet1", 2.0)

        # A broken one: one line naming it and why, and no greeting of it left.
        with open(os.path.join(self.box, "greet2.wav"), "wb") as f:
            f.write(b"RIFF but not a sound\n")
        d.wait_line(r"^answerd: cannot make the greetings from greet2\.wav \(not a sound file .*\); "
                    r"calls go on without them$", 30)
        tries = len([line for line in d.own() if "trying again" in line])
        d.wait_line(r"trying again", 30, count=tries + 3)
        self.assertEqual(len([line for line in d.errors() if "greet2.wav" in line]), 1, d.errors())
        for f in FORMATS:
            self.assertFalse(os.path.lexists(os.path.join(self.box, "greet2.%s.msg" % f)), f)
        self.assertMade("greet1", 2.0)


if __name__ == "__main__":
    unittest.main()
