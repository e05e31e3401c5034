"""Messages by phone: whole calls of the built answer against modemsim, the
caller keying the remote code during the first greeting or the recording
and then steering through the messages with the keys, in both command sets.

Each scenario is one real call, side by side, each in its own directory with
its own simulator; the simulator's caller presses the keys of one script
item during each playback (or recording). What is checked is what the owner
gets: which messages were played (the bytes of each playback), which were
set aside and with what, what test.msg holds, the record, the exit status,
and that the code is nowhere in the trace or the record.
"""

import os
import shutil
import time
import unittest

from rig import programs
from rig.answer import Answer
from rig.case import Case
from rig.framing import undoubled
from rig.sim import Sim
from rig.voicedata import message

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CODE = "4711"
EARLIER = b"\r\nthe message an earlier caller left"
PROMPTS = ["remote-count-%d" % n for n in range(10)] + [
    "remote-count-more", "remote-message", "remote-menu", "remote-no-more", "remote-deleted",
    "remote-not-deleted", "remote-cannot-play", "remote-goodbye", "remote-greeting-record",
    "remote-greeting-choice", "remote-greeting-kept", "remote-greeting-not-kept"]
# The parts the announcements are put together from.
PARTS = (["remote-number-%d" % n for n in list(range(20)) + list(range(20, 100, 10))]
         + ["remote-day-" + d for d in ("monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
                                        "sunday", "today", "yesterday")]
         + ["remote-time-" + t for t in ("oh", "oclock", "am", "pm")]
         + ["remote-word-" + w for w in ("you-have", "message", "messages", "new", "more-than", "from")])
FORMATS = ("rockwell", "ulaw", "alaw", "u8", "s8", "ima", "s16")
# The simulated V.253 dongle offers u8 first of ours.
V253_FORMAT = "u8"
# Three messages, oldest first: the middle one heard already. The owner's
# order: the new ones newest first (C, A), then the heard one (B).
MESSAGES = [("2026-12-01T09-00-00", 2, False), ("2026-12-02T09-00-00", 3, True),
            ("2026-12-03T09-00-00", 4, False)]   # (name, seconds, heard)
A, B, C = (m[0] for m in MESSAGES)
KEYED = "The remote code was keyed (****): messages by phone"
# answer runs in UTC: the day and the hour of each message are known.
TZ = "UTC"


def records(today):
    """The records answerd keeps beside the messages (NAME.report), for a
    call on the date today (UTC): A answered yesterday at 23:50, written
    in another offset, by 555 0123; B today at 00:05, the caller private.
    C has none: its time is its file's (2001-09-11 01:46:40, a Tuesday) and
    there is no caller to say."""
    return {A: "status=0\ncaller_number=555 0123\ncaller_name=JOHN\nanswered=%sT00:50:00+01:00\n" % today,
            B: "status=0\ncaller_number=private\ncaller_name=\nanswered=%sT00:05:00+00:00\n" % today}


def digits(number):
    return ["remote-number-" + d for d in number]


# What is said of them: the count, and before each message (after its
# "Message.") the day, the time and the caller.
ANNOUNCED = {
    "count": ["remote-word-you-have", "remote-number-3", "remote-word-messages", "remote-number-2",
              "remote-word-new"],
    A: ["remote-day-yesterday", "remote-number-11", "remote-number-50", "remote-time-pm",
        "remote-word-from"] + digits("5550123"),
    B: ["remote-day-today", "remote-number-12", "remote-time-oh", "remote-number-5", "remote-time-am"],
    C: ["remote-day-tuesday", "remote-number-1", "remote-number-40", "remote-number-6", "remote-time-am"],
}
UNANNOUNCED = {"count": ["remote-count-3"], A: [], B: [], C: []}


class Scenario:
    """keys: the simulator's --keys-during-playback script (recording: its
    --keys-during-recording), where {count} stands for the playbacks of the
    count and {A}, {B}, {C} for those before each message (its "Message."
    and what is said of it); v253: the V.253 set; code_file: how the code's
    file is made ("ok", "link", "loose"); played: the messages played to
    their end, in order; aside: the messages set aside; remote: the record's
    remote; lines: lines the trace must hold, in order; kept: what test.msg
    holds afterwards ("earlier", "empty" or "caller"); announce: the
    announcements on (answer's default) or turned off; prompts: when given,
    the prompts played whole, in order (the same stand-ins)."""

    def __init__(self, name, keys, played, aside=(), remote="session", lines=(), recording=None,
                 v253=False, code_file="ok", kept="earlier", status=0, installed=False, announce=True,
                 prompts=None, speed=10, full_wrong=0):
        self.full_wrong = full_wrong   # the record's remote_full_wrong_codes
        self.name, self.keys, self.played, self.aside = name, keys, list(played), list(aside)
        self.remote, self.lines, self.recording, self.v253 = remote, list(lines), recording, v253
        self.code_file, self.kept, self.status = code_file, kept, status
        self.speed = speed  # the simulator's
        self.installed = installed   # the program in a bin/ with the committed prompts beside it
        self.announce, self.prompts = announce, prompts
        said = ANNOUNCED if announce else UNANNOUNCED
        before = {"count": said["count"]}
        before.update((letter, ["remote-message"] + said[stem]) for letter, stem in (("A", A), ("B", B), ("C", C)))
        self.keys = keys.format(**{k: " ".join("-" * len(v)) for k, v in before.items()})
        if prompts is not None:
            self.prompts = [p for item in prompts for p in (before[item[1:-1]] if item[:1] == "{" else [item])]


def both(name, keys, played, **kw):
    return [Scenario(name, keys, played, **kw), Scenario("V.253: " + name, keys, played, v253=True, **kw)]


# greeting (the code), count, menu, C's prompt, C (silence, which is no key:
# C goes on), A's prompt, A (3: set aside), the deleted prompt, B's prompt,
# B, "no more" (9).
DELETED_BY_PHONE = dict(
    keys=CODE + " {count} - {C} s {A} 3 - {B} - 9", played=[C, B], aside=[A],
    lines=[KEYED, "Messages by phone: 3 in msgs (2 new)", "Message 1 of 3: %s (new)" % C,
           "Key 3: %s set aside in msgs/deleted" % A, "Message 2 of 2: %s" % B, "Key 9: the end"],
    prompts=["{count}", "remote-menu", "{C}", "{A}", "remote-deleted", "{B}", "remote-goodbye"])

SCENARIOS = both(
    "the code in the greeting: each message newest new first, one deleted by phone", **DELETED_BY_PHONE
) + both(
    "the announcements turned off: the count and \"Message.\" alone", announce=False, **DELETED_BY_PHONE
) + both(
    # Keys faster than the prompts: 2 twice in the count's first prompt (the
    # second comes while the first cuts it short), then # in B's playback.
    "keys faster than the prompts: a key pressed twice skips two messages",
    CODE + " 22 {B} #", [], lines=["Key 2: the next message", "Message 2 of 3: %s (new)" % A,
                                   "Key 2: the next message", "Message 3 of 3: %s" % B, "Key #: the end"]
) + both(
    # A key in what is said of a message cuts it short, and the rest of it.
    "a key while a message is announced",
    CODE + " {count} - - 2 {A} 9", [], lines=["Message 1 of 3: %s (new)" % C, "Key 2: the next message",
                                              "Message 2 of 3: %s (new)" % A, "Key 9: the end"],
    prompts=["{count}", "remote-menu", "remote-message", "{A}", "remote-goodbye"]
) + both(
    "the caller hangs up in the middle of a message",
    CODE + " {count} - {C} 2b", [],
    lines=["Key 2: the next message", "The caller has gone (busy tone): the session ends"]
) + both(
    "the code during the recording: the message is not kept",
    "- 9", [], recording=CODE + "@0.5", kept="empty",
    lines=["Stopped recording: the remote code was keyed (****)", KEYED, "Key 9: the end"]
) + [
    Scenario("three wrong codes in the greeting hang up", "111122224712", [], remote="refused", full_wrong=3,
             lines=["A wrong remote code was keyed (3 of 3)", "Three wrong remote codes: hanging up"]),
    Scenario("the code's first digit in the recording, then a pause: the stop key, shown as *",
             "-", [], remote="", recording="47", kept="caller",
             lines=["A wrong remote code (**), 1 of 3", "Stopped recording because we got a: 42",
                    "User pressed: *", "Playing file greet2.msg..."]),
    # Another digit takes the same path: the caller cannot tell the code's
    # first digit by which keys end the recording at once.
    Scenario("another digit in the recording waits the same pause and is shown as *",
             "-", [], remote="", recording="5", kept="caller",
             lines=["A wrong remote code (*), 1 of 3", "Stopped recording because we got a: 42",
                    "User pressed: *", "Playing file greet2.msg..."]),
    Scenario("a full wrong code in the greeting, then a message: counted apart from a short one",
             "4712 1", [], remote="", kept="caller", full_wrong=1,
             lines=["A wrong remote code was keyed (1 of 3)", "A wrong remote code (*), 2 of 3"]),
    Scenario("a code file that is a link is refused", CODE, [], remote="", code_file="link", kept="caller",
             lines=["The remote code file code is refused (it is a link): no messages by phone in this call",
                    "Recording into file test.msg...  (press any key to stop)"]),
    # greeting (the code), count, menu, C's prompt and what is said of C
    # (9 in its last part): the prompts are the committed ones, found beside
    # the program's bin/.
    Scenario("the installed prompts", CODE + " {count} - " + "- " * len(ANNOUNCED[C]) + "9", [], installed=True,
             lines=["Playing file {prompts}/remote-word-you-have.rockwell.msg...",
                    "Playing file {prompts}/remote-number-3.rockwell.msg...",
                    "Playing file {prompts}/remote-day-tuesday.rockwell.msg...",
                    "Playing file {prompts}/remote-time-am.rockwell.msg...", "Key 9: the end",
                    "Playing file {prompts}/remote-goodbye.rockwell.msg..."]),
    Scenario("a code file others may read is refused", CODE, [], remote="", code_file="loose", kept="caller",
             lines=["The remote code file code is refused (mode 0644: others may read it; chmod 600 it): "
                    "no messages by phone in this call"]),
]


class RemoteCalls(Case):
    """One call of a scenario, set up in a directory of its own."""

    maxDiff = None

    PROGRAMS = ("ANSWER", "MODEMSIM")

    def start(self, i, sc, today):
        d = os.path.join(self.tmp, "call-%d" % i)
        msgs = os.path.join(d, "msgs")
        os.makedirs(msgs)
        fmt = V253_FORMAT if sc.v253 else "rockwell"
        second = 8000 if sc.v253 else 3600   # bytes of voice data a second
        greeting = message(8 * second, 1)   # 8 s: room for three codes
        for suffix in ("",) + tuple("." + f for f in FORMATS):
            self.put("greet1%s.msg" % suffix, greeting, where=d)
            self.put("greet2%s.msg" % suffix, message(300, 2), where=d)
        exe = None
        if sc.installed:
            prefix = os.path.join(d, "usr")
            os.makedirs(os.path.join(prefix, "bin"))
            os.makedirs(os.path.join(prefix, "share", "answer"))
            exe = shutil.copy(programs.ANSWER, os.path.join(prefix, "bin", "answer"))
            os.symlink(os.path.join(ROOT, "prompts"), os.path.join(prefix, "share", "answer", "prompts"))
            sc.lines = [line.format(prompts=os.path.join(prefix, "share", "answer", "prompts"))
                        for line in sc.lines]
        else:
            for n, name in enumerate(PROMPTS + PARTS):
                for suffix in ("",) + tuple("." + f for f in FORMATS):
                    self.put(name + suffix + ".msg", message(second + n, 100 + n), where=d)
        self.put("test.msg", EARLIER, where=d)
        bodies = {}
        for k, (stem, seconds, heard) in enumerate(MESSAGES):
            bodies[stem] = message(seconds * second, 50 + k)
            path = self.put(stem + ".msg", bodies[stem], where=msgs)
            os.utime(path, (1e9 + k * 86400, 1e9 + k * 86400))
            self.put(stem + ".log", b"trace\nanswerd: voice format: %s\n" % fmt.encode(), where=msgs)
            self.put(stem + ".wav", b"RIFF", where=msgs)
            if heard:
                self.put(stem + ".played", b"", where=msgs)
        for stem, text in records(today).items():
            self.put(stem + ".report", text.encode(), where=msgs)
        code = os.path.join(d, "code")
        if sc.code_file == "link":
            target = self.put("real-code", CODE.encode() + b"\n", where=d)
            os.chmod(target, 0o600)
            os.symlink("real-code", code)
        else:
            self.put("code", CODE.encode() + b"\n", where=d)
            os.chmod(code, 0o644 if sc.code_file == "loose" else 0o600)
        caller = message(3 * second, 9)
        self.put("caller.msg", caller, where=d)
        sim_args = ["--speed", sc.speed, "--ring-after", 1, "--caller", os.path.join(d, "caller.msg"),
                    "--keys-during-playback", sc.keys]
        if sc.recording:
            sim_args += ["--keys-during-recording", sc.recording, "--no-event"]
        args = ["--remote-code-file", "code", "--remote-messages", "msgs", "--report", "rec"]
        if not sc.announce:
            args.append("--no-remote-announce")
        if sc.v253:
            sim_args += ["--modem", "v253"]
            args += ["--modem", "v253"]
        sim = Sim(self, *sim_args, where=d, link=os.path.join(d, "modem"), timeout=150)
        answer = Answer(self, d, sim.link, args=args, exe=exe, env={"TZ": TZ})
        return d, sim, answer, bodies, caller, second


class RemoteTest(RemoteCalls):
    def test_calls(self):
        self.today = today = time.strftime("%Y-%m-%d", time.gmtime())
        calls = [(sc,) + self.start(i, sc, today) for i, sc in enumerate(SCENARIOS)]
        for sc, d, sim, answer, bodies, caller, second in calls:
            with self.subTest(sc.name):
                status = answer.wait(120)
                sim.finish(30)
                lines = answer.lines()
                diag = "\n--- trace\n%s\n--- events\n%s" % ("\n".join(lines), sim.events_text()[-3000:])
                self.assertEqual(status, sc.status, diag)
                self.assertSubsequence(sc.lines, lines)
                with open(os.path.join(d, "rec")) as f:
                    record = dict(line.split("=", 1) for line in f.read().splitlines())
                self.assertEqual(record["remote"], sc.remote, diag)
                self.assertEqual(record["remote_deleted"], str(len(sc.aside)), diag)
                self.assertEqual(record["remote_full_wrong_codes"], str(sc.full_wrong), diag)
                for text, what in (("\n".join(lines), "trace"), (str(record), "record")):
                    self.assertNotIn(CODE, text, "the code in the " + what)
                self.assertPlayed(sc, sim, bodies, diag)
                if sc.prompts is not None:
                    self.assertPrompts(sc, sim, second, diag)
                self.assertAside(sc, os.path.join(d, "msgs"), bodies, diag)
                with open(os.path.join(d, "test.msg"), "rb") as f:
                    kept = f.read()
                if sc.kept == "earlier":
                    self.assertEqual(kept, EARLIER, "a call by phone recorded")
                elif sc.kept == "empty":
                    self.assertEqual(kept, b"", "the code's recording was kept")
                else:
                    want = caller if sc.v253 else b"\r\n" + caller
                    self.assertEqual(kept[:102], want[:102], "the caller's message" + diag)
                self.assertEqual(sim.commands()[-1], "ath", diag)

    def assertPlayed(self, sc, sim, bodies, diag):
        """The messages played to their end are exactly sc.played, in order;
        a message heard whole is marked so."""
        whole = [stem for play in sim.playbacks() for stem, body in bodies.items() if play == undoubled(body)]
        self.assertEqual(whole, sc.played, diag)

    def assertPrompts(self, sc, sim, second, diag):
        """The prompts played whole are exactly sc.prompts, in order (each
        of the test's prompts is a voice of its own)."""
        voices = {undoubled(message(second + n, 100 + n)): name for n, name in enumerate(PROMPTS + PARTS)}
        whole = [voices[play] for play in sim.playbacks() if play in voices]
        if whole != sc.prompts and time.strftime("%Y-%m-%d", time.gmtime()) != self.today:
            self.skipTest("the date changed during the call: today and yesterday moved")
        self.assertEqual(whole, sc.prompts, diag)

    def assertAside(self, sc, msgs, bodies, diag):
        aside = os.path.join(msgs, "deleted")
        for stem in bodies:
            if stem in sc.aside:
                with open(os.path.join(aside, stem + ".msg"), "rb") as f:
                    self.assertEqual(f.read(), bodies[stem], "what was set aside is the message whole")
                for beside in (".log", ".report") if stem in records("") else (".log",):
                    self.assertTrue(os.path.exists(os.path.join(aside, stem + beside)), beside + diag)
                self.assertFalse(os.path.exists(os.path.join(msgs, stem + ".msg")), diag)
            else:
                self.assertTrue(os.path.exists(os.path.join(msgs, stem + ".msg")), "%s lost%s" % (stem, diag))
            heard = os.path.exists(os.path.join(aside if stem in sc.aside else msgs, stem + ".played"))
            self.assertEqual(heard, stem == B or stem in sc.played, "%s heard%s" % (stem, diag))


class KeyCutsTheGreetingTest(RemoteCalls):
    """The caller's key still stops a greeting at once, in both command sets:
    the V.253 playback, which hands its data over in steps of at most 0.1 s,
    as the Rockwell one, which keeps one byte in flight. The simulator runs at
    real time; the time from its sending of the code's last digit to the DLE
    CAN that empties its buffer is read from its own clock, and must stay
    under 0.2 s."""

    def test_the_code_cuts_the_greeting_within_0_2_s(self):
        today = time.strftime("%Y-%m-%d", time.gmtime())
        scenarios = [Scenario(name, CODE + "@1 9", [], v253=v253, speed=1, lines=[KEYED])
                     for name, v253 in (("rockwell", False), ("V.253", True))]
        calls = [(sc,) + self.start(i, sc, today) for i, sc in enumerate(scenarios)]
        for sc, d, sim, answer, *_ in calls:
            with self.subTest(sc.name):
                status = answer.wait(120)
                sim.finish(30)
                events = sim.events()
                diag = "\n--- trace\n%s\n--- events\n%s" % ("\n".join(answer.lines()), sim.events_text()[-3000:])
                self.assertEqual(status, 0, diag)
                self.assertIn(KEYED, answer.lines(), diag)
                keys = [t for t, w in events if w.startswith("sent-event")]
                cut = [t for t, w in events if w.startswith("dle-can")]
                self.assertGreaterEqual(len(keys), len(CODE), diag)
                self.assertTrue(cut, "the greeting was not cut" + diag)
                latency = cut[0] - keys[len(CODE) - 1]
                self.report(sc.name, key_to_dle_can_s=latency)
                self.assertGreater(latency, 0, diag)
                self.assertLess(latency, 0.2, diag)


class PromptsTest(unittest.TestCase):
    """The committed prompts: every one the session plays (and the
    challenge of unknown callers), in every voice format, each a message
    file that plays as it is (no lone DLE) and holds a voice."""

    def test_every_prompt_in_every_format(self):
        folder = os.path.join(ROOT, "prompts")
        for name in PROMPTS + PARTS + ["challenge"]:
            for fmt in FORMATS:
                with self.subTest(prompt=name, format=fmt):
                    with open(os.path.join(folder, "%s.%s.msg" % (name, fmt)), "rb") as f:
                        data = f.read()
                    self.assertGreater(len(undoubled(data)), 1000)


if __name__ == "__main__":
    unittest.main()
