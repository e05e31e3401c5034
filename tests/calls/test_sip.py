"""answer --line sip: whole calls of the built program on a SIP account,
SIPp as the caller on 127.0.0.1. What is checked is what an owner and a
program see: the console's trace (every SIP message a "sending:" or "got:"
line), the message the caller left (the voice SIPp sent, in the framing of a
V.253 ulaw or alaw message), the record (--report) and the exit status; and
that a line that cannot be set up ends the run with status 10."""

import os
import random
import signal
import socket
import time
import unittest

from rig import sipp
from rig.answer import Answer
from rig.case import Case


def doubled(data):
    return data.replace(b"\x10", b"\x10\x10")


def undoubled(data):
    return data.replace(b"\x10\x10", b"\x10")


def read_record(path):
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f)


class SipCallTest(Case):
    LABELS = ("optional-tools",)

    PROGRAMS = ("ANSWER",)

    def setUp(self):
        super().setUp()
        if not sipp.INSTALLED:
            self.skipTest(sipp.SKIP_REASON)
        self.port = sipp.free_port()
        self.account = self.put("account", f"listen=127.0.0.1:{self.port}\n".encode())
        os.chmod(self.account, 0o600)

    def answer(self, *args):
        a = Answer(self, self.work, None, args=("--line", "sip", "--sip-account", self.account) + args)
        a.wait_for(f"Listening for SIP calls on 127.0.0.1:{self.port}", 10)
        return a

    def call(self, steps, codec="0 PCMU/8000"):
        return sipp.Sipp(self, self.tmp, sipp.caller(steps, codec), f"127.0.0.1:{self.port}")

    def test_a_caller_leaves_a_message_presses_a_key_and_hears_it_back(self):
        for fmt, codec, pt in (("ulaw", "0 PCMU/8000", 0), ("alaw", "8 PCMA/8000", 8)):
            with self.subTest(fmt=fmt):
                rng = random.Random(pt)
                voice = bytes(rng.choice((0x10, rng.randrange(256))) for _ in range(16000))
                with open(os.path.join(self.tmp, "voice.raw"), "wb") as f:
                    f.write(voice)
                greeting = doubled(bytes(rng.randrange(256) for _ in range(1600)))
                self.put(f"greet1.{fmt}.msg", greeting)
                self.put(f"greet2.{fmt}.msg", greeting)
                a = self.answer("--report", "rec")
                caller = self.call(sipp.voice("voice.raw", pt) + sipp.pause(2500) + sipp.info_key(5) +
                                   sipp.await_bye(), codec)
                self.assertEqual(a.wait(40), 0)
                self.assertEqual(caller.wait(10), 0, caller.report())
                lines = a.lines()
                self.assertSubsequence([
                    f"Listening for SIP calls on 127.0.0.1:{self.port}",
                    "waiting for a call...",
                    f"got: INVITE sip:answer@127.0.0.1:{self.port}",
                    "sending: 180 Ringing (INVITE)",
                    "Caller: 5551234 Ann Caller",
                    "sending: 200 OK (INVITE)",
                    f"Playing file greet1.{fmt}.msg...",
                    "Recording into file test.msg...",
                    "got: key 5 (INFO)",
                    "Stopped recording because we got a: 53",
                    "User pressed: 5",
                    f"Playing file greet2.{fmt}.msg...",
                    "Playing file test.msg...",
                    "got: 200 OK (BYE)"], lines)
                with open(os.path.join(self.work, "test.msg"), "rb") as f:
                    message = f.read()
                heard = undoubled(message)
                self.assertEqual(doubled(heard), message)
                self.assertGreater(len(heard), 8000)
                self.assertTrue(voice.endswith(heard), "the message is not the end of the caller's voice")
                record = read_record(os.path.join(self.work, "rec"))
                self.assertEqual({k: record[k] for k in ("status", "line", "modem", "format", "caller_number",
                                                         "caller_name", "key", "reason", "message_kept")},
                                 {"status": "0", "line": "sip", "modem": "", "format": fmt,
                                  "caller_number": "5551234", "caller_name": "Ann Caller", "key": "5",
                                  "reason": "caller's key 5", "message_kept": "whole"})

    def test_a_caller_who_hangs_up_ends_the_call_with_the_message_kept(self):
        with open(os.path.join(self.tmp, "voice.raw"), "wb") as f:
            f.write(bytes(range(256)) * 40)
        a = self.answer("--report", "rec", "--max-seconds", "30")
        caller = self.call(sipp.voice("voice.raw", 0) + sipp.pause(2500) + sipp.bye())
        self.assertEqual(a.wait(40), 0)
        self.assertEqual(caller.wait(10), 0, caller.report())
        lines = a.lines()
        self.assertIn("The caller has hung up: no second greeting, no replay", lines)
        self.assertFalse([l for l in lines if l.startswith("sending: BYE")], lines)
        record = read_record(os.path.join(self.work, "rec"))
        self.assertEqual((record["reason"], record["message_kept"], record["key"]),
                         ("caller hung up", "whole", ""))
        self.assertGreater(int(record["message_bytes"]), 4000)

    def test_a_stop_signal_during_the_recording_hangs_up_and_keeps_the_message(self):
        with open(os.path.join(self.tmp, "voice.raw"), "wb") as f:
            f.write(bytes(range(256)) * 40)
        a = self.answer("--report", "rec")
        caller = self.call(sipp.voice("voice.raw", 0) + sipp.pause(8000) + sipp.bye())
        a.wait_for("Recording into file test.msg...", 20)
        time.sleep(1.5)  # the caller's voice comes meanwhile
        os.kill(a.pid, signal.SIGTERM)
        self.assertEqual(a.wait(10), 128 + signal.SIGTERM)
        caller.wait(15)
        lines = a.lines()
        bye = [l for l in lines if l.startswith("sending: BYE sip:caller@127.0.0.1:")]
        self.assertSubsequence(["Recording into file test.msg...", bye[0] if bye else "sending: BYE",
                                f"Stopped by signal {int(signal.SIGTERM)}: the call was ended"], lines)
        record = read_record(os.path.join(self.work, "rec"))
        self.assertEqual((record["status"], record["reason"], record["message_kept"], record["complete"]),
                         (str(128 + signal.SIGTERM), "stopped", "whole", "yes"))
        self.assertEqual(int(record["message_bytes"]), os.path.getsize(os.path.join(self.work, "test.msg")))
        self.assertGreater(int(record["message_bytes"]), 0)

    def test_a_line_that_cannot_be_set_up_ends_the_run_with_status_10(self):
        os.chmod(self.account, 0o644)
        a = Answer(self, self.work, None,
                   args=("--line", "sip", "--sip-account", self.account, "--report", "rec"))
        self.assertEqual(a.wait(10), 10)
        self.assertIn(f"The SIP account file {self.account} is refused (mode 0644: others may read it; "
                      "chmod 600 it)", a.lines())
        self.assertEqual(read_record(os.path.join(self.work, "rec"))["status"], "10")
        # The address taken by someone else.
        os.chmod(self.account, 0o600)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("127.0.0.1", self.port))
            b = Answer(self, self.work, None, args=("--line", "sip", "--sip-account", self.account))
            self.assertEqual(b.wait(10), 10)
        self.assertIn(f"The SIP line cannot listen on 127.0.0.1:{self.port}: Address already in use", b.lines())


if __name__ == "__main__":
    unittest.main()
