"""Who may see the inbox: the owner, with the password whose Argon2 hash is
in the password file (only the hash is stored anywhere).

A browser sends the password with every request (HTTP Basic, user name
"owner"); checking it costs the slow hash, so after the first good one the
server hands out a session cookie, signed with a key that is made at every
start and bound to the stored hash (a restart or a new password ends every
session), and a request with a good cookie is let in without the hash.
Every action (a POST) carries a token derived from its session, which
another site cannot know, so it cannot make the owner's browser act.

Wrong passwords slow their sender down: after a few, a client's next try
is refused, without the hash, until a pause that doubles with each further
wrong one has passed. The hash runs for one request at a time, so a burst
of tries cannot take the machine's memory.
"""

import base64
import binascii
import hashlib
import hmac
import secrets
import threading
import time

import argon2

USER = "owner"
REALM = "answer-inbox"
COOKIE = "answer_inbox_session"
SESSION_SECONDS = 7 * 86400
FREE_TRIES = 3          # wrong passwords a client may send before it is slowed down
MAX_PAUSE = 300.0       # the longest a client waits between tries
FORGET_AFTER = 3600.0   # a client's wrong tries are forgotten after this long
MAX_CLIENTS = 10000     # clients remembered at once; the oldest are forgotten first

# RFC 9106's second choice: 64 MiB, three passes, four lanes; about a tenth
# of a second on a small board.
HASHER = argon2.PasswordHasher(time_cost=3, memory_cost=65536, parallelism=4)


class PasswordFileError(Exception):
    """The password file cannot be used; the text says why."""


def hash_password(password):
    """The line for the password file."""
    return HASHER.hash(password)


def read_password_file(path):
    """The stored hash: the file's first line that is not empty or a
    comment."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = [l.strip() for l in f.read(65536).splitlines()]
    except (OSError, UnicodeDecodeError) as e:
        raise PasswordFileError("%s: %s" % (path, getattr(e, "strerror", None) or e)) from None
    lines = [l for l in lines if l and not l.startswith("#")]
    if not lines or not lines[0].startswith("$argon2"):
        raise PasswordFileError("%s holds no password hash; make one with answer-inbox --hash-password" % path)
    try:
        argon2.extract_parameters(lines[0])
    except (argon2.exceptions.InvalidHash, ValueError):
        raise PasswordFileError("%s: the hash is not one answer-inbox --hash-password made" % path) from None
    return lines[0]


class Auth:
    def __init__(self, stored_hash, now=time.monotonic):
        self.stored = stored_hash
        # The key of this run, bound to the stored hash.
        self.key = hmac.new(secrets.token_bytes(32), stored_hash.encode(), hashlib.sha256).digest()
        self.now = now
        self.hashing = threading.Lock()
        self.lock = threading.Lock()
        self.clients = {}   # address: (wrong tries, when the last was)

    # -- sessions and tokens

    def _sign(self, data):
        return hmac.new(self.key, data, hashlib.sha256).digest()

    def new_session(self):
        """A cookie value: when it ends, a random id, their signature."""
        body = int(time.time() + SESSION_SECONDS).to_bytes(8, "big") + secrets.token_bytes(16)
        return base64.urlsafe_b64encode(body + self._sign(body)).decode()

    def session(self, value):
        """The session id of a cookie value, or None when it is not one of
        this run's or has ended."""
        try:
            raw = base64.urlsafe_b64decode(value.encode("ascii"))
        except (binascii.Error, ValueError, UnicodeEncodeError):
            return None
        body, mac = raw[:24], raw[24:]
        if len(raw) != 56 or not hmac.compare_digest(mac, self._sign(body)):
            return None
        if int.from_bytes(body[:8], "big") < time.time():
            return None
        return body[8:]

    def token(self, session):
        """The action token of a session."""
        return hmac.new(self.key, b"token " + session, hashlib.sha256).hexdigest()

    def token_ok(self, session, token):
        return session is not None and isinstance(token, str) and \
            hmac.compare_digest(self.token(session).encode(), token.encode("utf-8", "replace"))

    # -- the password, and the clients that get it wrong

    def wait_left(self, client):
        """Seconds until this client may try a password again, 0 when it
        may now."""
        with self.lock:
            wrong, last = self.clients.get(client, (0, 0.0))
        if wrong < FREE_TRIES:
            return 0.0
        pause = min(MAX_PAUSE, 2.0 ** (wrong - FREE_TRIES))
        return max(0.0, last + pause - self.now())

    def check_basic(self, client, header):
        """True for an Authorization header with the owner's password. A
        wrong one counts against the client."""
        password = _basic_password(header)
        good = False
        if password is not None:
            with self.hashing:
                try:
                    good = HASHER.verify(self.stored, password)
                except (argon2.exceptions.Argon2Error, ValueError):
                    good = False
        with self.lock:
            now = self.now()
            if good:
                self.clients.pop(client, None)
                return True
            for old in [c for c, (_, t) in self.clients.items() if now - t > FORGET_AFTER]:
                del self.clients[old]
            wrong, _ = self.clients.pop(client, (0, 0.0))
            self.clients[client] = (wrong + 1, now)
            while len(self.clients) > MAX_CLIENTS:
                del self.clients[next(iter(self.clients))]
        return False


def _basic_password(header):
    """The password of an HTTP Basic header for the user "owner", or None."""
    if not header or not header[:6].lower() == "basic ":
        return None
    try:
        text = base64.b64decode(header[6:].strip(), validate=True).decode("utf-8")
    except (binascii.Error, ValueError, UnicodeDecodeError):
        return None
    user, colon, password = text.partition(":")
    if not colon or user != USER:
        return None
    return password
