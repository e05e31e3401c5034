"""Whole calls with the owner's screening lists: the built answer against
modemsim giving a caller ID that is, or is not, on a block or an allow list.

Each scenario is one real call, side by side, each in its own directory with
its own simulator. What is checked is the whole console trace, the exit
status, the commands that reached the modem, the voice that went out, and
test.msg: a blocked caller is never greeted and never recorded, and the
message an earlier caller left is still there.
"""

import os
import signal
import time
import unittest

from rig.answer import Answer
from rig.call import ANSWER_CMDS, CALL, CID_ON, INIT, RING_WAIT, call_trace, cmd
from rig.case import Case
from rig.sim import Sim
from rig.voicedata import message

JOHN = ["--cid", "5551234,JOHN DOE"]
BLOCK_LIST = """# sales
555 12 34
0900*     # premium lines
unknown
"""
EARLIER = b"\r\nthe message an earlier caller left"
# The simulator's line rings until answered unless told the caller gives up.
GIVES_UP = ["--ring-count", "4"]
NOT_SCREENED = "Without caller ID no caller is screened: the block and allow lists are not used"


def hung_up_at_once(caller, blocked, rings=("ring 1 of 2 (type 0)",)):
    """The trace of a blocked call with the default action."""
    return call_trace(cid=CID_ON, rings=rings, caller=caller, screened=[blocked], blocked="hang-up")


def left_ringing(caller, blocked):
    return call_trace(cid=CID_ON, rings=["ring 1 of 2 (type 0)"], caller=caller, screened=[blocked],
                      blocked="ignore")


def answered(ringing, caller, extra=(), cid=CID_ON, before_wait=()):
    """A whole call (the caller presses 5) with these lines around the ring wait."""
    return call_trace(cid=cid, before_wait=before_wait, rings=ringing, caller=caller, screened=extra)


class Scenario:
    """args: answer's (the lists are files in the call's directory); sim:
    the simulator's; lists: file name -> text; status 7 for a blocked call.
    tail: in place of the whole trace and the commands, the trace from the
    ring wait on and the last commands (the V.253 set-up has its own tests)."""

    def __init__(self, name, args, sim, trace, lists=None, status=0, commands=None, tail=None):
        self.name, self.args, self.sim = name, list(args), list(sim)
        self.trace, self.lists, self.status = trace, dict(lists or {}), status
        self.commands = commands or (INIT + ["AT#CID=1"] + CALL[len(INIT):])
        self.tail = tail


BLOCKED_CMDS = INIT + ["AT#CID=1"] + ANSWER_CMDS + ["ath"]
IGNORED_CMDS = INIT + ["AT#CID=1", "ath"]

SCENARIOS = [
    Scenario("a blocked number is answered and hung up at once, before --rings",
             ["--caller-id", "--rings", "5", "--block", "blocked"], JOHN,
             hung_up_at_once("5551234 JOHN DOE", "Blocked: 5551234 JOHN DOE (555 12 34)",
                             rings=["ring 1 of 5 (type 0)"]),
             lists={"blocked": BLOCK_LIST}, status=7, commands=BLOCKED_CMDS),
    Scenario("a blocked prefix, the number with dashes",
             ["--caller-id", "--block", "blocked"], ["--cid", "0900-123-456"],
             hung_up_at_once("0900-123-456", "Blocked: 0900-123-456 (0900*)"),
             lists={"blocked": BLOCK_LIST}, status=7, commands=BLOCKED_CMDS),
    Scenario("a number the line sends in groups",
             ["--caller-id", "--block", "blocked"], ["--cid", "555 12 34,JOHN DOE"],
             hung_up_at_once("555 12 34 JOHN DOE", "Blocked: 555 12 34 JOHN DOE (555 12 34)"),
             lists={"blocked": BLOCK_LIST}, status=7, commands=BLOCKED_CMDS),
    Scenario("caller ID without a number is unknown",
             ["--caller-id", "--block", "blocked"], ["--cid", "unknown,ACME CORP"],
             hung_up_at_once("unknown ACME CORP", "Blocked: unknown ACME CORP (unknown)"),
             lists={"blocked": BLOCK_LIST}, status=7, commands=BLOCKED_CMDS),
    Scenario("ignored: never answered, the run ends when the ringing has stopped",
             ["--caller-id", "--block", "blocked", "--block-action", "ignore"],
             ["--cid", "private"] + GIVES_UP,
             left_ringing("private", "Blocked: private (PRIVATE)"),
             lists={"blocked": "PRIVATE\n"}, status=7, commands=IGNORED_CMDS),
    Scenario("a private caller is not unknown", ["--caller-id", "--block", "blocked"],
             ["--cid", "private"], answered(["ring 1 of 2 (type 0)"], "private"),
             lists={"blocked": BLOCK_LIST}),
    Scenario("V.253: a blocked caller is answered and hung up at once",
             ["--modem", "v253", "--caller-id", "--block", "blocked"], ["--modem", "v253"] + JOHN, None,
             lists={"blocked": BLOCK_LIST}, status=7,
             tail=([RING_WAIT, "ring 1 of 2 (type 0)", "Got ring type 0", "Caller: 5551234 JOHN DOE",
                    "Blocked: 5551234 JOHN DOE (555 12 34)"] + cmd("AT+VLS=1") + cmd("ath"),
                   ["AT+VCID=1", "AT+VLS=1", "ath"])),
    Scenario("V.253: an ignored caller is never answered",
             ["--modem", "v253", "--caller-id", "--block", "blocked", "--block-action", "ignore"],
             ["--modem", "v253", "--cid", "private"] + GIVES_UP, None,
             lists={"blocked": "private\n"}, status=7,
             tail=([RING_WAIT, "ring 1 of 2 (type 0)", "Got ring type 0", "Caller: private",
                    "Blocked: private (private)",
                    "Not answering; waiting until the ringing stops (no ring for 8 s)",
                    "The ringing has stopped"] + cmd("ath"), ["AT+VCID=1", "ath"])),
    Scenario("a caller on neither list rings --rings times",
             ["--caller-id", "--rings", "3", "--block", "blocked", "--allow", "allowed"],
             ["--cid", "5551235,JANE ROE"],
             answered(["ring 1 of 3 (type 0)", "ring 2 of 3 (type 0)"], "5551235 JANE ROE"),
             lists={"blocked": BLOCK_LIST, "allowed": "0123456\n"}),
    Scenario("an allowed caller is answered at the ring after the caller ID, and wins over a block",
             ["--caller-id", "--rings", "6", "--block", "blocked", "--allow", "allowed"], JOHN,
             answered(["ring 1 of 6 (type 0)"], "5551234 JOHN DOE",
                      ["Allowed: 5551234 JOHN DOE (5551234)"]),
             lists={"blocked": BLOCK_LIST, "allowed": "# family\n5551234\n"}),
    Scenario("a line that gives no caller ID blocks nobody, not even unknown",
             ["--caller-id", "--block", "blocked"], [],
             answered(["ring 1 of 2 (type 0)"], "unknown"), lists={"blocked": BLOCK_LIST}),
    Scenario("a modem without caller ID: one line says the lists are not used",
             ["--caller-id", "--block", "blocked"], ["--no-cid"],
             answered(["ring 1 of 2 (type 0)"], None,
                      cid=cmd("AT#CID=1", 0) + [
                           "The modem has no caller ID (it answered ERROR to AT#CID=1); "
                           "going on without it", NOT_SCREENED]),
             lists={"blocked": BLOCK_LIST}),
    Scenario("a missing list: said at the start and at the ring, and the call answered",
             ["--caller-id", "--block", "blocked"], JOHN,
             answered(["ring 1 of 2 (type 0)",
                       "Cannot read the block list blocked: No such file or directory; it is not used"],
                      "5551234 JOHN DOE",
                      before_wait=["Cannot read the block list blocked: No such file or directory; "
                                   "it is not used"])),
]


class ScreeningTest(Case):
    maxDiff = None

    PROGRAMS = ("ANSWER", "MODEMSIM")

    def test_calls(self):
        calls = []
        for i, sc in enumerate(SCENARIOS):
            d = os.path.join(self.tmp, "call-%d" % i)
            os.mkdir(d)
            self.put("greet1.msg", message(700, 1), where=d)
            self.put("greet2.msg", message(300, 2), where=d)
            self.put("test.msg", EARLIER, where=d)
            for name, text in sc.lists.items():
                self.put(name, text.encode(), where=d)
            caller = message(3600, 10 + i)
            path = self.put("caller.msg", caller, where=d)
            sim = Sim(self, "--speed", 10, "--ring-after", 5, "--caller", path, *sc.sim, where=d,
                      link=os.path.join(d, "modem"), timeout=150)
            calls.append((sc, sim, Answer(self, d, sim.link, args=sc.args), d, caller))
        for sc, sim, answer, d, caller in calls:
            with self.subTest(sc.name):
                status = answer.wait(120)
                sim.finish(20)
                diag = "\n--- trace\n%s\n--- events\n%s" % ("\n".join(answer.lines()), sim.events_text()[-3000:])
                self.assertEqual(status, sc.status, diag)
                if sc.tail:
                    lines, commands = answer.lines(), sim.commands()
                    self.assertEqual(lines[lines.index(RING_WAIT):], sc.tail[0], diag)
                    self.assertEqual(commands[-len(sc.tail[1]):], sc.tail[1], diag)
                else:
                    self.assertEqual(answer.lines(), sc.trace, diag)
                    self.assertEqual(sim.commands(), sc.commands, diag)
                with open(os.path.join(d, "test.msg"), "rb") as f:
                    kept = f.read()
                if sc.status == 7:
                    self.assertEqual(sim.playbacks(), [], "a blocked caller heard something")
                    self.assertEqual(kept, EARLIER, "a blocked call touched test.msg")
                else:
                    self.assertPrefix(b"\r\n" + caller, kept, "the caller's message in test.msg")
                if "ignore" in sc.args:
                    self.assertRingingWaitedOut(sim, diag)

    def assertRingingWaitedOut(self, sim, diag):
        """The hang-up came only once no ring had come for 8 s (real
        seconds: the simulator's clock in its log is the real one)."""
        events = sim.events()
        rings = [t for t, what in events if what.startswith("ring ")]
        hangup = [t for t, what in events if what.startswith("hangup")]
        self.assertEqual(len(rings), 4, diag)
        self.assertEqual(len(hangup), 1, diag)
        self.assertGreater(hangup[0] - rings[-1], 8.0, diag)
        self.assertLess(hangup[0] - rings[-1], 12.0, diag)


class CallWaitingTest(Case):
    """A call-waiting burst, a second caller's ID while the line is in use,
    comes with no ring: the modem reports the tags and nothing more. It is
    never answered, in either command set, the block list or none: the ring
    wait goes on until the run is stopped."""

    PROGRAMS = ("ANSWER", "MODEMSIM")

    def test_a_caller_id_without_a_ring_is_never_answered(self):
        runs = []
        for persona, args in (("rockwell", []), ("v253", ["--modem", "v253"]),
                              ("v253", ["--modem", "v253", "--block", "blocked"])):
            d = os.path.join(self.tmp, "%s-%d" % (persona, len(runs)))
            os.mkdir(d)
            self.put("blocked", b"5551234\n", where=d)
            sim = Sim(self, "--modem", persona, "--ring", "never", "--ring-after", 0.5, "--speed", 10,
                      *JOHN, "--cid-burst", where=d, link=os.path.join(d, "modem"), timeout=60)
            runs.append((persona, args, sim, Answer(self, d, sim.link, args=["--caller-id"] + args)))
        for persona, args, sim, answer in runs:
            with self.subTest(persona=persona, args=args):
                answer.wait_for(RING_WAIT, 30)
                sim.wait_event("caller-id lines=", 30)
                time.sleep(2)   # a ring would have come 0.6 s after the tags
                answer.proc.signal(signal.SIGTERM)
                status = answer.wait(30)
                sim.stop()
                lines = answer.lines()
                diag = "\n--- trace\n%s\n--- events\n%s" % ("\n".join(lines), sim.events_text()[-2000:])
                self.assertEqual(status, 128 + signal.SIGTERM, diag)
                self.assertEqual(lines[lines.index(RING_WAIT) + 1:][:1], ["Stopped by signal 15: hanging up"], diag)
                self.assertFalse(set(sim.commands()) & {"ATA", "AT+VLS=1"}, "the burst was answered" + diag)
                self.assertNotIn("offhook", [w.split()[0] for _, w in sim.events()], diag)


if __name__ == "__main__":
    unittest.main()
