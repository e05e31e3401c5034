"""Made-up spools: a messages/ folder holding messages as answerd files
them (NAME.msg, answer's record of the call in NAME.report, its log with the
trace and answerd's notes for people, a NAME.wav when asked for), or as an
older answerd left them (no record: the caller and the end only in the
log's notes), without a call, so that a test or a benchmark can have ten
thousand of them in seconds."""

import os
import struct
import time

from rig.voicedata import voice

BYTES_PER_SECOND = 3600   # the Rockwell format's voice data, what answer records by default
SILENCE = 115             # DLE s
REASONS = {SILENCE: "silence"}   # how answer words the codes used here
# A record's keys, in the order man answer lists them (THE REPORT).
REPORT_KEYS = ("status modem format rings caller_number caller_name stop_code key reason message_bytes "
               "message_seconds message_kept started answered ended blocked allowed remote remote_wrong_codes "
               "remote_heard remote_deleted complete").split()


def stem_of(when, n=1):
    """The stem answerd gives a call at `when` (seconds since the epoch,
    local time), the nth of that second."""
    base = time.strftime("%Y-%m-%dT%H-%M-%S", time.localtime(when))
    return base if n == 1 else "%s-%d" % (base, n)


def wav(seconds=0.1, rate=8000):
    """A small valid WAV file of silence."""
    frames = int(seconds * rate)
    data = b"\0\0" * frames
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt
            + b"data" + struct.pack("<I", len(data)) + data)


def report_text(**fields):
    """A record as answer writes it: every key, in order; those not given
    empty."""
    return "".join("%s=%s\n" % (k, fields.get(k, "")) for k in REPORT_KEYS)


def put_message(folder, stem, data_bytes=BYTES_PER_SECOND, caller=None, code=SILENCE, sound=False,
                variant=1, number=None, old=False):
    """NAME.msg of data_bytes voice data, answer's record of its call and
    its log ("Caller: caller" when caller is given, the event code that
    ended the recording, answerd's notes); a WAV with sound. With old, as an
    answerd before the records filed it: no record, the caller's number and
    name apart in the log's notes. Returns the message's file name. The
    caller's number is caller up to its first space, unless number gives
    it."""
    with open(os.path.join(folder, stem + ".msg"), "wb") as f:
        f.write(b"\r\n" + voice(data_bytes, variant))
    if number is None:
        number, _, name = (caller or "unknown").partition(" ")
    else:
        name = caller[len(number):].strip()
    lines = ["Got ring type 0"]
    if caller is not None:
        lines.append("Caller: %s" % caller)
    if code is not None:
        lines.append("Stopped recording because we got a: %d" % code)
    # answerd's notes: who called, why the recording ended, whether the
    # sound file was made (so that its next start does not try to make it
    # again), the end of the call.
    lines.append("answerd: caller: %s" % (caller or "unknown"))
    if old and caller is not None:
        lines.append("answerd: caller number: %s" % number)
        if name:
            lines.append("answerd: caller name: %s" % name)
    if code in REASONS:
        lines.append("answerd: the recording ended: %s" % REASONS[code])
    lines += ["answerd: sound file %s.wav" % stem if sound else "answerd: no sound file (none made up)",
              "answerd: call finished"]
    with open(os.path.join(folder, stem + ".log"), "w", encoding="latin-1") as f:
        f.write("\n".join(lines) + "\n")
    if not old:
        with open(os.path.join(folder, stem + ".report"), "w", encoding="latin-1") as f:
            f.write(report_text(status=0, modem="rockwell", format="rockwell", rings=2, caller_number=number,
                                caller_name=name, stop_code="" if code is None else code,
                                reason=REASONS.get(code, ""), message_bytes=data_bytes + 2,
                                message_seconds="%.1f" % (data_bytes / BYTES_PER_SECOND), message_kept="whole", complete="yes"))
    if sound:
        with open(os.path.join(folder, stem + ".wav"), "wb") as f:
            f.write(wav())
    return stem + ".msg"


def fill(folder, count, start=None, data_bytes=360, sound=False, step=60, old=False):
    """count messages in folder, one every step seconds from start (a day
    ago by default), callers numbered 5550000 on; returns their names,
    oldest first."""
    os.makedirs(folder, exist_ok=True)
    start = time.time() - 86400 if start is None else start
    return [put_message(folder, stem_of(start + i * step), data_bytes, "%07d CALLER %d" % (5550000 + i, i),
                        sound=sound, variant=i, old=old)
            for i in range(count)]
