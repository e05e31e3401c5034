"""answer-inbox holding against what someone on the owner's network can
try, each tried on the real server over loopback (whose 127.0.0.0/8 gives
the attacks their many addresses): clients that never finish a request or
a TLS handshake, a flood of connections and a server out of descriptors,
guesses from one address and from many, a changed or badly kept password
file, and requests for what the index does not list. The owner's requests
must be answered meanwhile, within generous bounds; how fast is for the
benchmark (bench/run --only inbox)."""

import os
import re
import resource
import socket
import threading
import time
import unittest
import urllib.parse

from answer_inbox import guessing
from rig.crowd import Crowd
from rig.spool import put_message, stem_of
from inbox_case import Inbox, basic

OWNER_BOUND = 5.0     # seconds the owner's page may take while attacked (alone: a few ms)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


class SlowClientsTest(Inbox):
    """Clients that never finish a request, or a handshake, hold nothing
    the owner needs; nor does a flood of connections, nor a server that is
    out of descriptors."""

    TIME_BOUND = 300

    def owner_is_answered(self, cookie, times=4, gap=2.5, bound=OWNER_BOUND):
        for _ in range(times):
            start = time.monotonic()
            status, _, body = self.ask("GET", "/", password=None, cookie=cookie)
            took = time.monotonic() - start
            self.assertEqual(status, 200, body[:200])
            self.assertIn(b"CALLER 2", body)
            self.assertLess(took, bound, "the owner's page took %.1f s" % took)
            time.sleep(gap)

    def test_silent_and_slow_clients_hold_nothing(self):
        timeout = 6
        for case in ("http", "https", "http, all from the owner's address"):
            with self.subTest(case):
                tls = self.certificate() if case == "https" else []
                self.serve("--client-timeout", str(timeout), *tls)
                cookie, _ = self.login()
                before = rss_kb(self.proc.pid)
                crowd = Crowd(self, self.host, self.port)
                own = case.endswith("address")
                crowd.silent(50 if not own else 100, ["127.0.0.1"] if own else ["127.0.2.%d" % n for n in range(1, 11)])
                crowd.slow(8, ["127.0.0.1"] if own else ["127.0.3.%d" % n for n in range(1, 9)],
                           tls=self.context if tls else None)
                if tls:   # and two that finished their handshake, then said nothing
                    crowd.silent(2, ["127.0.4.1", "127.0.4.2"], tls=self.context)
                self.owner_is_answered(cookie)
                # Each slow one was cut off by the bound on its whole head,
                # though it never paused longer than 4 s.
                deadline = time.monotonic() + timeout + 10
                while len(crowd.cut) < 8 and time.monotonic() < deadline:
                    time.sleep(0.2)
                self.assertEqual(len(crowd.cut), 8, "slow clients still held: %d" % (8 - len(crowd.cut)))
                self.assertLess(max(crowd.cut.values()), timeout + 5, crowd.cut.values())
                self.assertLess(rss_kb(self.proc.pid) - before, 30000)
                crowd.close()
                self.proc.terminate()

    def test_out_of_descriptors_it_pauses_and_serves_again(self):
        limit = 128

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        self.serve(preexec=few_descriptors)
        cookie, _ = self.login()
        crowd = Crowd(self, self.host, self.port)
        crowd.silent(152, ["127.0.5.%d" % n for n in range(1, 20)])
        time.sleep(2)
        self.owner_is_answered(cookie, times=2, gap=1, bound=15)
        crowd.close()
        time.sleep(1)
        self.owner_is_answered(cookie, times=2, gap=0.5)
        said = self.err.lines()
        self.assertFalse([l for l in said if "Traceback" in l or "Errno" in l], said[:5])
        self.assertLessEqual(len([l for l in said if "cannot take a connection" in l]), 2, said)
        self.assertLess(sum(len(l) for l in said), 4000)
        self.assertTrue(self.proc.alive())



class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class GuessRuleTest(unittest.TestCase):
    """The rule of guessing.py alone, on a clock of the test's: the buckets,
    the pause of each, the one hash a second of all."""

    def test_addresses_share_buckets_by_the_rule(self):
        for address, bucket in (("192.0.2.7", "192.0.2.7"), ("127.0.0.1", "127.0.0.1"),
                                ("::ffff:192.0.2.7", "192.0.2.7"), ("2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"),
                                ("2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"),
                                ("2001:db8:1:3::1", "2001:db8:1:3::/64"), ("fe80::1%eth0", "fe80::/64"),
                                ("::1", "::/64"), ("not an address", "not an address")):
            self.assertEqual(guessing.bucket_of(address), bucket, address)
        self.assertNotEqual(guessing.bucket_of("192.0.2.7"), guessing.bucket_of("192.0.2.8"))

    def budget(self):
        clock = Clock()
        return guessing.GuessBudget(clock=clock), clock

    @staticmethod
    def ask(budget, bucket, told):
        return budget.ask(bucket, told.append)

    def test_one_hash_at_a_time_and_a_second_apart(self):
        budget, clock = self.budget()
        told = []
        burst = [self.ask(budget, "192.0.2.1", told) for _ in range(8)]
        # A burst from a new address: one hashed now, LINE wait, the rest
        # told to try again.
        self.assertEqual([t.granted for t in burst].count(True), 1)
        self.assertEqual([t.granted for t in burst].count(None), guessing.LINE)
        self.assertEqual([t.granted for t in burst].count(False), 8 - 1 - guessing.LINE)
        burst[0].done(False)
        clock.now += 0.5
        budget.run()
        self.assertEqual([t.granted for t in burst].count(True), 1, "a second hash within a second")
        clock.now += 0.5
        budget.run()
        self.assertEqual([t.granted for t in burst].count(True), 2)
        # From many addresses at once, still one a second.
        others = [self.ask(budget, "198.51.100.%d" % n, told) for n in range(50)]
        granted = 0
        for _ in range(40):
            for t in others + burst:
                if t.granted and not t.reported:
                    t.done(False)
                    granted += 1
            clock.now += 0.25
            budget.run()
        self.assertLessEqual(granted, 11)

    def test_a_new_address_goes_first_and_a_paced_one_waits(self):
        budget, clock = self.budget()
        told = []
        # Twenty addresses that have guessed twice each wait for the next hash.
        for n in range(20):
            for _ in range(2):
                t = self.ask(budget, "198.51.100.%d" % n, told)
                while not t.granted:
                    clock.now += 1
                    budget.run()
                t.done(False)
        waiting = [self.ask(budget, "198.51.100.%d" % n, told) for n in range(20)]
        clock.now += 1
        budget.run()
        granted = [t for t in waiting if t.granted]
        granted[0].done(False)
        fresh = self.ask(budget, "192.0.2.9", told)
        clock.now += 1
        budget.run()
        self.assertTrue(fresh.granted, "the new address waited behind the guessers")
        fresh.done(True)
        # An address past its free tries waits its pause (held, not refused),
        # and its right password then goes through and clears it.
        for _ in range(guessing.FREE_TRIES + 3):
            t = self.ask(budget, "203.0.113.1", told)
            while t.granted is None:
                clock.now += 0.5
                budget.run()
            self.assertTrue(t.granted)
            t.done(False)
        last_wrong = clock.now
        owner = self.ask(budget, "203.0.113.1", told)
        while owner.granted is None and clock.now < last_wrong + 60:
            clock.now += 0.5
            budget.run()
        self.assertTrue(owner.granted)
        self.assertGreaterEqual(clock.now - last_wrong, guessing.pause_after(guessing.FREE_TRIES + 3))
        owner.done(True)
        again = self.ask(budget, "203.0.113.1", told)
        clock.now += 1
        budget.run()
        self.assertTrue(again.granted)


class GuessingTest(Inbox):
    """Guesses on the real server: from one address, from many, and the
    owner beside a guesser."""

    TIME_BOUND = 300

    def hashed(self, source=None):
        """(when, line) of each wrong password hashed so far, from the
        addresses that begin with source (or end there, with a "$")."""
        pattern = re.compile("wrong password from %s" % re.escape(source or "").replace(r"\$", "$"))
        with self.err.cond:
            return [(t, l) for t, l in self.err.items if pattern.search(l)]

    def guess(self, source, n, timeout=90):
        try:
            return self.ask("GET", "/", password="guess %s %d" % (source, n), source=source, timeout=timeout)[0]
        except OSError:
            return None

    def test_a_burst_from_one_address_is_hashed_one_at_a_time(self):
        self.serve()
        answers = []
        burst = [threading.Thread(target=lambda n=n: answers.append(self.guess("127.0.0.5", n))) for n in range(8)]
        for t in burst:
            t.start()
        for t in burst:
            t.join(120)
        self.assertEqual(len(answers), 8)
        self.assertLessEqual(set(answers), {401, 429})
        stamps = [t for t, _ in self.hashed("127.0.0.5$")]
        self.assertLessEqual(len(stamps), 1 + guessing.LINE)
        # A stamp is when a hash's line was read, after the hash: one slowed
        # by a busy machine brings the next line nearer; the pace is in the
        # whole burst's span, and no two come together.
        self.assertGreaterEqual(stamps[-1] - stamps[0], 0.9 * (len(stamps) - 1), stamps)
        self.assertTrue(all(b - a >= 0.5 for a, b in zip(stamps, stamps[1:])), stamps)

    def test_a_guess_whose_client_left_is_not_hashed(self):
        self.serve()
        for n in range(guessing.FREE_TRIES + 1):
            self.assertEqual(self.guess("127.0.0.5", n), 401)
        # Paced now: three guesses sent, and their clients gone at once.
        for n in range(3):
            s = socket.create_connection((self.host, self.port), source_address=("127.0.0.5", 0))
            s.sendall(b"GET / HTTP/1.1\r\nHost: inbox\r\nAuthorization: %s\r\n\r\n"
                      % basic("gone %d" % n).encode())
            s.close()
        start = time.monotonic()
        self.assertEqual(self.ask("GET", "/", source="127.0.0.5")[0], 200)
        self.assertLess(time.monotonic() - start, 10)
        self.assertEqual(len(self.hashed("127.0.0.5$")), guessing.FREE_TRIES + 1)

    def test_many_addresses_share_one_hash_a_second(self):
        self.serve()
        device, _ = self.login()
        sources = ["127.0.6.%d" % n for n in range(1, 13)]
        done = threading.Event()
        self.addCleanup(done.set)

        def attacker(source):
            n = 0
            while not done.is_set() and n < 200:
                self.guess(source, n, timeout=90)
                n += 1
        attackers = [threading.Thread(target=attacker, args=(source,), daemon=True) for source in sources]
        for t in attackers:
            t.start()
        # Once every attacking address has guessed: a device logged in
        # before never waits, and a new one is let in ahead of them.
        deadline = time.monotonic() + 60
        while not all(self.hashed(s + "$") for s in sources):
            self.assertLess(time.monotonic(), deadline, "the attackers got too few hashes")
            time.sleep(0.2)
        start = time.monotonic()
        self.assertEqual(self.ask("GET", "/", password=None, cookie=device, source=sources[0])[0], 200)
        self.assertLess(time.monotonic() - start, OWNER_BOUND)
        start = time.monotonic()
        self.assertEqual(self.ask("GET", "/", source="127.0.0.9")[0], 200)
        self.assertLess(time.monotonic() - start, OWNER_BOUND)
        time.sleep(3)
        done.set()
        # Each address had its first hash before any had a second.
        first = [l.rsplit(" ", 1)[1] for _, l in self.hashed("127.0.6.")][:len(sources)]
        self.assertEqual(sorted(first), sorted(sources))
        stamps = [t for t, _ in self.hashed("127.0.6.")]
        span = stamps[-1] - stamps[0]
        self.assertLessEqual(len(stamps), span / guessing.HASH_SPACING + 2, "%d hashes in %.1f s" % (len(stamps), span))

    def test_the_owner_beside_a_guesser_is_slowed_never_shut_out(self):
        self.serve()
        device, _ = self.login()
        done = threading.Event()

        def attacker():
            # At the end of every pause, the next guess: asked again and
            # again while refused.
            n, stop = 0, time.monotonic() + 200
            while not done.is_set() and n < 10000 and time.monotonic() < stop:
                if self.guess("127.0.0.1", n, timeout=90) == 429:
                    time.sleep(0.02)
                n += 1
        threading.Thread(target=attacker, daemon=True).start()
        self.addCleanup(done.set)
        deadline = time.monotonic() + 60
        while len(self.hashed("127.0.0.1$")) < guessing.FREE_TRIES + 2:
            self.assertLess(time.monotonic(), deadline, "the guesser got no hashes")
            time.sleep(0.2)
        start = time.monotonic()
        self.assertEqual(self.ask("GET", "/status", password=None, cookie=device)[0], 200)
        self.assertLess(time.monotonic() - start, OWNER_BOUND)
        deadline = time.monotonic() + 90
        while True:
            status, headers, _ = self.ask("GET", "/", timeout=120)
            if status == 200:
                break
            self.assertEqual(status, 429)
            self.assertLess(time.monotonic(), deadline, "the owner was kept out")
            time.sleep(4.3)   # tried again, as a person would, knowing nothing of the pause
        done.set()


class PasswordFileTest(Inbox):
    """The password file: a new password without a restart, and a file
    that others could read never used."""

    def wait_until_refused(self, cookie):
        deadline = time.monotonic() + 10
        while self.ask("GET", "/status", password=None, cookie=cookie)[0] != 401:
            self.assertLess(time.monotonic(), deadline, "the old session still works")
            time.sleep(0.2)

    def test_a_new_password_takes_effect_and_ends_the_old_sessions(self):
        self.serve()
        cookie, _ = self.login()
        # As the owner's guide says: the file written anew, in place.
        self.hash_into(self.password_file, "a new one")
        self.wait_until_refused(cookie)
        self.assertEqual(self.ask("GET", "/", source="127.0.0.7")[0], 401)
        status, headers, _ = self.ask("GET", "/", password="a new one", source="127.0.0.8")
        self.assertEqual(status, 200)
        cookie = headers["set-cookie"].split(";")[0]
        self.assertEqual([l for l in self.err.lines() if "has a new password" in l],
                         ["answer-inbox: the password file %s has a new password: it is in force, every session "
                          "made before has ended" % self.password_file])
        # Or put in its place by a rename, as an editor does.
        other = os.path.join(self.tmp, "password.new")
        self.hash_into(other, "and another")
        os.rename(other, self.password_file)
        self.wait_until_refused(cookie)
        self.assertEqual(self.ask("GET", "/", password="and another", source="127.0.0.9")[0], 200)

    def test_a_password_file_others_can_read_is_refused(self):
        self.serve()
        cookie, _ = self.login()
        os.chmod(self.password_file, 0o644)
        self.wait_until_refused(cookie)
        self.assertEqual(self.ask("GET", "/", source="127.0.0.7")[0], 401)
        fix = "chmod 640 %s" % self.password_file
        deadline = time.monotonic() + 10   # the line is read from the server's stderr as it comes
        while not any(fix in l for l in self.err.lines()):
            self.assertLess(time.monotonic(), deadline, self.err.lines())
            time.sleep(0.1)
        said = [l for l in self.err.lines() if fix in l]
        self.assertEqual(len(said), 1, self.err.lines())
        self.assertIn("can be read by every user of this machine", said[0])
        os.chmod(self.password_file, 0o640)
        deadline = time.monotonic() + 10
        while self.ask("GET", "/", source="127.0.0.8")[0] != 200:
            self.assertLess(time.monotonic(), deadline, "the mended file is not used")
            time.sleep(0.5)


class ListedOnlyTest(Inbox):
    """Only what the index lists, and only the spool's own plain files."""

    def act(self, cookie, token, path, name):
        status, headers, _ = self.ask("POST", path, body={"token": token, "line": "0", "name": name},
                                      password=None, cookie=cookie)
        return status

    def test_actions_take_only_what_the_index_lists(self):
        messages = os.path.join(self.box, "messages")
        calls = self.put("calls.log", b"2026-01-01 10:00 5550000 blocked\n", messages)
        before = sorted(os.listdir(messages))
        self.serve()
        cookie, token = self.login()
        for path in ("/delete", "/played", "/block"):
            for name in ("calls", "calls.log", "calls.msg", "none.msg", self.names[0][:-4], self.names[0][:-4] + ".log",
                         "../ttyS0/messages/" + self.names[0], "."):
                self.assertIn(self.act(cookie, token, path, name), (303, 404), (path, name))
        self.assertTrue(os.path.exists(calls))
        self.assertEqual(sorted(f for f in os.listdir(messages) if not f.startswith(".index")), before)
        self.assertFalse(os.path.lexists(os.path.join(self.box, "blocked")))
        # The name the index lists works.
        self.assertEqual(self.act(cookie, token, "/played", self.names[0]), 204)

    def test_a_file_with_another_name_is_not_served(self):
        messages = os.path.join(self.box, "messages")
        outside = self.put("outside", b"the board's own file\n", self.work)
        stem = self.names[1][:-4]
        os.unlink(os.path.join(messages, stem + ".log"))
        os.link(outside, os.path.join(messages, stem + ".log"))
        os.link(os.path.join(messages, self.names[2]), os.path.join(self.work, "a copy"))
        self.serve()
        cookie, _ = self.login()
        self.assertEqual(self.ask("GET", "/m/0/%s.log" % self.names[0][:-4], password=None, cookie=cookie)[0], 200)
        for path in ("/m/0/%s.log" % stem, "/m/0/" + self.names[2]):
            status, _, body = self.ask("GET", path, password=None, cookie=cookie)
            self.assertEqual(status, 404, path)
            self.assertNotIn(b"board's own", body)

    def test_a_name_that_is_not_utf8_is_shown_escaped(self):
        messages = os.path.join(self.box, "messages")
        stem = stem_of(time.time()) + os.fsdecode(b"-\xff\xfe")
        name = put_message(messages, stem, caller="5551234 ODD")
        quoted = urllib.parse.quote(os.fsencode(name), safe="")
        self.serve()
        cookie, token = self.login()
        for query in ("", "?page=1", "?q=ODD", "?q=555"):
            self.assertIn(quoted, self.page(cookie, query), query)
        status, _, body = self.ask("GET", "/status", password=None, cookie=cookie)
        self.assertEqual(status, 200)
        self.assertTrue(body.decode("ascii").endswith('"0/%s"}' % quoted), body)
        self.assertEqual(self.ask("GET", "/m/0/" + quoted, password=None, cookie=cookie)[0], 200)
        self.assertEqual(self.act(cookie, token, "/played", quoted), 204)
        self.assertEqual(self.act(cookie, token, "/delete", quoted), 303)
        self.assertFalse(os.path.exists(os.path.join(messages, name)))


if __name__ == "__main__":
    unittest.main()
