"""The served inbox's figures (bench/run --only inbox): answer-inbox as a
process on a spool of 60 messages, on loopback, its attackers from
addresses of their own in 127.0.0.0/8.

- the owner's first page (GET / with a session, a new connection each
  time, so under TLS with its handshake), alone and while 50 silent
  connections, 8 that send a header line every 4 s and (under TLS) 2 silent
  ones after their handshake are held: one of each side by side, five
  rounds; goal: the attacked median within 2 × the one alone, and under 1 s;
  the server's memory before and at the end;
- guessing: from 40 addresses, each sending wrong passwords one after the
  other, the hashes a second of the whole server (goal ≤ 1, bursts
  included), and meanwhile the time a new address's right password takes to
  be let in, beside the same with no guesser (five of each); goal ≤ 2 s;
- out of descriptors (128 allowed, 152 connections held): the owner's page,
  and the lines the server wrote (goal: at most one a minute).
"""

import base64
import http.client
import os
import re
import resource
import ssl
import statistics
import subprocess
import threading
import time

from rig.crowd import Crowd
from rig.process import Cleanups, Lines, Proc
from rig.spool import fill

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INBOX = os.path.join(ROOT, "tools", "answer-inbox", "answer-inbox")
PASSWORD = "bench horse battery"
SERVING = re.compile(r"^answer-inbox: serving .* at (https?)://([^/]+)/$")
RATIO_GOAL = 2.0
PAGE_GOAL = 1.0        # s
HASH_RATE_GOAL = 1.0   # hashes a second, the whole server
NEW_DEVICE_GOAL = 2.0  # s
ROUNDS = 5


def basic(password):
    return "Basic " + base64.b64encode(("owner:%s" % password).encode()).decode()


def vm(pid, field):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^%s:\s+(\d+)" % field, f.read(), re.M).group(1))


class Served:
    """answer-inbox serving the bench's spool."""

    def __init__(self, scope, work, tls=False, preexec=None, log=print):
        self.tls = tls
        args = []
        self.context = None
        if tls:
            cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                            cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                            "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=60)
            self.context = ssl.create_default_context(cafile=cert)
            args = ["--tls-cert", cert, "--tls-key", key]
        self.proc = Proc(scope, [INBOX, "--listen", "127.0.0.1:0", "--password-file",
                                 os.path.join(work, "password"), *args, os.path.join(work, "ttyS0")],
                         preexec=preexec, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Lines(self.proc.popen.stdout.fileno())
        self.err = Lines(self.proc.popen.stderr.fileno())
        self.proc.readers += [self.out, self.err]
        _, _, line = self.out.wait_for(SERVING, 30)
        host, port = SERVING.match(line).group(2).rsplit(":", 1)
        self.host, self.port = host, int(port)
        self.cookie = None

    def ask(self, password=None, source=None, timeout=30):
        """(status, seconds) of GET / with the session, or the password."""
        where = (source, 0) if source else None
        start = time.monotonic()
        if self.tls:
            conn = http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=self.context,
                                               source_address=where)
        else:
            conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout, source_address=where)
        try:
            headers = {"Authorization": basic(password)} if password else {"Cookie": self.cookie}
            conn.request("GET", "/", headers=headers)
            r = conn.getresponse()
            r.read()
            if r.status == 200 and password:
                self.cookie = r.getheader("Set-Cookie").split(";")[0]
            return r.status, time.monotonic() - start
        except OSError:
            return None, time.monotonic() - start
        finally:
            conn.close()

    def hashed(self):
        """When each wrong password was hashed."""
        with self.err.cond:
            return [t for t, l in self.err.items if "wrong password from" in l]

    def guessers(self):
        """The addresses whose wrong passwords were hashed."""
        with self.err.cond:
            return {l.rsplit(" ", 1)[1] for _, l in self.err.items if "wrong password from" in l}


def spool(work):
    fill(os.path.join(work, "ttyS0", "messages"), 60, sound=True)
    with open(os.path.join(work, "password"), "w") as out:
        subprocess.run([INBOX, "--hash-password"], input=PASSWORD + "\n", stdout=out, text=True, check=True,
                       timeout=30)


def first_page(log, work, tls):
    scope = Cleanups()
    try:
        served = Served(scope, work, tls)
        served.ask(PASSWORD)
        for _ in range(3):
            served.ask()   # warm: the index open, the pages' code run once
        before = vm(served.proc.pid, "VmRSS")
        alone, attacked, rss = [], [], []
        for k in range(ROUNDS):
            log(f"[inbox] {'https' if tls else 'http'}: round {k + 1}/{ROUNDS}")
            alone.append(served.ask()[1])
            crowd = Crowd(scope, served.host, served.port)
            crowd.silent(50, ["127.0.2.%d" % n for n in range(1, 11)])
            crowd.slow(8, ["127.0.3.%d" % n for n in range(1, 9)], tls=served.context)
            if tls:
                crowd.silent(2, ["127.0.4.1", "127.0.4.2"], tls=served.context)
            time.sleep(1.5)
            status, took = served.ask()
            attacked.append(took if status == 200 else float("inf"))
            rss.append(vm(served.proc.pid, "VmRSS"))
            crowd.close()
        return dict(alone=alone, attacked=attacked, rss_before=before, rss=rss,
                    hwm=vm(served.proc.pid, "VmHWM"))
    finally:
        scope.close()


def guessing(log, work):
    scope = Cleanups()
    done = threading.Event()
    try:
        served = Served(scope, work)
        quiet = []
        for k in range(ROUNDS):
            time.sleep(1.2)   # the last hash's second is over
            status, took = served.ask(PASSWORD, source="127.0.8.%d" % (k + 1))
            quiet.append(took if status == 200 else float("inf"))
        sources = ["127.0.6.%d" % n for n in range(1, 41)]

        def attacker(source):
            n, stop = 0, time.monotonic() + 300
            while not done.is_set() and n < 1000 and time.monotonic() < stop:
                served.ask("guess %s %d" % (source, n), source=source, timeout=90)
                n += 1
        for s in sources:
            threading.Thread(target=attacker, args=(s,), daemon=True).start()
        log("[inbox] guessing: 40 addresses, until each has guessed")
        deadline = time.monotonic() + 120
        while len(served.guessers()) < 40 and time.monotonic() < deadline:
            time.sleep(0.5)
        attacked = []
        start = time.monotonic()
        for k in range(ROUNDS):
            time.sleep(1.0)
            status, took = served.ask(PASSWORD, source="127.0.9.%d" % (k + 1), timeout=120)
            attacked.append(took if status == 200 else float("inf"))
        time.sleep(max(0.0, 20 - (time.monotonic() - start)))
        stamps = [t for t in served.hashed() if t >= start]
        span = time.monotonic() - start
        done.set()
        return dict(quiet=quiet, attacked=attacked, hashes=len(stamps), span=span)
    finally:
        done.set()
        scope.close()


def descriptors(log, work):
    scope = Cleanups()

    def few():
        resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
    try:
        served = Served(scope, work, preexec=few)
        served.ask(PASSWORD)
        log("[inbox] descriptors: 152 connections against 128 descriptors")
        crowd = Crowd(scope, served.host, served.port)
        crowd.silent(152, ["127.0.5.%d" % n for n in range(1, 20)])
        start = time.monotonic()
        time.sleep(2)
        pages = [served.ask(timeout=60) for _ in range(3)]
        crowd.close()
        time.sleep(1)
        after = served.ask()
        with served.err.cond:
            said = [l for t, l in served.err.items if t >= start]
        return dict(pages=[t if s == 200 else float("inf") for s, t in pages], after=after[0],
                    lines=len(said), bytes=sum(len(l) + 1 for l in said), span=time.monotonic() - start,
                    tracebacks=sum("Traceback" in l for l in said))
    finally:
        scope.close()


def measure(bench, log):
    work = bench.workdir("inbox")
    spool(work)
    r = bench.results
    r["inbox-http"] = first_page(log, work, tls=False)
    r["inbox-https"] = first_page(log, work, tls=True)
    r["inbox-guess"] = guessing(log, work)
    r["inbox-fd"] = descriptors(log, work)


def report(b, rows, notes, missed, fmt):
    """Adds the rows and notes of the figures measured; fmt is report.py's
    module, for its formatting helpers."""
    med, ms, spread, verdict_of = fmt.med, fmt.ms, fmt.spread, fmt.verdict_of
    r = b.results
    for scheme in ("http", "https"):
        x = r.get("inbox-" + scheme)
        if not x:
            continue
        alone, attacked = med(x["alone"]), med(x["attacked"])
        ratio = attacked / alone
        ok = ratio <= RATIO_GOAL and attacked < PAGE_GOAL
        rows.append((f"inbox ({scheme}): the owner's first page, alone / beside 50 silent, 8 slow"
                     + (", 2 silent TLS" if scheme == "https" else "") + " connections",
                     f"{spread(x['alone'], ms)} / {spread(x['attacked'], ms)}",
                     f"≤ {RATIO_GOAL:g} × alone, < {PAGE_GOAL:g} s", f"{ratio:.2f} × alone", "—", verdict_of(ok)))
        if not ok:
            missed.append("inbox-" + scheme)
        notes.append(f"inbox ({scheme}): server memory (RSS) {x['rss_before'] / 1024:.1f} MB before the rounds, "
                     f"{statistics.median(x['rss']) / 1024:.1f} MB (median) while attacked, peak "
                     f"{x['hwm'] / 1024:.1f} MB (VmHWM, the Argon2 hash's 64 MiB included)")
    x = r.get("inbox-guess")
    if x:
        rate = x["hashes"] / x["span"]
        ok = rate <= HASH_RATE_GOAL
        rows.append(("inbox: hashes a second, 40 addresses guessing", f"{rate:.2f} ({x['hashes']} in "
                     f"{x['span']:.1f} s)", f"≤ {HASH_RATE_GOAL:g}", f"{rate / HASH_RATE_GOAL:.2f} × goal", "1.7 million "
                     "a day (20 a second)", verdict_of(ok)))
        if not ok:
            missed.append("inbox-hash-rate")
        worst = max(x["attacked"])
        ok = worst <= NEW_DEVICE_GOAL
        rows.append(("inbox: a new address's right password, no guesser / 40 guessing",
                     f"{spread(x['quiet'], ms)} / {spread(x['attacked'], ms)}", f"≤ {NEW_DEVICE_GOAL:g} s (each)",
                     f"worst {worst / NEW_DEVICE_GOAL:.2f} × goal", "—", verdict_of(ok)))
        if not ok:
            missed.append("inbox-new-device")
    x = r.get("inbox-fd")
    if x:
        minutes = max(1.0, x["span"] / 60)
        ok = x["lines"] <= minutes and not x["tracebacks"] and x["after"] == 200 and max(x["pages"]) < 60
        rows.append(("inbox: 152 connections, 128 descriptors: the owner's page; lines written",
                     f"{spread(x['pages'], ms)}; {x['lines']} lines, {x['bytes']} B in {x['span']:.0f} s",
                     "answered; ≤ 1 line a minute", "—", "56 MB of tracebacks in 3 s", verdict_of(ok)))
        if not ok:
            missed.append("inbox-descriptors")
