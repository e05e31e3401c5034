"""Exit statuses: the ones of answer that answerd acts on, and answerd's
own."""

EXIT_PORT = 1          # answer could not open or set up the port
EXIT_MODEM_GONE = 3    # the modem went away during the call
EXIT_INCOMPLETE = 4    # the call was handled, but the message was not kept whole
EXIT_BLOCKED = 7       # the caller was on the block list: no greeting, no recording
EXIT_SETUP = 2         # answerd's own: a bad command line or a place it cannot use


def describe_status(status):
    """A child's exit in words: "status N", "signal N", or the reason it
    could not run, which callers pass as a string."""
    if isinstance(status, str):
        return status
    if status < 0:
        return "signal %d" % -status
    return "status %d" % status
