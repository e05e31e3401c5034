"""The inbox's connections, on Tornado's event loop and HTTP/1.1 layer
(Debian's python3-tornado): a connection that waits costs a little memory
and one descriptor, never a thread, so no number of slow or silent clients
can hold what the owner's request needs.

Every connection is bounded:

- its request's line and headers must all be in within the client timeout
  from when the server starts waiting for them (a header line every few
  seconds does not stretch it), its body likewise, and every piece of an
  answer must be taken by the client within it;
- with TLS, the handshake runs on the loop, never where connections are
  accepted, and must be done within HANDSHAKE_SECONDS;
- at most PER_BUCKET connections of one address bucket (one IPv4 address,
  one /64 of IPv6) and MAX_CONNECTIONS in all: a new one beyond either
  closes the oldest connection of the fullest bucket that is only waiting
  for a request (none that is being answered), so a client that shares
  its address with a flood still gets in;
- out of descriptors, the server stops accepting for ACCEPT_PAUSE seconds,
  closes the waiting connections of the fullest buckets to make room, and
  says so in one line a minute at most.

What a request means is the Exchange's (exchange.py), made by make_exchange
for each request of a connection.
"""

import collections
import datetime
import logging
import ssl

from tornado import gen, httputil, iostream
from tornado.http1connection import HTTP1ConnectionParameters, HTTP1ServerConnection
from tornado.ioloop import IOLoop

from .guessing import bucket_of

MAX_CONNECTIONS = 512
PER_BUCKET = 32
HANDSHAKE_SECONDS = 5.0
ACCEPT_BATCH = 64          # connections taken at one wake-up
ACCEPT_PAUSE = 0.5         # seconds without accepting, out of descriptors
EVICT_WHEN_FULL = 8        # waiting connections closed to make room, out of descriptors
SAY_EVERY = 60.0           # seconds between two lines about the same trouble
HEADER_BUFFER = 65536      # what Tornado reads of a request's head at most
BODY_LIMIT = 1 << 20       # a longer body ends its connection; a shorter one is read
READ_BUFFER = 1 << 18


class Connection:
    """One client's connection. busy while one of its requests is being
    answered; a connection that is not busy waits for a request."""

    __slots__ = ("stream", "bucket", "address", "busy", "open")

    def __init__(self, stream, address):
        self.stream = stream
        self.address = address
        self.bucket = bucket_of(address)
        self.busy = False
        self.open = True


class Server:
    def __init__(self, sock, make_exchange, timeout, log, tls=None):
        """sock: the listening socket; make_exchange(connection,
        request_conn) an httputil.HTTPMessageDelegate for each request;
        tls an ssl.SSLContext or None; log(text) one line."""
        self.sock = sock
        self.log = log
        self.tls = tls
        self.timeout = timeout
        self.params = HTTP1ConnectionParameters(max_header_size=HEADER_BUFFER, header_timeout=timeout,
                                                max_body_size=BODY_LIMIT, body_timeout=timeout)
        self.delegate = _Delegate(self, make_exchange)
        self.buckets = {}   # bucket: OrderedDict(id: Connection), oldest first
        self.count = 0
        self.loop = None
        self.accepting = False
        self.said = {}      # trouble: (when said last, times since)
        # Tornado's own warnings are about what clients send (a broken
        # handshake, a malformed request): one a connection is no news.
        logging.getLogger("tornado").setLevel(logging.ERROR)

    def start(self):
        self.loop = IOLoop.current()
        self.sock.setblocking(False)
        self._listen()

    def stop(self):
        if self.accepting:
            self.loop.remove_handler(self.sock)
            self.accepting = False
        self.sock.close()
        for group in list(self.buckets.values()):
            for conn in list(group.values()):
                self._close(conn)

    # -- accepting

    def _listen(self):
        if not self.accepting and self.sock.fileno() >= 0:
            self.loop.add_handler(self.sock, self._accept, IOLoop.READ)
            self.accepting = True

    def _accept(self, fd, events):
        for _ in range(ACCEPT_BATCH):
            try:
                sock, address = self.sock.accept()
            except (BlockingIOError, InterruptedError):
                return
            except ConnectionAbortedError:
                continue
            except OSError as e:
                self._no_room(e)
                return
            self._take(sock, address[0])

    def _no_room(self, e):
        self.loop.remove_handler(self.sock)
        self.accepting = False
        closed = 0
        while closed < EVICT_WHEN_FULL and self._evict(self._fullest()):
            closed += 1
        self.say("no-room", "cannot take a connection (%s) with %d open: closed %d waiting ones, taking none "
                 "for %g s" % (e.strerror or e, self.count, closed, ACCEPT_PAUSE))
        self.loop.call_later(ACCEPT_PAUSE, self._listen)

    def say(self, trouble, text):
        """One line about a trouble, at most one a minute: those left out
        are counted in the next."""
        now = self.loop.time()
        last, since = self.said.get(trouble, (None, 0))
        if last is not None and now - last < SAY_EVERY:
            self.said[trouble] = (last, since + 1)
            return
        self.said[trouble] = (now, 0)
        self.log(text + (" (and %d times more in the last minute)" % since if since else ""))

    def _take(self, sock, address):
        bucket = bucket_of(address)
        group = self.buckets.get(bucket)
        if group is not None and len(group) >= PER_BUCKET and not self._evict(group):
            sock.close()
            return
        if self.count >= MAX_CONNECTIONS and not self._evict(self._fullest()):
            sock.close()
            return
        try:
            if self.tls is not None:
                sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
                stream = iostream.SSLIOStream(sock, max_buffer_size=READ_BUFFER)
            else:
                stream = iostream.IOStream(sock, max_buffer_size=READ_BUFFER)
        except OSError:   # gone before it could be looked at
            sock.close()
            return
        conn = Connection(stream, address)
        self.buckets.setdefault(conn.bucket, collections.OrderedDict())[id(conn)] = conn
        self.count += 1
        if self.tls is not None:
            self.loop.add_future(gen.convert_yielded(self._handshake(conn)), lambda f: f.result())
        else:
            self._serve(conn)

    async def _handshake(self, conn):
        try:
            await gen.with_timeout(datetime.timedelta(seconds=HANDSHAKE_SECONDS), conn.stream.wait_for_handshake(),
                                   quiet_exceptions=(iostream.StreamClosedError, ssl.SSLError, OSError))
        except (gen.TimeoutError, iostream.StreamClosedError, ssl.SSLError, OSError):
            self._close(conn)
            return
        if conn.open:
            self._serve(conn)

    def _serve(self, conn):
        HTTP1ServerConnection(conn.stream, self.params, conn).start_serving(self.delegate)

    # -- the connections held

    def _fullest(self):
        return max(self.buckets.values(), key=len, default=None)

    def _evict(self, group):
        """Closes the oldest connection of group that waits for a request;
        False when every one of them is being answered."""
        for conn in (group or {}).values():
            if not conn.busy:
                self._close(conn)
                return True
        return False

    def _close(self, conn):
        self.forget(conn)
        conn.stream.close()

    def forget(self, conn):
        if not conn.open:
            return
        conn.open = False
        group = self.buckets.get(conn.bucket)
        if group is not None:
            group.pop(id(conn), None)
            if not group:
                del self.buckets[conn.bucket]
        self.count -= 1


class _Delegate(httputil.HTTPServerConnectionDelegate):
    def __init__(self, server, make_exchange):
        self.server = server
        self.make_exchange = make_exchange

    def start_request(self, server_conn, request_conn):
        return self.make_exchange(server_conn.context, request_conn)

    def on_close(self, server_conn):
        self.server.forget(server_conn.context)
