"""Whole calls with the owner's options: the built answer against modemsim
with caller ID in each form real lines and modems send it, ring counts, a
caller who hangs up unnoticed, and the tones of a caller who has gone.

Each scenario is one real call, all of them side by side, each in its own
directory with its own simulator behind its own symlink. What is checked is
the whole console trace, line by line, the commands that reached the modem
and test.msg. The first scenario is the run without options against a
simulator that would send caller ID: its trace is the one answer has always
printed.
"""

import os
import unittest

from rig.answer import Answer
from rig.call import CALL, CID_ON, INIT, call_trace, cmd
from rig.case import Case
from rig.framing import undoubled
from rig.sim import Sim
from rig.voicedata import message

NO_CID = cmd("AT#CID=1", 0) + ["The modem has no caller ID (it answered ERROR to AT#CID=1); going on without it"]
JOHN = ["--cid", "5551234,JOHN DOE"]
GONE = "The caller has gone (%s): hanging up without the second greeting and the replay"


class Scenario:
    """args: answer's command line; sim: the simulator's. The trace is the
    plain call's (ring, stop, pressed, cid, rings, caller and limit as in
    call_trace) but for gone, the caller's tone that replaces the second
    greeting and the replay."""

    def __init__(self, name, args, sim, ring=0, stop=53, pressed="5", cid=(), rings=(), caller=None,
                 limit=None, gone=None, caller_bytes=3600):
        self.name, self.args, self.sim = name, list(args), list(sim)
        self.ring, self.stop, self.pressed = ring, stop, pressed
        self.cid, self.rings, self.caller = list(cid), list(rings), caller
        self.limit, self.gone = limit, gone
        self.caller_bytes = caller_bytes

    def trace(self):
        return call_trace(ring=self.ring, stop=self.stop, pressed=self.pressed, cid=self.cid,
                          rings=self.rings, caller=self.caller, limit=self.limit,
                          end=[GONE % self.gone] if self.gone else None)

    def commands(self):
        commands = list(CALL)
        if self.cid:
            commands[len(INIT):len(INIT)] = ["AT#CID=1"]
        if self.gone:
            commands = commands[:commands.index("ATV") + 1] + ["ath"]
        return commands


ROUTINE = ["--rings", "2", "--caller-id"]

SCENARIOS = [
    Scenario("no option: the trace as it always was", [], JOHN),
    Scenario("two rings, caller ID between them", ROUTINE, JOHN, cid=CID_ON,
             rings=["ring 1 of 2 (type 0)"], caller="5551234 JOHN DOE"),
    Scenario("caller ID as one block", ROUTINE, JOHN + ["--cid-style", "block"], cid=CID_ON,
             rings=["ring 1 of 2 (type 0)"], caller="5551234 JOHN DOE"),
    Scenario("caller ID before the first ring, number first, an unknown tag", ["--caller-id"],
             JOHN + ["--cid-style", "early,nmbr-first,mesg"], cid=CID_ON,
             rings=["ring 1 of 2 (type 0)"], caller="5551234 JOHN DOE"),
    Scenario("private caller, no spaces around =", ROUTINE, ["--cid", "private", "--cid-style", "no-spaces"],
             cid=CID_ON, rings=["ring 1 of 2 (type 0)"], caller="private"),
    Scenario("number not available, a name", ROUTINE, ["--cid", "unknown,ACME CORP"], cid=CID_ON,
             rings=["ring 1 of 2 (type 0)"], caller="unknown ACME CORP"),
    Scenario("a modem without caller ID", ROUTINE, ["--no-cid"], cid=NO_CID,
             rings=["ring 1 of 2 (type 0)"]),
    Scenario("three distinctive rings", ["--rings", "3", "--caller-id"], JOHN + ["--ring", "2"], ring=2,
             cid=CID_ON, rings=["ring 1 of 3 (type 2)", "ring 2 of 3 (type 2)"], caller="5551234 JOHN DOE"),
    # The caller hangs up and the modem never says so: the line's samples
    # go on (60 s of them), and only the limit ends the message.
    Scenario("a caller gone unnoticed meets the length limit", ["--max-seconds", "2"],
             ["--caller-hangs-up", "unnoticed"], stop=None, pressed=None, limit=2),
    Scenario("busy tone hangs up at once", ["--caller-gone-hangs-up"], ["--caller-hangs-up", "busy"],
             stop=98, pressed=None, gone="busy tone"),
    Scenario("dial tone hangs up at once", ["--caller-gone-hangs-up"], ["--caller-hangs-up", "dialtone"],
             stop=100, pressed=None, gone="dial tone"),
    Scenario("silence hangs up at once", ["--caller-gone-hangs-up"], ["--caller-hangs-up", "silence"],
             stop=113, pressed=None, gone="silence"),
    Scenario("a key does not hang up", ["--caller-gone-hangs-up", "--max-seconds", "60"], []),
]


class OwnerOptionsTest(Case):
    maxDiff = None

    PROGRAMS = ("ANSWER", "MODEMSIM")

    def test_calls(self):
        calls = []
        for i, sc in enumerate(SCENARIOS):
            d = os.path.join(self.tmp, "call-%d" % i)
            os.mkdir(d)
            self.put("greet1.msg", message(700, 1), where=d)
            self.put("greet2.msg", message(300, 2), where=d)
            caller = message(sc.caller_bytes, 10 + i)
            path = self.put("caller.msg", caller, where=d)
            sim = Sim(self, "--speed", 10, "--ring-after", 5, "--caller", path, *sc.sim, where=d,
                      link=os.path.join(d, "modem"), timeout=150)
            calls.append((sc, sim, Answer(self, d, sim.link, args=sc.args), d, caller))
        for sc, sim, answer, d, caller in calls:
            with self.subTest(sc.name):
                status = answer.wait(120)
                sim.finish(20)
                diag = "\n--- trace\n%s\n--- events\n%s" % ("\n".join(answer.lines()), sim.events_text()[-3000:])
                self.assertEqual(status, 0, diag)
                self.assertEqual(answer.lines(), sc.trace(), diag)
                self.assertEqual(sim.commands(), sc.commands(), diag)
                with open(os.path.join(d, "test.msg"), "rb") as f:
                    kept = f.read()
                if sc.limit:
                    # Exactly the limit's worth of voice data, from the CR LF after CONNECT.
                    self.assertEqual(len(undoubled(kept)), sc.limit * 3600)
                else:
                    self.assertPrefix(b"\r\n" + caller, kept, "the caller's message in test.msg")


if __name__ == "__main__":
    unittest.main()
