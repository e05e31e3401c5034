"""What answer is told at each call, and what it said last when a run
failed."""

# What answer is told at every call, for a machine nobody watches: answer on
# the second ring (the caller is known only after the first), ask the modem
# for caller ID (one that has none says so and the call goes on), keep a
# message to two minutes (some modems never report a caller who hangs up),
# and hang up at once on busy tone, dial tone or silence. The modem's voice
# commands are asked of the modem at each call (--modem auto), so that
# whatever modem is plugged in, today's or one replaced since, is answered.
RINGS = 2
MAX_SECONDS = 120


def answer_options(args):
    """answer's command line for one call (on a SIP line, for every call:
    the caller is always known there), from answerd's options."""
    if args.line == "sip":
        opts = ["--line", "sip", "--sip-account", args.sip_account, "--rings", str(args.rings)]
        if args.challenge:
            opts.append("--challenge")
    else:
        opts = ["--modem", args.modem]
        if args.voice_format:
            opts += ["--voice-format", args.voice_format]
        opts += ["--rings", str(args.rings)]
        if args.caller_id:
            opts.append("--caller-id")
            if args.challenge:
                opts.append("--challenge")
    if args.max_seconds:
        opts += ["--max-seconds", str(args.max_seconds)]
    if args.caller_gone_hangs_up:
        opts.append("--caller-gone-hangs-up")
    return opts


def last_line(trace):
    """What answer said last: for a refused port, its "Error #" line with the
    line after it that says in words what it means."""
    lines = [l.strip() for l in trace.decode("utf-8", "replace").strip().splitlines()]
    if len(lines) >= 2 and lines[-2].startswith("Error #"):
        return "%s; %s" % (lines[-2], lines[-1])
    return lines[-1] if lines else ""
