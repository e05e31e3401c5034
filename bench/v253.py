"""The V.253 session's figures beside the Rockwell ones (bench/run --only v253):
answer --modem v253 against the simulator's V.253 dongle (modemsim --modem
v253, unsigned 8-bit PCM at 8,000 samples a second), the port at 115,200
bit/s with RTS/CTS.

- the ring wait: CPU and wake-ups, as the Rockwell figure;
- a call at real time with a 60 s message (10 s with --quick): recording at
  8,000 B/s (bytes lost: test.msg against CR LF + the caller's stream; CPU
  from CONNECT to "Stopped recording"), playback of test.msg paced by the
  modem (data bytes / "Playing file test.msg..." → the simulator's play-end),
  and the caller's key: the simulator's sent-event → "Stopped recording".
"""

import sys

V253_RATE = 8000.0     # data bytes a second: 8-bit samples at 8,000 Hz
V253_LINE = 11520.0    # bytes a second on a 115,200 bit/s 8N1 line
RING_CPU_GOAL = 0.05   # % of a core
RING_WAKE_GOAL = 2.0   # wake-ups a second
REC_CPU_GOAL = 1.0     # % of a core
PACE_TOLERANCE = 0.01  # playback within 1 % of the modem's rate
EVENT_GOAL = 0.010     # s

SIM = ["--modem", "v253"]
ANSWER = ["--modem", "v253"]


def measure(bench):
    bench.ring_cpu(sim_args=SIM, answer_args=ANSWER, tag="v253-ring")
    seconds = 10.0 if bench.quick else 60.0
    runs = 1 if bench.quick else 3
    calls = []
    for k in range(runs):
        print(f"[v253] run {k + 1}/{runs}: a V.253 call with a {seconds:g} s message at real time",
              file=sys.stderr, flush=True)
        calls.append(bench.one_call(seconds, tag="v253-call", voice_rate=V253_RATE, sim_args=SIM,
                                    answer_args=ANSWER, vrx="sending: AT+VRX"))
    bench.results["v253"] = dict(calls=calls, seconds=seconds)


def report(b, rows, notes, missed, fmt):
    """Adds the rows and notes of the figures measured; fmt is report.py's
    module, for its formatting helpers."""
    med, ms, pct, rate, spread, verdict_of = fmt.med, fmt.ms, fmt.pct, fmt.rate, fmt.spread, fmt.verdict_of
    r = b.results
    if "v253-ring" in r:
        x = r["v253-ring"]
        m, w = med(x["cpu"]), med(x["wake"])
        rows.append((f"V.253: CPU in the ring wait ({x['seconds']:g} s)", spread(x["cpu"], pct),
                     f"≤ {RING_CPU_GOAL:g} %", f"{m / RING_CPU_GOAL:.2f} × goal", "—",
                     verdict_of(m <= RING_CPU_GOAL)))
        rows.append(("V.253: wake-ups per second in the ring wait", spread(x["wake"], lambda v: f"{v:.1f}"),
                     f"≤ {RING_WAKE_GOAL:g}", f"{w / RING_WAKE_GOAL:.2f} × goal", "—",
                     verdict_of(w <= RING_WAKE_GOAL)))
        if m > RING_CPU_GOAL:
            missed.append("v253-ringcpu")
        if w > RING_WAKE_GOAL:
            missed.append("v253-ringwake")
    if "v253" not in r:
        return
    x = r["v253"]
    cs = x["calls"]
    lost = [c["lost"] for c in cs if c.get("lost") is not None]
    rec_cpu = [c["rec_cpu"] for c in cs if "rec_cpu" in c]
    rec_rate = [c["rec_rate"] for c in cs if "rec_rate" in c]
    ok = all(c.get("lost") == 0 and not c["mismatch"] for c in cs) and rec_cpu and med(rec_cpu) <= REC_CPU_GOAL
    rows.append((f"V.253: recording {x['seconds']:g} s at 8,000 B/s: bytes lost; CPU",
                 f"lost {spread(lost, lambda v: f'{v:.0f} B')}; CPU {spread(rec_cpu, pct)}",
                 f"0; ≤ {REC_CPU_GOAL:g} %", f"CPU {med(rec_cpu) / REC_CPU_GOAL:.2f} × goal" if rec_cpu else "—",
                 "—", verdict_of(ok)))
    if not ok:
        missed.append("v253-rec")
    play = [c["play_rate"] for c in cs if "play_rate" in c]
    play_cpu = [c["play_cpu"] for c in cs if "play_cpu" in c]
    m = med(play)
    ok = bool(play) and all(abs(p / V253_RATE - 1) <= PACE_TOLERANCE for p in play)
    rows.append((f"V.253: playback of the {x['seconds']:g} s message, paced by the modem: rate; CPU",
                 f"{spread(play, rate)}; CPU {spread(play_cpu, pct)}", "8,000 B/s ± 1 %",
                 f"{m / V253_RATE:.4f} × the modem, {m / V253_LINE:.3f} × the line" if m else "—", "—",
                 verdict_of(ok)))
    if not ok:
        missed.append("v253-play")
    ev = [c["event_latency"] for c in cs if "event_latency" in c]
    ok = bool(ev) and med(ev) <= EVENT_GOAL
    rows.append(("V.253: DLE 5 → \"Stopped recording ...: 53\"", spread(ev, ms), f"≤ {EVENT_GOAL * 1000:g} ms",
                 f"{med(ev) / EVENT_GOAL:.2f} × goal" if ev else "—", "—", verdict_of(ok)))
    if not ok:
        missed.append("v253-event")
    under = [c["underruns"] for c in cs]
    notes.append(f"V.253: received at {spread(rec_rate, rate)} (the simulator streams 8,000 B/s); the "
                 f"simulator's underruns after the first second of the test.msg playback: {under}; the event "
                 "latency is the simulator's sent-event → answer's line, the clocks aligned by the ring")
