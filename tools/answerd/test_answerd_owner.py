"""answerd for an owner who is away: what answer is told at each call, who
called and why each message ended (in the log, --list and the inbox), the
--on-message command, and the inbox's marks of new messages.

Real programs throughout: answerd as a process running the built answer
against modemsim, the --on-message command through sh, the inbox in headless
Chromium (skipped, naming it, when chromium or mgetty-pvftools is missing).
"""

import email
import html
import email.policy
import json
import os
import re
import shlex
import signal
import subprocess
import time
import unittest
import urllib.parse
import urllib.request
import wave

from rig.framing import played
from rig import browser
from rig.answerd import ANSWERD, Rig, parse_inbox, processes_under, pvftools_missing, wait_for
from test_answerd import HERE

# What a call leaves in its log and the listing, for each way a recording
# ends; the simulator plays the caller's message and then this event.
SILENCE = ["--event", "115"]      # DLE s
BUSY = ["--event", "98"]          # DLE b


def command_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


class AnswerOptionsTest(Rig):
    """What answerd tells answer, seen at the modem and in the trace."""

    def one_call(self, answerd_args, sim_args, caller_bytes=3600, variant=1):
        path, stream = self.caller("caller.msg", caller_bytes, variant)
        sim = self.sim("--caller", path, "--ring", "0", "--ring-after", "5", *sim_args)
        d = self.answerd("-v", "--max-pause", "0.3", "--calls", "1", *answerd_args)
        self.assertEqual(d.wait_exit(90), 0, d.text())
        sim.finish(90)
        names = self.messages_in_order()
        self.assertEqual(len(names), 1, d.text())
        return sim, d, names[0], stream

    def listing(self):
        r = subprocess.run([ANSWERD, "--list", self.box], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout)
        return r.stdout.decode("utf-8").splitlines()

    def inbox_entry(self):
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            page = parse_inbox(f.read())
        self.assertEqual(len(page.entries), 1)
        return page.entries[0]["text"]

    def test_the_defaults_answer_on_the_second_ring_and_hang_up_on_silence(self):
        sim, d, name, stream = self.one_call([], SILENCE + ["--cid", "5551234,JOHN DOE"])
        commands = sim.commands()
        self.assertIn("AT#CID=1", commands)
        trace = d.text()
        self.assertRegex(trace, r"\nring 1 of 2 \(type 0\)\nGot ring type 0\n")
        # The caller has gone: after the recording only the hang-up.
        self.assertEqual(commands[commands.index("AT#VRX"):], ["AT#VRX", "ATX", "ATV", "ath"])
        self.assertIn("\nThe caller has gone (silence): hanging up without the second greeting and the replay\n",
                      trace)
        self.assertEqual(self.read(name), b"\r\n" + stream)
        log = self.log_of(name)
        self.assertIn("\nCaller: 5551234 JOHN DOE\n", log)
        self.assertIn("\nanswerd: caller: 5551234 JOHN DOE\n", log)
        self.assertIn("\nanswerd: the recording ended: silence\n", log)
        [line] = self.listing()
        self.assertRegex(line, r"^\S+ \S+ +1\.0 s  5551234 JOHN DOE +silence +%s$" % re.escape(name))
        entry = self.inbox_entry()
        self.assertIn("5551234 JOHN DOE", entry)
        self.assertIn("silence", entry)

    def test_a_caller_who_hangs_up_unnoticed_is_ended_by_the_length_limit(self):
        # 20 s of message and no event at all: only the limit ends it.
        sim, d, name, stream = self.one_call(["--max-seconds", "3"], ["--no-event"], caller_bytes=72000)
        self.assertIn("\nStopped recording at the length limit of 3 s\n", d.text())
        kept = self.read(name)
        self.assertEqual(len(played(kept)), 3 * 3600)
        self.assertPrefix(kept, b"\r\n" + stream, name)
        self.assertIn("\nanswerd: the recording ended: length limit\n", self.log_of(name))
        [line] = self.listing()
        self.assertRegex(line, r"  length limit +%s$" % re.escape(name))
        # Not a caller gone: the greeting and the replay follow as usual.
        commands = sim.commands()
        self.assertEqual(commands[commands.index("ATV"):], ["ATV", "AT#VLS=2", "AT#VTX", "AT#VLS=2", "AT#VTX", "ath"])

    def test_each_default_can_be_turned_off(self):
        sim, d, name, stream = self.one_call(
            ["--no-caller-id", "--rings", "1", "--max-seconds", "0", "--no-caller-gone-hangs-up", "--modem",
             "rockwell"], BUSY)
        commands = sim.commands()
        # --modem rockwell: no question to the modem, the set-up at once
        self.assertEqual(commands[:3], ["AT", "ATV1", "AT-SDR=7"])
        self.assertNotIn("AT#CID=1", commands)
        self.assertNotIn("ring 1 of", d.text())
        self.assertEqual(commands[commands.index("ATV"):], ["ATV", "AT#VLS=2", "AT#VTX", "AT#VLS=2", "AT#VTX", "ath"])
        self.assertIn("\nanswerd: the recording ended: caller hung up\n", self.log_of(name))

    def test_options_answer_would_refuse_are_refused_at_the_start(self):
        for args, words in ((["--rings", "1"], "--no-caller-id"), (["--rings", "21"], "1 to 20"),
                            (["--max-seconds", "-1"], "--max-seconds"),
                            (["--on-message-limit", "0"], "--on-message-limit"),
                            (["--voice-format", "ulaw", "--modem", "rockwell"], "needs --modem auto or v253"),
                            (["--voice-format", "rockwell"], "needs --modem rockwell"),
                            (["--modem", "hayes"], "--modem: invalid choice"),
                            (["--calls", "0"], "--calls takes 1 or more")):
            d = self.answerd(*args)
            self.assertEqual(d.wait_exit(30), 2, args)
            self.assertIn(words, "\n".join(d.errors()), args)
        self.assertFalse(os.path.exists(self.messages))


class OnMessageTest(Rig):
    """The owner's command after each message: the details in the
    environment only, a time bound, and nothing it does loses a message or
    stops the service."""

    def calls(self, command, n=1, extra=()):
        d = self.answerd("--max-pause", "0.3", "--calls", str(n), "--on-message", command, *extra)
        for i in range(n):
            path, _ = self.caller("caller%d.msg" % i, 3600 * (i + 1), 40 + i)
            # The caller hangs up (busy tone): the shortest whole call.
            sim = self.sim("--caller", path, "--caller-hangs-up", "busy", "--ring", "0", "--ring-after", "5")
            self.assertEqual(sim.finish(90), 0)
        self.assertEqual(d.wait_exit(90), 0, d.text())
        names = self.messages_in_order()
        self.assertEqual(len(names), n, d.text())
        return d, names

    # A listing name as a line could send it: shell syntax, as a value only.
    NAME = "$(touch pwned); `touch pwned2` '\"$X"

    def test_the_command_gets_the_messages_details_in_its_environment(self):
        out = os.path.join(self.root, "told.json")
        # The command is the owner's own text; the values reach it only as
        # variables.
        command = ("python3 -c 'import json, os, sys; json.dump({k: os.environ.get(k) for k in sys.argv[1:]}, "
                   "open(os.environ[\"OUT\"], \"w\"))' MESSAGE MESSAGE_WAV MESSAGE_LOG CALLER_NUMBER CALLER_NAME "
                   "KEY REASON SECONDS MESSAGE_SECONDS; echo told")
        d = self.answerd("--max-pause", "0.3", "--calls", "1", "--on-message", command, env={"OUT": out})
        path, _ = self.caller("caller.msg", 5400, 3)
        # A number written in groups and the touch-tone key A: answer's
        # record keeps both as they are (the console's "Caller: 555 1234
        # NAME" cannot tell the number from the name).
        self.sim("--caller", path, "--key", "A", "--ring", "0", "--ring-after", "5",
                 "--cid", "555 1234," + self.NAME).finish(90)
        self.assertEqual(d.wait_exit(90), 0, d.text())
        [name] = self.messages_in_order()
        with open(out) as f:
            told = json.load(f)
        stem = os.path.join(self.messages, name[:-4])
        self.assertEqual(told["MESSAGE"], stem + ".msg")
        self.assertEqual(told["MESSAGE_LOG"], stem + ".log")
        self.assertEqual(told["MESSAGE_WAV"], "" if pvftools_missing() else stem + ".wav")
        self.assertEqual((told["CALLER_NUMBER"], told["CALLER_NAME"]), ("555 1234", self.NAME))
        for planted in ("pwned", "pwned2"):   # the name ran nothing
            for where in (self.root, self.messages, self.box):
                self.assertFalse(os.path.lexists(os.path.join(where, planted)), planted)
        self.assertEqual((told["KEY"], told["REASON"], told["SECONDS"], told["MESSAGE_SECONDS"]),
                         ("A", "caller's key A", "1.5", "1.5"))
        log = self.log_of(name)
        self.assertIn("\nanswerd: recording stopped by code 65, caller pressed A\n", log)
        self.assertIn("\nanswerd: --on-message command said: told\nanswerd: --on-message command done\n", log)
        self.assertTrue(log.endswith("answerd: call finished\n"), log[-300:])

    def test_the_mail_example_sends_the_sound_file(self):
        """contrib/answerd-mail, as the README gives it, with a sendmail
        that keeps what it is given."""
        bin_dir = os.path.join(self.root, "bin")
        os.mkdir(bin_dir)
        mail = os.path.join(self.root, "mail.txt")
        with open(os.path.join(bin_dir, "sendmail"), "w") as f:
            f.write('#!/bin/sh\necho "$*" > "$MAIL_OUT.args"\ncat > "$MAIL_OUT"\n')
        os.chmod(os.path.join(bin_dir, "sendmail"), 0o755)
        script = os.path.join(os.path.dirname(HERE), "..", "contrib", "answerd-mail")
        d = self.answerd("--max-pause", "0.3", "--calls", "1", "--on-message",
                         shlex.quote(os.path.realpath(script)) + " owner@example.com",
                         env={"MAIL_OUT": mail, "PATH": bin_dir + os.pathsep + os.environ["PATH"]})
        path, _ = self.caller("caller.msg", 5400, 3)
        self.sim("--caller", path, "--key", "7", "--ring", "0", "--ring-after", "5").finish(90)
        self.assertEqual(d.wait_exit(90), 0, d.text())
        [name] = self.messages_in_order()
        self.assertIn("--on-message command done", self.log_of(name))
        with open(mail + ".args") as f:
            self.assertEqual(f.read().split(), ["-t", "-i"])
        with open(mail, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        self.assertEqual(msg["To"], "owner@example.com")
        self.assertEqual(msg["Subject"], "Message from unknown (1.5 s)")
        parts = list(msg.iter_parts())
        self.assertIn("the recording ended: caller's key 7", parts[0].get_content())
        if pvftools_missing():
            self.assertEqual(len(parts), 1)   # no sound file to attach
        else:
            self.assertEqual(len(parts), 2)
            self.assertEqual(parts[1].get_content_type(), "audio/wav")
            self.assertEqual(parts[1].get_content(), self.read(name[:-4] + ".wav"))

    def test_a_failing_or_hanging_command_is_reported_and_the_service_goes_on(self):
        for what, command, note in (
                ("fails", "echo no mail today >&2; exit 3", "--on-message command exited with status 3"),
                ("hangs", "sleep 600", "--on-message command took longer than 1 s; stopped"),
                ("hangs in the background", "sleep 600 & echo started", "took longer than 1 s; stopped"),
                ("is no command", "/nonexistent/notify", "--on-message command exited with status 127")):
            with self.subTest(what):
                started = time.monotonic()
                d, names = self.calls(command, n=2, extra=["--on-message-limit", "1"])
                self.assertLess(time.monotonic() - started, 60)
                for name in names:
                    self.assertTrue(os.path.getsize(os.path.join(self.messages, name)) > 3600, name)
                    log = self.log_of(name)
                    self.assertIn(note + "; the message is kept all the same\n", log)
                    self.assertTrue(log.endswith("answerd: call finished\n"), log[-300:])
                errors = "\n".join(d.errors())
                self.assertEqual(errors.count("--on-message command for "), 2, errors)
                # nothing the command started outlives its bound
                self.assertEqual(processes_under(self.messages), [])
                for s in self.sims:
                    s.stop()
                self.sims.clear()
                for n in os.listdir(self.messages):
                    os.unlink(os.path.join(self.messages, n))

    def test_a_stop_signal_stops_the_command_and_keeps_the_message(self):
        d = self.answerd("--max-pause", "0.3", "--on-message", "sleep 600")
        path, stream = self.caller("caller.msg", 3600, 5)
        self.sim("--caller", path, "--key", "7", "--ring", "0", "--ring-after", "5")
        wait_for("the command", lambda: any(command_of(p).startswith(b"sleep")
                                            for p in processes_under(self.messages)), 60)
        d.proc.send_signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(30), 0, d.text())
        [name] = self.messages_in_order()
        self.assertEqual(self.read(name), b"\r\n" + stream)
        self.assertIn("--on-message command stopped: answerd was stopped", self.log_of(name))
        self.assertEqual(processes_under(self.messages), [])


class OneLengthTest(Rig):
    """A Rockwell message that holds the mark of deleted silence: a modem with
    silence deletion (AT#VSD=1) sends the 16-bit word 1C C1 and a count in
    place of the silence, and the decoder puts the silence back. The WAV is
    then seconds longer than the data at 3,600 bytes a second, and --list,
    the inbox, answerd's line and --on-message all give the WAV's length."""

    def test_every_place_gives_the_length_a_listener_hears(self):
        if pvftools_missing():
            self.skipTest(pvftools_missing())
        data = bytearray(b"\x77" * 3600)          # 1 s; no mark of its own
        data[1000:1004] = b"\x1c\xc1\xff\xff"     # at an even place, as the modem's words are
        path = os.path.join(self.root, "caller.msg")
        with open(path, "wb") as f:
            f.write(bytes(data))                    # no DLE in it: nothing to double
        out = os.path.join(self.root, "told.json")
        command = ("python3 -c 'import json, os; json.dump(os.environ.get(\"MESSAGE_SECONDS\"), "
                   "open(os.environ[\"OUT\"], \"w\"))'")
        d = self.answerd("--max-pause", "0.3", "--calls", "1", "--on-message", command, env={"OUT": out})
        self.sim("--caller", path, "--key", "7", "--ring", "0", "--ring-after", "5").finish(90)
        self.assertEqual(d.wait_exit(90), 0, d.text())
        [name] = self.messages_in_order()
        with wave.open(os.path.join(self.messages, name[:-4] + ".wav")) as w:
            heard = w.getnframes() / w.getframerate()
        self.assertGreater(heard, len(data) / 3600 + 4, "the decoder put no silence back")
        shown = "%.1f" % heard
        with open(out) as f:
            self.assertEqual(json.load(f), shown, "MESSAGE_SECONDS")
        r = subprocess.run([ANSWERD, "--list", self.box], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=30)
        self.assertRegex(r.stdout.decode(), r"^\S+ \S+ +%s s  " % re.escape(shown))
        with open(os.path.join(self.messages, "index.html"), encoding="utf-8") as f:
            [entry] = parse_inbox(f.read()).entries
        self.assertIn("%s s" % shown, entry["text"])
        self.assertIn(": %s s message (key 7), %s" % (shown, name), "\n".join(d.own()))


class InboxNewMarksTest(Rig):
    """Two messages in the inbox, opened in headless Chromium: both are new;
    the players know each message's length before anything is played; once
    one is played, a fresh load of the page shows only the other as new."""

    LABELS = ("user",)

    HARNESS = """<!DOCTYPE html>
<html><body><pre id="result">waiting</pre>
<script>
var INBOX = %s;
function state(doc) {
  return Array.prototype.map.call(doc.querySelectorAll("li.message"), function (li) {
    var audio = li.querySelector("audio");
    var caller = li.querySelector(".caller"), reason = li.querySelector(".reason");
    return {new: !!li.querySelector(".new"), duration: audio ? audio.duration : null,
            bold: !!li.querySelector("b"),
            caller: caller ? caller.textContent : null, reason: reason ? reason.textContent : null};
  });
}
function load(then) {
  var frame = document.createElement("iframe");
  frame.onload = function () { then(frame.contentDocument); };
  frame.src = INBOX;
  document.body.appendChild(frame);
}
load(function (doc) {
  var audios = doc.querySelectorAll("audio");
  var tries = 0;
  (function ready() {
    var known = Array.prototype.every.call(audios, function (a) { return a.readyState >= 1; });
    if (!known && ++tries < 200) return setTimeout(ready, 50);
    var before = state(doc);
    audios[0].muted = true;
    audios[0].play().catch(function () {});
    setTimeout(function () {
      load(function (again) {
        document.getElementById("result").textContent = JSON.stringify({before: before, after: state(again)});
      });
    }, 500);
  })();
});
</script></body></html>
"""

    def test_new_until_played_and_the_length_known_up_front(self):
        if not browser.binary():
            self.skipTest(browser.MISSING)
        if pvftools_missing():
            self.skipTest(pvftools_missing())   # no sound files: no players to play
        d = self.answerd("--max-pause", "0.3", "--calls", "2")
        lengths = []
        for i, (n, cid) in enumerate(((9000, "5551234,<b>O'Hara & Co</b>"), (18000, "private"))):   # 2.5 s, 5 s
            path, stream = self.caller("caller%d.msg" % i, n, 60 + i)
            self.sim("--caller", path, "--key", "5", "--ring", "0", "--ring-after", "5", "--cid", cid).finish(90)
            lengths.append((len(played(stream)) + 2) / 3600)
        self.assertEqual(d.wait_exit(90), 0, d.text())

        harness = os.path.join(self.root, "harness.html")
        inbox = urllib.parse.urljoin("file:", urllib.request.pathname2url(os.path.join(self.messages, "index.html")))
        with open(harness, "w") as f:
            f.write(self.HARNESS % json.dumps(inbox))
        result = browser.element_text(browser.dump_dom(
            harness, self.root, "--allow-file-access-from-files", "--autoplay-policy=no-user-gesture-required",
            "--virtual-time-budget=30000"), "result")
        self.assertIsNotNone(result, "the harness wrote no result")
        self.assertNotEqual(result, "waiting", "the harness did not finish")
        seen = json.loads(html.unescape(result))
        before, after = seen["before"], seen["after"]
        self.assertEqual([e["new"] for e in before], [True, True], seen)
        # newest first: the second call's message leads
        callers = ["private", "5551234 <b>O'Hara & Co</b>"]
        for entry, secs, caller in zip(before, lengths[::-1], callers):
            self.assertAlmostEqual(entry["duration"], secs, delta=0.01)
            self.assertEqual((entry["caller"], entry["reason"], entry["bold"]), (caller, "caller's key 5", False))
        self.assertEqual([e["new"] for e in after], [False, True], seen)


if __name__ == "__main__":
    unittest.main()
