"""Made-up voice data, reproducible from a variant number, in line form."""

import random

from rig.framing import DLE, doubled


def voice(n, variant, alphabet=None):
    """n random data bytes (any value unless alphabet is given), doubled."""
    rng = random.Random(variant)
    if alphabet is None:
        raw = bytes(rng.getrandbits(8) for _ in range(n))
    else:
        raw = bytes(rng.choice(alphabet) for _ in range(n))
    return doubled(raw)


def message(n, variant):
    """A message file of n data bytes, NULs and CR LFs included. It starts
    and ends with a doubled DLE, the two places where a sender or receiver
    that treats the escape loosely goes wrong (the end is followed by the
    DLE ETX or DLE event that closes it), and holds plenty of pairs between."""
    rng = random.Random(variant)
    data = bytearray(rng.randrange(256) for _ in range(n))
    data[0] = data[-1] = DLE
    for k in range(1, n - 1, 97):
        data[k] = DLE
    return doubled(data)


def stream(n, rng):
    """n bytes of random samples from rng (a random.Random), doubled: fast,
    for the megabytes of a benchmark."""
    return doubled(rng.randbytes(n))
