"""answer --line sip behind a Kamailio registrar and proxy, as one host
(or several) serves a SIP account: answer registers with its digest, SIPp
calls the account's user through Kamailio, and the message is filed on the
answer that took the call. Kamailio runs with the test's own configuration
on 127.0.0.1 and a free port (rig/kamailio.py)."""

import os
import random
import unittest

from rig import kamailio, sipp
from rig.answer import Answer
from rig.case import Case

PASSWORD = "s3cret"


def undoubled(data):
    return data.replace(b"\x10\x10", b"\x10")


class KamailioTest(Case):
    PROGRAMS = ("ANSWER",)
    LABELS = ("optional-tools", "user")

    def setUp(self):
        super().setUp()
        if not sipp.INSTALLED:
            self.skipTest(sipp.SKIP_REASON)
        if not kamailio.PROGRAM:
            self.skipTest(kamailio.SKIP_REASON)
        self.proxy = kamailio.Kamailio(self, self.tmp, PASSWORD)

    def line(self, user):
        """answer for user in a directory of its own, registered."""
        work = os.path.join(self.tmp, user)
        os.mkdir(work)
        port = sipp.free_port()
        account = os.path.join(work, "account")
        with open(account, "w") as f:
            f.write(f"listen=127.0.0.1:{port}\nregistrar=sip:127.0.0.1:{self.proxy.port}\n"
                    f"user={user}\npassword={PASSWORD}\n")
        os.chmod(account, 0o600)
        a = Answer(self, work, None, args=("--line", "sip", "--sip-account", account))
        a.wait_for("waiting for a call...", 20)
        return work, a

    def call(self, user, seed):
        """SIPp calls user through the proxy, talks, presses 5; its voice."""
        voice = bytes(random.Random(seed).randrange(256) for _ in range(12000))
        name = f"{user}.raw"
        with open(os.path.join(self.tmp, name), "wb") as f:
            f.write(voice)
        steps = sipp.voice(name, 0) + sipp.pause(2000) + sipp.info_key(5) + sipp.await_bye()
        return voice, sipp.Sipp(self, self.tmp, sipp.caller(steps, user=user), f"127.0.0.1:{self.proxy.port}",
                                name=user)

    def check_message(self, work, voice):
        with open(os.path.join(work, "test.msg"), "rb") as f:
            heard = undoubled(f.read())
        self.assertGreater(len(heard), 4000)
        self.assertTrue(voice.endswith(heard), "the message is not the end of this caller's voice")

    def test_answer_registers_and_takes_a_call_through_the_proxy(self):
        work, a = self.line("alice")
        voice, caller = self.call("alice", 1)
        self.assertEqual(a.wait(40), 0, self.proxy.report())
        self.assertEqual(caller.wait(10), 0, caller.report())
        self.assertSubsequence([
            f"sending: REGISTER sip:127.0.0.1:{self.proxy.port}",
            "got: 401 Unauthorized (REGISTER)",
            "got: 200 OK (REGISTER)",
            f"Registered as sip:alice@127.0.0.1 with sip:127.0.0.1:{self.proxy.port}",
            "Caller: 5551234 Ann Caller",
            "got: key 5 (INFO)",
            "got: 200 OK (BYE)"], a.lines())
        self.check_message(work, voice)

    def test_two_answers_behind_one_proxy_each_file_their_own_call(self):
        (work_a, a), (work_b, b) = self.line("alice"), self.line("bob")
        voice_a, caller_a = self.call("alice", 2)
        voice_b, caller_b = self.call("bob", 3)
        for proc, caller in ((a, caller_a), (b, caller_b)):
            self.assertEqual(proc.wait(40), 0, self.proxy.report())
            self.assertEqual(caller.wait(10), 0, caller.report())
        self.check_message(work_a, voice_a)
        self.check_message(work_b, voice_b)


if __name__ == "__main__":
    unittest.main()
