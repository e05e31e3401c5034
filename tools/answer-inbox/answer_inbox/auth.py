"""Who may see the inbox: the owner, with the password whose Argon2 hash is
in the password file (only the hash is stored anywhere).

A browser sends the password with every request (HTTP Basic, user name
"owner"); checking it costs the slow hash, so after the first good one the
server hands out a session cookie, signed with a key that is made at every
start and bound to the hash in force (a restart or a new password ends
every session), and a request with a good cookie is let in without the hash
and without waiting. Every action (a POST) carries a token derived from its
session, which another site cannot know, so it cannot make the owner's
browser act.

When a password may be hashed is guessing.py's rule; the hash runs for one
request at a time, so a burst of tries cannot take the machine's memory.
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

# RFC 9106's second choice: 64 MiB, three passes, four lanes; about a tenth
# of a second on a small board.
HASHER = argon2.PasswordHasher(time_cost=3, memory_cost=65536, parallelism=4)


def hash_password(password):
    """The line for the password file."""
    return HASHER.hash(password)


class Auth:
    def __init__(self, watch):
        """watch: the PasswordWatch of the password file."""
        self.watch = watch
        self.hashing = threading.Lock()
        self.lock = threading.Lock()
        self.seed = secrets.token_bytes(32)   # this run's
        self.keys = None                      # (generation, key)

    def _key(self):
        """(the key of this run and of the hash in force, that hash)."""
        stored, generation = self.watch.current()
        with self.lock:
            if self.keys is None or self.keys[0] != generation:
                bound = (stored or "").encode() + b" %d" % generation
                self.keys = (generation, hmac.new(self.seed, bound, hashlib.sha256).digest())
            return self.keys[1], stored

    # -- sessions and tokens

    def new_session(self):
        """A cookie value: when it ends, a random id, their signature."""
        body = int(time.time() + SESSION_SECONDS).to_bytes(8, "big") + secrets.token_bytes(16)
        return base64.urlsafe_b64encode(body + _sign(self._key()[0], body)).decode()

    def session(self, value):
        """The session id of a cookie value, or None when it is not one of
        this run's and of the password in force, or has ended."""
        try:
            raw = base64.urlsafe_b64decode(value.encode("ascii"))
        except (binascii.Error, ValueError, UnicodeEncodeError):
            return None
        body, mac = raw[:24], raw[24:]
        key, stored = self._key()
        if stored is None or len(raw) != 56 or not hmac.compare_digest(mac, _sign(key, body)):
            return None
        if int.from_bytes(body[:8], "big") < time.time():
            return None
        return body[8:]

    def token(self, session):
        """The action token of a session."""
        return hmac.new(self._key()[0], b"token " + session, hashlib.sha256).hexdigest()

    def token_ok(self, session, token):
        return session is not None and isinstance(token, str) and \
            hmac.compare_digest(self.token(session).encode(), token.encode("utf-8", "replace"))

    # -- the password

    def check(self, password):
        """True for the owner's password: the slow hash, one at a time."""
        stored = self._key()[1]
        if stored is None:
            return False
        with self.hashing:
            try:
                return HASHER.verify(stored, password)
            except (argon2.exceptions.Argon2Error, ValueError):
                return False


def _sign(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


def password_of(header):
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
