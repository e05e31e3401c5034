"""answer-inbox's command line: serving the inbox, and the owner's own
commands, which need no root, only membership of the spool's group.

    answer-inbox [--listen ADDR:PORT] --password-file FILE [--tls-cert F --tls-key F] DIR...
    answer-inbox --hash-password          a password on stdin, its line for FILE on stdout
    answer-inbox list DIR                 the messages, newest first
    answer-inbox delete DIR NAME          remove one message

The server runs on Tornado's event loop and HTTP/1.1 layer (Debian's
python3-tornado; server.py says how each client is bounded), the pages in
a few worker threads; the password is checked with Argon2
(python3-argon2).
"""

import argparse
import asyncio
import concurrent.futures
import getpass
import os
import signal
import socket
import ssl
import stat
import sys
import threading

from answer_service import VERSION
from answer_service.commands import list_messages
from answer_service.index import Index, IndexUnavailable, delete_files
from answer_service.length import seconds_shown
from answer_service.output import shown, text

from .greeting_files import shipped_dir

from .app import App
from .auth import Auth, hash_password
from .exchange import Front
from .guessing import GuessBudget
from .password_file import MODE, Passing, PasswordFileError, PasswordWatch
from .server import Server
from .spools import Spools

PROG = "answer-inbox"
NEW_MARK = "new"           # the listing's mark of a message not played yet
LISTEN = "127.0.0.1:8025"
REFRESH = 30               # seconds between the page's looks for new messages
SYNC_SECONDS = 5.0         # how often the spools are compared with the index
CLIENT_TIMEOUT = 10        # seconds a client has for a request's head, its body, a piece of its answer
WORKERS = 8                # threads that make the answers
BACKLOG = 128


def say(line):
    print("%s: %s" % (PROG, line), flush=True)


def warn(line):
    print("%s: %s" % (PROG, line), file=sys.stderr, flush=True)


def parse_listen(text):
    """(host, port) of ADDR:PORT; an IPv6 address in brackets."""
    host, colon, port = text.rpartition(":")
    if not colon or not port.isdigit() or not 0 <= int(port) <= 65535 or not host:
        raise ValueError("--listen takes ADDR:PORT, for example 127.0.0.1:8025 or 0.0.0.0:8025")
    return host.strip("[]"), int(port)


# -- the owner's commands

def open_index(directory):
    folder = os.path.join(directory, "messages")
    if not os.path.isdir(folder):
        warn("%s: no messages folder" % directory)
        return None, folder
    try:
        return Index(folder, warn), folder
    except IndexUnavailable as e:
        warn("%s; the files are used without it" % e)
        return None, folder


def list_command(directory, out=sys.stdout):
    ix, folder = open_index(directory)
    if not os.path.isdir(folder):
        return 1
    if ix is None:
        list_messages(folder, out)
        return 0
    try:
        ix.sync()
        rows = ix.rows()
    except IndexUnavailable as e:
        warn(str(e))
        return 1
    for line in listed_lines(rows):
        out.write(line + "\n")
    out.flush()
    return 0


def listed_lines(rows):
    """The owner's listing, newest first: the time, "new" for a message not
    played yet, the length, the caller, why it ended, the file; each column
    as wide as its widest entry, so that the next one starts in one place."""
    cells = [(r.at, "" if r.played else NEW_MARK, seconds_shown(r.seconds) + " s", text(r.caller() or "-"),
              text(r.reason or "-"), shown(r.name)) for r in rows]
    widths = [max([len(c[i]) for c in cells] + [len(NEW_MARK) if i == 1 else 0]) for i in range(5)]
    for c in cells:
        yield "  ".join([c[0], c[1].ljust(widths[1]), c[2].rjust(widths[2]), c[3].ljust(widths[3]),
                         c[4].ljust(widths[4]), c[5]])


def delete_command(directory, name):
    ix, folder = open_index(directory)
    if not os.path.isdir(folder):
        return 1
    try:
        gone = ix.delete(name) if ix is not None else delete_files(folder, name)
    except OSError as e:
        warn("cannot remove %s: %s" % (shown(e.filename or name), e.strerror))
        return 1
    except IndexUnavailable as e:
        warn("the message's files are gone, its row stays until the index can be written: %s" % e)
        return 1
    if not gone:
        warn("%s: no such message in %s" % (shown(name), folder))
        return 1
    say("deleted %s" % ", ".join(shown(g) for g in gone))
    return 0


def hash_password_command():
    if sys.stdin.isatty():
        password = getpass.getpass("Password: ")
        if getpass.getpass("Again: ") != password:
            warn("the two passwords differ")
            return 1
    else:
        password = sys.stdin.readline().rstrip("\r\n")
    if not password:
        warn("no password given on standard input")
        return 1
    # Into a file: one that only its owner and group may read.
    st = os.fstat(sys.stdout.fileno())
    if stat.S_ISREG(st.st_mode):
        try:
            os.fchmod(sys.stdout.fileno(), MODE)
        except OSError as e:
            warn("cannot make the password file mode %o: %s" % (MODE, e.strerror))
            return 1
    print(hash_password(password))
    return 0


# -- serving

def listening_socket(host, port):
    """The socket to serve on; [::] takes IPv4 too."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    return socket.create_server((host, port), family=family, backlog=BACKLOG, reuse_port=False,
                                dualstack_ipv6=host == "::" and socket.has_dualstack_ipv6())


def tls_context(cert, key):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


def start_loop(front, server):
    """Runs the server's event loop in a thread of its own; the function
    that stops it, or None when it did not start."""
    state = {}
    started = threading.Event()

    def run():
        async def main():
            state["loop"], state["stop"] = asyncio.get_running_loop(), asyncio.Event()
            front.start()
            server.start()
            started.set()
            await state["stop"].wait()
            server.stop()
        asyncio.run(main())
    serving = threading.Thread(target=run, name="serve", daemon=True)
    serving.start()
    while not started.wait(0.1):
        if not serving.is_alive():
            return None

    def stop():
        state["loop"].call_soon_threadsafe(state["stop"].set)
        serving.join(5)
    return stop


def serve(args):
    try:
        host, port = parse_listen(args.listen)
    except ValueError as e:
        warn(str(e))
        return 2
    for d in args.dirs:
        if not os.path.isdir(d):
            warn("%s: no such directory" % d)
            return 2
    if bool(args.tls_cert) != bool(args.tls_key):
        warn("--tls-cert and --tls-key go together")
        return 2
    try:
        auth = Auth(PasswordWatch(args.password_file, warn))
    except (PasswordFileError, Passing) as e:
        warn(str(e))
        return 2
    tls = None
    if args.tls_cert:
        try:
            tls = tls_context(args.tls_cert, args.tls_key)
        except (OSError, ValueError) as e:
            warn("cannot use %s and %s: %s" % (args.tls_cert, args.tls_key, getattr(e, "strerror", None) or e))
            return 2
    try:
        sock = listening_socket(host, port)
    except OSError as e:
        warn("cannot listen on %s: %s" % (args.listen, getattr(e, "strerror", None) or e))
        return 2
    spools = Spools(args.dirs, warn)
    spools.sync()
    app = App(spools, auth, args.refresh, tls is not None, warn, args.shipped_greetings)
    # The stop signals are waited for here, in the main thread; every other
    # thread is started with them blocked.
    stops = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    address = sock.getsockname()
    pool = concurrent.futures.ThreadPoolExecutor(WORKERS, thread_name_prefix="answer")
    front = Front(app, pool, GuessBudget(), args.client_timeout, address[1], "https" if tls else "http", warn)
    server = Server(sock, front.exchange, args.client_timeout, warn, tls)
    stop = start_loop(front, server)
    if stop is None:
        warn("the server's loop did not start")
        return 1
    done = threading.Event()

    def keep_in_step():
        while not done.wait(SYNC_SECONDS):
            spools.sync()
    threading.Thread(target=keep_in_step, name="sync", daemon=True).start()
    shown_host = "[%s]" % address[0] if ":" in address[0] else address[0]
    say("serving %s at %s://%s:%d/" % (", ".join(s.dir for s in spools), "https" if tls else "http",
                                       shown_host, address[1]))
    sig = signal.sigwait(stops)
    done.set()

    stop()
    pool.shutdown(wait=False, cancel_futures=True)
    say("stopped by signal %d" % sig)
    return 0


def main(argv):
    if argv and argv[0] in ("list", "delete"):
        p = argparse.ArgumentParser(prog="%s %s" % (PROG, argv[0]))
        p.add_argument("dir", metavar="DIR")
        if argv[0] == "delete":
            p.add_argument("name", metavar="NAME", help="the message's file name, or its name without .msg")
        args = p.parse_args(argv[1:])
        for stream in (sys.stdout, sys.stderr):
            stream.reconfigure(errors="backslashreplace")
        if not os.path.isdir(args.dir):
            warn("%s: no such directory" % args.dir)
            return 2
        return list_command(args.dir) if argv[0] == "list" else delete_command(args.dir, args.name)
    p = argparse.ArgumentParser(
        prog=PROG,
        usage="%(prog)s [options] --password-file FILE DIR...\n       %(prog)s --hash-password\n"
              "       %(prog)s list DIR\n       %(prog)s delete DIR NAME",
        description="Serves the messages that answerd keeps in each DIR/messages as one inbox, behind the "
                    "owner's password: play, mark and delete them from a phone or a laptop.")
    p.add_argument("dirs", metavar="DIR", nargs="*")
    p.add_argument("--listen", metavar="ADDR:PORT", default=LISTEN,
                   help="where to listen (default %s: this machine only; 0.0.0.0:8025 for the network)" % LISTEN)
    p.add_argument("--password-file", metavar="FILE",
                   help="the file that holds the owner's password hash, made with --hash-password")
    p.add_argument("--hash-password", action="store_true",
                   help="read a password from standard input and print its line for the password file")
    p.add_argument("--tls-cert", metavar="FILE", help="serve HTTPS with this certificate (PEM)")
    p.add_argument("--tls-key", metavar="FILE", help="the certificate's private key (PEM)")
    p.add_argument("--refresh", metavar="SECONDS", type=int, default=REFRESH,
                   help="how often the page looks for new messages, 0 for never (default %d)" % REFRESH)
    p.add_argument("--client-timeout", metavar="SECONDS", type=float, default=CLIENT_TIMEOUT,
                   help="drop a client whose request's line and headers, or body, take longer, or that "
                        "takes no part of an answer for this long (default %g)" % CLIENT_TIMEOUT)
    p.add_argument("--shipped-greetings", metavar="DIR", default=shipped_dir(sys.argv[0]),
                   help="where the shipped greet1.wav and greet2.wav are, to bring back "
                        "(default: share/answer beside the program's bin/)")
    p.add_argument("--version", action="version", version="%s %s" % (PROG, VERSION))
    args = p.parse_args(argv)
    if args.hash_password:
        if args.dirs or args.password_file:
            p.error("--hash-password takes nothing else")
        return hash_password_command()
    if not args.dirs:
        p.error("no DIR given")
    if not args.password_file:
        p.error("--password-file FILE is needed: nothing is served without the owner's password")
    if not 0 <= args.refresh <= 86400:
        p.error("--refresh takes 0 to 86400")
    if not 0 < args.client_timeout <= 3600:
        p.error("--client-timeout takes more than 0 to 3600")
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="backslashreplace")
    return serve(args)
