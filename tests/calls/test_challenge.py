"""answer --challenge: whole calls of the built answer against modemsim, in
which a caller the owner does not know hears the challenge after the first
greeting and leaves a message only after a key.

Each scenario is one real call, side by side, each in its own directory with
its own simulator; the simulator's caller presses the keys of one script item
during each playback. What is checked is what the owner gets: the exit
status, the record's "challenge", what was played (the challenge's own voice
or not), what test.msg holds, and that a caller turned away is hung up five
seconds after the challenge, with nothing recorded.
"""

import os
import unittest

from rig.answer import Answer
from rig.case import Case
from rig.framing import undoubled
from rig.sim import Sim
from rig.voicedata import message

EARLIER = b"\r\nthe message an earlier caller left"
CODE = "4711"
CHALLENGING = "Challenging the caller: a key within 5 s lets them leave a message"
PASSED = "A key came: the caller may leave a message"
NO_KEY = "No key within 5 s of the challenge: hanging up"
V253 = ["--modem", "v253"]
ALLOWED = "# family\n5551234\n"


class Scenario:
    """args: answer's beyond --caller-id --challenge --report rec; sim: the
    simulator's; keys: its --keys-during-playback (the greeting's item
    first, then the challenge's); status; challenge: the record's; lines:
    lines the trace holds, in order; challenged: the challenge was played;
    recorded: test.msg holds this caller's message."""

    def __init__(self, name, sim, keys, status, challenge, lines, args=(), challenged=True,
                 recorded=None):
        self.name, self.sim, self.keys, self.status = name, list(sim), keys, status
        self.challenge, self.lines, self.args, self.challenged = challenge, list(lines), list(args), challenged
        self.recorded = status == 0 if recorded is None else recorded
        self.v253 = "v253" in self.sim


def both(name, sim, keys, status, challenge, lines, **kw):
    return [Scenario(name, sim, keys, status, challenge, lines, **kw),
            Scenario("V.253: " + name, V253 + sim, keys, status, challenge, lines, args=V253 + kw.pop("args", []),
                     **kw)]


SCENARIOS = both(
    "a caller not on the allow list who presses a key leaves a message",
    ["--cid", "5551235,JANE ROE"], "- 7", 0, "passed",
    ["Caller: 5551235 JANE ROE", CHALLENGING, "Playing file challenge.msg...", PASSED,
     "Recording into file test.msg...  (press any key to stop)"],
    args=["--allow", "allowed"]
) + both(
    "a recorded voice presses nothing: hung up, nothing recorded, status 9",
    ["--cid", "5551235"], "-", 9, "no key", [CHALLENGING, "Playing file challenge.msg...", NO_KEY,
                                             "sending: ath"]
) + [
    Scenario("a private caller is challenged", ["--cid", "private"], "- 5", 0, "passed",
             ["Caller: private", CHALLENGING, PASSED]),
    Scenario("caller ID without a number is challenged", ["--cid", "unknown,ACME CORP"], "-", 9, "no key",
             ["Caller: unknown ACME CORP", CHALLENGING, NO_KEY]),
    Scenario("a line that gives no caller ID: unknown, challenged", [], "-", 9, "no key",
             ["Caller: unknown", CHALLENGING, NO_KEY]),
    Scenario("an allowed caller skips the challenge", ["--cid", "5551234,JOHN DOE"], "-", 0, "",
             ["Allowed: 5551234 JOHN DOE (5551234)", "Playing file greet1.msg...",
              "Recording into file test.msg...  (press any key to stop)"],
             args=["--allow", "allowed"], challenged=False),
    Scenario("the caller hangs up during the challenge", ["--cid", "5551235"], "- b", 9, "no key",
             [CHALLENGING, "The caller has gone (busy tone) during the challenge: hanging up"]),
    Scenario("a modem without caller ID: one line, and nobody is challenged", ["--no-cid"], "-", 0, "",
             ["Without caller ID no caller is challenged: every caller may leave a message",
              "Recording into file test.msg...  (press any key to stop)"], challenged=False),
    # The code's first digit as the challenge's key: it lets the caller
    # record and is no try of the code (none wrong, the code's digits
    # nowhere in the trace); the recording ends on # (no digit, no try).
    Scenario("the key is no try of the remote code", ["--cid", "5551235", "--key", "#"], "- 4", 0, "passed",
             [CHALLENGING, PASSED, "Recording into file test.msg...  (press any key to stop)"],
             args=["--remote-code-file", "code", "--remote-messages", "msgs"]),
    Scenario("a blocked caller is never challenged", ["--cid", "0900123"], "- 5", 7, "",
             ["Blocked: 0900123 (0900*)"], args=["--block", "blocked"], challenged=False),
]


class ChallengeTest(Case):
    maxDiff = None

    PROGRAMS = ("ANSWER", "MODEMSIM")

    def start(self, i, sc):
        d = os.path.join(self.tmp, "call-%d" % i)
        os.makedirs(os.path.join(d, "msgs"))
        fmt = "u8" if sc.v253 else None
        second = 8000 if sc.v253 else 3600
        suffix = ".%s.msg" % fmt if fmt else ".msg"
        voices = {"greet1": message(second // 2, 1), "greet2": message(300, 2),
                  "challenge": message(second, 3)}
        for name, voice in voices.items():
            self.put(name + suffix, voice, where=d)
        self.put("test.msg", EARLIER, where=d)
        self.put("allowed", ALLOWED.encode(), where=d)
        self.put("blocked", b"0900*\n", where=d)
        self.put("code", CODE.encode() + b"\n", where=d)
        os.chmod(os.path.join(d, "code"), 0o600)
        caller = message(2 * second, 10 + i)
        path = self.put("caller.msg", caller, where=d)
        sim = Sim(self, "--speed", 10, "--ring-after", 1, "--caller", path, "--keys-during-playback", sc.keys,
                  *sc.sim, where=d, link=os.path.join(d, "modem"), timeout=150)
        args = ["--caller-id", "--challenge", "--report", "rec"] + sc.args
        return d, sim, Answer(self, d, sim.link, args=args), caller, voices

    def test_calls(self):
        calls = [(sc,) + self.start(i, sc) for i, sc in enumerate(SCENARIOS)]
        for sc, d, sim, answer, caller, voices in calls:
            with self.subTest(sc.name):
                status = answer.wait(120)
                sim.finish(30)
                lines = answer.lines()
                diag = "\n--- trace\n%s\n--- events\n%s" % ("\n".join(lines), sim.events_text()[-3000:])
                self.assertEqual(status, sc.status, diag)
                self.assertSubsequence([l.replace("challenge.msg", "challenge.u8.msg") if sc.v253 else l
                                        for l in sc.lines], lines)
                with open(os.path.join(d, "rec")) as f:
                    record = dict(line.split("=", 1) for line in f.read().splitlines())
                self.assertEqual(record["challenge"], sc.challenge, diag)
                self.assertEqual(record["remote_wrong_codes"], "0", diag)
                self.assertNotIn(CODE, "\n".join(lines), "the code's digits in the trace")
                plays = sim.playbacks()
                # Whole, or cut short by the key.
                challenge = undoubled(voices["challenge"])
                heard = [p for p in plays if len(p) >= 100 and challenge.startswith(p)]
                self.assertEqual(len(heard), int(sc.challenged), diag)
                with open(os.path.join(d, "test.msg"), "rb") as f:
                    kept = f.read()
                if sc.recorded:
                    # The Rockwell set records the CR LF that ends CONNECT.
                    self.assertPrefix((b"" if sc.v253 else b"\r\n") + caller, kept,
                                      "the caller's message in test.msg")
                else:
                    self.assertEqual(kept, EARLIER, "a call turned away touched test.msg")
                self.assertEqual(sim.commands()[-1], "ath", diag)
                if sc.status == 9 and "b" not in sc.keys:
                    self.assertHungUpAfterTheWait(sim, plays, voices, diag)
                if sc.status == 9:
                    self.assertEqual(len(plays), 2, "a caller turned away heard more than the greeting and "
                                     "the challenge" + diag)

    def assertHungUpAfterTheWait(self, sim, plays, voices, diag):
        """The hang-up came 5 s (real seconds: the simulator's clock in its
        log is the real one) after the challenge's playback ended."""
        events = sim.events()
        ends = [t for t, what in events if what.startswith("play-end")]
        hangup = [t for t, what in events if what.startswith("hangup")]
        self.assertEqual(len(ends), 2, diag)
        self.assertEqual(len(hangup), 1, diag)
        self.assertGreater(hangup[0] - ends[-1], 4.9, diag)
        self.assertLess(hangup[0] - ends[-1], 8.0, diag)


if __name__ == "__main__":
    unittest.main()
