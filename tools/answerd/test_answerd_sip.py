"""answerd on a SIP line (--line sip): one answer that keeps the line and
takes call after call, SIPp as the callers and the registrar on 127.0.0.1.
What is checked is what the owner gets (the messages filed with their sound
file, caller and index row, answerd's lines) and what a caller gets (180
Ringing between calls, 486 Busy Here during one), through the faults that
matter: answer killed in a call, a registrar that refuses."""

import os
import signal
import sqlite3
import time
import unittest
import wave

from rig import kamailio, sipp
from rig.answerd import Rig, wait_for
from rig.process import Cleanups
from rig.voicedata import message

# The caller of every call below (sipp.caller's From header), on DIR/allowed
# so that each call is answered at its first ring, without the ring cycles.
CALLER = "5551234"


def answer_pids(answerd_pid):
    """The pids of answerd's children named answer."""
    found = []
    for task in os.listdir("/proc/%d/task" % answerd_pid):
        with open("/proc/%d/task/%s/children" % (answerd_pid, task)) as f:
            found += [int(p) for p in f.read().split()]
    named = []
    for pid in found:
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == "answer":
                    named.append(pid)
        except OSError:
            pass
    return named


class SipRig(Rig):
    """A spool for a SIP line, its account, and callers of SIPp."""

    def setUp(self):
        if not sipp.INSTALLED:
            self.skipTest(sipp.SKIP_REASON)
        super().setUp()
        self.port = sipp.free_port()
        with open(os.path.join(self.box, "greet1.msg"), "wb") as f:
            f.write(message(900, 1))   # a quarter of a second: the calls are short
        self.account = os.path.join(self.root, "account")
        self.write_account("listen=127.0.0.1:%d\n" % self.port)
        for name, entry in (("allowed", CALLER), ("blocked", "0900*")):
            with open(os.path.join(self.box, name), "w") as f:
                f.write(entry + "\n")
        self.voices = []

    def write_account(self, text):
        with open(self.account, "w") as f:
            f.write(text)
        os.chmod(self.account, 0o600)

    def serve(self, *args):
        return self.answerd("-v", "--line", "sip", "--sip-account", self.account, "--max-pause", "0.5", *args)

    def call(self, steps, name):
        """A caller who sends a voice of its own (kept in self.voices), then steps."""
        voice = bytes((len(self.voices) * 37 + i * 7) % 251 for i in range(16000))
        self.voices.append(voice)
        with open(os.path.join(self.root, name + ".raw"), "wb") as f:
            f.write(voice)
        return sipp.Sipp(self, self.root, sipp.caller(sipp.voice(name + ".raw", 0) + steps),
                         "127.0.0.1:%d" % self.port, name=name)

    def rows(self):
        """The index's rows, newest first: (name, caller, name shown, format, wav, key)."""
        path = os.path.join(self.messages, ".index.sqlite")
        if not os.path.exists(path):
            return []
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            return [(os.fsdecode(n),) + tuple(rest) for n, *rest in con.execute(
                "SELECT name, caller_number, caller_name, format, wav, key FROM message ORDER BY at DESC, seq DESC")]
        except sqlite3.Error:
            return []
        finally:
            con.close()

    def assertVoice(self, name, voice):
        """messages/NAME is the end of the caller's voice, DLE doubled, and
        its sound file as long, where the converter can make one."""
        data = self.read(name)
        heard = data.replace(b"\x10\x10", b"\x10")
        self.assertGreater(len(heard), 4000)
        self.assertTrue(voice.endswith(heard), "%s is not the end of its caller's voice" % name)
        wav = os.path.join(self.messages, name[:-4] + ".wav")
        wait_for(name + "'s sound file", lambda: os.path.exists(wav), 30)
        with wave.open(wav) as w:
            self.assertAlmostEqual(w.getnframes() / w.getframerate(), len(heard) / 8000, delta=0.05)



class SipLineTest(SipRig):
    LABELS = ("optional-tools",)

    def test_two_calls_on_one_line_busy_during_a_call_ringing_between(self):
        d = self.serve("--calls", "3")
        d.wait_line(r"^waiting for a call\.\.\.$", 30)
        # The first: a key after the voice, then the second greeting and
        # the replay; meanwhile another caller finds the line busy.
        first = self.call(sipp.pause(2500) + sipp.info_key(5) + sipp.await_bye(), "first")
        d.wait_line(r"^Recording into file test\.msg\.\.\.$", 30)
        busy = sipp.Sipp(self, self.root, sipp.busy(), "127.0.0.1:%d" % self.port, name="busy")
        self.assertEqual(busy.wait(20), 0, busy.report())
        self.assertEqual(first.wait(40), 0, first.report())
        # The second rings as soon as the line waits again, whether or not
        # the first is filed yet: the port never closed.
        d.wait_line(r"^waiting for a call\.\.\.$", 30, count=2)
        second = self.call(sipp.pause(2500) + sipp.bye(), "second")
        self.assertEqual(second.wait(40), 0, second.report())
        # The lists are read at each call (both there from the start, as
        # answerd passes only a list that holds something): the third
        # caller, blocked now, is answered and hung up at once, a line in
        # the calls log.
        d.wait_line(r"^waiting for a call\.\.\.$", 30, count=3)
        for name, entry in (("blocked", CALLER), ("allowed", "5550000")):
            with open(os.path.join(self.box, name), "w") as f:
                f.write(entry + "\n")
        third = sipp.Sipp(self, self.root, sipp.caller(sipp.await_bye()), "127.0.0.1:%d" % self.port, name="third")
        self.assertEqual(third.wait(40), 0, third.report())
        self.assertEqual(d.wait_exit(60), 0, d.text())
        with open(os.path.join(self.messages, "calls.log")) as f:
            self.assertEqual([l.split("\t")[1:3] for l in f.read().splitlines()], [["blocked", CALLER + " Ann Caller"]])
        names = self.messages_in_order()
        self.assertEqual(len(names), 2, names)
        for name, voice in zip(names, self.voices):
            self.assertVoice(name, voice)
        wait_for("both rows", lambda: len(self.rows()) == 2, 30)
        self.assertEqual([r[1:] for r in self.rows()],
                         [(CALLER, "Ann Caller", "ulaw", 1, ""), (CALLER, "Ann Caller", "ulaw", 1, "5")])
        for name, reason in zip(names, ("caller's key 5", "caller hung up")):
            record = dict(l.split("=", 1) for l in self.read(name[:-4] + ".report").decode().splitlines())
            self.assertEqual((record["line"], record["reason"], record["complete"]), ("sip", reason, "yes"))
        # One line, one answer: set up once, each call's trace in its own log.
        self.assertEqual(len([l for l in d.text().splitlines() if l.startswith("Listening for SIP calls")]), 1)
        logs = [self.log_of(n) for n in names]
        self.assertEqual([(log.count("sending: 180 Ringing (INVITE)"), log.count("sending: 486 Busy Here (INVITE)"))
                          for log in logs], [(1, 1), (1, 0)])
        self.assertTrue(logs[1].startswith("waiting for a call...\n"), logs[1][:200])
        self.assertEqual(len([l for l in d.own() if " call at " in l and " s message" in l]), 2, d.own())
        self.assertEqual(len([l for l in d.own() if " call at " in l and l.endswith(": blocked")]), 1, d.own())

    def test_answer_killed_in_a_call_the_half_message_filed_and_the_next_call_taken(self):
        d = self.serve("--calls", "2")
        d.wait_line(r"^waiting for a call\.\.\.$", 30)
        first = self.call(sipp.pause(4000) + sipp.bye(), "first")
        d.wait_line(r"^Recording into file test\.msg\.\.\.$", 30)
        time.sleep(1)   # the caller's voice comes meanwhile
        (pid,) = answer_pids(d.proc.pid)
        os.kill(pid, signal.SIGKILL)
        d.wait_line(r"^answerd: answer failed \(signal 9\) .*; trying again in ", 30)
        # Started again after the pause, on the same address.
        d.wait_line(r"^waiting for a call\.\.\.$", 30, count=2)
        first.wait(30)   # its BYE reaches an answer that knows no such call
        second = self.call(sipp.pause(2500) + sipp.bye(), "second")
        self.assertEqual(second.wait(40), 0, second.report())
        self.assertEqual(d.wait_exit(60), 0, d.text())
        names = self.messages_in_order()
        self.assertEqual(len(names), 2, names)
        half = self.read(names[0]).replace(b"\x10\x10", b"\x10")
        self.assertGreater(len(half), 4000)
        self.assertTrue(self.voices[0].startswith(half[:4000]) or half[:4000] in self.voices[0])
        record = dict(l.split("=", 1) for l in self.read(names[0][:-4] + ".report").decode().splitlines())
        self.assertEqual((record["line"], record["complete"], record["caller_number"]), ("sip", "no", CALLER))
        self.assertIn("answer's record of the call stops before its end", self.log_of(names[0]))
        self.assertVoice(names[1], self.voices[1])
        self.assertEqual(len([l for l in d.text().splitlines() if l.startswith("Listening for SIP calls")]), 2)

    def test_answerd_stopped_in_a_call_ends_it_and_files_the_part_recorded(self):
        d = self.serve()
        d.wait_line(r"^waiting for a call\.\.\.$", 30)
        caller = self.call(sipp.await_bye(), "caller")
        d.wait_line(r"^Recording into file test\.msg\.\.\.$", 30)
        time.sleep(1.5)
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(30), 0, d.text())
        self.assertEqual(caller.wait(30), 0, caller.report())   # our BYE, answered
        (name,) = self.messages_in_order()
        record = dict(l.split("=", 1) for l in self.read(name[:-4] + ".report").decode().splitlines())
        self.assertEqual((record["status"], record["reason"], record["complete"]), ("143", "stopped", "yes"))
        self.assertGreater(len(self.read(name)), 4000)
        self.assertIn("answer hung up the line after it was told to stop", self.log_of(name))

    def test_the_owner_hears_the_messages_by_phone_and_the_code_is_never_shown(self):
        code = "4711"
        path = os.path.join(self.box, "remote-code")
        with open(path, "w") as f:
            f.write(code + "\n")
        os.chmod(path, 0o600)
        d = self.serve("--calls", "2")
        d.wait_line(r"^waiting for a call\.\.\.$", 30)
        caller = self.call(sipp.pause(2500) + sipp.bye(), "caller")
        self.assertEqual(caller.wait(40), 0, caller.report())
        d.wait_line(r"^waiting for a call\.\.\.$", 30, count=2)
        keys = "".join(sipp.info_key(k, 2 + i) for i, k in enumerate(code))
        owner = self.call(sipp.pause(1800) + keys + sipp.pause(5000) + sipp.info_key("9", 6) + sipp.await_bye(),
                          "owner")
        self.assertEqual(owner.wait(40), 0, owner.report())
        self.assertEqual(d.wait_exit(60), 0, d.text())
        (left,) = self.messages_in_order()
        stems = sorted(n[:-len(".report")] for n in os.listdir(self.messages) if n.endswith(".report"))
        record = dict(l.split("=", 1) for l in self.read(stems[-1] + ".report").decode().splitlines())
        self.assertEqual((record["remote"], record["remote_heard"]), ("session", "1"))
        self.assertTrue(os.path.exists(os.path.join(self.messages, left[:-4] + ".played")))
        self.assertIn("Playing file messages/%s..." % left, d.text())
        self.assertFalse([l for l in d.text().splitlines() if code in l or "got: key 4" in l], "the code was shown")

    def test_a_registrar_that_refuses_is_status_10_and_a_pause_that_doubles(self):
        registrar_port = sipp.free_port()
        self.write_account("listen=127.0.0.1:%d\nregistrar=sip:127.0.0.1:%d\nuser=alice\npassword=secret\n"
                           % (self.port, registrar_port))
        registrar = sipp.Sipp(self, self.root, sipp.refusing_registrar(), None, name="registrar", calls=3,
                              port=registrar_port)
        d = self.answerd("--line", "sip", "--sip-account", self.account, "--max-pause", "2")
        waits = [float(d.wait_line(r"^answerd: the SIP line could not be set up .*; trying again in ([\d.]+) s$",
                                   30, count=n)[1].rsplit(" ", 2)[1]) for n in (1, 2, 3)]
        self.assertEqual(waits, [1, 2, 2])
        line = d.wait_line(r"^answerd: the SIP line could not be set up", 5)[1]
        self.assertIn("403 Forbidden", line)
        self.assertEqual(registrar.wait(20), 0, registrar.report())
        d.stop()
        self.assertEqual(d.proc.returncode, 0, d.text())
        self.assertEqual(self.messages_in_order(), [])


class SipThroughProxyTest(SipRig):
    """The account registered with a Kamailio registrar and proxy (the
    test's own, on 127.0.0.1): the registration made once serves call
    after call, each routed through the proxy to the one answer."""

    LABELS = ("optional-tools", "user")

    def setUp(self):
        if not kamailio.PROGRAM:
            self.skipTest(kamailio.SKIP_REASON)
        super().setUp()
        # Ended before the rig looks for processes left in its directory.
        self.proxy_scope = Cleanups()
        self.proxy = kamailio.Kamailio(self.proxy_scope, self.root, "s3cret")
        self.write_account("listen=127.0.0.1:%d\nregistrar=sip:127.0.0.1:%d\nuser=alice\npassword=s3cret\n"
                           % (self.port, self.proxy.port))

    def tearDown(self):
        self.proxy_scope.close()
        super().tearDown()

    def call(self, steps, name):
        """A caller of alice through the proxy."""
        voice = bytes((len(self.voices) * 37 + i * 7) % 251 for i in range(16000))
        self.voices.append(voice)
        with open(os.path.join(self.root, name + ".raw"), "wb") as f:
            f.write(voice)
        return sipp.Sipp(self, self.root, sipp.caller(sipp.voice(name + ".raw", 0) + steps, user="alice"),
                         "127.0.0.1:%d" % self.proxy.port, name=name)

    def test_calls_through_the_proxy_on_one_registration(self):
        d = self.serve("--calls", "2")
        for n in (1, 2):
            d.wait_line(r"^waiting for a call\.\.\.$", 30, count=n)
            caller = self.call(sipp.pause(2500) + sipp.bye(), "caller%d" % n)
            self.assertEqual(caller.wait(40), 0, caller.report() + self.proxy.report())
        self.assertEqual(d.wait_exit(60), 0, d.text())
        names = self.messages_in_order()
        self.assertEqual(len(names), 2, names)
        for name, voice in zip(names, self.voices):
            self.assertVoice(name, voice)
        registered = [l for l in d.text().splitlines() if l.startswith("Registered as sip:alice@")]
        self.assertEqual(len(registered), 1, d.text())


class SipCommandLineTest(Rig):
    """What answerd refuses on a SIP line, before anything starts."""

    def test_options_a_sip_line_cannot_take(self):
        account = os.path.join(self.root, "account")
        for args, said in (
                (["--line", "sip"], "--line sip needs --sip-account FILE"),
                (["--sip-account", account], "--sip-account needs --line sip"),
                (["--line", "sip", "--sip-account", account, "--modem", "v253"], "--line sip takes no --modem"),
                (["--line", "sip", "--sip-account", account, "--voice-format", "alaw"],
                 "--line sip takes no --modem or --voice-format")):
            with self.subTest(args=args):
                d = self.answerd(*args)
                self.assertEqual(d.wait_exit(30), 2)
                self.assertTrue(any(said in line for line in d.errors()), d.errors())
                self.assertFalse(os.path.exists(self.messages))


if __name__ == "__main__":
    unittest.main()
