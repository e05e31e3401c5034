"""Messages by phone: the owner's access code beside the greetings
(DIR/remote-code, 4 to 8 digits), handed to answer at every call with the
messages folder, so that an owner who keys it hears the messages.

The code is passed as a file name, never on answer's command line, where
every user of the machine could read it. It is looked for anew at each
call; only a regular file that no one but its owner may read (mode 0600 or
0400) is passed: anything looser, or a link, is left alone, with one line
the first time it is seen so. answer checks the file again and reads the
digits; answerd never reads them. Messages deleted by phone are kept in
messages/deleted-by-phone/. By phone each message is announced with the day
and time it came and the caller's number, from the call's record kept beside
it; --no-remote-announce turns that off."""

import os
import stat

from .output import shown, warn

CODE_NAME = "remote-code"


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
