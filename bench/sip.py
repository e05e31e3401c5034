"""The SIP line's figures (bench/run --only sip): answer --line sip on
127.0.0.1, SIPp (sip-tester) as the caller for the signalling, and the
caller's ear a UDP socket of the benchmark's own that the caller's SDP
names, so that every RTP packet answer sends is timed where it arrives.

- pacing: a greeting of 60 s (10 s with --quick) played to the ear; the gaps
  between the packets' arrivals (their 1st and 99th percentiles must lie in
  20 ± 2 ms) and the packets lost (sequence numbers missing; 0);
- CPU of the call: answer's time on a CPU (/proc/PID/schedstat) from
  "Playing file" to "Stopped playing.", against the playback's length;
- INVITE → 180: from an INVITE sent by the benchmark to the 180 Ringing
  that comes back, a fresh answer each time (median of 5);
- the idle wait: answer's CPU and wake-ups while it waits for a call (20 s,
  5 s with --quick): no busy polling.
"""

import os
import shutil
import socket
import statistics
import struct
import sys
import threading
import time

from rig import sipp
from rig.answer import Answer
from rig.process import Cleanups, status_kb

PACE_GOAL = (0.018, 0.022)  # s: p1 and p99 of the gaps
CALL_CPU_GOAL = 1.0         # % of a core
RINGING_GOAL = 0.010        # s, median
IDLE_CPU_GOAL = 0.05        # % of a core
IDLE_WAKE_GOAL = 2.0        # wake-ups a second


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def wakeups(pid):
    try:
        return status_kb(pid, "voluntary_ctxt_switches")
    except KeyError:
        return 0


class Ear:
    """Every datagram to its port, with its arrival time."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.packets = []  # (time, seq)
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                data = self.sock.recv(2048)
            except socket.timeout:
                continue
            if len(data) >= 12:
                self.packets.append((time.monotonic(), struct.unpack("!H", data[2:4])[0]))

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def account(d, port):
    path = os.path.join(d, "account")
    with open(path, "w") as f:
        f.write(f"listen=127.0.0.1:{port}\n")
    os.chmod(path, 0o600)
    return path


def caller_scenario(ear_port, seconds):
    """SIPp's call: its SDP names the ear; it hangs up after the greeting."""
    s = sipp.caller(sipp.pause(int(seconds * 1000) + 1500) + sipp.bye())
    return s.replace("m=audio [rtpstream_audio_port]", f"m=audio {ear_port}")


def pacing_call(bench, seconds):
    d = bench.workdir("sip-pacing")
    with open(os.path.join(d, "greet1.ulaw.msg"), "wb") as f:
        f.write(b"\x55" * int(8000 * seconds))
    port = sipp.free_port()
    scope = Cleanups()
    ear = Ear()
    try:
        a = Answer(scope, d, None, exe=bench.answer, args=("--line", "sip", "--sip-account", account(d, port)))
        a.wait_for(f"Listening for SIP calls on 127.0.0.1:{port}", 10)
        caller = sipp.Sipp(scope, d, caller_scenario(ear.port, seconds), f"127.0.0.1:{port}")
        a.wait_for("Playing file greet1.ulaw.msg...", 15)
        cpu0, t0 = cpu_ns(a.pid), time.monotonic()
        a.wait_for("Stopped playing.", seconds + 15)
        cpu1, t1 = cpu_ns(a.pid), time.monotonic()
        a.wait(seconds + 30)
        caller.wait(30)
    finally:
        ear.close()
        scope.close()
    # The greeting's packets: those that came before the playback ended.
    pk = [p for p in ear.packets if p[0] <= t1]
    gaps = sorted(b[0] - a[0] for a, b in zip(pk, pk[1:]))
    seqs = [p[1] for p in pk]
    lost = sum((b - a - 1) % 65536 for a, b in zip(seqs, seqs[1:]))
    q = statistics.quantiles(gaps, n=100) if len(gaps) >= 100 else [0.0] * 99
    return dict(p1=q[0], p99=q[98], median=statistics.median(gaps) if gaps else 0.0, lost=lost,
                packets=len(pk), cpu=100.0 * (cpu1 - cpu0) / 1e9 / (t1 - t0))


INVITE = ("INVITE sip:answer@127.0.0.1:{port} SIP/2.0\r\n"
          "Via: SIP/2.0/UDP 127.0.0.1:{mine};branch=z9hG4bK-bench-{n}\r\n"
          "From: <sip:bench@127.0.0.1:{mine}>;tag=b{n}\r\nTo: <sip:answer@127.0.0.1:{port}>\r\n"
          "Call-ID: bench-{n}@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:bench@127.0.0.1:{mine}>\r\n"
          "Max-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: {len}\r\n\r\n{sdp}")
SDP = "v=0\r\no=b 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"


def ringing_latency(bench, n):
    d = bench.workdir("sip-ringing")
    port = sipp.free_port()
    scope = Cleanups()
    try:
        a = Answer(scope, d, None, exe=bench.answer,
                   args=("--line", "sip", "--sip-account", account(d, port), "--rings", "20"))
        a.wait_for("waiting for a call...", 10)
        time.sleep(0.5)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            s.settimeout(5)
            msg = INVITE.format(port=port, mine=s.getsockname()[1], n=n, len=len(SDP), sdp=SDP).encode()
            t0 = time.monotonic()
            s.sendto(msg, ("127.0.0.1", port))
            while True:
                reply = s.recv(4096)
                if reply.startswith(b"SIP/2.0 180"):
                    return time.monotonic() - t0
    finally:
        scope.close()


def idle(bench, seconds):
    d = bench.workdir("sip-idle")
    port = sipp.free_port()
    scope = Cleanups()
    try:
        a = Answer(scope, d, None, exe=bench.answer, args=("--line", "sip", "--sip-account", account(d, port)))
        a.wait_for("waiting for a call...", 10)
        time.sleep(0.5)
        c0, w0, t0 = cpu_ns(a.pid), wakeups(a.pid), time.monotonic()
        time.sleep(seconds)
        c1, w1, t1 = cpu_ns(a.pid), wakeups(a.pid), time.monotonic()
        return dict(cpu=100.0 * (c1 - c0) / 1e9 / (t1 - t0), wake=(w1 - w0) / (t1 - t0))
    finally:
        scope.close()


def measure(bench):
    if shutil.which("sipp") is None:
        bench.notes.append("sip: not measured: " + sipp.SKIP_REASON)
        return
    seconds = 10.0 if bench.quick else 60.0
    log(f"[sip] a call whose greeting of {seconds:g} s is timed at the caller's ear")
    call = pacing_call(bench, seconds)
    log("[sip] INVITE → 180 Ringing, 5 times")
    ringing = [ringing_latency(bench, n) for n in range(5)]
    idle_s = 5.0 if bench.quick else 20.0
    log(f"[sip] the wait for a call, {idle_s:g} s")
    bench.results["sip"] = dict(call=call, seconds=seconds, ringing=ringing, idle=idle(bench, idle_s),
                                idle_seconds=idle_s)


def report(b, rows, notes, missed, fmt):
    if "sip" not in b.results:
        return
    x = b.results["sip"]
    c = x["call"]
    ok = PACE_GOAL[0] <= c["p1"] and c["p99"] <= PACE_GOAL[1] and c["lost"] == 0
    rows.append((f"SIP: RTP pacing over {x['seconds']:g} s at the receiver: gaps p1–p99; lost",
                 f"{fmt.ms(c['p1'])}–{fmt.ms(c['p99'])} (median {fmt.ms(c['median'])}, {c['packets']} packets); "
                 f"{c['lost']} lost", "20 ± 2 ms; 0", "—", "—", fmt.verdict_of(ok)))
    if not ok:
        missed.append("sip-pacing")
    ok = c["cpu"] <= CALL_CPU_GOAL
    rows.append((f"SIP: CPU of the call while it plays {x['seconds']:g} s", fmt.pct(c["cpu"]),
                 f"≤ {CALL_CPU_GOAL:g} %", f"{c['cpu'] / CALL_CPU_GOAL:.2f} × goal", "—", fmt.verdict_of(ok)))
    if not ok:
        missed.append("sip-cpu")
    m = fmt.med(x["ringing"])
    rows.append(("SIP: INVITE → 180 Ringing (5 calls)", fmt.spread(x["ringing"], fmt.ms), f"≤ {fmt.ms(RINGING_GOAL)}",
                 f"{m / RINGING_GOAL:.2f} × goal", "—", fmt.verdict_of(m <= RINGING_GOAL)))
    if m > RINGING_GOAL:
        missed.append("sip-ringing")
    i = x["idle"]
    ok = i["cpu"] <= IDLE_CPU_GOAL and i["wake"] <= IDLE_WAKE_GOAL
    rows.append((f"SIP: the wait for a call ({x['idle_seconds']:g} s): CPU; wake-ups a second",
                 f"{i['cpu']:.4f} %; {i['wake']:.1f}", f"≤ {IDLE_CPU_GOAL:g} %; ≤ {IDLE_WAKE_GOAL:g}",
                 f"{i['cpu'] / IDLE_CPU_GOAL:.2f} × goal", "—", fmt.verdict_of(ok)))
    if not ok:
        missed.append("sip-idle")
    notes.append("sip: CPU from /proc/PID/schedstat; the pacing's gaps are arrival times at a socket of the "
                 "benchmark's own, which the caller's SDP names")
