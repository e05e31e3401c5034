"""A message file as answer records it: the modem's voice data with DLE
codes in it, read in pieces so that memory does not grow with the file."""

import os
import re

from .files import CHUNK

DLE = 0x10
_DLE_PAIR = re.compile(rb"\x10(.|\Z)", re.S)


def scan_message(fd):
    """(bytes stored, voice data bytes) of a message file, read in pieces:
    DLE DLE is one data byte, DLE and any other byte a modem code (no data),
    a lone DLE at the end is data."""
    total = n = 0
    pending = False   # a DLE ended the last piece; its follower starts this one
    while True:
        piece = os.read(fd, CHUNK)
        if not piece:
            return total, n
        total += len(piece)
        n += len(piece)
        start = 0
        if pending:
            n -= 1 if piece[0] == DLE else 2
            start, pending = 1, False
        for m in _DLE_PAIR.finditer(piece, start):
            follower = m.group(1)
            if follower == b"\x10":
                n -= 1
            elif follower:
                n -= 2
            else:
                pending = True


def holds_voice(fd, total):
    """False for a recording with nothing in it: no bytes, or only the CR LF
    that the modem's CONNECT leaves at the front of every recording."""
    return not (total == 0 or (total == 2 and os.pread(fd, 2, 0) == b"\r\n"))
