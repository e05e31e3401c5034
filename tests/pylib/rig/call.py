"""What one call sends to the modem and prints on the console, when every
command is answered as a voice modem answers it."""

import re

INIT = ["AT", "ATV1", "AT-SDR=7", "AT#CLS=8", "AT#VBS=4", "ATS30=60", "AT#BDR=16",
        "AT#VSP=20", "AT#VSD=1", "AT#VSS=2"]
ANSWER_CMDS = ["AT#CLS=8", "AT#BDR=16", "ATA"]
PLAY = ["AT#VLS=2", "AT#VTX"]
RECORD = ["AT#VLS=2", "AT#VBT=12", "AT#VTS=[1000,0,7]", "AT#VLS=3", "AT#VBS=4", "AT#VRX",
          "ATX", "ATV"]
# Every command of one call, in the order it goes out.
CALL = INIT + ANSWER_CMDS + PLAY + RECORD + PLAY + PLAY + ["ath"]

# The V.253 call of the simulated dongle (--modem v253, its default list of
# methods, in which u8 is number 1): the set-up, then the call's commands.
V253_ASK = ["AT", "ATV1", "AT+FCLASS=8", "AT+VSM=?"]
V253_SETUP = V253_ASK + ["AT+VSM=1,8000,0,0", "AT+VLS=0", "AT+VSD=128,50", "AT+VIT=60",
                         "AT+IFC=2,2"]
V253_CALL = V253_SETUP + ["AT+VLS=1", "AT+VTX", "AT+VTS=[1000,0,70]", "AT+VRX", "AT+VTX", "AT+VTX",
                          "ath"]
# --modem auto's questions, and what follows them with a V.253 modem (its
# list of methods known from the questions) or a Rockwell one.
PROBE_GREET = ["AT", "ATV1"]
PROBE_V253 = PROBE_GREET + ["AT+FCLASS=?", "AT+FCLASS=8", "AT+VSM=?"]
PROBE_ROCKWELL = PROBE_GREET + ["AT+FCLASS=?", "AT#CLS=?"]
AUTO_V253_CALL = PROBE_V253 + [c for c in V253_CALL if c != "AT+VSM=?"]
AUTO_ROCKWELL_CALL = PROBE_ROCKWELL + CALL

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


def expected_trace(ring, stop=None, pressed=None):
    """The console trace of one call, line by line.

    ring: the "Got ring type" number; stop: the code of the modem's event
    that ended the recording (None: a key ended it); pressed: the character
    of "User pressed:" (None: no such line).
    """
    lines = []

    def cmd(text, code):
        lines.append("sending: " + text)
        lines.append("got:%d" % code)

    def play(name, vls, vtx, end):
        cmd("AT#VLS=2", vls)
        cmd("AT#VTX", vtx)
        lines.append("Playing file %s..." % name)
        lines.append("Stopped playing.")
        lines.append("got:%d" % end)

    for c in INIT:
        cmd(c, 1)
    lines.append(RING_WAIT)
    lines.append("Got ring type %d" % ring)
    cmd("AT#CLS=8", 1)
    cmd("AT#BDR=16", 1)
    cmd("ATA", 2)
    play("greet1.msg", 2, 3, 2)
    cmd("AT#VLS=2", 2)
    cmd("AT#VBT=12", 1)
    cmd("AT#VTS=[1000,0,7]", 1)
    cmd("AT#VLS=3", 2)
    cmd("AT#VBS=4", 1)
    lines.append(RECORD_BANNER)
    cmd("AT#VRX", 3)
    if stop is not None:
        lines.append("Stopped recording because we got a: %d" % stop)
    # ATX ends receive mode, so its answer is the modem's DLE ETX VCON; ATV
    # gets ATX's OK. From then on the modem answers in digits ("0\r"), which
    # the machine recognises as nothing: every later wait ends idle.
    cmd("ATX", 2)
    cmd("ATV", 1)
    if pressed is not None:
        lines.append("User pressed: " + pressed)
    play("greet2.msg", 0, 0, 0)
    play("test.msg", 0, 0, 0)
    cmd("ath", 0)
    return lines


def sent_commands(trace_lines):
    return [line[len("sending: "):] for line in trace_lines if line.startswith("sending: ")]
