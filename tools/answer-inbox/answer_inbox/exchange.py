"""One request and its answer: what the connection read, handed to the
WSGI application (app.py) in a worker thread, and the answer written back
piece by piece on the event loop, each piece within the client timeout.

A request that asks for the slow hash (a password and no session) first
waits for its turn in the guess budget (guessing.py), on the loop, holding
no thread; the turn goes to the application in the environ under TURN.
At most FORM_LIMIT bytes of a body are kept (the application refuses a
longer one), but for a greeting sent by a client that has a session: up
to UPLOAD_LIMIT bytes of it, into a temporary file; a request line and headers longer than HEADER_LIMIT are
answered 431.
"""

import asyncio
import datetime
import io
import sys
import tempfile
import traceback
import urllib.parse

from tornado import gen, httputil, iostream
from tornado.ioloop import IOLoop

from .app import FORM_LIMIT, UPLOAD, UPLOAD_PATH
from .greeting_files import UPLOAD_LIMIT
from .guessing import TURN

HEADER_LIMIT = 16384   # bytes of request line and headers
_NO_BODY = (204, 304)


class Front:
    """What every exchange shares: the application, its workers, the
    guess budget and the bounds."""

    def __init__(self, app, pool, budget, timeout, port, scheme, log):
        self.app = app
        self.pool = pool
        self.budget = budget
        self.timeout = timeout
        self.port = port
        self.scheme = scheme
        self.log = log
        self.loop = None
        self.timer = None
        self.timer_at = None

    def start(self):
        self.loop = IOLoop.current()
        self.budget.wake = lambda: self.loop.add_callback(self.budget_due)

    def exchange(self, conn, request_conn):
        return Exchange(self, conn, request_conn)

    # -- the guess budget's clock, on the loop

    def budget_due(self):
        self.plan(self.budget.run())

    def timer_fired(self):
        self.timer = None
        self.budget_due()

    def plan(self, at):
        """The timer set for at (the budget's clock is the loop's), unless
        it is set for as soon already. A little late rather than early: a
        turn is due only once its time has come."""
        if at is None or (self.timer is not None and self.timer_at <= at):
            return
        if self.timer is not None:
            self.loop.remove_timeout(self.timer)
        self.timer_at = at
        self.timer = self.loop.call_at(at + 0.001, self.timer_fired)

    def turn(self, bucket, exchange):
        """A future of the request's turn, granted or refused; of None when
        the connection closes first."""
        future = exchange.waiting = asyncio.get_running_loop().create_future()

        def answer(turn):
            if not future.done():
                future.set_result(turn)
        exchange.turn = self.budget.ask(bucket, answer)
        self.plan(self.budget.run())
        return future


class Exchange(httputil.HTTPMessageDelegate):
    def __init__(self, front, conn, request_conn):
        self.front = front
        self.conn = conn
        self.request_conn = request_conn
        self.start_line = self.headers = None
        self.body = bytearray()
        self.head_size = 0
        self.turn = None
        self.waiting = None   # the future of the turn, while it is waited for
        self.gone = False
        self.upload = None
        self.answering = False

    def headers_received(self, start_line, headers):
        self.conn.busy = True
        self.start_line, self.headers = start_line, headers
        self.head_size = len(start_line.method) + len(start_line.path) + len(start_line.version) + sum(
            len(k) + len(v) + 4 for k, v in headers.get_all())
        if (start_line.method == "POST" and start_line.path.partition("?")[0] == UPLOAD_PATH
                and self.front.app.cookie_session({"HTTP_COOKIE": headers.get("Cookie", "")}) is not None):
            self.request_conn.set_max_body_size(UPLOAD_LIMIT)
            self.upload = tempfile.TemporaryFile(prefix="answer-inbox-")

    def data_received(self, chunk):
        if self.upload is not None:
            self.upload.write(chunk)
            return
        room = FORM_LIMIT + 1 - len(self.body)
        if room > 0:
            self.body += chunk[:room]

    def finish(self):
        # A client that goes while its answer is made, or its turn waited
        # for, is told here (the one below is Tornado's while it reads).
        self.request_conn.set_close_callback(self.on_connection_close)
        self.front.loop.add_future(gen.convert_yielded(self.answer()), lambda f: f.result())

    def on_connection_close(self):
        self.gone = True
        self.conn.busy = False
        if self.turn is not None and self.turn.granted is None:
            self.turn.cancel()
        if self.waiting is not None and not self.waiting.done():
            self.waiting.set_result(None)
        if self.upload is not None and not self.answering:
            self.upload.close()

    # -- the answer

    async def answer(self):
        self.answering = True
        front = self.front
        environ, result = {}, None
        try:
            environ = self.environ()
            if self.head_size > HEADER_LIMIT:
                status, headers, first, rest = _own("431 Request Header Fields Too Large",
                                                    b"The request's headers are too large.\n", front.app)
            else:
                bucket = front.app.needs_turn(environ)
                if bucket is not None:
                    environ[TURN] = await front.turn(bucket, self)
                if self.gone:
                    return
                status, headers, first, rest, result = await front.loop.run_in_executor(
                    front.pool, _start, front.app, environ)
            await self.write(status, headers, first, rest)
        except (iostream.StreamClosedError, gen.TimeoutError, httputil.HTTPOutputError):
            self.request_conn.close()
        except Exception:
            _said_failed()
            self.request_conn.close()
        finally:
            if environ.get(TURN) is not None:
                environ[TURN].done(None)   # a turn granted and not used is no wrong guess
            if result is not None and hasattr(result, "close"):
                front.pool.submit(result.close)
            if self.upload is not None:
                self.upload.close()
            self.conn.busy = False

    async def write(self, status, headers, first, rest):
        code, _, reason = status.partition(" ")
        out = httputil.HTTPHeaders()
        for k, v in headers:
            if not (int(code) in _NO_BODY and k.lower() == "content-length"):
                out.add(k, v)
        bare = self.start_line.method == "HEAD" or int(code) in _NO_BODY
        start = httputil.ResponseStartLine("HTTP/1.1", int(code), reason)
        await self.bounded(self.request_conn.write_headers(start, out, None if bare else first))
        while rest is not None and not bare:
            piece = await self.front.loop.run_in_executor(self.front.pool, next, rest, None)
            if piece is None:
                break
            if piece:
                await self.bounded(self.request_conn.write(piece))
        self.request_conn.finish()

    def bounded(self, future):
        return gen.with_timeout(datetime.timedelta(seconds=self.front.timeout), future,
                                quiet_exceptions=iostream.StreamClosedError)

    def environ(self):
        path, _, query = self.start_line.path.partition("?")
        environ = {
            "REQUEST_METHOD": self.start_line.method, "SCRIPT_NAME": "",
            "PATH_INFO": urllib.parse.unquote_to_bytes(path).decode("latin-1"), "QUERY_STRING": query,
            "SERVER_NAME": "answer-inbox", "SERVER_PORT": str(self.front.port),
            "SERVER_PROTOCOL": self.start_line.version, "REMOTE_ADDR": self.conn.address,
            "wsgi.version": (1, 0), "wsgi.url_scheme": self.front.scheme, "wsgi.input": self.input(),
            "wsgi.errors": sys.stderr, "wsgi.multithread": True, "wsgi.multiprocess": False,
            "wsgi.run_once": False,
        }
        if self.upload is not None:
            environ[UPLOAD] = self.upload
        for name, value in self.headers.get_all():
            key = name.upper().replace("-", "_")
            if key not in ("CONTENT_TYPE", "CONTENT_LENGTH"):
                key = "HTTP_" + key
            environ[key] = environ[key] + "," + value if key in environ else value
        return environ


    def input(self):
        if self.upload is None:
            return io.BytesIO(bytes(self.body))
        self.upload.flush()
        self.upload.seek(0)
        return self.upload


def _start(app, environ):
    """In a worker: (status, headers, the first piece, an iterator of the
    rest or None, what the application gave) of the application's answer;
    a 500 when it fails."""
    started = []

    def start_response(status, headers, exc_info=None):
        started[:] = [status, list(headers)]
    try:
        result = app(environ, start_response)
        if isinstance(result, list):
            return started[0], started[1], b"".join(result), None, None
        rest = iter(result)
        first = next(rest, b"")
        return started[0], started[1], first, rest, result
    except Exception:
        _said_failed()
        return _own("500 Internal Server Error", b"Something went wrong; the server's log says what.\n", app) + (None,)


def _own(status, words, app):
    """(status, headers, body, None) of an answer of the server's own."""
    return status, [("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", str(len(words)))] + \
        app.always(), words, None


def _said_failed():
    """The failure being handled, in the log: a fault of this program."""
    print("answer-inbox: a request failed: %s" % traceback.format_exc().replace("\n", "\n  ").rstrip(),
          file=sys.stderr, flush=True)
