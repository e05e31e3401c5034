"""The benchmark's report: every figure beside its goal, with the machine and
the source it was measured on."""

import datetime
import os
import statistics
import subprocess
import sys

import dongle
import inbox
import sip
import v253
from goals import LINE_RATE, RING_CPU_GOAL, RING_WAKE_GOAL, SCREEN_GOAL, SCREEN_LINES, VOICE_RATE


def verdict_of(ok):
    return "meets" if ok else "MISSES"


def spread(xs, fmt):
    if not xs:
        return "not measured"
    med = statistics.median(xs)
    if len(xs) == 1:
        return f"{fmt(med)} (n=1)"
    return f"{fmt(med)} ({fmt(min(xs))}–{fmt(max(xs))}, n={len(xs)})"


def pct(x):
    return f"{x:.2f} %"


def ms(x):
    return f"{1000 * x:.2f} ms"


def sec(x):
    return f"{x:.3f} s"


def rate(x):
    return f"{x:,.0f} B/s"


def mult(x):
    return f"{x:.2f} ×" if x < 10 else f"{x:,.0f} ×"


def med(xs):
    return statistics.median(xs) if xs else None


def report(b):
    r = b.results
    rows = []   # (figure, measured, goal, vs goal, busy-poll port, verdict)
    notes = list(b.notes)
    missed = []

    def verdict(ok):
        return "meets" if ok else "MISSES"

    idle_med = med(r.get("idle", {}).get("seconds", []))

    if "ringcpu" in r:
        x = r["ringcpu"]
        m = med(x["cpu"])
        goal = RING_CPU_GOAL
        rows.append((f"CPU in the ring wait ({x['seconds']:g} s)", spread(x["cpu"], pct), f"≤ {goal:g} %",
                     f"{m / goal:.2f} × goal", f"100 % ({100.0 / m:,.0f} × less)" if m > 0 else "100 %",
                     verdict(m <= goal)))
        w = med(x["wake"])
        rows.append(("wake-ups per second in the ring wait", spread(x["wake"], lambda v: f"{v:.1f}"),
                     f"≤ {RING_WAKE_GOAL:g}", f"{w / RING_WAKE_GOAL:.2f} × goal", "—",
                     verdict(w <= RING_WAKE_GOAL)))
        notes.append("ring wait: wake-ups are answer's voluntary context switches (its sleeps that ended); "
                     f"simulator CPU {spread(x['sim'], pct)}")
        if m > goal:
            missed.append("ringcpu")
        if w > RING_WAKE_GOAL:
            missed.append("ringwake")
        if med(x["sim"]) > m:
            notes.append("ring wait: the simulator used more CPU than answer (it is idle too; both are tiny)")
    if "idle" in r:
        x = r["idle"]["seconds"]
        m = med(x)
        ok = 0.5 <= m <= 2.0 and min(x) >= 0.5 and max(x) <= 2.0
        rows.append(("one idle limit (100,000 empty polls)", spread(x, sec), "0.5 – 2 s",
                     f"{m / 1.0:.2f} × the 1.0 s design", f"0.08 s ({m / 0.08:.1f} × longer)", verdict(ok)))
        if not ok:
            missed.append("idle")
    if "latency" in r:
        x = r["latency"]
        for name, key, goal in (("RING CR → \"Got ring type\"", "ring", 0.010),
                                ("DLE 5 → \"Stopped recording ...: 53\"", "dle", 0.010)):
            m = med(x[key])
            ok = m is not None and m <= goal
            rows.append((name, spread(x[key], ms), f"≤ {goal * 1000:g} ms",
                         f"{m / goal:.2f} × goal" if m is not None else "—", "—", verdict(ok)))
            if not ok:
                missed.append(key)
            elif x[key] and max(x[key]) > goal:
                notes.append(f"{name}: median meets the goal but the worst of {len(x[key])} took {ms(max(x[key]))}")
        m = med(x["key"])
        limit = idle_med if idle_med else 1.0
        ok = m is not None and max(x["key"]) <= limit * 1.05
        rows.append(("a key in the ring wait → \"Got ring type 0\"", spread(x["key"], ms),
                     "≤ one idle limit", f"{max(x['key']) / limit:.2f} × the idle limit (worst)" if m else "—",
                     "—", verdict(ok)))
        notes.append(f"key latency compared with the idle limit of {limit:.3f} s "
                     f"({'measured above' if idle_med else 'nominal'}); the key is written to answer's stdin pipe")
        if not ok:
            missed.append("key")
    call = r.get("call")
    if call:
        cs = call["calls"]
        lost = [c["lost"] for c in cs if c.get("lost") is not None]
        rec_cpu = [c["rec_cpu"] for c in cs if "rec_cpu" in c]
        rec_sim = [c["rec_sim_cpu"] for c in cs if "rec_sim_cpu" in c]
        rec_rate = [c["rec_rate"] for c in cs if "rec_rate" in c]
        ok = all(c.get("lost") == 0 and not c["mismatch"] for c in cs) and rec_cpu and med(rec_cpu) <= 5.0
        rows.append((f"recording {call['seconds']:g} s at 3,600 B/s: bytes lost; CPU",
                     f"lost {spread(lost, lambda v: f'{v:.0f} B')}; CPU {spread(rec_cpu, pct)}",
                     "0; ≤ 5 %", f"CPU {med(rec_cpu) / 5.0:.2f} × goal" if rec_cpu else "—",
                     "—; 100 %", verdict(ok)))
        if not ok:
            missed.append("rec")
        notes.append(f"recording: received at {spread(rec_rate, rate)} (the simulator streams {VOICE_RATE:,.0f} B/s "
                     f"of data); simulator CPU meanwhile {spread(rec_sim, pct)}; answer slept "
                     f"{spread([c['rec_wake'] for c in cs if 'rec_wake' in c], lambda v: f'{v:.0f}')} times a second")
        if any(c["mismatch"] for c in cs):
            notes.append("recording: test.msg differs from the caller's stream in at least one call "
                         f"(lengths {[c['test_len'] for c in cs]})")
        play_rate = [c["play_rate"] for c in cs if "play_rate" in c]
        play_cpu = [c["play_cpu"] for c in cs if "play_cpu" in c]
        play_sim = [c["play_sim_cpu"] for c in cs if "play_sim_cpu" in c]
        host_rate = [c["host_play_rate"] for c in cs if "host_play_rate" in c]
        under = [c["underruns"] for c in cs]
        names = ("greet1", "greet2", "test.msg")

        def per_play(key):
            return "; ".join(f"{n} {[c['plays'][i][key] if len(c['plays']) > i else None for c in cs]}"
                             for i, n in enumerate(names))
        m = med(play_rate)
        ok = (bool(play_rate) and m >= 0.97 * VOICE_RATE and med(play_cpu) <= 5.0
              and all(u == 0 for u in under))
        rows.append((f"playback of the {call['seconds']:g} s message, paced by the modem: rate; CPU",
                     f"{spread(play_rate, rate)}; CPU {spread(play_cpu, pct)}",
                     f"the modem's {VOICE_RATE:,.0f} B/s; ≤ 5 %",
                     f"{m / VOICE_RATE:.3f} × the modem, {m / LINE_RATE:.3f} × the line; "
                     f"CPU {med(play_cpu) / 5.0:.2f} × goal" if m else "—", "—", verdict(ok)))
        if not ok:
            missed.append("play")
        notes.append(f"paced playback: rate = data bytes of test.msg / (\"Playing file test.msg...\" → the "
                     f"simulator's play-end, its clock aligned by the ring); answer handed the bytes over at "
                     f"{spread(host_rate, rate)} (\"Playing file test.msg...\" → \"Stopped playing.\", the CPU "
                     f"window); simulator CPU {spread(play_sim, pct)}; answer slept "
                     f"{spread([c['play_wake'] for c in cs if 'play_wake' in c], lambda v: f'{v:.0f}')} times a second")
        notes.append(f"paced playback: the simulator's underruns (buffer ran dry) per call, after the first second of "
                     f"each playback: {per_play('later')}; in the first second: {per_play('start')}; the most "
                     f"bytes answer ever got ahead of the modem (max-buffered): {per_play('max_buffered')}")
        if any(p["start"] for c in cs for p in c["plays"]):
            notes.append("paced playback: underruns in the first second of a playback mean the modem's buffer never "
                         "built a cushion: the program delivers only a little faster than the modem plays (see the "
                         "unpaced playback rate); after ATV the first one also comes from the second between the "
                         "unrecognised numeric CONNECT and the first byte")
        if any(c.get("gone_after_ath") for c in cs):
            notes.append("call: the simulator let go of the line before answer's wait for the answer to ath ended "
                         "(answer exit 3 after \"sending: ath\"); the call itself was complete")
        for what, a, s in (("recording", rec_cpu, rec_sim), ("playback", play_cpu, play_sim)):
            if a and s and med(s) > med(a):
                notes.append(f"{what}: the simulator used more CPU than answer ({pct(med(s))} vs {pct(med(a))})")
        if play_rate and m < 0.97 * VOICE_RATE:
            notes.append("paced playback: below the simulator's nominal rate")
    if "unpaced" in r:
        x = r["unpaced"]
        for name, key, a, p in (("unpaced playback on a pty", "play", "a_play", "p_play"),
                                ("unpaced recording on a pty", "rec", "a_rec", "p_rec")):
            m = med(x[key])
            rows.append((f"{name}: rate (× line rate)",
                         f"{spread(x[key], rate)} = {mult(m / LINE_RATE) if m else '—'}", "report it",
                         "—", "67 ×" + (f" (now {m / LINE_RATE / 67:.3g} × that)" if m else ""), "reported"))
            notes.append(f"{name}: answer CPU {spread(x[a], pct)}, the scripted modem (this script) "
                         f"{spread(x[p], pct)}")
            if key == "play" and m and m < 2 * LINE_RATE:
                notes.append(f"{name}: the driver paces output at the configured line rate even where the device "
                             f"cannot (comm.h, \"Transmit pacing\"), so this is bounded by {LINE_RATE:,.0f} B/s; "
                             f"it reached {m / LINE_RATE:.3f} × of it, which leaves "
                             f"{m / (VOICE_RATE * 257 / 256) - 1:+.1%} over what a voice stream needs "
                             f"({VOICE_RATE * 257 / 256:,.0f} B/s with its doubled DLEs)")
            if x[p] and med(x[p]) > 90.0:
                notes.append(f"{name}: the scripted modem was near a full core: it may be the bottleneck")
        notes.append(f"unpaced: playback timed over its first {x['window']:g} s; recording of "
                     f"{x['rec_size']:,} B, bytes lost per run: {x['lost']}")
    if "alloc" in r:
        x = r["alloc"]
        s = [c for c, _ in x["short"]]
        l_ = [c for c, _ in x["long"]]
        ok = bool(s) and bool(l_) and set(s) == set(l_) and len(set(s)) == 1
        rows.append((f"heap allocations: a call with a 1 s / a {x['long_s']:g} s message",
                     f"{spread(s, lambda v: f'{v:.0f}')} / {spread(l_, lambda v: f'{v:.0f}')}",
                     "equal", f"difference {med(l_) - med(s):+.0f}" if s and l_ else "—", "—", verdict(ok)))
        if not ok:
            missed.append("alloc")
        notes.append(f"allocations counted with bench/alloc_count.cc (LD_PRELOAD), bytes asked for: "
                     f"{[b for _, b in x['short']]} / {[b for _, b in x['long']]}; "
                     f"simulator at --speed {x['speed']:g} (the count does not depend on time)")
    rss = []
    if call:
        rss += [c["maxrss_kb"] for c in call["calls"]]
    if rss or "alloc" in r:
        txt = spread(rss, lambda v: f"{v / 1024:.1f} MB") if rss else "—"
        if "alloc" in r:
            x = r["alloc"]
            txt += (f"; 1 s / {x['long_s']:g} s message calls (with the counter): "
                    f"{spread(x['rss_s'], lambda v: f'{v / 1024:.1f} MB')} / "
                    f"{spread(x['rss_l'], lambda v: f'{v / 1024:.1f} MB')}")
        rows.append(("peak memory (RSS) of answer in a call", txt, "report it (a few MB at most)",
                     "—", "—", "reported"))

    if "screening" in r:
        x = r["screening"]
        worst = max(x["last"]["find"] + x["none"]["find"])
        rows.append((f"block list of {SCREEN_LINES:,} lines: the look at the ring (caller on the last line; "
                     "on none)", f"{spread(x['last']['find'], ms)}; {spread(x['none']['find'], ms)}",
                     f"≤ {ms(SCREEN_GOAL)}", f"{med(x['last']['find']) / SCREEN_GOAL:.2f} × goal", "—",
                     verdict(worst <= SCREEN_GOAL)))
        if worst > SCREEN_GOAL:
            missed.append("screening")
        notes.append(f"screening: the check of the list at the start of a run (before the ring wait, "
                     f"so no caller waits for it) took {spread(x['last']['check'] + x['none']['check'], ms)}")

    v253.report(b, rows, notes, missed, sys.modules[__name__])
    dongle.report(b, rows, notes, missed, sys.modules[__name__])
    inbox.report(b, rows, notes, missed, sys.modules[__name__])
    sip.report(b, rows, notes, missed, sys.modules[__name__])

    # -- print
    head = ("figure", "measured: median (min–max, n)", "goal", "vs goal", "busy-poll port before", "")
    print()
    print(f"answer benchmark — {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, "
          f"nproc {os.cpu_count()}, build {b.build} ({build_type(b.build)})")
    print(b.source)
    if b.quick:
        print("QUICK RUN: shorter durations and fewer runs (ring wait 10 s, long message 10 s, smaller "
              "unpaced transfers); the 60 s figures are scaled down to 10 s, not run at full length")
    print()
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    for n in notes:
        print(f"- {n}")
    print()
    if missed:
        print("figures that miss their goal: " + ", ".join(missed))
    else:
        print("every measured figure with a goal meets it")
    return 0


def source_state():
    """The commit measured, and whether the program's folders had uncommitted
    changes when the run began (others work in the same tree)."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        head = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--", "platform", "serial", "modem",
                                "messages", "answering", "sim"], capture_output=True, text=True,
                               timeout=10).stdout.split("\n")
        changed = sorted({line[3:].strip() for line in dirty if line.strip()})
    except (OSError, subprocess.SubprocessError):
        return "source: unknown"
    if not head:
        return "source: not a git checkout"
    if changed:
        return f"source: {head} plus uncommitted changes to {', '.join(changed)}"
    return f"source: {head}"


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "RelWithDebInfo, the project's default"
    except OSError:
        pass
    return "?"
