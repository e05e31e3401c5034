"""A V.253 recording ends on the caller's silence even when the modem never
reports it: whole calls of the built answer against modemsim's dongle, whose
caller's voice and line (after the caller hangs up, unnoticed by the modem)
have levels of their own, in each PCM format the dongle offers.

The program measures the voice data itself: 5 s below -40 dBm0 end the
recording as the modem's silence event would (stop code 115 for silence from
the start, 113 after sound; reason "silence"; then the second greeting and
the replay). What is checked: the trace's stop line, the record, and
test.msg, whose voice data is exactly the caller's and then 5 s of the line:
the recording ends on the very byte that completes the silence.
"""

import os
import unittest

from rig.answer import Answer
from rig.case import Case
from rig.framing import doubled, undoubled
from rig.sim import Sim
from rig.voicedata import level

SECOND = 8000      # data bytes a second in the 8-bit formats
SILENT_AFTER = 5   # s
STOPPED = "Stopped recording after 5 s of silence (below -40 dBm0): %d"


def speech(fmt, bursts, pause, variant):
    """bursts of 1 s of voice at -30 dBm0, each followed by pause seconds of
    a line's noise at -60 dBm0."""
    out = b""
    for k in range(bursts):
        out += level(fmt, 1, -30, variant + 2 * k) + level(fmt, pause, -60, variant + 2 * k + 1)
    return out


class Scenario:
    """caller: the caller's voice (undoubled); line: --line-level after it
    (None: the caller presses 5 instead of hanging up); stop: the stop code;
    kept: the data bytes test.msg holds (None: the caller's voice exactly);
    sim, args: the simulator's and answer's options beyond the dongle's."""

    def __init__(self, name, fmt, caller, line, stop, kept=None, sim=(), args=(), plays=3):
        self.name, self.fmt, self.caller, self.line, self.stop = name, fmt, caller, line, stop
        self.kept, self.sim, self.args, self.plays = kept, list(sim), list(args), plays


SOFT = ["--vsm-list", "soft"]
SCENARIOS = [
    Scenario("speech at -30 dBm0 with pauses of 3 s is never cut", "u8", speech("u8", 5, 3, 10), None, 53),
    Scenario("steady line noise below the threshold, no speech: silence after 5 s", "u8", b"", "-50", 115,
             kept=SILENT_AFTER * SECOND),
    Scenario("silence at once after the beep", "u8", b"", "silent", 115, kept=SILENT_AFTER * SECOND),
    Scenario("mu-law: quiet after speech", "ulaw", level("ulaw", 2, -30, 20), "-55", 113,
             kept=(2 + SILENT_AFTER) * SECOND, sim=SOFT),
    Scenario("A-law: line noise", "alaw", b"", "-50", 115, kept=SILENT_AFTER * SECOND, sim=SOFT,
             args=["--voice-format", "alaw"]),
    Scenario("signed 8-bit: quiet after speech", "s8", level("s8", 1, -30, 30), "-60", 113,
             kept=(1 + SILENT_AFTER) * SECOND, sim=SOFT, args=["--voice-format", "s8"]),
    Scenario("the caller gone, --caller-gone-hangs-up: no second greeting", "u8", b"", "-50", 115,
             kept=SILENT_AFTER * SECOND, args=["--caller-gone-hangs-up"], plays=1),
    # IMA ADPCM is not read: only the length limit ends it.
    Scenario("IMA ADPCM: no meter, the length limit", "ima", b"", "-50", 0, kept=8 * 4000,
             args=["--voice-format", "ima", "--max-seconds", "8"]),
]


class SilenceTest(Case):
    maxDiff = None
    PROGRAMS = ("ANSWER", "MODEMSIM")

    def test_calls(self):
        calls = []
        for i, sc in enumerate(SCENARIOS):
            d = os.path.join(self.tmp, "call-%d" % i)
            os.mkdir(d)
            for n in (1, 2):
                self.put("greet%d.%s.msg" % (n, sc.fmt), doubled(bytes(800)), where=d)
            caller = self.put("caller.msg", doubled(sc.caller), where=d)
            hangs = ["--caller-hangs-up", "unnoticed", "--line-level", sc.line] if sc.line else []
            sim = Sim(self, "--modem", "v253", "--speed", 10, "--ring-after", 3, "--caller", caller,
                      *hangs, *sc.sim, where=d, link=os.path.join(d, "modem"), timeout=150)
            args = ["--modem", "v253", "--report", "rec"] + sc.args
            calls.append((sc, sim, Answer(self, d, sim.link, args=args), d))
        for sc, sim, answer, d in calls:
            with self.subTest(sc.name):
                status = answer.wait(120)
                sim.finish(30)
                lines = answer.lines()
                diag = "\n--- trace\n%s\n--- events\n%s" % ("\n".join(lines), sim.events_text()[-2000:])
                self.assertEqual(status, 0, diag)
                self.assertIn("Modem: V.253 voice commands, voice format %s (8000 Hz)" % sc.fmt, lines)
                stopped = [l for l in lines if l.startswith("Stopped recording")]
                if sc.stop in (113, 115):
                    self.assertEqual(stopped, [STOPPED % sc.stop], diag)
                    # As after the modem's own event: its end, then what follows it.
                    at = lines.index(stopped[0])
                    self.assertEqual(lines[at + 1], "got:1", diag)
                elif sc.stop:
                    self.assertEqual(stopped, ["Stopped recording because we got a: %d" % sc.stop], diag)
                with open(os.path.join(d, "rec")) as f:
                    record = dict(l.split("=", 1) for l in f.read().splitlines())
                if sc.stop in (113, 115):
                    self.assertEqual((record["stop_code"], record["reason"]), (str(sc.stop), "silence"), diag)
                with open(os.path.join(d, "test.msg"), "rb") as f:
                    kept = undoubled(f.read())
                if sc.kept is None:
                    self.assertEqual(kept, sc.caller, "test.msg is not the caller's voice" + diag)
                else:
                    self.assertEqual(len(kept), sc.kept, diag)
                    self.assertEqual(kept[:len(sc.caller)], sc.caller, diag)
                self.assertEqual(len(sim.playbacks()), sc.plays, diag)


if __name__ == "__main__":
    unittest.main()
