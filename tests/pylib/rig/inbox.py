"""answer-inbox, the served inbox, as a process on loopback for the tests:
its program, the line it says once it serves, the owner's password and
the HTTP Basic header that sends it, and a session on a spool."""

import base64
import http.client
import os
import re
import subprocess

from rig import programs
from rig.process import Lines, Proc

INBOX = os.path.join(programs.REPO, "tools", "answer-inbox", "answer-inbox")
SERVING = re.compile(r"^answer-inbox: serving .* at (https?)://([^/]+)/$")
PASSWORD = "correct horse"


def basic(password, user="owner"):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def session(scope, box, scratch):
    """answer-inbox serving box over HTTP, its password file in scratch:
    (its process, a connection to it, a session's cookie, its token).
    scope (a TestCase) ends the process."""
    password = os.path.join(scratch, "inbox-password")
    with open(password, "w") as out:
        subprocess.run([INBOX, "--hash-password"], input=PASSWORD + "\n", stdout=out, text=True, check=True,
                       timeout=30)
    proc = Proc(scope, [INBOX, "--listen", "127.0.0.1:0", "--password-file", password, box],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = Lines(proc.popen.stdout.fileno())
    proc.readers.append(out)
    address = SERVING.match(out.wait_for(SERVING, 30)[2]).group(2)
    conn = http.client.HTTPConnection(address, timeout=30)
    conn.request("GET", "/", headers={"Authorization": basic(PASSWORD)})
    r = conn.getresponse()
    page = r.read().decode()
    cookie = r.getheader("Set-Cookie").split(";")[0]
    return proc, conn, cookie, re.search(r'data-token="([0-9a-f]+)"', page).group(1)
