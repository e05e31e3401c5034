"""Exit statuses: the ones of answer that answerd acts on, and answerd's
own."""

EXIT_PORT = 1          # answer could not open or set up the port
EXIT_USAGE = 2         # answer refused its command line
EXIT_MODEM_GONE = 3    # the modem went away during the call
EXIT_INCOMPLETE = 4    # the call was handled, but the message was not kept whole
EXIT_NO_VOICE = 5      # the modem speaks no voice command set, or no voice format of answer's
EXIT_MODEM_SILENT = 6  # the modem answered nothing, not even brought back from a voice mode
EXIT_BLOCKED = 7       # the caller was on the block list: no greeting, no recording
EXIT_OFF_HOOK = 8      # a V.253 modem never left voice reception and answered no ath: the
                       # message is kept, but the line may still be off hook
EXIT_CHALLENGED = 9    # --challenge: the caller pressed no key after the challenge; no recording
EXIT_SIP_LINE = 10     # the SIP line could not be set up: its account, its address, the registration
EXIT_SETUP = 2         # answerd's own: a bad command line, a place it cannot use, an answer
                       # that refuses answerd's options


def describe_status(status):
    """A child's exit in words: "status N", "signal N", or the reason it
    could not run, which callers pass as a string."""
    if isinstance(status, str):
        return status
    if status < 0:
        return "signal %d" % -status
    return "status %d" % status


def failure(status, call):
    """A run of answer that did not end as a call handled, in words for
    answerd's line before its pause; `call`: whether a call came in."""
    if status == EXIT_PORT:
        return "the port could not be opened"
    if status == EXIT_MODEM_GONE:
        return "the modem went away"
    if status == EXIT_MODEM_SILENT:
        return "the modem answers nothing, not even after being brought back from a voice mode"
    if status == EXIT_NO_VOICE:
        return "the modem speaks no voice command set answer knows"
    if status == EXIT_OFF_HOOK:
        return ("the modem never left voice reception and answered no ath: the line may still be "
                "off hook (switch the modem off and on)")
    if status == EXIT_SIP_LINE:
        return "the SIP line could not be set up (its account, its address or the registration)"
    if status == 0 and not call:
        return "answer ended without a call (status 0)"
    if isinstance(status, str):
        return status
    return "answer failed (%s)" % describe_status(status)
