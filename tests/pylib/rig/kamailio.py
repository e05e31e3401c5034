"""Kamailio (Debian package kamailio) as the SIP registrar and proxy of a
test: its own configuration, on 127.0.0.1 and a free port, in the
foreground in a process of its own, never the packaged service."""

import os
import shutil

from rig import sipp
from rig.process import Proc

PROGRAM = shutil.which("kamailio")
SKIP_REASON = "kamailio is not installed (Debian package kamailio)"
MODULES = "/usr/lib/x86_64-linux-gnu/kamailio/modules/"

# A registrar that asks every REGISTER for the digest of PASSWORD (any user),
# keeps the contacts in memory, and a proxy that records its route and sends
# each INVITE to the contact registered for its user.
CONFIG = """#!KAMAILIO
debug=2
log_stderror=yes
children=2
listen=udp:127.0.0.1:{port}
mpath="{modules}"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "auth.so"
modparam("usrloc", "db_mode", 0)
request_route {{
    if (!mf_process_maxfwd_header("10")) {{ sl_send_reply("483", "Too Many Hops"); exit; }}
    if (has_totag()) {{
        if (loose_route()) {{ t_relay(); exit; }}
        if (is_method("ACK")) {{ if (t_check_trans()) t_relay(); exit; }}
        sl_send_reply("404", "Not here"); exit;
    }}
    if (is_method("CANCEL")) {{ if (t_check_trans()) t_relay(); exit; }}
    if (is_method("REGISTER")) {{
        if (!pv_auth_check("$fd", "{password}", "0", "1")) {{ auth_challenge("$fd", "0"); exit; }}
        save("location");
        exit;
    }}
    record_route();
    if (!lookup("location")) {{ sl_send_reply("404", "Not Found"); exit; }}
    t_relay();
}}
"""


class Kamailio:
    """kamailio -f CONFIG -DD -E, on a free port of 127.0.0.1 (self.port)."""

    def __init__(self, scope, dir, password):
        self.port = sipp.free_port()
        path = os.path.join(dir, "kamailio.cfg")
        with open(path, "w") as f:
            f.write(CONFIG.format(port=self.port, modules=MODULES, password=password))
        self.log_path = os.path.join(dir, "kamailio.log")
        self.log = open(self.log_path, "wb")
        scope.addCleanup(self.log.close)
        self.proc = Proc(scope, [PROGRAM, "-f", path, "-DD", "-E", "-m", "32", "-M", "8", "-w", dir],
                         cwd=dir, stdout=self.log, stderr=self.log)

    def report(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("latin-1")[-3000:]
