"""Whole calls in both voice command sets: the built answer against each of
modemsim's personas, with --modem rockwell, v253 and auto.

One table, all calls side by side, each in its own directory with its own
simulator. What is checked is what the line and the owner see: the console
trace line by line, the commands that reached the modem, every byte of each
playback against its file, test.msg against the caller's message, the exit
status, and the port's rate as the simulator saw it (115,200 bit/s with RTS/CTS
in a V.253 session; 38,400 once a Rockwell modem has been found). The run
without --modem has its own tests (test_calls, test_options), unchanged.
"""

import os
import signal
import time
import unittest

from rig.answer import Answer
from rig.call import V253_CID_ON, call_trace, cmd, refused, sent_commands
from rig.case import Case
from rig.framing import undoubled
from rig.sim import Sim
from rig.voicedata import message

# What the simulated CX93010 dongle lists (--vsm-list controller, its
# default), and the soft-modem list (--vsm-list soft).
CONTROLLER = ['1,"UNSIGNED PCM",8,0,8000,0,0', '129,"IMA ADPCM",4,0,8000,0,0',
              '130,"UNSIGNED PCM",8,0,8000,0,0', '140,"2 Bit ADPCM",2,0,8000,0,0',
              '141,"4 Bit ADPCM",4,0,8000,0,0']
MULTITECH = ['128, "SIGNED PCM", 8, 0, (7200-8000, 11025), (127-129), (0-50)',
             '132, "ADPCM/AQ", 2, 0, (7200), (127-129), (0-50)']
SOFT = ['1,"UNSIGNED PCM",8,0,(7200,8000),(0),(0)', '128,"8-BIT LINEAR",8,0,(7200,8000),(0),(0)',
        '129,"ADPCM",4,0,(7200,8000),(0),(0)', '130,"UNSIGNED PCM",8,0,(7200,8000),(0),(0)',
        '131,"ULAW",8,0,(7200,8000),(0),(0)', '132,"ALAW",8,0,(7200,8000),(0),(0)',
        '133,"LINEAR",16,0,(7200,8000),(0),(0)']

GONE = "The caller has gone (%s): hanging up without the second greeting and the replay"
HANDSET = ("The handset was lifted: the owner has the call; hanging up without the second greeting "
           "and the replay")
ESC_LINE = "No DLE ETX from the modem a second after DLE !: sending DLE ESC"


def probe(fclass, vsm=None, cls=None):
    """The trace of --modem auto's questions: fclass the answer to
    AT+FCLASS=? (a line, or "ERROR"), vsm the +VSM list when it is asked,
    cls the answer to AT#CLS=? when it is asked."""
    lines = cmd("AT") + cmd("ATV1")
    lines += cmd("AT+FCLASS=?", 0 if fclass == "ERROR" else 1, [fclass])
    if vsm is not None:
        lines += cmd("AT+FCLASS=8") + cmd("AT+VSM=?", 1, vsm)
    if cls is not None:
        lines += cmd("AT#CLS=?", 0 if cls == "ERROR" else 1, [cls])
    return lines


# A V.253 call plays only the greetings of the format it chose (never the
# Rockwell greet1.msg): the tests give them in every format.
FORMATS = ("ulaw", "alaw", "u8", "s8", "ima", "s16")


def put_greetings(case, d, greet1, greet2):
    for suffix in ("",) + tuple("." + f for f in FORMATS):
        case.put("greet1%s.msg" % suffix, greet1, where=d)
        case.put("greet2%s.msg" % suffix, greet2, where=d)


def dongle_call(fmt="u8", method=1, listed=CONTROLLER, **kw):
    """The V.253 call of the simulated dongle (call_trace), in the voice
    format fmt of the method number `method`."""
    return call_trace("v253", fmt=fmt, method=method, listed=listed, **kw)


class Scenario:
    """persona and sim: the simulator's; args: answer's; trace: the whole
    console; status: the exit status; rate: the port as the simulator last
    saw it ("115200" or "38400"); sim_stays: the simulator stays after
    the run (it refused ath) and is stopped by the test; caller_bytes: the caller's message (data
    bytes); kept: what test.msg must hold ("all": the caller's message, after
    the CR LF of CONNECT in the Rockwell set, which records it; "prefix":
    that and then the line's samples that followed it; an int: that many data
    bytes; None: no test.msg at all); plays: the number of playbacks."""

    def __init__(self, name, persona, sim, args, trace, status=0, rate="115200", caller_bytes=8000,
                 kept="all", plays=3, sim_stays=False):
        self.name, self.persona, self.sim, self.args = name, persona, list(sim), list(args)
        self.trace, self.status, self.rate = trace, status, rate
        self.caller_bytes, self.kept, self.plays = caller_bytes, kept, plays
        # A modem that answers ERROR to ath does not hang up: the test ends it.
        self.sim_stays = sim_stays


V253 = ["--modem", "v253"]
AUTO = ["--modem", "auto"]

SCENARIOS = [
    # The Rockwell command set, named or found.
    Scenario("rockwell modem, --modem rockwell", "rockwell", [], ["--modem", "rockwell"],
             call_trace(said=True), rate="38400", caller_bytes=3600),
    Scenario("rockwell modem, --modem auto", "rockwell", [], AUTO,
             call_trace(before=probe("ERROR", cls="0,1,2,8"), said=True), rate="38400", caller_bytes=3600),
    Scenario("both sets, --modem rockwell", "both", [], ["--modem", "rockwell"],
             call_trace(said=True), rate="38400", caller_bytes=3600),
    # The V.253 command set.
    Scenario("v253 dongle, --modem v253: u8", "v253", [], V253, dongle_call()),
    Scenario("v253 soft modem list, --modem v253: ulaw", "v253", ["--vsm-list", "soft"], V253,
             dongle_call("ulaw", 131, SOFT)),
    Scenario("v253 dongle, --modem auto", "v253", [], AUTO,
             dongle_call(before=probe("0,1,2,8", vsm=CONTROLLER), listed=None)),
    Scenario("both sets, --modem auto takes V.253", "both", [], AUTO,
             dongle_call(before=probe("0,1,2,8", vsm=CONTROLLER), listed=None)),
    Scenario("v253, --voice-format ima", "v253", [], V253 + ["--voice-format", "ima"],
             dongle_call("ima", 129), caller_bytes=4000),
    Scenario("v253, caller ID", "v253", ["--cid", "5551234,JOHN DOE"], V253 + ["--caller-id"],
             dongle_call(cid=V253_CID_ON, rings=["ring 1 of 2 (type 0)"], caller="5551234 JOHN DOE")),
    Scenario("v253, loop current break hangs up", "v253", ["--caller-hangs-up", "loop"],
             V253 + ["--caller-gone-hangs-up"],
             dongle_call(stop=108, pressed=None, end=[GONE % "loop current break"]),
             kept="prefix", plays=1),
    Scenario("v253, the handset lifted", "v253", ["--handset-lifted"], V253,
             dongle_call(stop=72, pressed=None, end=[HANDSET]), kept="prefix", plays=1),
    Scenario("v253, only DLE ESC ends reception", "v253", ["--vrx-stop", "esc"], V253,
             dongle_call(after=[ESC_LINE])),
    Scenario("v253, a caller gone unnoticed meets the length limit", "v253",
             ["--caller-hangs-up", "unnoticed"], V253 + ["--max-seconds", "2"],
             dongle_call(pressed=None, limit=2), kept=16000),
    # The format is the one the modem took: all four parameters, and the next
    # method when it refuses one.
    Scenario("v253 MultiTech MT5634, which refuses the short AT+VSM", "v253",
             ["--vsm-list", "multitech", "--vsm-refuse", "short"], V253,
             dongle_call("s8", 128, MULTITECH, silence="127,0")),
    Scenario("v253, the first methods refused: the next one offered", "v253", ["--vsm-refuse", "1,130"], V253,
             dongle_call("ima", 129, tries=refused(1, 130)), caller_bytes=4000),
    Scenario("v253, every method refused: status 5, the line not answered", "v253", ["--vsm-refuse", "all"],
             V253,
             cmd("AT") + cmd("ATV1") + cmd("AT+FCLASS=8") + cmd("AT+VSM=?", 1, CONTROLLER)
             + refused(1, 130, 129)
             + ["The modem on COM3 refused every voice format of ours it offers: "
                "u8 (AT+VSM=1,8000,0,0: ERROR), u8 (AT+VSM=130,8000,0,0: ERROR), "
                "ima (AT+VSM=129,8000,0,0: ERROR)"] + cmd("ath"),
             status=5, kept=None, plays=0),
    # A modem that neither DLE ! nor DLE ESC takes out of voice reception,
    # and that answers no ath then: status 8, the message kept, the record
    # saying so.
    Scenario("v253, a modem that never leaves voice reception: status 8", "v253", ["--vrx-stop", "never"],
             V253 + ["--report", "rec"],
             dongle_call(ended=False,
                         after=[ESC_LINE, "The modem did not end the reception (no DLE ETX after DLE ! "
                                "and DLE ESC): going on", "got:0"],
                         end=["The modem is still in voice reception: hanging up without the second "
                              "greeting and the replay"],
                         hang=cmd("ath", 0) + [
                             "The modem answered nothing to ath after a reception it did not end: the "
                             "line may still be off hook (switch the modem off and on, or unplug it)"]),
             status=8, plays=1, sim_stays=True),
    # Modems that cannot take the call: one line, ath, status 5.
    Scenario("data modem, --modem auto", "data", [], AUTO,
             probe("0,1,2", cls="ERROR")
             + ["The modem on COM3 speaks no voice command set (AT+FCLASS=? 0,1,2; AT#CLS=? ERROR)"]
             + cmd("ath"), status=5, kept=None, plays=0),
    Scenario("v253 with only vendor ADPCM", "v253", ["--vsm-list", "adpcm-only"], V253, None,
             status=5, kept=None, plays=0),
    # Modems that answer badly: one clear line each, and ath still goes out.
    Scenario("v253, OK to AT+FCLASS=8 and ERROR to all after it", "v253", ["--fail-after-fclass", "--ring", "never"], V253,
             cmd("AT") + cmd("ATV1") + cmd("AT+FCLASS=8") + cmd("AT+VSM=?", 0, ["ERROR"])
             + ["The modem on COM3 offers no voice format this program knows (AT+VSM=? ERROR)"]
             + cmd("ath", 0), status=5, kept=None, plays=0, sim_stays=True),
    Scenario("v253, CONNECT never comes", "v253", ["--no-connect"], V253,
             dongle_call(stop=None, pressed=None, connect=False), kept=0, plays=0),
]


class CommandSetsTest(Case):
    maxDiff = None

    PROGRAMS = ("ANSWER", "MODEMSIM")

    def test_calls(self):
        calls = []
        for i, sc in enumerate(SCENARIOS):
            d = os.path.join(self.tmp, "call-%d" % i)
            os.mkdir(d)
            greet1, greet2 = message(6000, 2 * i + 1), message(600, 2 * i + 2)
            put_greetings(self, d, greet1, greet2)
            caller = message(sc.caller_bytes, 100 + i)
            path = self.put("caller.msg", caller, where=d)
            sim = Sim(self, "--modem", sc.persona, "--speed", 10, "--ring-after", 5, "--caller", path,
                      *sc.sim, where=d, link=os.path.join(d, "modem"), timeout=150)
            calls.append((sc, sim, Answer(self, d, sim.link, args=sc.args), d, caller, greet1, greet2))
        for sc, sim, answer, d, caller, greet1, greet2 in calls:
            with self.subTest(sc.name):
                status = answer.wait(120)
                if sc.sim_stays:
                    sim.stop()
                sim.finish(20)
                lines = answer.lines()
                diag = "\n--- trace\n%s\n--- events\n%s" % ("\n".join(lines), sim.events_text()[-3000:])
                self.assertEqual(status, sc.status, diag)
                if sc.trace is not None:
                    self.assertEqual(lines, sc.trace, diag)
                else:
                    self.assertTrue(lines[-3].startswith("The modem on COM3 offers no voice format"),
                                    diag)
                    self.assertEqual(lines[-2:], cmd("ath"), diag)
                sent = sent_commands(lines)
                if sc.status == 8:
                    # Still in voice reception, the modem took the last ath for noise.
                    self.assertEqual(sent[-1], "ath", diag)
                    sent = sent[:-1]
                self.assertEqual(sim.commands(), sent, diag)
                self.check_port(sim, sc, diag)
                self.check_format(sim, lines, diag)
                if "--report" in sc.args:
                    with open(os.path.join(d, "rec")) as f:
                        record = dict(l.split("=", 1) for l in f.read().splitlines())
                    self.assertEqual((record["complete"], record["status"]), ("yes", str(sc.status)), diag)
                if sc.kept is None:
                    self.assertFalse(os.path.exists(os.path.join(d, "test.msg")), diag)
                    continue
                with open(os.path.join(d, "test.msg"), "rb") as f:
                    kept = f.read()
                # The Rockwell set records the CR LF that ends CONNECT, as it always has.
                want = (b"\r\n" if sc.rate == "38400" else b"") + caller
                if sc.kept == "all":
                    self.assertEqual(kept, want, "test.msg is not the caller's message" + diag)
                elif sc.kept == "prefix":
                    self.assertPrefix(want, kept, "the caller's message in test.msg")
                else:
                    self.assertEqual(len(undoubled(kept)), sc.kept, diag)
                plays = sim.playbacks()
                self.assertEqual(len(plays), sc.plays, diag)
                for got, played in zip(plays, (greet1, greet2, kept)):
                    self.assertEqual(got, undoubled(played), "a playback is not its file" + diag)

    def check_format(self, sim, lines, diag):
        """A V.253 session's format is the one the modem last took."""
        said = [l for l in lines if l.startswith("Modem: V.253")]
        if not said:
            return
        took = [w for _, w in sim.events() if w.startswith("vsm ")]
        self.assertTrue(took, "the modem took no +VSM" + diag)
        self.assertEqual(took[-1].split("format=")[1], said[0].split("voice format ")[1].split()[0], diag)

    def check_port(self, sim, sc, diag):
        ports = [what for _, what in sim.events() if what.startswith("port ")]
        self.assertTrue(ports, "the simulator saw no port settings" + diag)
        self.assertTrue(ports[-1].startswith("port %s 8N1 crtscts=1" % sc.rate), diag)
        self.assertFalse([w for _, w in sim.events() if w.startswith("port-slow")], diag)


class V253StopTest(Case):
    """A stop signal in the middle of a V.253 voice mode: the modem is taken
    back to command state in the V.253 way (DLE CAN DLE ETX and its OK after
    a playback; DLE ! and its DLE ETX and OK in a reception), then "ath"; the
    simulator is on-hook and ends by itself, and the recording so far is
    kept."""

    PHASES = [("playback", "Playing file greet1.u8.msg...", "dle-etx"),
              ("recording", "Recording into file test.msg...  (press any key to stop)", "receive-end dle-!")]

    PROGRAMS = ("ANSWER", "MODEMSIM")

    def test_a_stop_hangs_up_from_either_voice_mode(self):
        for name, line, ended in self.PHASES:
            with self.subTest(name):
                d = os.path.join(self.tmp, name)
                os.mkdir(d)
                put_greetings(self, d, message(80000, 1), message(600, 2))  # 10 s of u8
                caller = message(80000, 3)
                sim = Sim(self, "--modem", "v253", "--ring-after", 0.2,
                          "--caller", self.put("caller.msg", caller, where=d), where=d,
                          link=os.path.join(d, "modem"), timeout=60)
                answer = Answer(self, d, sim.link, args=V253)
                at, _, _ = answer.wait_for(line, 30)
                if name == "recording":
                    answer.wait_for("got:3", 10, start=at)
                time.sleep(0.5)
                answer.proc.signal(signal.SIGTERM)
                status = answer.wait(20)
                diag = "\n--- trace\n%s\n--- events\n%s" % ("\n".join(answer.lines()),
                                                             sim.events_text()[-2000:])
                self.assertEqual(status, 128 + signal.SIGTERM, diag)
                self.assertEqual(sim.finish(20), 0, "the simulator was not hung up" + diag)
                events = [w for _, w in sim.events()]
                self.assertTrue([w for w in events if w.startswith(ended)], diag)
                self.assertIn("hangup", [w.split()[0] for w in events], diag)
                self.assertEqual(sim.commands()[-1], "ath", diag)
                self.assertEqual(answer.lines()[-2:], cmd("ath"), diag)
                if name == "recording":
                    with open(os.path.join(d, "test.msg"), "rb") as f:
                        kept = f.read()
                    self.assertGreater(len(kept), 2, diag)
                    self.assertPrefix(kept, caller, "test.msg")


if __name__ == "__main__":
    unittest.main()
