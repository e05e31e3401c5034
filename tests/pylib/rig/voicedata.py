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


# 0 dBm0 as an RMS in 16-bit units: a full-scale sine is +3.14 dBm0 (G.711).
ZERO_DBM0 = 32767 / 2 ** 0.5 / 10 ** (3.14 / 20)


def _ulaw(s):
    sign = 0x80 if s < 0 else 0
    s = min(abs(s), 32635) + 0x84
    exponent = 7
    mask = 0x4000
    while not s & mask and exponent > 0:
        exponent -= 1
        mask >>= 1
    return ~(sign | exponent << 4 | (s >> (exponent + 3)) & 0x0F) & 0xFF


def _alaw(s):
    s >>= 3
    mask = 0xD5
    if s < 0:
        mask, s = 0x55, -s - 1
    segment, end = 0, 0x1F
    while segment < 8 and s > end:
        segment, end = segment + 1, end << 1 | 1
    if segment >= 8:
        return 0x7F ^ mask
    return (segment << 4 | ((s >> 1) if segment < 2 else (s >> segment)) & 0x0F) ^ mask


CODINGS = {
    "u8": lambda s: bytes([max(0, min(255, round(s / 256) + 128))]),
    "s8": lambda s: bytes([max(-128, min(127, round(s / 256))) & 0xFF]),
    "ulaw": lambda s: bytes([_ulaw(s)]),
    "alaw": lambda s: bytes([_alaw(s)]),
    "s16": lambda s: int(s).to_bytes(2, "little", signed=True),
}


def level(fmt, seconds, dbm0, variant, rate=8000):
    """seconds of Gaussian noise at dbm0 (None: digital silence) in one of
    the 8,000 Hz PCM formats, undoubled: a voice or a line at that level."""
    rng = random.Random(variant)
    rms = 0 if dbm0 is None else ZERO_DBM0 * 10 ** (dbm0 / 20)
    code = CODINGS[fmt]
    return b"".join(code(max(-32768, min(32767, round(rng.gauss(0, rms)))))
                    for _ in range(int(seconds * rate)))
