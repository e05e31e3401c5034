"""answerd in every voice format: the greetings it makes from the owner's
sound files, for whichever format a modem chooses.

Real programs throughout: answerd as a process, the built converter with
sox and the pvftools (skipped, naming them, when they are missing).
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest
import wave

from answer_service.formats import FORMATS
from rig.framing import played as played_data, undoubled
from rig.spool import report_text
from rig.voicedata import voice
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
        """A sound file put in place whole, as the inbox and the phone put
        theirs: made beside the spool, then renamed to its name (sox writes
        as it goes: answerd, looking meanwhile, would make half of it)."""
        made = os.path.join(self.root, "tone-" + name)
        r = subprocess.run(["sox", "-R", "-V1", "-n", "-r", "22050", "-b", "16", "-c", "1",
                            made, "synth", str(seconds), "sine", str(pitch),
                            "vol", "0.5"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)
        os.rename(made, os.path.join(self.box, name))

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
        broken = os.path.join(self.root, "broken.wav")
        with open(broken, "wb") as f:
            f.write(b"RIFF but not a sound\n")
        os.rename(broken, os.path.join(self.box, "greet2.wav"))   # whole: one caught empty would be told too
        d.wait_line(r"^answerd: cannot make the greetings from greet2\.wav \(not a sound file .*\); "
                    r"calls go on without them$", 30)
        tries = len([line for line in d.own() if "trying again" in line])
        d.wait_line(r"trying again", 30, count=tries + 3)
        self.assertEqual(len([line for line in d.errors() if "greet2.wav" in line]), 1, d.errors())
        for f in FORMATS:
            self.assertFalse(os.path.lexists(os.path.join(self.box, "greet2.%s.msg" % f)), f)
        self.assertMade("greet1", 2.0)


class SoundGreetingsCallTest(Rig):
    """An owner with only greet1.wav and greet2.wav and answerd's defaults:
    on the V.253 dongle and on the Rockwell persona, the greetings reach the
    line in the format the call chose (the bytes the modem was sent are the
    made greeting's), and the message is filed with its format in its log
    and a .wav as long as the caller spoke. A broken greet2.wav is told in
    one line and the call goes on without that greeting."""

    CALLER_SECONDS = 3.0

    def setUp(self):
        super().setUp()
        if voice_tools_missing():
            self.skipTest(voice_tools_missing())
        for name in ("greet1.msg", "greet2.msg"):
            os.unlink(os.path.join(self.box, name))

    def tone(self, name, seconds, pitch):
        r = subprocess.run(["sox", "-R", "-V1", "-n", "-r", "16000", "-b", "16", "-c", "1",
                            os.path.join(self.box, name), "synth", str(seconds), "sine", str(pitch),
                            "vol", "0.5"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)

    def made(self, greeting, format_name):
        with open(os.path.join(self.box, "%s.%s.msg" % (greeting, format_name)), "rb") as f:
            return undoubled(f.read())

    def call(self, persona, broken_greet2=False, answerd_args=(), sim_args=()):
        """One call with answerd's defaults; returns (sim, answerd, message
        name, its voice format, the caller's data bytes)."""
        self.tone("greet1.wav", 0.8, 440)
        if broken_greet2:
            with open(os.path.join(self.box, "greet2.wav"), "wb") as f:
                f.write(b"RIFF\0\0\0\0WAVEnot a sound")
        else:
            self.tone("greet2.wav", 0.4, 660)
        # Any byte is a sample in every format; no 1C C1 in it, which a
        # Rockwell decoder would take for deleted silence.
        n = int(self.CALLER_SECONDS * 8000)
        caller = os.path.join(self.root, "caller.msg")
        with open(caller, "wb") as f:
            f.write(voice(n, 3, alphabet=[b for b in range(256) if b not in (0x1C, 0xC1)]))
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "1", *answerd_args)
        d.wait_line(r"^answerd: (greetings made from|cannot make the greetings from) greet2\.wav", 120)
        sim = self.sim("--modem", persona, "--caller", caller, "--ring", "0", "--ring-after", "5", *sim_args)
        self.assertEqual(d.wait_exit(120), 0, d.text())
        sim.finish(60)
        [name] = self.messages_in_order()
        log = self.log_of(name)
        [format_name] = re.findall(r"\nanswerd: voice format: (\S+)\n", log) or [None]
        self.assertIn(format_name, FORMATS, log[-1500:])
        return sim, d, name, format_name, n

    def assertHeardAsLong(self, name, format_name, data_bytes):
        spoke = data_bytes / FORMATS[format_name].bytes_per_second
        with wave.open(os.path.join(self.messages, name[:-4] + ".wav")) as w:
            self.assertEqual(w.getframerate(), FORMATS[format_name].sample_rate)
            heard = w.getnframes() / w.getframerate()
        print("\n  [figure] %s message: format=%s spoke=%.4f heard=%.4f" % (self.id().rsplit(".", 1)[-1], format_name,
                                                                         spoke, heard), file=sys.stderr)
        self.assertAlmostEqual(heard, spoke, delta=spoke * 0.01, msg="the .wav's length")
        r = subprocess.run([ANSWERD, "--list", self.box], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=30)
        self.assertRegex(r.stdout.decode(), r"^\S+ \S+ +%.1f s  " % heard)

    def check_call(self, persona, formats, **how):
        sim, d, name, format_name, n = self.call(persona, **how)
        self.assertIn(format_name, formats)
        played = sim.playbacks()
        self.assertGreaterEqual(len(played), 2, sim.commands())
        self.assertEqual(played[0], self.made("greet1", format_name), "greet1 on the line")
        self.assertEqual(played[1], self.made("greet2", format_name), "greet2 on the line")
        self.assertAlmostEqual(len(played[0]) / FORMATS[format_name].bytes_per_second, 0.8, delta=0.01)
        # the caller's bytes and the CR LF of CONNECT, when the modem sends one
        self.assertIn(len(played_data(self.read(name))) - n, (0, 2))
        self.assertHeardAsLong(name, format_name, n)
        return sim

    def test_the_v253_dongle_gets_the_greetings_in_its_format(self):
        self.check_call("v253", set(FORMATS) - {"rockwell"})

    def test_the_modem_and_format_asked_for_are_passed_on(self):
        sim = self.check_call("v253", {"alaw"}, answerd_args=("--modem", "v253", "--voice-format", "alaw"),
                              sim_args=("--vsm-list", "soft"))
        self.assertNotIn("AT+FCLASS=?", sim.commands())   # told, not asked

    def test_the_rockwell_persona_gets_them_in_the_rockwell_format(self):
        self.check_call("rockwell", {"rockwell"})

    def test_a_broken_greeting_is_told_and_the_call_goes_on_without_it(self):
        sim, d, name, format_name, n = self.call("v253", broken_greet2=True)
        told = [line for line in d.errors() if "greet2.wav" in line]
        self.assertEqual(len(told), 1, d.errors())
        self.assertRegex(told[0], r"^answerd: cannot make the greetings from greet2\.wav \(.+\); "
                                  r"calls go on without them$")
        for f in FORMATS:
            self.assertFalse(os.path.lexists(os.path.join(self.box, "greet2.%s.msg" % f)), f)
        # greet1, nothing for greet2, the replay of the message: the call went on
        played = sim.playbacks()
        self.assertEqual(len(played), 3, sim.commands())
        self.assertEqual(played[0], self.made("greet1", format_name))
        self.assertEqual(played[1], b"")
        self.assertEqual(played[2], played_data(self.read(name)))
        self.assertHeardAsLong(name, format_name, n)


class OldStepsTest(Rig):
    """An owner who followed the Rockwell steps (greet1.msg and greet2.msg,
    no sound file) and plugs in a V.253 dongle: answerd makes the dongle's
    format from those files, at its start, and the caller hears them. With
    no greeting at all, the first call in a format says so, once, with the
    command that makes it."""

    def test_the_rockwell_greetings_are_made_for_the_dongle(self):
        if voice_tools_missing():
            self.skipTest(voice_tools_missing())
        caller = os.path.join(self.root, "caller.msg")
        with open(caller, "wb") as f:
            f.write(voice(8000, 3))
        d = self.answerd("--max-pause", "0.3", "--calls", "1")
        for n in (1, 2):
            for f in set(FORMATS) - {"rockwell"}:
                wait_for("greet%d.%s.msg" % (n, f), lambda: os.path.exists(os.path.join(
                    self.box, "greet%d.%s.msg" % (n, f))), 120)
        self.assertFalse(os.path.lexists(os.path.join(self.box, "greet1.rockwell.msg")))
        sim = self.sim("--modem", "v253", "--caller", caller, "--ring", "0", "--ring-after", "5")
        self.assertEqual(d.wait_exit(120), 0, d.text())
        sim.finish(60)
        played = sim.playbacks()
        made = undoubled(self.read_box("greet1.u8.msg"))
        self.assertEqual(played[0], made, "greet1 on the line")
        # As long as the Rockwell greeting: 3000 bytes at 3,600 a second.
        self.assertAlmostEqual(len(made) / 8000, 3000 / 3600, delta=0.05)
        self.assertFalse([line for line in d.errors() if "greet" in line], d.errors())

    def test_a_format_without_greetings_is_told_after_its_first_call(self):
        for name in ("greet1.msg", "greet2.msg"):
            os.unlink(os.path.join(self.box, name))
        caller = os.path.join(self.root, "caller.msg")
        with open(caller, "wb") as f:
            f.write(voice(4000, 3))
        d = self.answerd("--max-pause", "0.3", "--calls", "2")
        for n in range(2):
            sim = self.sim("--modem", "v253", "--caller", caller, "--ring", "0", "--ring-after", "5")
            sim.finish(90)
            d.wait_line(r" call at ", 60, count=n + 1)
        self.assertEqual(d.wait_exit(60), 0, d.text())
        told = [line for line in d.errors() if line.startswith("answerd: the call was in")]
        self.assertEqual(told, [
            "answerd: the call was in the u8 format, and %s has no greet%d.u8.msg: callers hear no "
            "greet%d; make it with: answer-convert to-msg --format u8 SOUND %s/greet%d.u8.msg (or put "
            "SOUND at %s/greet%d.wav)" % (self.box, n, n, self.box, n, self.box, n) for n in (1, 2)],
            d.errors())
        trace = self.log_of(self.messages_in_order()[0])
        self.assertIn("No greeting in the u8 format: greet1.u8.msg is not there; answer-convert to-msg "
                      "--format u8 greet1.wav greet1.u8.msg makes it\n", trace)

    def read_box(self, name):
        with open(os.path.join(self.box, name), "rb") as f:
            return f.read()


def answer_child(parent):
    """The pid of the answer that the process `parent` runs, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except OSError:
            continue
        if comm == "answer" and int(fields[1].split()[1]) == parent:
            return int(entry)
    return None


class CutShortTest(Rig):
    """A V.253 call whose answer cannot finish its record: killed outright in
    the recording, or short of disk for the record of its end. What it wrote
    once the modem was set up and once the ring wait was over is enough: the
    message is filed in its own format (u8, the dongle's) with its caller,
    and its sound file is made in that format (on the full disk, once there
    is room)."""

    LABELS = ("user",)   # the full disk is a tmpfs, which only root mounts
    CID = ("--cid", "5551234,JOHN DOE")

    def filed(self, name, wav=True):
        log = self.log_of(name)
        self.assertIn("\nanswerd: voice format: u8\n", log, log[-2000:])
        with open(os.path.join(self.messages, name[:-4] + ".report")) as f:
            record = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual((record["format"], record["caller_number"], record["caller_name"]),
                         ("u8", "5551234", "JOHN DOE"), record)
        if wav and not voice_tools_missing():
            with wave.open(os.path.join(self.messages, name[:-4] + ".wav")) as w:
                self.assertEqual(w.getframerate(), 8000)

    def test_killed_in_the_recording(self):
        caller = os.path.join(self.root, "caller.msg")
        with open(caller, "wb") as f:
            f.write(voice(40000, 5))
        d = self.answerd("--max-pause", "0.3", "--calls", "1")
        sim = self.sim("--modem", "v253", "--caller", caller, "--no-event", "--ring", "0", "--ring-after", "5",
                       *self.CID)
        sim.wait_event("connect-vrx", 90)
        time.sleep(1)
        pid = answer_child(d.proc.pid)
        self.assertIsNotNone(pid, "no answer running under answerd")
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(d.wait_exit(60), 0, d.text())
        [name] = self.messages_in_order()
        self.assertGreater(len(self.read(name)), 1000)
        self.filed(name)

    def test_the_disk_full_for_the_record_of_the_end(self):
        self.box_on_tmpfs(1 << 20)
        # The dongle's greetings as they stand once made (newer than the
        # Rockwell ones, so kept): no voice tools needed for them.
        for name, n in (("greet1.u8.msg", 3000), ("greet2.u8.msg", 400)):
            with open(os.path.join(self.box, name), "wb") as f:
                f.write(voice(n, 7))
        caller = os.path.join(self.root, "caller.msg")
        with open(caller, "wb") as f:
            f.write(voice(60000, 6))
        d = self.answerd("--max-pause", "0.3", "--calls", "1")
        d.wait_line(r"^answerd: answering in ", 30)
        wait_for("the greetings in u8", lambda: os.path.exists(os.path.join(self.box, "greet2.u8.msg")), 120)
        self.fill_disk(24576)
        sim = self.sim("--modem", "v253", "--caller", caller, "--key", "5", "--ring", "0", "--ring-after", "5",
                       *self.CID)
        sim.finish(120)
        self.assertEqual(d.wait_exit(60), 0, d.text())
        [name] = self.messages_in_order()
        log = self.log_of(name)
        self.assertIn("No space left on device", log, log[-2000:])
        self.filed(name, wav=False)   # the sound file waits for room


class MessageFormatTest(Rig):
    """Messages in other formats than the Rockwell one, their format kept in
    their record (an older answerd's message: in its log, as answer's record
    gave it): the converter is told the format, and --list and the inbox
    give the length in that format."""

    STEMS = {"2026-01-02T03-04-05": "ulaw", "2026-01-02T03-04-06": "alaw"}

    def test_converted_listed_and_shown_in_its_format(self):
        if not shutil.which("sox"):
            self.skipTest("sox not on PATH (Debian package sox)")
        tone = os.path.join(self.root, "tone.wav")
        r = subprocess.run(["sox", "-V1", "-n", "-r", "8000", "-b", "16", "-c", "1", tone, "synth", "2", "sine",
                            "440", "vol", "0.5"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)
        os.mkdir(self.messages)
        for stem, format_name in self.STEMS.items():
            msg = os.path.join(self.messages, stem + ".msg")
            r = subprocess.run([CONVERTER, "to-msg", "--format", format_name, tone, msg], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout)
        old, new = self.STEMS
        with open(os.path.join(self.messages, old + ".log"), "w") as f:
            f.write("Got ring type 0\nanswerd: voice format: ulaw\nanswerd: call finished\n")
        with open(os.path.join(self.messages, new + ".log"), "w") as f:
            f.write("Got ring type 0\nanswerd: call finished\n")
        with open(os.path.join(self.messages, new + ".report"), "w") as f:
            f.write(report_text(status=0, modem="v253", format="alaw", caller_number="5551234"))
        wavs = [os.path.join(self.messages, stem + ".wav") for stem in self.STEMS]
        d = self.answerd("--max-pause", "0.3")   # no modem: it makes the sound files and waits
        wait_for("the sound files", lambda: all(os.path.exists(w) for w in wavs), 60)
        d.wait_line(r"trying again", 30)
        d.stop()
        for wav in wavs:
            with wave.open(wav) as w:
                self.assertEqual((w.getframerate(), w.getnframes()), (8000, 16000), "not decoded in its format")
        r = subprocess.run([ANSWERD, "--list", self.box], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=30)
        self.assertRegex(r.stdout.decode(), r"^2026-01-02 03:04:06 +2\.0 s  5551234 .*\n2026-01-02 03:04:05 +2\.0 s  ")
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            entries = parse_inbox(f.read()).entries
        self.assertEqual(len(entries), 2)
        for entry, format_name in zip(entries, ("alaw", "ulaw")):
            self.assertIn("2.0 s", entry["text"])
            self.assertIn(format_name, entry["text"])


class UnknownFormatTest(Rig):
    """A record that names a voice format answerd does not know (an answer
    newer than answerd) is a warning, never taken for the Rockwell format:
    the message is kept with the length answer's record gave, and the
    converter is asked for that format. answer here is a stand-in that
    takes one call as answer would and writes its record."""

    RECORD = ("status=0\nmodem=v253\nformat=g729\nrings=2\ncaller_number=5551234\ncaller_name=\nstop_code=\n"
              "key=\nreason=silence\nmessage_bytes=4000\nmessage_seconds=3.5\nmessage_kept=whole\nnew_key=1\n"
              "complete=yes\n")

    def test_an_unknown_format_is_a_warning_and_answers_length(self):
        record = os.path.join(self.root, "record")
        with open(record, "w") as f:
            f.write(self.RECORD)
        answer = self.stand_in("answer", 'while [ $# -gt 0 ]; do [ "$1" = --report ] && report=$2; shift; done\n'
                                         'echo "Got ring type 0"\nhead -c 4000 /dev/zero | tr "\\0" U > test.msg\n'
                                         'cp %s "$report.tmp"\nmv "$report.tmp" "$report"\n' % record)
        d = self.answerd("--calls", "1", "--answer", answer)
        self.assertEqual(d.wait_exit(60), 0, d.text())
        [name] = self.messages_in_order()
        warned = [l for l in d.errors() if "does not know" in l]
        self.assertEqual(len(warned), 1, d.errors())
        self.assertIn("the voice format g729", warned[0])
        # The converter, asked for that format, refuses it.
        self.assertTrue([l for l in d.errors() if "no sound file" in l and "g729" in l], d.errors())
        self.assertIn("3.5 s message", d.text())
        self.assertIn("answerd: voice format: g729\n", self.log_of(name))
        self.assertIn("no sound file", self.log_of(name))
        self.assertFalse(os.path.exists(os.path.join(self.messages, name[:-4] + ".wav")))
        with open(os.path.join(self.messages, name[:-4] + ".report")) as f:
            self.assertIn("format=g729\n", f.read())
        r = subprocess.run([ANSWERD, "--list", self.box], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=30)
        self.assertRegex(r.stdout.decode(), r"^\S+ \S+ +3\.5 s  5551234 +silence +%s\n$" % re.escape(name))
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            [entry] = parse_inbox(f.read()).entries
        self.assertIn("g729", entry["text"])


if __name__ == "__main__":
    unittest.main()
