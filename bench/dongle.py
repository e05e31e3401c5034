"""The figures of the V.253 dongle's own rules (bench/run --only dongle),
each side by side with what it is measured against:

- the level meter of a V.253 recording: the receive loop's CPU with the
  meter and without it on a pty flooded with unsigned 8-bit PCM
  (bench/silence_bench.cc: five pairs, each eight recordings of each kind
  alternating, summed; unpaced, so the loop's own cost is all there is to
  see); goal: the median of the 5 pairs' ratios ≤ 1.05;
- its heap allocations: a whole V.253 call (u8, metered) with a 1 s and with
  a 60 s caller's message, the counter of bench/alloc_count.cc; goal: equal;
- the playback's system calls per byte played: the first greeting (10 s) of a
  Rockwell call, which keeps one byte in flight, beside that of a V.253 call,
  which hands its data over in steps of at most 0.1 s; every system call of
  answer between "Playing file ..." and "Stopped playing." counted with
  strace (which slows the calls, not their number); goal for V.253 ≤ 0.05.
"""

import os
import shutil
import statistics
import subprocess
import sys

from harness import BenchError, Call, Sim
from rig.framing import doubled
from rig.voicedata import level

METER_GOAL = 1.05
SYSCALL_GOAL = 0.05
GREETING_S = 10.0
SIM_V253 = ["--modem", "v253"]


def meter_cpu(bench):
    d = bench.workdir("meter-cpu")
    runs = 5
    size = 4_000_000 if bench.quick else 16_000_000
    print(f"[dongle] the recording's CPU with and without the level meter: {runs} pairs of "
          f"{size / 1e6:g} MB", file=sys.stderr, flush=True)
    exe = os.path.join(bench.build, "bench", "bench_silence")
    p = subprocess.run([exe, d, str(size), str(runs)], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=600)
    if p.returncode != 0:
        raise BenchError(f"bench_silence failed: {p.stderr.strip()[:300]}")
    pairs = [line.split() for line in p.stdout.splitlines() if line.startswith("plain ")]
    plain = [float(w[1]) for w in pairs]
    metered = [float(w[3]) for w in pairs]
    return dict(plain=plain, metered=metered, ratios=[m / q for q, m in zip(plain, metered)], size=size)


def playback_syscalls(bench, v253):
    """The system calls of the first greeting's playback, per data byte."""
    strace = shutil.which("strace")
    if not strace:
        raise BenchError("strace is not installed (apt-get install strace)")
    d = bench.workdir("syscalls-v253" if v253 else "syscalls-rockwell")
    rate = 8000 if v253 else 3600
    greeting = os.path.join(d, "greet1.u8.msg" if v253 else "greet1.msg")
    data = level("u8", GREETING_S, -20, 1) if v253 else bytes(bench.rng.randrange(256) for _ in range(int(GREETING_S * rate)))
    with open(greeting, "wb") as f:
        f.write(doubled(data))
    for name in ("greet2.u8.msg" if v253 else "greet2.msg",):
        with open(os.path.join(d, name), "wb") as f:
            f.write(doubled(bytes(rate // 10)))
    caller = os.path.join(d, "caller.msg")
    with open(caller, "wb") as f:
        f.write(doubled(bytes(rate)))
    sim = Sim(bench.modemsim, d, ["--caller", caller, "--key", "5", "--ring-after", "0.5"]
              + (SIM_V253 if v253 else []))
    log = os.path.join(d, "strace.log")
    call = Call(bench.answer, d, sim.pty, args=["--modem", "v253"] if v253 else [],
                prefix=[strace, "-f", "-qq", "-o", log])
    try:
        status = call.finish(4 * GREETING_S + 120)
        if status != 0:
            raise BenchError(f"the call under strace ended with status {status} (see {d})")
    finally:
        call.stop()
        sim.stop()
    with open(log, errors="replace") as f:
        lines = f.read().splitlines()
    name = os.path.basename(greeting)
    start = next((i for i, l in enumerate(lines) if f'"Playing file {name}' in l), None)
    end = next((i for i, l in enumerate(lines) if start is not None and i > start and '"Stopped playing.' in l),
               None)
    if start is None or end is None:
        raise BenchError(f"the playback of {name} is not in {log}")
    calls = sum(1 for l in lines[start + 1:end] if "(" in l and "resumed>" not in l)
    return dict(calls=calls, bytes=len(data), per_byte=calls / len(data))


def measure(bench):
    out = {}
    try:
        out["meter"] = meter_cpu(bench)
    except BenchError as e:
        bench.notes.append(f"dongle: the level meter's CPU: FAILED TO MEASURE: {e}")
    runs = 1 if bench.quick else 2
    counts = {1.0: [], 60.0: []}
    for k in range(runs):
        for seconds in counts:
            print(f"[dongle] run {k + 1}/{runs}: a V.253 call with a {seconds:g} s message, allocations "
                  "counted", file=sys.stderr, flush=True)
            r = bench.one_call(seconds, speed=10.0, preload=True, tag=f"dongle-alloc-{seconds:g}s",
                               voice_rate=8000.0, sim_args=SIM_V253, answer_args=["--modem", "v253"],
                               vrx="sending: AT+VRX")
            counts[seconds].append(r["allocs"])
    out["allocs"] = counts
    for v253, key in ((False, "sys_rockwell"), (True, "sys_v253")):
        print(f"[dongle] the {'V.253' if v253 else 'Rockwell'} playback's system calls, under strace",
              file=sys.stderr, flush=True)
        try:
            out[key] = playback_syscalls(bench, v253)
        except BenchError as e:
            bench.notes.append(f"dongle: system calls per byte played: FAILED TO MEASURE: {e}")
    bench.results["dongle"] = out


def report(b, rows, notes, missed, fmt):
    if "dongle" not in b.results:
        return
    x = b.results["dongle"]
    spread, verdict_of = fmt.spread, fmt.verdict_of
    if "meter" in x:
        m = x["meter"]
        ratio = statistics.median(m["ratios"])
        ok = ratio <= METER_GOAL
        size = m["size"]

        def per_byte(v):
            return f"{v * 1e9 / size:.1f} ns/B"

        rows.append(("V.253 recording: CPU with the level meter / without, unpaced pty",
                     f"{spread(m['ratios'], lambda v: f'{v:.3f} ×')}; metered "
                     f"{spread(m['metered'], per_byte)}, plain {spread(m['plain'], per_byte)}",
                     f"≤ {METER_GOAL:g} ×", f"{ratio / METER_GOAL:.2f} × goal", "—", verdict_of(ok)))
        if not ok:
            missed.append("dongle-meter")
    a = x.get("allocs", {})
    if a.get(1.0) and a.get(60.0):
        diff = statistics.median(a[60.0]) - statistics.median(a[1.0])
        rows.append(("V.253 heap allocations (u8, metered): a call with a 1 s / a 60 s message",
                     f"{spread(a[1.0], lambda v: f'{v:.0f}')} / {spread(a[60.0], lambda v: f'{v:.0f}')}",
                     "equal", f"difference {diff:+.0f}", "—", verdict_of(diff == 0)))
        if diff != 0:
            missed.append("dongle-alloc")
    if "sys_rockwell" in x and "sys_v253" in x:
        r, v = x["sys_rockwell"], x["sys_v253"]
        ok = v["per_byte"] <= SYSCALL_GOAL
        rows.append(("playback: system calls per byte played, Rockwell / V.253",
                     f"{r['per_byte']:.3f} ({r['calls']} for {r['bytes']} B) / {v['per_byte']:.4f} "
                     f"({v['calls']} for {v['bytes']} B)",
                     f"V.253 ≤ {SYSCALL_GOAL:g}", f"V.253 {v['per_byte'] / SYSCALL_GOAL:.2f} × goal; "
                     f"{r['per_byte'] / v['per_byte']:.0f} × fewer than Rockwell", "—", verdict_of(ok)))
        if not ok:
            missed.append("dongle-syscalls")
