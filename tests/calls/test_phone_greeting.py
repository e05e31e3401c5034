"""Messages by phone: the owner records a new first greeting (key 5), hears
it, and keeps it (1) or records it again (2). Whole calls of the built
answer against modemsim, in both command sets, each in its own directory,
side by side; then, where a greeting was kept, the next call in the same
directory, which must greet with it.

What is checked is what the owner gets: the greeting file the next call of
the format plays (greet1.msg in the Rockwell format, greet1.u8.msg on the
simulated dongle) holds exactly the take the owner kept, mode 0660, the
temporary take is gone, the record names the file, and a greeting not kept
is left as it was.
"""

import os
import stat
import unittest

from rig.answer import Answer
from rig.case import Case
from rig.framing import undoubled
from rig.sim import Sim
from rig.voicedata import message

CODE = "4711"
PROMPTS = ["remote-count-0", "remote-menu", "remote-no-more", "remote-goodbye", "remote-greeting-record",
           "remote-greeting-choice", "remote-greeting-kept", "remote-greeting-not-kept"]
V253 = ["--modem", "v253"]
TAKE = ".greet1.by-phone.msg"


class Scenario:
    """keys: the simulator's --keys-during-playback after the greeting's
    code, one item a playback; takes: the recordings made; kept: whether
    the last take is kept; lines: lines the trace holds, in order."""

    def __init__(self, name, keys, takes, kept, lines, v253=False):
        self.name, self.keys, self.takes, self.kept = name, keys, takes, kept
        self.lines, self.v253 = list(lines), v253


def both(name, keys, takes, kept, lines):
    return [Scenario(name, keys, takes, kept, lines), Scenario("V.253: " + name, keys, takes, kept, lines, True)]


# After the code in the greeting: the count, the menu (5), the prompt to
# record, the take's playback, the choice; at the end "no more" (9).
SCENARIOS = both(
    "a greeting recorded, heard and kept", "- 5 - - 1 - 9", 1, True,
    ["Key 5: a new greeting", "Recording a new first greeting", "Key 1: the new greeting is kept as {target}",
     "Key 9: the end"]
) + both(
    "recorded again, the second take kept", "- 5 - - 2 - - 1 - 9", 2, True,
    ["Key 2: the greeting again", "Key 1: the new greeting is kept as {target}"]
) + both(
    "no choice: the greeting is not changed", "- 5 - - - - 9", 1, False,
    ["Recording a new first greeting", "The greeting is not changed", "Key 9: the end"]
) + both(
    "the caller hangs up at the choice", "- 5 - - b", 1, False,
    ["The caller has gone: the greeting is not changed"]
)


class PhoneGreetingTest(Case):
    maxDiff = None

    PROGRAMS = ("ANSWER", "MODEMSIM")

    def start(self, i, sc, d, keys, record=False):
        second = 8000 if sc.v253 else 3600
        caller = message(2 * second, 40 + i)
        path = self.put("caller.msg", caller, where=d)
        sim_args = ["--speed", 10, "--ring-after", 1, "--caller", path, "--key", "#"]
        if keys:
            sim_args += ["--keys-during-playback", keys]
        args = ["--report", "rec"]
        if record:
            args += ["--remote-code-file", "code", "--remote-messages", "msgs", "--no-remote-announce"]
        if sc.v253:
            sim_args += V253
            args += V253
        sim = Sim(self, *sim_args, where=d, link=os.path.join(d, "modem"), timeout=150)
        return sim, Answer(self, d, sim.link, args=args), caller

    def prepare(self, i, sc):
        d = os.path.join(self.tmp, "call-%d" % i)
        os.makedirs(os.path.join(d, "msgs"))
        second = 8000 if sc.v253 else 3600
        suffix = ".u8.msg" if sc.v253 else ".msg"
        old = message(8 * second, 1)   # 8 s: room for the code
        self.put("greet1" + suffix, old, where=d)
        self.put("greet2" + suffix, message(300, 2), where=d)
        for n, name in enumerate(PROMPTS):
            self.put(name + suffix, message(second // 2 + n, 100 + n), where=d)
        self.put("code", CODE.encode() + b"\n", where=d)
        os.chmod(os.path.join(d, "code"), 0o600)
        return d, "greet1" + suffix, old

    def test_calls(self):
        calls = []
        for i, sc in enumerate(SCENARIOS):
            d, target, old = self.prepare(i, sc)
            calls.append((sc, d, target, old) + self.start(i, sc, d, CODE + " " + sc.keys, record=True))
        for i, (sc, d, target, old, sim, answer, caller) in enumerate(calls):
            with self.subTest(sc.name):
                status = answer.wait(150)
                sim.finish(30)
                lines = answer.lines()
                diag = "\n--- trace\n%s\n--- events\n%s" % ("\n".join(lines), sim.events_text()[-3000:])
                self.assertEqual(status, 0, diag)
                self.assertSubsequence([l.format(target=target) for l in sc.lines], lines)
                with open(os.path.join(d, "rec")) as f:
                    record = dict(line.split("=", 1) for line in f.read().splitlines())
                self.assertEqual(record["remote_greeting"], target if sc.kept else "", diag)
                self.assertFalse(os.path.exists(os.path.join(d, TAKE)), "the take was left behind" + diag)
                recorded = [l for l in lines if l.startswith("Recording into file %s" % TAKE)]
                self.assertEqual(len(recorded), sc.takes, diag)
                with open(os.path.join(d, target), "rb") as f:
                    greeting = f.read()
                if not sc.kept:
                    self.assertEqual(greeting, old, "a greeting not kept changed it")
                    continue
                # The Rockwell set records the CR LF that ends CONNECT.
                self.assertPrefix((b"" if sc.v253 else b"\r\n") + caller, greeting, "the new greeting")
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(d, target)).st_mode), 0o660, diag)
                # The owner's own Rockwell greeting is set aside, not lost.
                if not sc.v253:
                    with open(os.path.join(d, "greet1.previous.msg"), "rb") as f:
                        self.assertEqual(f.read(), old, "the greeting replaced")
                # What the owner heard before keeping it is what was kept.
                self.assertIn(undoubled(greeting), sim.playbacks(), diag)
                self.assertNextCallGreetsWith(i, sc, d, undoubled(greeting))

    def assertNextCallGreetsWith(self, i, sc, d, greeting):
        sim, answer, _ = self.start(i, sc, d, None)
        status = answer.wait(120)
        sim.finish(30)
        self.assertEqual(status, 0, "\n".join(answer.lines()))
        self.assertEqual(sim.playbacks()[0], greeting, "the next call's greeting")


if __name__ == "__main__":
    unittest.main()
