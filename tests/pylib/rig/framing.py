"""The framing of voice data on the line and in a message file: every data
byte 0x10 (DLE) goes as DLE DLE; DLE followed by anything else is not data
(DLE ETX ends a playback, DLE and a code is the modem's event).

A message file cut inside a pair ends with the first DLE of it, alone. The
program plays such a lone DLE as the data byte 0x10 (the cut pair made whole).
"""

DLE = 0x10
ETX = 0x03


def doubled(data):
    """The line form of voice data: every 0x10 as 0x10 0x10."""
    return bytes(data).replace(b"\x10", b"\x10\x10")


def undoubled(stream):
    """The data of a stream in line form. A DLE that is not half of a pair
    raises ValueError: none of the streams a test compares may hold one."""
    stream = bytes(stream)
    i = stream.find(b"\x10")
    while i >= 0:
        if stream[i + 1:i + 2] != b"\x10":
            raise ValueError("DLE not doubled at offset %d" % i)
        i = stream.find(b"\x10", i + 2)
    return stream.replace(b"\x10\x10", b"\x10")


def played(stream):
    """The data the modem receives when the program plays a message file:
    DLE DLE is one 0x10, and so is a lone DLE (the cut pair)."""
    return bytes(stream).replace(b"\x10\x10", b"\x10")

