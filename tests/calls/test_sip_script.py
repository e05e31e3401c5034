"""answer --line sip: the answering script's options on a SIP line as on a
modem, SIPp as the caller on 127.0.0.1 (keys in SIP INFO, the voice by its
rtp_stream): --challenge, messages by phone (the remote code keyed in the
greeting or the recording), the silence rule and --max-seconds.

The calls of a table run side by side, each in a directory and on a port of
its own. What is checked is what the owner gets: the exit status, the
record, the console's lines, what test.msg holds, and the spool's files."""

import os
import unittest

from rig import sipp
from rig.answer import Answer
from rig.case import Case
from rig.framing import doubled, undoubled
from rig.voicedata import level

CODE = "4711"
EARLIER = b"the message an earlier caller left"
CHALLENGING = "Challenging the caller: a key within 5 s lets them leave a message"
PASSED = "A key came: the caller may leave a message"
NO_KEY = "No key within 5 s of the challenge: hanging up"
KEYED = "The remote code was keyed (****): messages by phone"
STEM = "2026-12-01T09-00-00"
# The prompts of messages by phone, and the parts of the announcements.
PROMPTS = (["remote-count-%d" % n for n in range(10)] +
           ["remote-count-more", "remote-message", "remote-menu", "remote-no-more", "remote-deleted",
            "remote-not-deleted", "remote-cannot-play", "remote-goodbye", "remote-greeting-record",
            "remote-greeting-choice", "remote-greeting-kept", "remote-greeting-not-kept"] +
           ["remote-number-%d" % n for n in list(range(20)) + list(range(20, 100, 10))] +
           ["remote-day-" + d for d in ("monday", "tuesday", "wednesday", "thursday", "friday",
                                        "saturday", "sunday", "today", "yesterday")] +
           ["remote-time-" + t for t in ("oh", "oclock", "am", "pm")] +
           ["remote-word-" + w for w in ("you-have", "message", "messages", "new", "more-than", "from")])


def read_record(path):
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f)


def keys(text, cseq=2):
    """The caller's keys, one INFO each."""
    return "".join(sipp.info_key(k, cseq + i) for i, k in enumerate(text))


class Run:
    """One call: answer on a port of its own in a directory of its own,
    and SIPp playing the caller's steps."""

    def __init__(self, case, name, args, steps, voice=None, greeting_seconds=0.4, files=None, scenario=None):
        self.name = name
        self.dir = os.path.join(case.tmp, "call-%d" % len(case.runs))
        os.makedirs(self.dir)
        case.runs.append(self)
        port = sipp.free_port()
        account = case.put("account", f"listen=127.0.0.1:{port}\n".encode(), where=self.dir)
        os.chmod(account, 0o600)
        case.put("greet1.ulaw.msg", doubled(level("ulaw", greeting_seconds, -20, 1)), where=self.dir)
        case.put("greet2.ulaw.msg", doubled(level("ulaw", 0.2, -20, 2)), where=self.dir)
        case.put("challenge.ulaw.msg", doubled(level("ulaw", 0.4, -20, 3)), where=self.dir)
        case.put("test.msg", EARLIER, where=self.dir)
        if voice is not None:
            case.put("voice.raw", voice, where=self.dir)
        if files:
            files(self.dir)
        self.answer = Answer(case, self.dir, None, args=("--line", "sip", "--sip-account", account,
                                                        "--report", "rec") + tuple(args))
        self.answer.wait_for(f"Listening for SIP calls on 127.0.0.1:{port}", 10)
        self.caller = sipp.Sipp(case, self.dir, scenario or sipp.caller(steps), f"127.0.0.1:{port}")

    def finish(self, case):
        self.status = self.answer.wait(60)
        self.caller_status = self.caller.wait(20)
        # Our BYE's and SIPp's CANCEL's request lines, the addresses aside.
        self.lines = [line.split(" sip:")[0] if line.startswith(("sending: BYE ", "got: CANCEL ")) else line
                      for line in self.answer.lines()]
        self.record = read_record(os.path.join(self.dir, "rec"))
        with open(os.path.join(self.dir, "test.msg"), "rb") as f:
            self.message = f.read()

    def diag(self):
        return "\n  ".join([f"{self.name}: answer's trace:"] + self.lines[-40:]) + "\n" + self.caller.report()


class SipScript(Case):
    LABELS = ("optional-tools",)

    PROGRAMS = ("ANSWER",)

    def setUp(self):
        super().setUp()
        if not sipp.INSTALLED:
            self.skipTest(sipp.SKIP_REASON)
        self.runs = []

    def run_all(self, runs, check):
        for r in runs:
            r.finish(self)
        for r in runs:
            with self.subTest(r.name):
                check(r)


class SipScreeningTest(SipScript):
    """--block on a SIP line: a blocked caller is never greeted nor
    recorded; answered and hung up at once, or left to ring until they give
    up (--block-action ignore)."""

    def test_a_blocked_caller_is_never_greeted(self):
        block = os.path.join(self.tmp, "blocked")
        with open(block, "w") as f:
            f.write("555*\n")
        blocked = "Blocked: 5551234 Ann Caller (555*)"
        table = [
            # name, args, scenario, lines in order, answered
            ("answered and hung up at once", [], sipp.caller(sipp.await_bye()),
             [blocked, "sending: 200 OK (INVITE)", "sending: BYE"], True),
            ("--block-action ignore: rings until the caller gives up", ["--block-action", "ignore"],
             sipp.cancelling_caller(2500),
             [blocked, "Not answering; waiting until the caller gives up", "got: CANCEL",
              "The caller hung up before the answer"], False),
        ]
        runs = [Run(self, name, ["--block", block] + args, None, scenario=scenario)
                for name, args, scenario, *_ in table]
        expected = {row[0]: row[3:] for row in table}

        def check(r):
            lines, answered = expected[r.name]
            self.assertEqual(r.status, 7, r.diag())
            self.assertEqual(r.caller_status, 0, r.diag())
            self.assertSubsequence(lines, r.lines)
            self.assertEqual(("sending: 200 OK (INVITE)" in r.lines), answered, r.diag())
            self.assertFalse([line for line in r.lines if line.startswith(("Playing file", "Recording"))], r.diag())
            # Answered or not: the format is the call's, or the one offered first.
            self.assertEqual((r.record["blocked"], r.record["line"], r.record["status"], r.record["format"]),
                             ("555*", "sip", "7", "ulaw"))
            self.assertEqual(r.record["answered"] != "", answered)
            self.assertEqual(r.message, EARLIER)
        self.run_all(runs, check)


class SipChallengeTest(SipScript):
    """--challenge on a SIP line: every caller's From header names them, so
    each is challenged unless allowed."""

    def test_only_a_caller_who_keys_leaves_a_message(self):
        voice = bytes(range(256)) * 90   # about 3 s, loud
        allow = os.path.join(self.tmp, "allowed")
        with open(allow, "w") as f:
            f.write("# family\n5551234\n")
        record_then_key = sipp.voice("voice.raw", 0) + sipp.pause(3000) + keys("#", 3) + sipp.await_bye()
        table = [
            # name, args, steps, status, the record's challenge, lines in order
            ("no key: turned away, status 9, nothing recorded", [], sipp.await_bye(), 9, "no key",
             [CHALLENGING, "Playing file challenge.ulaw.msg...", NO_KEY, "sending: BYE"]),
            ("a key after the prompt lets the caller record", [], sipp.pause(1800) + keys("5") + record_then_key,
             0, "passed", [CHALLENGING, PASSED, "Recording into file test.msg...",
                           "Stopped recording because we got a: 35", "Playing file test.msg..."]),
            ("the caller's BYE during the challenge: turned away", [], sipp.pause(1500) + sipp.bye(), 9, "no key",
             [CHALLENGING, "The caller has gone (BYE) during the challenge: hanging up"]),
            ("an allowed caller is not challenged", ["--allow", allow], record_then_key, 0, "",
             ["Allowed: 5551234 Ann Caller (5551234)", "Recording into file test.msg..."]),
        ]
        runs = [Run(self, name, ["--challenge"] + args, steps, voice) for name, args, steps, *_ in table]
        expected = {row[0]: row[3:] for row in table}

        def check(r):
            status, challenge, lines = expected[r.name]
            self.assertEqual(r.status, status, r.diag())
            self.assertEqual(r.caller_status, 0, r.diag())
            self.assertSubsequence(lines, r.lines)
            self.assertEqual((r.record["status"], r.record["challenge"], r.record["line"]),
                             (str(status), challenge, "sip"))
            if status == 9:
                self.assertEqual(r.message, EARLIER, "a caller turned away left something")
                self.assertNotIn("Recording into file test.msg...", r.lines)
                self.assertEqual(r.record["reason"], "")
            else:
                heard = undoubled(r.message)
                self.assertGreater(len(heard), 4000, r.diag())
                self.assertIn(heard, voice * 2, "the message is not the caller's voice")
                self.assertEqual(r.record["reason"], "caller's key #")
        self.run_all(runs, check)


class SipRemoteTest(SipScript):
    """Messages by phone on a SIP line: the owner keys the code in the
    greeting or in the recording, hears the message, and keys 9."""

    def files(self, d):
        msgs = os.path.join(d, "msgs")
        os.makedirs(msgs)
        self.put(STEM + ".msg", doubled(level("ulaw", 0.5, -20, 7)), where=msgs)
        self.put(STEM + ".report", b"status=0\nformat=ulaw\ncaller_number=5550123\n", where=msgs)
        os.chmod(self.put("code", CODE.encode() + b"\n", where=d), 0o600)
        for name in PROMPTS:
            self.put(name + ".ulaw.msg", doubled(level("ulaw", 0.1, -20, 9)), where=d)

    def test_the_code_starts_messages_by_phone_and_key_5_records_a_greeting(self):
        table = [
            # name, greeting's seconds, steps, test.msg afterwards
            ("the code in the greeting", 3, sipp.pause(800) + keys(CODE) + sipp.pause(5000) + keys("9", 6) +
             sipp.await_bye(), EARLIER),
            ("the code in the recording", 0.4, sipp.pause(1800) + keys(CODE) + sipp.pause(5000) + keys("9", 6) +
             sipp.await_bye(), b""),
        ]
        runs = [Run(self, name, ["--remote-code-file", "code", "--remote-messages", "msgs"], steps,
                    greeting_seconds=seconds, files=self.files) for name, seconds, steps, _ in table]
        expected = {row[0]: row[3] for row in table}
        greeting_run = self.greeting_by_phone()

        def check(r):
            self.assertEqual(r.status, 0, r.diag())
            self.assertEqual(r.caller_status, 0, r.diag())
            self.assertSubsequence([KEYED, "Messages by phone: 1 in msgs (1 new)", f"Message 1 of 1: {STEM} (new)",
                                    f"Playing file msgs/{STEM}.msg...", "Key 9: the end",
                                    "Playing file remote-goodbye.ulaw.msg...", "sending: BYE"], r.lines)
            self.assertFalse([line for line in r.lines if CODE in line or "key 4" in line], "the code was shown")
            self.assertEqual((r.record["remote"], r.record["remote_heard"], r.record["message_kept"]),
                             ("session", "1", "none"), r.diag())
            self.assertTrue(os.path.exists(os.path.join(r.dir, "msgs", STEM + ".played")))
            self.assertEqual(r.message, expected[r.name])
        self.run_all(runs, check)
        greeting_run.finish(self)
        with self.subTest(greeting_run.name):
            self.check_greeting_by_phone(greeting_run)

    def greeting_by_phone(self):
        voice = bytes(range(256)) * 200   # about 6 s, loud
        # The code and 5 at once (the count's prompt cut short), # after
        # about 1.5 s of the voice, 1 to keep it once the take has been
        # played back (a key meanwhile is not heard, as on a modem), then 9.
        steps = (sipp.voice("voice.raw", 0) + sipp.pause(800) + keys(CODE + "5") + sipp.pause(2500) +
                 keys("#", 7) + sipp.pause(3500) + keys("1", 8) + sipp.pause(3000) + keys("9", 9) +
                 sipp.await_bye())
        run = Run(self, "key 5 records a new first greeting in the call's format",
                  ["--remote-code-file", "code", "--remote-messages", "msgs"], steps, voice, greeting_seconds=3,
                  files=self.files)
        run.voice = voice
        return run

    def check_greeting_by_phone(self, run):
        self.assertEqual(run.status, 0, run.diag())
        self.assertEqual(run.caller_status, 0, run.diag())
        self.assertSubsequence([KEYED, "Key 5: a new greeting", "Recording a new first greeting",
                                "Playing file remote-greeting-record.ulaw.msg...",
                                "Recording into file .greet1.by-phone.msg...", "Stopped recording because we got a: 35",
                                "Playing file .greet1.by-phone.msg...", "Playing file remote-greeting-choice.ulaw.msg...",
                                "Key 1: the new greeting is kept as greet1.ulaw.msg",
                                "Playing file remote-greeting-kept.ulaw.msg...", "Key 9: the end"], run.lines)
        self.assertEqual(run.record["remote_greeting"], "greet1.ulaw.msg")
        path = os.path.join(run.dir, "greet1.ulaw.msg")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o660)
        with open(path, "rb") as f:
            greeting = undoubled(f.read())
        self.assertGreater(len(greeting), 4000, run.diag())
        self.assertIn(greeting, run.voice, "the new greeting is not the caller's voice")
        self.assertFalse(os.path.exists(os.path.join(run.dir, ".greet1.by-phone.msg")))


class SipRecordingEndsTest(SipScript):
    """The recording on a SIP line ends as on a modem: after 5 s of
    silence (below -40 dBm0) and at --max-seconds; pauses of 3 s in speech
    do not end it."""

    def test_silence_and_the_length_limit_end_the_recording(self):
        speech = level("ulaw", 2.5, -20, 4)
        pause = level("ulaw", 3, None, 5)
        silence = level("ulaw", 9, None, 6)
        noise = level("ulaw", 10, -50, 8)
        # Our BYE may come while SIPp would pause: it waits for it at once.
        bye = sipp.await_bye()
        after = ["Playing file greet2.ulaw.msg...", "Playing file test.msg..."]
        quiet_after_speech = "Stopped recording after 5 s of silence (below -40 dBm0): 113"
        table = [
            # name, args, voice, steps, lines, the record's reason, seconds recorded at least / at most
            ("speech, then silence", [], speech + silence, sipp.pause(8000) + sipp.bye(),
             [quiet_after_speech] + after, "silence", 5, 8),
            ("quiet line noise alone", [], noise, bye,
             ["Stopped recording after 5 s of silence (below -40 dBm0): 115"] + after, "silence", 4.5, 6),
            ("speech with pauses of 3 s is never cut", [], (speech + pause) * 3,
             sipp.pause(10500) + keys("#") + sipp.bye(), ["Stopped recording because we got a: 35"] + after,
             "caller's key #", 8, 12),
            ("a key in the first greeting ends nothing after it", [], speech * 3,
             sipp.pause(150) + keys("5") + sipp.pause(4000) + keys("#", 3) + sipp.bye(),
             ["Stopped recording because we got a: 35"] + after, "caller's key #", 2.5, 4.5),
            ("--max-seconds 2", ["--max-seconds", "2"], speech * 4, bye,
             ["Stopped recording at the length limit"] + after, "length limit", 1.8, 2),
            ("--caller-gone-hangs-up: silence is the caller gone", ["--caller-gone-hangs-up"], speech + silence, bye,
             [quiet_after_speech,
              "The caller has gone (silence): hanging up without the second greeting and the replay",
              "sending: BYE"], "silence", 5, 8),
        ]
        runs = [Run(self, name, args, sipp.voice("voice.raw", 0) + steps, voice)
                for name, args, voice, steps, *_ in table]
        expected = {row[0]: row[2:] for row in table}

        def check(r):
            voice, _, lines, reason, least, most = expected[r.name]
            self.assertEqual(r.status, 0, r.diag())
            self.assertEqual(r.caller_status, 0, r.diag())
            self.assertSubsequence(["Recording into file test.msg..."] + lines, r.lines)
            if "--caller-gone-hangs-up" in r.name:
                self.assertNotIn(after[0], r.lines)
            self.assertEqual(r.record["reason"], reason, r.diag())
            heard = undoubled(r.message)
            self.assertEqual(int(r.record["message_bytes"]), len(r.message))
            self.assertGreaterEqual(len(heard), least * 8000, r.diag())
            self.assertLessEqual(len(heard), most * 8000, r.diag())
        self.run_all(runs, check)


if __name__ == "__main__":
    unittest.main()
