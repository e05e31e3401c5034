"""Messages by phone: the owner's access code beside the greetings
(DIR/remote-code, 4 to 8 digits), handed to answer at every call with the
messages folder, so that an owner who keys it hears the messages.

The code is passed as a file name, never on answer's command line, where
every user of the machine could read it. It is looked for anew at each
call; only a regular file that no one but its owner may read (mode 0600 or
0400) is passed: anything looser, or a link, is left alone, with one line
the first time it is seen so. answer checks the file again and reads the
digits; answerd only counts them once at its start, to warn of a short
code, and keeps none. After calls with wrong codes it gives answer no code
for a while (remote_lock.py). Messages deleted by phone are kept in
messages/deleted/. By phone each message is announced with the day
and time it came and the caller's number, from the call's record kept beside
it; --no-remote-announce turns that off."""

import os
import stat

from .files import NotAFile, open_regular
from .output import shown, warn
from .remote_lock import locked_until

CODE_NAME = "remote-code"
SHORT_CODE = 5        # a code of fewer digits is warned of at the start
ADVISED_DIGITS = 6


class RemoteCode:
    def __init__(self, directory, messages, announce=True):
        self.dir = directory
        self.messages = messages
        self.announce = announce   # how many are new, when each came and who called
        self.said = None   # what was said about the file last, so it is said once
        self.on = False    # whether the last call was given the code

    def options(self):
        """answer's options for the code there is now (answer runs in DIR)."""
        path = os.path.join(self.dir, CODE_NAME)
        opts, state = [], None
        try:
            st = os.lstat(path)
        except FileNotFoundError:
            st = None
        if st is None:
            pass
        elif stat.S_ISLNK(st.st_mode) or not stat.S_ISREG(st.st_mode):
            state = "%s is not a regular file (a link?); messages by phone are off" % shown(path)
        elif st.st_mode & 0o077:
            state = ("%s may be read by others (mode %04o); messages by phone are off until it is "
                     "chmod 600" % (shown(path), stat.S_IMODE(st.st_mode)))
        elif locked_until(self.dir):
            pass   # held off: the call goes as one without messages by phone (remote_lock.py)
        else:
            opts = ["--remote-code-file", CODE_NAME,
                    "--remote-messages", os.path.relpath(self.messages, self.dir)]
            if not self.announce:
                opts.append("--no-remote-announce")
        if state and state != self.said:
            warn(state)
        self.said = state
        self.on = bool(opts)
        return opts

    def check_length(self):
        """One line at the start when the code is short enough to guess."""
        try:
            fd, _ = open_regular(os.path.join(self.dir, CODE_NAME))
        except (OSError, NotAFile):
            return   # none, or no regular file: options() says so at the first call
        try:
            digits = sum(1 for b in os.read(fd, 64) if 0x30 <= b <= 0x39)
        except OSError:
            return
        finally:
            os.close(fd)
        if 0 < digits < SHORT_CODE:
            warn("%s holds a code of %d digits: a caller with time may guess it; %d or more are advised"
                 % (shown(os.path.join(self.dir, CODE_NAME)), digits, ADVISED_DIGITS))
