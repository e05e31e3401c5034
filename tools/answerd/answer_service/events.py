"""What the modem's event codes mean to the owner: the code that ended a
recording, as the caller's key or as why the recording ended in words."""

# The caller's keys: what answer reports as "User pressed" ('#' to '9', which
# takes in '*' and the digits) and the touch-tone keys A to D.
CALLER_KEYS = "".join(chr(c) for c in range(ord("#"), ord("9") + 1)) + "ABCD"


def key_of(code):
    """The caller's touch-tone key that the event code is, or ""."""
    if code is not None and 0 <= code < 128 and chr(code) in CALLER_KEYS:
        return chr(code)
    return ""


def reason_of(code, limit=None):
    """Why the recording ended, in words: from the event code that ended
    it, else the length limit, else it was stopped (a signal, the call
    limit, the modem gone)."""
    if code is not None:
        key = key_of(code)
        if key:
            return "caller's key %s" % key
        c = chr(code) if 0 <= code < 128 else ""
        if c in ("s", "q"):
            return "silence"
        if c in ("b", "d"):    # busy tone or dial tone: the line is free again
            return "caller hung up"
        return "modem event %d" % code
    if limit is not None:
        return "length limit"
    return "stopped"
