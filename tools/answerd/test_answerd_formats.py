"""answerd in every voice format: the greetings it makes from the owner's
sound files, for whichever format a modem chooses.

Real programs throughout: answerd as a process, the built converter with
sox and the pvftools (skipped, naming them, when they are missing).
"""

import os
import shutil
import subprocess
import unittest
import wave

from answer_service.formats import FORMATS
from rig.framing import undoubled
from rig.answerd import ANSWERD, CONVERTER, Rig, parse_inbox, wait_for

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


class MessageFormatTest(Rig):
    """A message in another format than the Rockwell one, its format kept in
    its log as answer's record gave it: the converter is told the format, and
    --list and the inbox give its length in that format."""

    STEM = "2026-01-02T03-04-05"

    def test_converted_listed_and_shown_in_its_format(self):
        if not shutil.which("sox"):
            self.skipTest("sox not on PATH (Debian package sox)")
        tone = os.path.join(self.root, "tone.wav")
        r = subprocess.run(["sox", "-V1", "-n", "-r", "8000", "-b", "16", "-c", "1", tone, "synth", "2", "sine",
                            "440", "vol", "0.5"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)
        os.mkdir(self.messages)
        msg = os.path.join(self.messages, self.STEM + ".msg")
        r = subprocess.run([CONVERTER, "to-msg", "--format", "ulaw", tone, msg], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)
        with open(os.path.join(self.messages, self.STEM + ".log"), "w") as f:
            f.write("Got ring type 0\nanswerd: voice format: ulaw\nanswerd: call finished\n")
        wav = os.path.join(self.messages, self.STEM + ".wav")
        d = self.answerd("--max-pause", "0.3")   # no modem: it makes the sound file and waits
        wait_for("the sound file", lambda: os.path.exists(wav), 60)
        d.wait_line(r"trying again", 30)
        d.stop()
        with wave.open(wav) as w:
            self.assertEqual((w.getframerate(), w.getnframes()), (8000, 16000), "not decoded as mu-law")
        r = subprocess.run([ANSWERD, "--list", self.box], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=30)
        self.assertRegex(r.stdout.decode(), r"^2026-01-02 03:04:05 +2\.0 s  ")
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            [entry] = parse_inbox(f.read()).entries
        self.assertIn("2.0 s", entry["text"])
        self.assertIn("ulaw", entry["text"])


if __name__ == "__main__":
    unittest.main()
