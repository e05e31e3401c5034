"""Clients that hold what a server lets them: connections that say nothing,
or send a request's head one line at a time, each from a loopback address
of its own (the whole of 127.0.0.0/8 is this machine's). For the tests and
the benchmark of the served inbox."""

import select
import socket
import ssl
import threading
import time


def connect(host, port, source, timeout=30):
    return socket.create_connection((host, port), timeout=timeout, source_address=(source, 0))


def closed_by_peer(sock):
    """Whether the server has closed this connection (without waiting)."""
    try:
        if not select.select([sock], [], [], 0)[0]:
            return False
        return sock.recv(65536) == b""
    except (ConnectionError, ssl.SSLError, OSError):
        return True


class Crowd:
    """Connections that hold what they can: silent ones, ones that send a
    request's head a line every `every` seconds, each from its address.
    Everything is closed by the scope's cleanups; the slow senders stop at
    the first refusal, after `lines` lines or at close."""

    def __init__(self, scope, host, port):
        self.host, self.port = host, port
        self.socks = []
        self.cut = {}          # slow connection: seconds from its start to the server's close
        self.stop = threading.Event()
        scope.addCleanup(self.close)

    def close(self):
        self.stop.set()
        for s in self.socks:
            try:
                s.close()
            except OSError:
                pass

    def silent(self, count, sources, tls=None):
        """count connections that send nothing (with tls: after their
        handshake)."""
        for i in range(count):
            s = connect(self.host, self.port, sources[i % len(sources)])
            self.socks.append(tls.wrap_socket(s, server_hostname="127.0.0.1") if tls else s)

    def slow(self, count, sources, every=4.0, lines=10, tls=None):
        for i in range(count):
            s = connect(self.host, self.port, sources[i % len(sources)])
            s = tls.wrap_socket(s, server_hostname="127.0.0.1") if tls else s
            self.socks.append(s)
            threading.Thread(target=self._drip, args=(s, every, lines), daemon=True).start()

    def _drip(self, s, every, lines):
        start = time.monotonic()
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: inbox\r\n")
            for n in range(lines):
                if self.stop.wait(every) or closed_by_peer(s):
                    break
                s.sendall(b"X-Slow-%d: still coming\r\n" % n)
        except (OSError, ssl.SSLError):
            pass
        if not self.stop.is_set() and closed_by_peer(s):
            self.cut[s] = time.monotonic() - start
