"""answer --report FILE: the record of a run for programs, written whole at
the end of every run that can still write (a call, a stop signal, a port that
cannot be opened) and, incomplete, on the way, so that a run killed outright
or short of disk still leaves what it knew. Each scenario is one run of the
built answer against modemsim, in a directory of its own, side by side; what
is checked is the record against the run's exit status, its console trace and
the test.msg it left, and that nothing else is left beside the record.
"""

import datetime
import os
import shutil
import signal
import subprocess
import time
import unittest

from rig.answer import Answer
from rig.call import RECORD_BANNER
from rig.case import Case
from rig.framing import played
from rig.sim import Sim
from rig.voicedata import message

KEYS = ["status", "modem", "format", "rings", "caller_number", "caller_name", "stop_code", "key",
        "reason", "message_bytes", "message_seconds", "message_kept", "started", "answered", "ended",
        "blocked", "allowed", "remote", "remote_wrong_codes", "remote_heard", "remote_deleted",
        "line", "remote_full_wrong_codes", "challenge", "remote_greeting",
        "complete"]
BYTES_PER_SECOND = {"rockwell": 3600, "u8": 8000}
V253 = ["--modem", "v253"]   # for answer and for the simulator alike


class Scenario:
    """answer's args (the record is "rec" unless args name it), the
    simulator's args, the record's expected facts (those that do not depend
    on the run's timing); `stop` sends SIGTERM a second into the recording
    of a caller who talks for `seconds`; com3 None is the simulator's link;
    files: more files in the run's directory (name -> text); fmt: the
    voice format of the call (u8: the simulated V.253 dongle's)."""

    def __init__(self, name, args, sim, facts, stop=False, com3=None, report="rec", seconds=3, files=None,
                 fmt="rockwell"):
        self.name, self.args, self.sim, self.facts = name, list(args), sim, facts
        self.stop, self.com3, self.report, self.seconds = stop, com3, report, seconds
        self.files = files or {}
        self.fmt = fmt


SCENARIOS = [
    Scenario("the caller's key, caller ID with the name's spaces kept",
             ["--caller-id"], ["--cid", "5551234,JOHN  DOE JR", "--key", "A"],
             dict(status="0", rings="2", caller_number="5551234", caller_name="JOHN  DOE JR",
                  stop_code="65", key="A", reason="caller's key A", message_kept="whole", blocked="",
                  allowed="")),
    Scenario("a blocked caller: the entry that matched", ["--caller-id", "--block", "blocked"],
             ["--cid", "0900123,ACME"],
             dict(status="7", caller_number="0900123", caller_name="ACME", blocked="0900*", allowed="",
                  reason="", message_kept="none"),
             files={"blocked": "555*\n0900*  # premium\n"}),
    Scenario("an allowed caller wins over a block", ["--caller-id", "--rings", "4", "--block", "blocked",
                                                     "--allow", "allowed"],
             ["--cid", "0900123,ACME", "--key", "5"],
             dict(status="0", rings="2", blocked="", allowed="0900 123", key="5", message_kept="whole"),
             files={"blocked": "0900*\n", "allowed": "0900 123\n"}),
    Scenario("a private caller; a digit", ["--caller-id", "--rings", "3"], ["--cid", "private", "--key", "7"],
             dict(status="0", rings="3", caller_number="private", caller_name="", stop_code="55",
                  key="7", reason="caller's key 7", message_kept="whole")),
    Scenario("the length limit, without caller ID", ["--max-seconds", "1"], ["--no-event"],
             dict(status="0", rings="1", caller_number="unknown", caller_name="", stop_code="", key="",
                  reason="length limit", message_kept="whole", message_seconds="1.0")),
    Scenario("silence: an event that is no key", ["--caller-gone-hangs-up"], ["--caller-hangs-up", "silence"],
             dict(status="0", stop_code="113", key="", reason="silence", message_kept="whole")),
    Scenario("busy tone", [], ["--caller-hangs-up", "busy"],
             dict(status="0", stop_code="98", key="", reason="caller hung up")),
    Scenario("any other event", [], ["--event", "3"],
             dict(status="0", stop_code="3", key="", reason="modem event 3")),
    Scenario("a fax machine's calling tone", [], ["--key", "c"],
             dict(status="0", stop_code="99", key="", reason="a fax machine called")),
    Scenario("v253: the owner lifted the handset", V253, V253 + ["--handset-lifted"],
             dict(status="0", modem="v253", stop_code="72", key="", reason="the owner took the call",
                  message_kept="whole"),
             fmt="u8"),
    Scenario("a stop signal during the recording", [], ["--no-event"],
             dict(status="143", stop_code="", key="", reason="stopped", message_kept="whole"), stop=True,
             seconds=120),
    Scenario("a port that cannot be opened", [], None,
             dict(status="1", rings="0", caller_number="unknown", stop_code="", key="", reason="",
                  message_bytes="0", message_seconds="0.0", message_kept="none", answered=""),
             com3="/nonexistent/modem"),
]


def read_record(path):
    with open(path, "rb") as f:
        text = f.read()
    lines = text.decode("ascii").split("\n")
    assert lines[-1] == "", "the record does not end with a line break: %r" % text
    return dict(line.split("=", 1) for line in lines[:-1]), [line.split("=", 1)[0] for line in lines[:-1]]


def iso(text):
    when = datetime.datetime.fromisoformat(text)
    assert when.tzinfo is not None, "no offset in %r" % text
    return when


class ReportTest(Case):
    maxDiff = None

    PROGRAMS = ("ANSWER", "MODEMSIM")

    def start(self, i, sc, extra=()):
        d = os.path.join(self.tmp, "run-%d" % i)
        os.mkdir(d)
        dot = "" if sc.fmt == "rockwell" else "." + sc.fmt
        self.put("greet1%s.msg" % dot, message(700, 1), where=d)
        self.put("greet2%s.msg" % dot, message(300, 2), where=d)
        for name, text in sc.files.items():
            self.put(name, text.encode(), where=d)
        sim = None
        com3 = sc.com3
        if sc.sim is not None:
            caller = self.put("caller.msg", message(sc.seconds * BYTES_PER_SECOND[sc.fmt], 10 + i), where=d)
            sim = Sim(self, "--speed", 10, "--ring-after", 3, "--caller", caller, *sc.sim, where=d,
                      link=os.path.join(d, "modem"), timeout=150)
            com3 = sim.link
        args = sc.args + (["--report", sc.report] if sc.report else []) + list(extra)
        return d, sim, Answer(self, d, com3, args=args)

    def test_records(self):
        runs = [(sc,) + self.start(i, sc) for i, sc in enumerate(SCENARIOS)]
        for sc, d, sim, answer in runs:
            with self.subTest(sc.name):
                started = datetime.datetime.now().astimezone().replace(microsecond=0)
                if sc.stop:
                    answer.wait_for(RECORD_BANNER, 60)
                    sim.wait_event("connect-vrx", 60)
                    time.sleep(1)
                    answer.proc.signal(signal.SIGTERM)
                status = answer.wait(120)
                if sim and sc.stop:
                    sim.stop()   # it waits on for a hang-up the stopped call does not send
                elif sim:
                    sim.finish(30)
                diag = "\n--- trace\n" + "\n".join(answer.lines())
                record, keys = read_record(os.path.join(d, "rec"))
                self.assertEqual(keys, KEYS, diag)
                self.assertEqual(record["status"], str(status if status >= 0 else 128 - status), diag)
                self.assertEqual(record["complete"], "yes", diag)
                self.assertEqual(record["format"], sc.fmt, diag)
                self.assertEqual(record["modem"], sc.facts.get("modem", "rockwell"), diag)
                for key, value in sc.facts.items():
                    self.assertEqual(record[key], value, "%s%s" % (key, diag))
                self.assertMessage(record, os.path.join(d, "test.msg"), sc.fmt, diag)
                self.assertTimes(record, started, diag)
                # Written whole and renamed into place: nothing beside it.
                self.assertEqual(sorted(n for n in os.listdir(d) if n.startswith("rec")), ["rec"])

    def assertMessage(self, record, path, fmt, diag):
        """message_bytes and message_seconds are those of the test.msg left."""
        if record["message_kept"] == "none":
            self.assertEqual((record["message_bytes"], record["message_seconds"]), ("0", "0.0"), diag)
            return
        with open(path, "rb") as f:
            kept = f.read()
        self.assertGreater(len(kept), 2, diag)
        self.assertEqual(record["message_bytes"], str(len(kept)), diag)
        self.assertEqual(record["message_seconds"], "%.1f" % (len(played(kept)) / BYTES_PER_SECOND[fmt]),
                         diag)

    def assertTimes(self, record, before, diag):
        started, ended = iso(record["started"]), iso(record["ended"])
        now = datetime.datetime.now().astimezone()
        self.assertLessEqual(started, ended, diag)
        self.assertLessEqual(ended, now, diag)
        if record["answered"]:
            self.assertTrue(started <= iso(record["answered"]) <= ended, diag)
        self.assertLess((now - started).total_seconds(), 150, diag)

    def test_without_report_the_run_is_the_same(self):
        """The same call with and without --report: the same trace, and no
        record anywhere."""
        sc = SCENARIOS[0]
        with_it = self.start(0, sc)
        without = self.start(1, Scenario(sc.name, sc.args, sc.sim, {}, report=None))
        traces = []
        for d, sim, answer in (with_it, without):
            self.assertEqual(answer.wait(120), 0)
            sim.finish(30)
            traces.append(answer.lines())
        self.assertEqual(traces[0], traces[1])
        names = [sorted(n for n in os.listdir(d) if not n.startswith("simlog-")) for d, _, _ in (with_it, without)]
        self.assertEqual([n for n in names[0] if n != "rec"], names[1])
        self.assertIn("rec", names[0])

    def test_a_run_killed_outright_leaves_what_it_knew(self):
        """kill -9 in the recording, when no handler runs: the record of the
        ring wait stays, with the command set, the voice format and the
        caller, and says it is not complete."""
        cid = ["--cid", "5551234,JOHN DOE", "--no-event"]
        cases = [Scenario("rockwell", ["--caller-id"], cid, {}, seconds=20),
                 Scenario("v253", V253 + ["--caller-id"], V253 + cid, {"modem": "v253"}, seconds=20,
                          fmt="u8")]
        runs = [(sc,) + self.start(i, sc) for i, sc in enumerate(cases)]
        for sc, d, sim, answer in runs:
            with self.subTest(sc.name):
                started = datetime.datetime.now().astimezone().replace(microsecond=0)
                answer.wait_for(RECORD_BANNER, 60)
                sim.wait_event("connect-vrx", 60)
                time.sleep(0.5)
                answer.proc.signal(signal.SIGKILL)
                self.assertEqual(answer.wait(30), -signal.SIGKILL)
                sim.stop()
                diag = "\n--- trace\n" + "\n".join(answer.lines())
                record, keys = read_record(os.path.join(d, "rec"))
                self.assertEqual(keys, KEYS, diag)
                self.assertEqual(record, dict(record, complete="no", status="", ended="", answered="",
                                              modem=sc.facts.get("modem", "rockwell"), format=sc.fmt,
                                              rings="2", caller_number="5551234", caller_name="JOHN DOE",
                                              reason="", message_kept="none"), diag)
                self.assertLess((iso(record["started"]) - started).total_seconds(), 60, diag)
                self.assertEqual(sorted(n for n in os.listdir(d) if n.startswith("rec")), ["rec"])

    def test_a_full_disk_keeps_what_was_known(self):
        """test.msg and the record on a filesystem of their own (a small
        tmpfs, mounted in a user namespace so that any user can), which the
        caller's message fills: the message is cut, the record of the end
        cannot be written and one line says so, and the record of the ring
        wait stays beside the message, nothing else."""
        d = os.path.join(self.tmp, "full")
        disk = os.path.join(d, "disk")
        os.makedirs(disk)
        mount = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
                 'mount -t tmpfs -o size=32k tmpfs disk || exit 125; cp greet1.msg greet2.msg disk/ && '
                 'cd disk && "$@"; status=$?; cp rec test.msg ..; exit $status', "sh"]
        if not shutil.which("unshare"):
            self.skipTest("unshare (util-linux) is not installed")
        probe = subprocess.run(mount[:6] + ["mount -t tmpfs tmpfs disk"], cwd=d, capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no tmpfs of its own here (unshare --user --mount: %s)"
                          % probe.stderr.decode(errors="replace").strip())
        self.put("greet1.msg", message(700, 1), where=d)
        self.put("greet2.msg", message(300, 2), where=d)
        caller = message(60000, 3)
        sim = Sim(self, "--speed", 10, "--ring-after", 3, "--caller", self.put("caller.msg", caller, where=d),
                  "--cid", "5551234,JOHN DOE", where=d, link=os.path.join(d, "modem"), timeout=150)
        answer = Answer(self, d, sim.link, prefix=mount, args=["--caller-id", "--report", "rec"])
        status = answer.wait(120)
        sim.finish(30)
        lines = answer.lines()
        diag = "\n--- trace\n" + "\n".join(lines)
        self.assertEqual(status, 4, diag)
        with open(os.path.join(d, "test.msg"), "rb") as f:
            kept = f.read()
        self.assertPrefix(kept, b"\r\n" + caller, "test.msg")
        self.assertTrue(2 < len(kept) < len(caller), diag)
        cannot = [l for l in lines if l.startswith("Cannot ")]
        self.assertEqual(cannot, ["Cannot write test.msg: No space left on device (%d bytes kept)" % len(kept),
                                  "Cannot write the report rec (write): No space left on device"], diag)
        record, keys = read_record(os.path.join(d, "rec"))
        self.assertEqual(keys, KEYS, diag)
        self.assertEqual(record, dict(record, complete="no", status="", modem="rockwell", format="rockwell",
                                      caller_number="5551234", caller_name="JOHN DOE"), diag)

    def test_a_record_that_cannot_be_written(self):
        """One line says why; the run's status is the call's."""
        sc = Scenario("no place", SCENARIOS[1].args, SCENARIOS[1].sim, {}, report="gone/rec")
        d, sim, answer = self.start(0, sc)
        self.assertEqual(answer.wait(120), 0)
        sim.finish(30)
        self.assertEqual(answer.lines()[-1],
                         "Cannot write the report gone/rec (create): No such file or directory")
        self.assertFalse(os.path.exists(os.path.join(d, "gone")))


if __name__ == "__main__":
    unittest.main()
