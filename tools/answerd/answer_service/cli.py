"""answerd's command line. answerd keeps the answering machine answering, call after call.

`answer` handles one call and leaves the caller's message in test.msg, which
the next call replaces. answerd runs it again and again in the directory that
holds the greetings, and after each call moves test.msg into messages/ under
the call's start time, with the call's console trace beside it (.log), a WAV
made by answer-convert (.wav) and an inbox page (messages/index.html) that
plays them from the filesystem.

    answerd [options] DIR      serve calls in DIR until stopped
    answerd --list DIR         list the messages in DIR/messages, newest first
    answerd --delete DIR NAME  remove one message and rebuild the inbox

Each call is answered as a machine nobody watches wants it (see RINGS and
MAX_SECONDS below; every part can be changed): on the second ring, with the
modem's caller ID on, a message at most two minutes long, and an at-once
hang-up when the caller has gone; answer asks the modem which voice
commands it speaks (--modem auto), so any modem plugged in is answered, and
each message keeps its voice format for its sound file. DIR/blocked and DIR/allowed, when there,
are the owner's screening lists (answer's --block and --allow), looked for
at each call; a blocked call is kept as a line in messages/calls.log and shown
apart from the messages. Each message's log, --list and the inbox
show who called and why the recording ended; the inbox marks a message new
until it is played in that browser. --on-message CMD runs the owner's command
after each message is filed (a mail, a desktop notice), the message's details
in its environment.

When the port cannot be opened (answer exits 1), the modem goes away during
a call (exit 3), answers nothing (6) or speaks no voice commands (5), or
answer ends without a call, answerd tries again after a pause that doubles
each time (1, 2, 4 ... s, capped), so a USB modem can be unplugged and plugged
back in. An answer that refuses answerd's options (exit 2) would refuse them
every time: answerd says so and ends with status 2. SIGTERM (or SIGINT,
SIGHUP) during a call is passed on to answer once, which hangs up, closes
test.msg and exits; a further stop meanwhile is not passed on (answer would
give up without hanging up), and the log says whether the line was hung up.
The part recorded so far is kept like any message. A call that lasts longer
than --call-limit is stopped the same way. What an --on-message command or
the converter leaves running (in the background, in a session of its own,
deaf to SIGTERM) ends at the command's bound: answerd is a subreaper.

With --line sip --sip-account FILE the line is a SIP account: one run of
answer keeps the line (its address, its registration) and takes call after
call (sip_run.py), so that a caller's INVITE never meets a closed port; each
call is filed as a modem call is, and a line that cannot be set up (answer's
status 10) is retried after the same pause as a missing modem.

Nothing that is found in the directories stops the service: a test.msg that
is not a regular file of answerd's own (a directory, a FIFO, a device, a
link, a hard link, another user's file) is moved aside to DIR/odd/ with one
line before each call, so that the call records; any other file that is not a
regular one is left where it is with one line, links are never followed, and
temporary files are created under names no one can guess. Lines, --list and
the inbox show control characters escaped, and a reader of answerd's output
that goes away costs nothing. When the disk is full, a message is kept as far
as there was room; the log's tail, the sound file and the inbox follow when
there is room again. Files are read in pieces, so memory does not grow with
them.
Python 3 standard library only.
"""

import argparse
import os
import shutil
import sys

from . import VERSION
from .answer_command import MAX_SECONDS, RINGS
from .call_loop import CALL_LIMIT, Server
from .commands import delete_message, list_messages
from .convert import CONVERTER
from .formats import DEFAULT, FORMATS
from .hooks import HOOK_LIMIT
from .inbox_static import inbox_title
from .output import PROG, warn


def find_program(option, env_name, name, build_paths, here):
    """The option, else the environment, else NAME in `here`, the
    launcher's folder (an installed answerd), else the build tree of the
    source tree the launcher is in (when it is in one), else NAME on PATH. Never a program of another
    name on PATH: the converter's old name is also gettext's msgconv."""
    for candidate in (option, os.environ.get(env_name)):
        if candidate:
            return candidate
    places = [os.path.join(here, name)]
    if here.endswith(os.path.join(os.sep, "tools", "answerd")):  # run from a source tree
        root = os.path.dirname(os.path.dirname(here))
        places += [os.path.join(root, p) for p in build_paths]
    for path in places:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return shutil.which(name)


def add_call_options(p):
    """The options of each call, passed on to answer."""
    p.add_argument("--rings", metavar="N", type=int, default=RINGS,
                   help="answer on the Nth ring of a call, 1 to 20 (default %d)" % RINGS)
    p.add_argument("--caller-id", action=argparse.BooleanOptionalAction, default=True,
                   help="ask the modem for caller ID and keep the caller with each message (default: "
                        "on; a modem without caller ID is then answered all the same)")
    p.add_argument("--max-seconds", metavar="S", type=int, default=MAX_SECONDS,
                   help="end a message after S seconds, 0 for no limit (default %d)" % MAX_SECONDS)
    p.add_argument("--caller-gone-hangs-up", action=argparse.BooleanOptionalAction, default=True,
                   help="hang up at once when busy tone, dial tone or silence ended the message, "
                        "without the second greeting and the replay (default: on)")
    p.add_argument("--modem", choices=("auto", "rockwell", "v253"), default="auto",
                   help="the modem's voice commands, passed on to answer: auto, rockwell or v253 "
                        "(default auto: answer asks the modem at each call, so any modem plugged in is "
                        "answered)")
    p.add_argument("--voice-format", metavar="NAME", choices=sorted(FORMATS),
                   help="the voice format answer asks the modem for, passed on (with --modem auto or "
                        "v253: ulaw, alaw, u8, s8, ima or s16; rockwell with --modem rockwell); "
                        "default: the modem's first of ours")
    p.add_argument("--block-action", choices=("hang-up", "ignore"), default="hang-up",
                   help="what becomes of a caller on DIR/blocked: answered and hung up at once "
                        "(hang-up, the default), or never answered (ignore: the call ends once the "
                        "ringing has stopped)")
    p.add_argument("--challenge", action=argparse.BooleanOptionalAction, default=False,
                   help="a caller not on DIR/allowed (or without a number) leaves a message only after a key "
                        "to the challenge; no key: a screened call in the calls log (default: off)")
    p.add_argument("--line", choices=("modem", "sip"), default="modem",
                   help="the telephone line: modem (the voice modem on COM3, the default) or sip (a SIP "
                        "account, --sip-account: one run of answer keeps the line and takes call after call)")
    p.add_argument("--sip-account", metavar="FILE",
                   help="with --line sip: the SIP account file answer reads (key=value lines, mode 0600; "
                        "see man answer)")
    p.add_argument("--remote-announce", action=argparse.BooleanOptionalAction, default=True,
                   help="messages by phone (DIR/remote-code): say how many messages are new, and before "
                        "each the day and time it came and the caller's number (default: on; off: only "
                        "how many there are)")


def parser():
    """answerd's options, with their help."""
    p = argparse.ArgumentParser(
        prog=PROG,
        usage="%(prog)s [options] DIR\n       %(prog)s --list DIR\n       %(prog)s --delete DIR NAME",
        description="Runs the answering machine call after call in DIR (which holds the greetings, "
                    "greet1.wav and greet2.wav, or greet1.msg and greet2.msg) and keeps every message in "
                    "DIR/messages: NAME.msg, NAME.log (the call's trace), NAME.report (answer's record "
                    "of the call), NAME.wav, and index.html, an inbox page.")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("name", metavar="NAME", nargs="?", help=argparse.SUPPRESS)
    what = p.add_mutually_exclusive_group()
    what.add_argument("--list", action="store_true",
                      help="list the messages in DIR/messages, newest first: time, length, caller, why the "
                           "recording ended (a key: \"caller's key K\"), file; then the blocked calls")
    what.add_argument("--delete", action="store_true",
                      help="remove the message NAME (its .msg, .wav, .log, .report and .played) and rebuild "
                           "the inbox")
    p.add_argument("--answer", metavar="PATH",
                   help="the answer program (default: $ANSWER, else answer beside answerd, else "
                        "build/answer, else answer on PATH)")
    p.add_argument("--answer-convert", "--msgconv", dest="converter", metavar="PATH",
                   help="the converter for the .wav files (default: $ANSWER_CONVERT, else "
                        "answer-convert beside answerd, else the build tree's, else answer-convert on PATH)")
    p.add_argument("--max-pause", metavar="SECONDS", type=float, default=60.0,
                   help="longest pause between tries after a port or modem failure (default 60)")
    p.add_argument("--call-limit", metavar="SECONDS", type=float, default=CALL_LIMIT,
                   help="stop a call that has lasted this long since its ring, as SIGTERM would, and file "
                        "its message (default %g: far more than any message takes)" % CALL_LIMIT)
    add_call_options(p)
    p.add_argument("--on-message", metavar="CMD",
                   help="after each message is filed, run CMD with sh -c; the message's details are "
                        "in the environment: MESSAGE, MESSAGE_WAV, MESSAGE_LOG, CALLER_NUMBER, "
                        "CALLER_NAME, KEY, REASON, SECONDS, MESSAGE_SECONDS, MESSAGE_FORMAT and "
                        "REMOTE_LOCKED (the end of a lock on messages by phone, else empty)")
    p.add_argument("--on-message-limit", metavar="SECONDS", type=float, default=HOOK_LIMIT,
                   help="stop the --on-message command after this long (default %g)" % HOOK_LIMIT)
    p.add_argument("--calls", metavar="N", type=int, default=None,
                   help="stop after N calls, N at least 1 (default: run until stopped)")
    p.add_argument("-v", "--verbose", action="store_true", help="copy answer's console trace to stdout")
    p.add_argument("--version", action="version", version="%s %s" % (PROG, VERSION))
    return p


def check(p, args):
    """Refuses (p.error, exit 2) what answer would refuse or what makes no sense."""
    if args.calls is not None and args.calls < 1:
        p.error("--calls takes 1 or more (without it answerd runs until stopped)")
    if args.max_pause <= 0:
        p.error("--max-pause must be more than 0")
    if not args.call_limit > 0:
        p.error("--call-limit must be more than 0")
    if not 1 <= args.rings <= 20:
        p.error("--rings takes 1 to 20")
    if args.line == "sip":
        check_sip(p, args)
    elif args.sip_account is not None:
        p.error("--sip-account needs --line sip")
    if args.caller_id and args.rings < 2 and args.line != "sip":
        p.error("--rings 1 needs --no-caller-id: the caller is known only after the first ring")
    if args.voice_format is not None and (args.voice_format == DEFAULT) != (args.modem == "rockwell"):
        p.error("--voice-format %s needs --modem %s" % (
            args.voice_format, "rockwell" if args.voice_format == DEFAULT else "auto or v253"))
    if not 0 <= args.max_seconds <= 86400:
        p.error("--max-seconds takes 0 (no limit) to 86400")
    if not args.on_message_limit > 0:
        p.error("--on-message-limit must be more than 0")
    if (args.name is not None) != args.delete:
        p.error("NAME goes with --delete only" if args.name is not None else "--delete needs DIR NAME")


def check_sip(p, args):
    """What a SIP line cannot take: its caller is always known (the From
    header), and there is no modem."""
    if not args.sip_account and not (args.list or args.delete):
        p.error("--line sip needs --sip-account FILE")
    if args.modem != "auto" or args.voice_format is not None:
        p.error("--line sip takes no --modem or --voice-format: there is no modem")
    if args.sip_account:
        args.sip_account = os.path.abspath(args.sip_account)   # answer runs in DIR


def main(argv, here):
    """answerd's command line; `here` is the launcher's folder."""
    p = parser()
    args = p.parse_args(argv)
    # A file or directory name that is not UTF-8 must not stop answerd
    # halfway through filing a call.
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="backslashreplace")
    check(p, args)
    if args.challenge and not args.caller_id and not (args.list or args.delete) and args.line != "sip":
        warn("--challenge is not used: callers are known only by caller ID (--no-caller-id)")
    if (args.list or args.delete) and not os.path.isdir(args.dir):
        warn("%s: no such directory" % args.dir)
        return 2
    folder = os.path.join(args.dir, "messages")
    if args.list:
        list_messages(folder)
        return 0
    if args.delete:
        return delete_message(folder, args.name, inbox_title(args.dir))
    answer = find_program(args.answer, "ANSWER", "answer", ["build/answer"], here)
    converter = find_program(args.converter, "ANSWER_CONVERT", CONVERTER,
                             ["build/tools/answer-convert/answer-convert"], here)
    return Server(args, answer, converter).serve()

