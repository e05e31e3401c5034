"""A message file as answer records it: the modem's voice data with DLE
codes in it, read in pieces so that memory does not grow with the file."""

import os
import re

from .files import CHUNK

DLE = 0x10
_DLE_PAIR = re.compile(rb"\x10(.|\Z)", re.S)


def scan_message(fd):
    """(bytes stored, voice data bytes) of a message file, read in pieces, by
    the lone-DLE rule of modem/framing.h (the one answer plays by): DLE DLE
    is one data byte; a DLE without its second DLE, anywhere, is the data
    byte 0x10, and the byte after it data of its own. So the data bytes are
    the bytes stored less the DLE DLE pairs, taken from the left."""
    total = pairs = 0
    pending = False   # a DLE ended the last piece; its follower starts this one
    while True:
        piece = os.read(fd, CHUNK)
        if not piece:
            return total, total - pairs
        total += len(piece)
        start = 0
        if pending:
            pending = False
            if piece[0] == DLE:
                pairs += 1
                start = 1
        for m in _DLE_PAIR.finditer(piece, start):
            follower = m.group(1)
            if follower == b"\x10":
                pairs += 1
            elif not follower:
                pending = True


def holds_voice(fd, total):
    """False for a recording with nothing in it: no bytes, or only the CR LF
    that the modem's CONNECT leaves at the front of every recording."""
    return not (total == 0 or (total == 2 and os.pread(fd, 2, 0) == b"\r\n"))
