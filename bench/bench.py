#!/usr/bin/env python3
"""Performance benchmark of `answer` (run it through bench/run).

Drives the real build/answer against the simulated modem (build/sim/modemsim)
for the paced figures and against a scripted pty modem of our own (harness.py)
for the latencies and the unpaced rates, and prints each figure beside its
goal. Not a test: it passes or fails nothing, it reports.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # leave no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dongle  # noqa: E402
import inbox  # noqa: E402
import sip  # noqa: E402
import v253  # noqa: E402
from harness import BenchError, Call, ScriptedModem, Sim, peak_rss_kb, undoubled_length  # noqa: E402
from rig.process import own_cpu_seconds, wakeups  # noqa: E402
from rig.voicedata import stream as voice_stream  # noqa: E402

from goals import FIGURES, SCREEN_LINES, VOICE_RATE  # noqa: E402
from report import report, source_state  # noqa: E402


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.answer = os.path.join(self.build, "answer")
        self.modemsim = os.path.join(self.build, "sim", "modemsim")
        self.shim = os.path.join(self.build, "bench", "liballoc_count.so")
        self.screening_bench = os.path.join(self.build, "bench", "bench_screening")
        for exe in (self.answer, self.modemsim, self.shim, self.screening_bench):
            if not os.path.exists(exe):
                raise BenchError(f"{exe} is missing: run bench/run, which builds it")
        self.work = os.path.join(self.build, "bench-work")
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.rng = random.Random(20261222)
        self.quick = args.quick
        self.results = {}   # figure key -> dict
        self.notes = []
        self.run_no = 0
        self.source = source_state()

    def workdir(self, name):
        self.run_no += 1
        d = os.path.join(self.work, f"{self.run_no:02d}-{name}")
        os.makedirs(d)
        return d

    def greetings(self, d, seconds=1.0):
        for name in ("greet1.msg", "greet2.msg"):
            with open(os.path.join(d, name), "wb") as f:
                f.write(voice_stream(int(seconds * VOICE_RATE), self.rng))

    # ------------------------------------------------------------------
    # CPU in the ring wait (simulator, no ring)
    def ring_cpu(self, sim_args=(), answer_args=(), tag="ringcpu"):
        seconds = 10.0 if self.quick else 60.0
        runs = 1 if self.quick else 3
        cpu, sim_cpu, wake = [], [], []
        for k in range(runs):
            log(f"[{tag}] run {k + 1}/{runs}: {seconds:g} s in the ring wait")
            d = self.workdir(tag)
            self.greetings(d)
            sim = Sim(self.modemsim, d, ["--ring", "never", *sim_args])
            call = Call(self.answer, d, sim.pty, args=answer_args)
            try:
                call.wait_line(lambda s: s.startswith("waiting for ring"), 30, "the ring wait")
                call.sleep(1.0)  # well into the wait
                a0, s0, w0, t0 = call.cpu(), sim.cpu(), wakeups(call.pid), time.monotonic()
                call.sleep(seconds)
                a1, s1, w1, t1 = call.cpu(), sim.cpu(), wakeups(call.pid), time.monotonic()
                if call.find(lambda s: s.startswith("Got ring")) is not None:
                    raise BenchError("a ring came during the ring-wait measurement")
                cpu.append(100.0 * (a1 - a0) / (t1 - t0))
                sim_cpu.append(100.0 * (s1 - s0) / (t1 - t0))
                wake.append((w1 - w0) / (t1 - t0))
            finally:
                call.stop()
                sim.stop()
        self.results[tag] = dict(cpu=cpu, sim=sim_cpu, wake=wake, seconds=seconds)

    # ------------------------------------------------------------------
    # Length of one idle limit (simulator answers nothing)
    def idle_limit(self):
        runs = 1 if self.quick else 3
        lengths = []
        for k in range(runs):
            log(f"[idle] run {k + 1}/{runs}: ten commands to a silent modem")
            d = self.workdir("idle")
            self.greetings(d)
            sim = Sim(self.modemsim, d, ["--silent", "--ring", "never"])
            call = Call(self.answer, d, sim.pty)
            try:
                call.wait_line(lambda s: s.startswith("waiting for ring"), 60, "the end of the init")
                sent = None
                for t, text in call.lines:
                    if text.startswith("sending: "):
                        sent = t
                    elif text.startswith("got:") and sent is not None:
                        if text != "got:0":
                            raise BenchError(f"the silent modem answered: {text}")
                        lengths.append(t - sent)
                        sent = None
            finally:
                call.stop()
                sim.stop()
        self.results["idle"] = dict(seconds=lengths)

    # ------------------------------------------------------------------
    # Latencies, on the scripted modem: RING CR -> "Got ring type",
    # DLE 5 -> "Stopped recording", console key -> "Got ring type 0".
    def latency(self):
        runs = 3 if self.quick else 5
        ring, dle, key = [], [], []
        for mode in ("ring", "key"):
            for k in range(runs):
                log(f"[latency] {mode} call {k + 1}/{runs}")
                d = self.workdir(f"latency-{mode}")
                self.greetings(d)
                peer = ScriptedModem()
                peer.rx_payload = voice_stream(3600, self.rng)
                call = Call(self.answer, d, peer.path, peer=peer)
                try:
                    call.wait_line(lambda s: s.startswith("waiting for ring"), 30, "the ring wait")
                    mark = len(call.lines)
                    # Somewhere in the first or second idle limit: the phase of
                    # the driver's one-second idle sleeps and of the limit varies.
                    call.sleep(self.rng.uniform(0.2, 1.7))
                    if mode == "ring":
                        t0 = peer.send_now(b"\r\nRING\r\n")
                    else:
                        t0 = call.press_key()
                    i = call.wait_line(lambda s: s.startswith("Got ring type"), 10, "Got ring type", mark)
                    (ring if mode == "ring" else key).append(call.lines[i][0] - t0)
                    if call.lines[i][1] != "Got ring type 0":
                        raise BenchError(f"unexpected {call.lines[i][1]}")
                    # Recording: the stream has gone out; the caller then
                    # presses 5 while the program waits for more.
                    call.wait(lambda: peer.vrx_count == 1 and peer.idle_out(), 30, "the receive stream")
                    mark = len(call.lines)
                    call.sleep(self.rng.uniform(0.2, 1.2))
                    t0 = peer.send_now(bytes([0x10]) + b"5")
                    i = call.wait_line(lambda s: s.startswith("Stopped recording"), 10, "Stopped recording", mark)
                    dle.append(call.lines[i][0] - t0)
                    if call.lines[i][1] != "Stopped recording because we got a: 53":
                        raise BenchError(f"unexpected {call.lines[i][1]}")
                    status = call.finish(60)
                    if status != 0:
                        raise BenchError(f"answer ended with status {status} on the scripted modem")
                finally:
                    call.stop()
                    peer.close()
        self.results["latency"] = dict(ring=ring, dle=dle, key=key)

    # ------------------------------------------------------------------
    # Unpaced playback and recording on the scripted modem, which takes and
    # gives data as fast as the pty goes: what limits the rate is answer.
    # Playback is timed over a window of its first seconds (the greeting is
    # larger than any rate fills in that time), then answer is stopped; the
    # recording is a call of its own, stopped once the caller's key is seen.
    def unpaced(self):
        runs = 3 if self.quick else 5
        window = 3.0 if self.quick else 5.0
        rec_size = (4 if self.quick else 16) * 1024 * 1024
        big_greet = voice_stream(4 * 1024 * 1024, self.rng)
        payload = voice_stream(rec_size, self.rng)
        play, rec, lost, a_play, a_rec, p_play, p_rec = [], [], [], [], [], [], []
        for k in range(runs):
            log(f"[unpaced] run {k + 1}/{runs}: playback for {window:g} s, then a {len(payload):,} B recording")
            d = self.workdir("unpaced-play")
            self.greetings(d)
            with open(os.path.join(d, "greet1.msg"), "wb") as f:
                f.write(big_greet)
            peer = ScriptedModem()
            call = Call(self.answer, d, peer.path, peer=peer)
            try:
                call.wait_line(lambda s: s.startswith("waiting for ring"), 30, "the ring wait")
                peer.send_now(b"\r\nRING\r\n")
                call.wait(lambda: peer.tx_first is not None, 30, "the greeting's first bytes")
                t0, a0, p0 = peer.tx_first, call.cpu(), own_cpu_seconds()
                call.wait(lambda: peer.playbacks or time.monotonic() - t0 >= window, window + 5, "the window")
                peer.read()
                t1, a1, p1 = time.monotonic(), call.cpu(), own_cpu_seconds()
                if peer.playbacks:
                    nbytes, _, t1 = peer.playbacks[0]
                else:
                    nbytes = peer.tx_line_bytes
                play.append(nbytes / (t1 - t0))
                if a0 is not None and a1 is not None:
                    a_play.append(100.0 * (a1 - a0) / (t1 - t0))
                p_play.append(100.0 * (p1 - p0) / (t1 - t0))
            finally:
                call.stop()
                peer.close()

            d = self.workdir("unpaced-rec")
            self.greetings(d)
            peer = ScriptedModem()
            peer.rx_payload = payload + bytes([0x10]) + b"5"
            call = Call(self.answer, d, peer.path, peer=peer)
            marks = {}

            def hook(t, text, marks=marks, call=call):
                if text == "Recording into file test.msg...  (press any key to stop)":
                    marks["r0"] = (t, call.cpu(), own_cpu_seconds())
                elif text.startswith("Stopped recording"):
                    marks["r1"] = (t, call.cpu(), own_cpu_seconds())
            call.hooks.append(hook)
            try:
                call.wait_line(lambda s: s.startswith("waiting for ring"), 30, "the ring wait")
                peer.send_now(b"\r\nRING\r\n")
                i = call.wait_line(lambda s: s.startswith("Stopped recording"), 600, "Stopped recording")
                t_stop = call.lines[i][0]
                rec.append(len(payload) / (t_stop - peer.rx_started))
                call.stop()
                with open(os.path.join(d, "test.msg"), "rb") as f:
                    got = f.read()
                want = b"\r\n" + payload
                lost.append(len(want) - len(got) if want.startswith(got) else -1)
                if "r0" in marks and "r1" in marks and marks["r0"][1] is not None and marks["r1"][1] is not None:
                    dt = marks["r1"][0] - marks["r0"][0]
                    a_rec.append(100.0 * (marks["r1"][1] - marks["r0"][1]) / dt)
                    p_rec.append(100.0 * (marks["r1"][2] - marks["r0"][2]) / dt)
            finally:
                call.stop()
                peer.close()
        self.results["unpaced"] = dict(play=play, rec=rec, lost=lost, a_play=a_play, a_rec=a_rec,
                                       p_play=p_play, p_rec=p_rec, window=window, rec_size=len(payload))

    # ------------------------------------------------------------------
    # A whole call at real time: recording a long message at 3,600 B/s, then
    # playing it back paced by the modem.
    def one_call(self, seconds, speed=1.0, preload=False, tag="call", voice_rate=VOICE_RATE, sim_args=(),
                 answer_args=(), vrx="sending: AT#VRX"):
        d = self.workdir(tag)
        self.greetings(d)
        caller = voice_stream(int(seconds * voice_rate), self.rng)
        caller_path = os.path.join(d, "caller.msg")
        with open(caller_path, "wb") as f:
            f.write(caller)
        sim = Sim(self.modemsim, d, ["--caller", caller_path, "--key", "5", "--ring", "0",
                                     "--ring-after", "0.5", "--speed", f"{speed:g}", *sim_args])
        env = None
        count_file = os.path.join(d, "alloc-count.txt")
        if preload:
            env = {"LD_PRELOAD": self.shim, "ANSWER_ALLOC_COUNT_FILE": count_file}
        call = Call(self.answer, d, sim.pty, extra_env=env, args=answer_args)
        marks = {}
        state = {"vrx": False, "testplay": False, "rss": 0}

        def sample(name, t):
            marks[name] = (t, call.cpu(), sim.cpu())
            try:
                state["wake-" + name] = wakeups(call.pid)
            except OSError:
                pass

        def hook(t, text):
            state["rss"] = max(state["rss"], peak_rss_kb(call.pid) or 0)
            if text.startswith("Got ring type"):
                marks["ring"] = t
            elif text == vrx:
                state["vrx"] = True
            elif state["vrx"] and text.startswith("got:"):
                state["vrx"] = False
                sample("r0", t)
            elif text.startswith("Stopped recording"):
                sample("r1", t)
                marks["stopped"] = t
            elif text == "Playing file test.msg...":
                state["testplay"] = True
                sample("p0", t)
            elif state["testplay"] and text == "Stopped playing.":
                state["testplay"] = False
                sample("p1", t)
        call.hooks.append(hook)
        out = {}
        try:
            status = call.finish(3 * seconds / speed + 120)
            sent = [text for _, text in call.lines if text.startswith("sending: ")]
            if status == 3 and sent and sent[-1] == "sending: ath":
                # The simulator let the line go before answer's wait for the
                # answer to ath ended: the call itself was complete.
                out["gone_after_ath"] = True
            elif status != 0:
                raise BenchError(f"the call ended with status {status} (see {d}/answer.out)")
            with open(os.path.join(d, "test.msg"), "rb") as f:
                got = f.read()
            # The Rockwell set records the CR LF that ends CONNECT; the V.253 one does not.
            want = (b"\r\n" if vrx == "sending: AT#VRX" else b"") + caller
            out["lost"] = len(want) - len(got) if want.startswith(got) else None
            out["mismatch"] = got != want
            out["test_len"] = len(got)
            if preload:
                with open(count_file) as f:
                    words = f.read().split()
                out["allocs"] = int(words[1])
                out["alloc_bytes"] = int(words[3])
            out["maxrss_kb"] = state["rss"]
            out["call_cpu"] = call.rusage.ru_utime + call.rusage.ru_stime
            out["wall"] = time.monotonic() - call.started
            for key, (k0, k1) in (("rec", ("r0", "r1")), ("play", ("p0", "p1"))):
                if k0 in marks and k1 in marks:
                    (t0, a0, s0), (t1, a1, s1) = marks[k0], marks[k1]
                    dt = t1 - t0
                    out[key + "_wall"] = dt
                    if a0 is not None and a1 is not None:
                        out[key + "_cpu"] = 100.0 * (a1 - a0) / dt
                    if s0 is not None and s1 is not None:
                        out[key + "_sim_cpu"] = 100.0 * (s1 - s0) / dt
                    if "wake-" + k0 in state and "wake-" + k1 in state:
                        out[key + "_wake"] = (state["wake-" + k1] - state["wake-" + k0]) / dt
            out["play_data"] = undoubled_length(got)
            if "play_wall" in out:
                # Handed to the driver: the last buffer's worth is still to play.
                out["host_play_rate"] = out["play_data"] / out["play_wall"]
            if "rec_wall" in out:
                out["rec_rate"] = undoubled_length(caller) / out["rec_wall"]
            # The playback of test.msg (the third) lasts from the program
            # starting to send it to the modem having played its last byte
            # (play-end in the simulator's events.log). The simulator's clock
            # is its own: it is put on ours by its ring, which answer reports
            # well under a millisecond later ("Got ring type").
            ev = sim.events()
            rings = [t for t, w in ev if w.startswith("ring ")]
            end = [(t, w) for t, w in ev if w.startswith("play-end")]
            if rings and "ring" in marks and "p0" in marks and len(end) >= 3:
                offset = marks["ring"] - rings[0]
                played = int(end[2][1].split("bytes=")[1].split()[0])
                out["play_rate"] = played / (end[2][0] + offset - marks["p0"][0])
            # The caller's key: from the simulator's sending it to the line
            # that reports it, on the same aligned clocks.
            sent_key = [t for t, w in ev if w.startswith("sent-event ")]
            if rings and "ring" in marks and sent_key and "stopped" in marks:
                out["event_latency"] = marks["stopped"] - (sent_key[0] + marks["ring"] - rings[0])
            # Underruns (the modem's buffer ran dry and it played silence),
            # per playback: in its first second of voice, and later. The
            # first second is apart because the buffer starts empty and fills
            # only as fast as the program outpaces the modem; later ones
            # would mean the program fell behind in the middle of a message.
            # max-buffered is the most the program ever got ahead.
            plays = []
            cur = None
            for t, w in ev:
                if w.startswith("connect-vtx "):
                    cur = {"start": 0, "later": 0, "max_buffered": None}
                    plays.append(cur)
                elif w.startswith("underrun") and cur is not None:
                    cur["start" if int(w.split("bytes=")[1]) < VOICE_RATE else "later"] += 1
                elif w.startswith("play-end") and cur is not None:
                    cur["max_buffered"] = int(w.split("max-buffered=")[1].split()[0])
            out["plays"] = plays
            out["underruns"] = plays[2]["later"] if len(plays) >= 3 else None
        finally:
            call.stop()
            sim.stop()
        return out

    def long_call(self):
        seconds = 10.0 if self.quick else 60.0
        runs = 1 if self.quick else 3
        calls = []
        for k in range(runs):
            log(f"[call] run {k + 1}/{runs}: a call with a {seconds:g} s message at real time "
                f"(about {2 * seconds + 6:.0f} s)")
            calls.append(self.one_call(seconds))
        self.results["call"] = dict(calls=calls, seconds=seconds)

    def allocations(self):
        runs = 1 if self.quick else 2
        speed = 10.0
        long_s = 60.0
        short, longer, rss_s, rss_l = [], [], [], []
        for k in range(runs):
            for seconds, counts, rss in ((1.0, short, rss_s), (long_s, longer, rss_l)):
                log(f"[alloc] run {k + 1}/{runs}: a call with a {seconds:g} s message, simulator at --speed {speed:g}")
                r = self.one_call(seconds, speed=speed, preload=True, tag=f"alloc-{seconds:g}s")
                counts.append((r["allocs"], r["alloc_bytes"]))
                rss.append(r["maxrss_kb"])
        self.results["alloc"] = dict(short=short, long=longer, rss_s=rss_s, rss_l=rss_l, speed=speed,
                                     long_s=long_s)

    # ------------------------------------------------------------------
    # The block list's looks on a long list (bench/screening_bench.cc)
    def screening(self):
        runs = 10 if self.quick else 30
        d = self.workdir("screening")
        path = os.path.join(d, "blocked")
        with open(path, "w") as f:
            f.write("# a long list, in the forms owners write\n")
            for i in range(SCREEN_LINES - 2):
                area = self.rng.choice(["0151 ", "(030) ", "089-", "+49 30 "])
                f.write(f"{area}{self.rng.randrange(10 ** 7):07d}\n" if i % 50 else f"0900{i}*\n")
            f.write("5551234\n")
        out = {}
        for who, number in (("last", "5551234"), ("none", "5559999")):
            log(f"[screening] {runs} looks for a caller on {'the last line' if who == 'last' else 'no line'}")
            p = subprocess.run([self.screening_bench, path, number, str(runs)], capture_output=True,
                               text=True, check=True)
            rows = [line.split() for line in p.stdout.splitlines()]
            want = "found" if who == "last" else "none"
            if any(r[4] != want for r in rows):
                raise BenchError(f"the look for {number} did not give {want}: {p.stdout[:200]}")
            out[who] = dict(check=[float(r[1]) for r in rows], find=[float(r[3]) for r in rows])
        self.results["screening"] = out

    # ------------------------------------------------------------------
    def run(self, only):
        steps = dict(ringcpu=self.ring_cpu, idle=self.idle_limit, latency=self.latency,
                     unpaced=self.unpaced, call=self.long_call, alloc=self.allocations,
                     screening=self.screening, v253=lambda: v253.measure(self),
                     inbox=lambda: inbox.measure(self, log), sip=lambda: sip.measure(self),
                     dongle=lambda: dongle.measure(self))
        for name in FIGURES:
            if name in only:
                try:
                    steps[name]()
                except BenchError as e:
                    self.notes.append(f"{name}: FAILED TO MEASURE: {e}")
                    log(f"[{name}] failed: {e}")
        return report(self)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build", help="build directory (default: build)")
    ap.add_argument("--quick", action="store_true",
                    help="shorter durations (10 s instead of 60 s) and fewer runs; says so in the output")
    ap.add_argument("--only", default=",".join(FIGURES),
                    help="comma-separated subset of: " + ", ".join(FIGURES))
    args = ap.parse_args()
    only = [s.strip() for s in args.only.split(",") if s.strip()]
    for s in only:
        if s not in FIGURES:
            ap.error(f"unknown figure group {s!r}; choose from {', '.join(FIGURES)}")
    def stop(signo, frame):
        # Unwind through the finally blocks, which stop what this run started.
        raise SystemExit(128 + signo)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    try:
        return Bench(args).run(only)
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
