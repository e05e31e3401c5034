"""Who may have a password hashed, and when: a wrong password is known to be
wrong only after its slow hash, so the hashes are a budget, shared fairly.

Addresses are grouped in buckets: one IPv4 address, or one /64 of IPv6 (the
least a network is given, so one attacker has all of it). Each bucket is
paced by its own wrong passwords: the first FREE_TRIES within FORGET_AFTER
are hashed at once, then each next one only after a pause that doubles
with every further wrong one, 1, 2, 4 ... up to MAX_PAUSE seconds.

A request that asks for a hash is not refused for its bucket's pause: it
waits in its bucket's line, first come first hashed, one hash of a bucket
at a time. At most LINE requests wait in one line; a request that finds it
full takes the place of one of those waiting, chosen at random, which is
told to try again (429). A request waits at most HOLD_LIMIT. So whoever
shares an address with a guesser is slowed, never shut out for good.

The whole server starts at most one hash every HASH_SPACING seconds, from
any number of buckets, bursts included. When the lines of several buckets
are ready for the next one, the bucket with the fewest wrong passwords
goes first, then the one waiting longest: a device on an address that has
not guessed is let in (or told no) within about two seconds, whatever
other addresses do. The right password clears its bucket. Choosing a
request and counting it against the budget are one step, under one lock.

This module is the rule alone: the server asks for a Turn and is called
back (answer(turn)) when the turn is granted or refused; run() gives the
time of the next thing to do, for the server's timer.
"""

import collections
import ipaddress
import random
import threading
import time

TURN = "answer_inbox.turn"   # where a request's Turn is in its WSGI environ
FREE_TRIES = 3          # wrong passwords of a bucket hashed without a pause
MAX_PAUSE = 30.0        # the longest pause between two tries of a bucket
HASH_SPACING = 1.0      # seconds between two hashes' starts, the whole server
LINE = 4                # requests that wait in one bucket's line at most
HOLD_LIMIT = 2 * MAX_PAUSE + 15.0   # the longest a request waits for its turn
FORGET_AFTER = 3600.0   # a bucket's wrong passwords are forgotten after this long
MAX_BUCKETS = 10000     # buckets remembered at once; the longest quiet go first


def bucket_of(address):
    """The bucket of a client's address (text): an IPv4 address itself,
    an IPv6 address its /64 (an IPv4 address mapped into IPv6 is the IPv4
    address). Anything else is its own bucket."""
    try:
        ip = ipaddress.ip_address(address.split("%", 1)[0])
    except ValueError:
        return address
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    if ip.version == 4:
        return str(ip)
    return str(ipaddress.ip_network((ip, 64), strict=False))


def pause_after(wrong):
    """Seconds a bucket with this many wrong passwords waits after its
    last one."""
    if wrong < FREE_TRIES:
        return 0.0
    return min(MAX_PAUSE, 2.0 ** (wrong - FREE_TRIES))


class Turn:
    """One request's place in line for a hash. granted is None while it
    waits; then True (hash now, then call done) or False (refused: try
    again after retry_after seconds)."""

    def __init__(self, budget, bucket, answer, since):
        self.budget = budget
        self.bucket = bucket
        self.answer = answer
        self.since = since
        self.granted = None
        self.retry_after = 0.0
        self.reported = False

    def done(self, good):
        """The hash's verdict: True for the right password, False for a
        wrong one, None when no hash was made after all (the client went).
        From any thread; only the first call counts."""
        self.budget.done(self, good)

    def cancel(self):
        """The request is gone while it waits: its place is free."""
        self.budget.cancel(self)


class _Bucket:
    __slots__ = ("wrong", "last_wrong", "hashing", "line")

    def __init__(self):
        self.wrong = 0
        self.last_wrong = 0.0
        self.hashing = False
        self.line = collections.deque()   # Turns waiting, first come first

    def ready_at(self):
        return self.last_wrong + pause_after(self.wrong)

    def idle(self):
        return not self.hashing and not self.line


class GuessBudget:
    def __init__(self, wake=None, clock=time.monotonic, rng=None):
        """wake() is called (from any thread) when done() may have made a
        turn grantable: the server then calls run()."""
        self.clock = clock
        self.wake = wake or (lambda: None)
        self.rng = rng or random.Random()
        self.lock = threading.Lock()
        self.buckets = {}
        self.lined = {}     # the buckets whose line is not empty
        self.next_slot = 0.0

    def ask(self, bucket, answer):
        """A Turn for a request from this bucket; answer(turn) is called
        when it is granted or refused, maybe before this returns."""
        decided = []
        with self.lock:
            now = self.clock()
            b = self._bucket(bucket, now)
            turn = Turn(self, bucket, answer, now)
            if len(b.line) >= LINE:
                loser = self.rng.randrange(LINE)
                decided.append(self._refuse(b.line[loser], b, now))
                del b.line[loser]
            b.line.append(turn)
            self.lined[bucket] = b
            decided += self._grant(now)
        self._tell(decided)
        return turn

    def run(self):
        """Grants and refuses what is due; the time (of the clock) to call
        again, or None when nothing waits for the clock."""
        with self.lock:
            now = self.clock()
            decided = self._grant(now)
            wake = self._next_wake()
        self._tell(decided)
        return wake

    def done(self, turn, good):
        with self.lock:
            if turn.reported or not turn.granted:
                return
            turn.reported = True
            b = self.buckets.get(turn.bucket)
            if b is not None:
                b.hashing = False
                if good:
                    b.wrong, b.last_wrong = 0, 0.0
                elif good is not None:
                    b.wrong += 1
                    b.last_wrong = self.clock()
        self.wake()

    def cancel(self, turn):
        with self.lock:
            b = self.buckets.get(turn.bucket)
            if b is not None and turn in b.line:
                b.line.remove(turn)
                if not b.line:
                    self.lined.pop(turn.bucket, None)

    def waiting(self):
        """How many requests wait now."""
        with self.lock:
            return sum(len(b.line) for b in self.lined.values())

    # -- under the lock

    def _bucket(self, key, now):
        b = self.buckets.pop(key, None)
        if b is not None and b.idle() and now - b.last_wrong > FORGET_AFTER:
            b = None
        if b is None:
            b = _Bucket()
            if len(self.buckets) >= MAX_BUCKETS:
                for old, other in self.buckets.items():
                    if other.idle():
                        del self.buckets[old]
                        break
        self.buckets[key] = b    # the most recently asked last
        return b

    @staticmethod
    def _refuse(turn, b, now):
        turn.granted = False
        turn.retry_after = max(HASH_SPACING, b.ready_at() - now)
        return turn

    def _grant(self, now):
        decided = []
        for key, b in list(self.lined.items()):
            while b.line and now - b.line[0].since >= HOLD_LIMIT:
                decided.append(self._refuse(b.line.popleft(), b, now))
            if not b.line:
                del self.lined[key]
        if now < self.next_slot:
            return decided
        ready = [(key, b) for key, b in self.lined.items() if not b.hashing and b.ready_at() <= now]
        if ready:
            key, b = min(ready, key=lambda kb: (kb[1].wrong, kb[1].line[0].since))
            turn = b.line.popleft()
            if not b.line:
                del self.lined[key]
            turn.granted, b.hashing = True, True
            self.next_slot = now + HASH_SPACING
            decided.append(turn)
        return decided

    def _next_wake(self):
        wake = None
        for b in self.lined.values():
            at = b.line[0].since + HOLD_LIMIT
            if not b.hashing:
                at = min(at, max(b.ready_at(), self.next_slot))
            wake = at if wake is None else min(wake, at)
        return wake

    @staticmethod
    def _tell(turns):
        for t in turns:
            t.answer(t)
