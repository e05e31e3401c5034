"""What one call sends to the modem and prints on the console, when every
command is answered as a voice modem answers it: call_trace, the one
builder of a whole call's trace in either command set, and the command lists
taken from it."""

import re
from types import SimpleNamespace

INIT = ["AT", "ATV1", "AT-SDR=7", "AT#CLS=8", "AT#VBS=4", "ATS30=60", "AT#BDR=16",
        "AT#VSP=20", "AT#VSD=1", "AT#VSS=2"]
ANSWER_CMDS = ["AT#CLS=8", "AT#BDR=16", "ATA"]
# The V.253 set-up's first questions: the +VSM list is asked last.
V253_GREET = ["AT", "ATV1", "AT+FCLASS=8"]
V253_ASK = V253_GREET + ["AT+VSM=?"]
# --modem auto's questions, with a V.253 modem or a Rockwell one.
PROBE_GREET = ["AT", "ATV1"]
PROBE_V253 = PROBE_GREET + ["AT+FCLASS=?", "AT+FCLASS=8", "AT+VSM=?"]
PROBE_ROCKWELL = PROBE_GREET + ["AT+FCLASS=?", "AT#CLS=?"]

RING_WAIT = "waiting for ring... (or press any key)"
RECORD_BANNER = "Recording into file test.msg...  (press any key to stop)"

# The lines of one call that do not depend on the modem's answers, in order.
MILESTONES = [
    RING_WAIT,
    "Playing file greet1.msg...", "Stopped playing.",
    RECORD_BANNER,
    "Playing file greet2.msg...", "Stopped playing.",
    "Playing file test.msg...", "Stopped playing.",
]

# The line the driver prints when output has not moved for five seconds.
STALL_LINE = re.compile(r"^Waiting for the modem on COM3 to take data")
GONE_LINE = re.compile(r"^The modem has gone away: COM3 \(.*\): the line was hung up$")


def no_answer_line(com3):
    """The line after the init when the modem answered none of its commands."""
    return (f"No answer to any command on COM3 ({com3}): is the modem switched on and connected to "
            f"{com3}? COM3 names its device (COM3=/dev/ttyACM0 for a USB modem)")


def cmd(text, code=1, listed=()):
    """One command as commout traces it: the command, what the modem listed
    (shown line by line), its result code."""
    return ["sending: " + text] + list(listed) + ["got:%d" % code]


ROCKWELL_LINE = "Modem: Rockwell voice commands, voice format rockwell (7200 Hz)"
V253_LINE = "Modem: V.253 voice commands, voice format %s (8000 Hz)"
NO_CONNECT = "Cannot play %s: the modem did not start %s (no CONNECT to AT+%s)"
NO_RECORDING = "Cannot record into test.msg: the modem did not start recording (no CONNECT to AT+VRX)"
CID_ON = cmd("AT#CID=1")
V253_CID_ON = cmd("AT+VCID=1")


class _Rockwell:
    """The lines of a Rockwell call's phases, every command answered as the
    simulated modem answers it."""

    said = ROCKWELL_LINE

    def __init__(self, trace):
        self.trace = trace

    def set_up(self):
        return [x for c in INIT for x in cmd(c)]

    def pick_up(self):
        return [x for c, code in zip(ANSWER_CMDS, (1, 1, 2)) for x in cmd(c, code)]

    @staticmethod
    def play(name, vls, vtx, end):
        return cmd("AT#VLS=2", vls) + cmd("AT#VTX", vtx) + ["Playing file %s..." % name, "Stopped playing.",
                                                             "got:%d" % end]

    def greet(self):
        return self.play("greet1.msg", 2, 3, 2)

    def record(self):
        return (cmd("AT#VLS=2", 2) + cmd("AT#VBT=12") + cmd("AT#VTS=[1000,0,7]") + cmd("AT#VLS=3", 2)
                + cmd("AT#VBS=4") + [RECORD_BANNER] + cmd("AT#VRX", 3))

    def end_recording(self):
        # ATX ends receive mode, so its answer is the modem's DLE ETX VCON;
        # ATV gets ATX's OK. From then on the modem answers in digits ("0\r"),
        # which the machine recognises as nothing: every later wait ends idle.
        return list(self.trace.after) + cmd("ATX", 2) + cmd("ATV")

    def replay(self):
        return self.play("greet2.msg", 0, 0, 0) + self.play("test.msg", 0, 0, 0)

    def hang_up(self, recorded):
        return cmd("ath", 0 if recorded else 1)


class _V253:
    """The same for the V.253 call of the simulated dongle."""

    def __init__(self, trace):
        self.trace = trace
        self.said = V253_LINE % trace.fmt

    def set_up(self):
        t = self.trace
        lines = [x for c in V253_GREET for x in cmd(c)]
        if t.listed is not None:
            lines += cmd(V253_ASK[-1], 1, t.listed)
        lines += list(t.tries)
        for c in ("AT+VSM=%d,8000,%s" % (t.method, t.silence), "AT+VLS=0", "AT+VSD=128,50", "AT+VIT=60",
                  "AT+IFC=2,2"):
            lines += cmd(c)
        return lines

    def pick_up(self):
        return cmd("AT+VLS=1")

    def play(self, name):
        if not self.trace.connect:
            return cmd("AT+VTX", 0) + ["Playing file %s..." % name, NO_CONNECT % (name, "playing", "VTX"),
                                       "Stopped playing."]
        return cmd("AT+VTX", 3) + ["Playing file %s..." % name, "Stopped playing.", "got:1"]

    def greet(self):
        return self.play("greet1.%s.msg" % self.trace.fmt)

    def record(self):
        lines = cmd("AT+VTS=[1000,0,70]") + [RECORD_BANNER]
        if not self.trace.connect:
            return lines + cmd("AT+VRX", 0) + [NO_RECORDING]
        return lines + cmd("AT+VRX", 3)

    def end_recording(self):
        if not self.trace.connect:
            return []
        return list(self.trace.after) + (["got:1"] if self.trace.ended else [])

    def replay(self):
        return self.play("greet2.%s.msg" % self.trace.fmt) + self.play("test.msg")

    def hang_up(self, recorded):
        return cmd("ath") if self.trace.hang is None else list(self.trace.hang)


def refused(*methods):
    """The V.253 set-up's tries of methods the modem refuses."""
    return [x for m in methods for x in cmd("AT+VSM=%s,8000,0,0" % m, 0, ["ERROR"])]


def call_trace(commands="rockwell", ring=0, stop=53, pressed="5", *, before=(), listed=None, fmt="u8",
               method=1, said=None, cid=(), before_wait=(), rings=(), caller=None, screened=(),
               blocked=None, after=(), limit=None, end=None, connect=True, tries=(), silence="0,0",
               ended=True, hang=None):
    """The console trace of one whole call, line by line, phase by phase as
    answer runs it, in the command set `commands` ("rockwell" or "v253"),
    every command answered as the simulated modem answers it. By default the
    plain call: a plain ring, the caller presses 5.

    The set-up: before, the lines before it (--modem auto's questions);
    listed, V.253: the +VSM list when the set-up asks for it (None after
    the questions); fmt and method, V.253: the voice format chosen and its
    method number, tried after the refused ones' lines `tries` (refused)
    and taken with the silence parameters `silence`; said, the "Modem:" line (with --modem; by default only in
    the V.253 set). Before the ring: cid, the lines that turn on caller ID
    (CID_ON, V253_CID_ON, or a refusal); before_wait, lines between them and
    the ring wait. The ring wait: rings, the lines before "Got ring type
    <ring>"; caller, the "Caller:" line's text; screened, the lines after it
    ("Allowed: ..."). blocked: "hang-up" or "ignore", a blocked caller (the
    "Blocked:" line is among `screened`): the call ends there. The
    recording: stop, the code of the modem's event that ended it (None: no
    such line), or limit, the length limit's seconds; after, the lines
    after that line and before the end of the reception; ended False, a
    V.253 reception the modem did not end (its "got:0" among `after`);
    connect False, a V.253 modem that never answers CONNECT; pressed, the character of "User
    pressed:" (None: no such line); end, the lines in place of the second
    greeting and the replay; hang, V.253: the lines of the hang-up."""
    t = SimpleNamespace(listed=listed, fmt=fmt, method=method, after=after, connect=connect, tries=tries,
                        silence=silence, ended=ended, hang=hang)
    line = _V253(t) if commands == "v253" else _Rockwell(t)
    lines = list(before) + line.set_up()
    if said if said is not None else commands == "v253":
        lines.append(line.said)
    lines += list(cid) + list(before_wait) + [RING_WAIT] + list(rings) + ["Got ring type %d" % ring]
    if caller:
        lines.append("Caller: " + caller)
    lines += list(screened)
    if blocked == "ignore":
        return lines + ["Not answering; waiting until the ringing stops (no ring for 8 s)",
                        "The ringing has stopped"] + line.hang_up(False)
    if blocked:
        return lines + line.pick_up() + line.hang_up(False)
    lines += line.pick_up() + line.greet() + line.record()
    if limit:
        lines.append("Stopped recording at the length limit of %d s" % limit)
    elif stop is not None:
        lines.append("Stopped recording because we got a: %d" % stop)
    lines += line.end_recording()
    if pressed is not None:
        lines.append("User pressed: " + pressed)
    lines += list(end) if end is not None else line.replay()
    return lines + line.hang_up(True)


def sent_commands(trace_lines):
    return [line[len("sending: "):] for line in trace_lines if line.startswith("sending: ")]


# Every command of the plain call, in the order it goes out; of the V.253
# call of the simulated dongle (--modem v253, its default list of methods, in
# which u8 is number 1); and of either after --modem auto's questions (a
# V.253 modem's list of methods known from them).
CALL = sent_commands(call_trace())
V253_CALL = sent_commands(call_trace("v253", listed=()))
AUTO_V253_CALL = PROBE_V253 + sent_commands(call_trace("v253"))
AUTO_ROCKWELL_CALL = PROBE_ROCKWELL + CALL
