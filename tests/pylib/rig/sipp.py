"""SIPp (Debian package sip-tester) as a SIP line's caller: scenarios made
from a few parts, run once in a process of their own, on 127.0.0.1."""

import os
import shutil
import socket
import subprocess
import time

from rig.process import Proc

INSTALLED = shutil.which("sipp") is not None
SKIP_REASON = "sipp is not installed (Debian package sip-tester)"
SIPP_FATAL = 254     # SIPp's exit status when it cannot start, a port it was given taken among the reasons
BIND_TRIES = 3
BIND_LOOK = 0.3      # how long a start is watched for that end: SIPp binds its ports at once


def free_port():
    """A UDP port of 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _request(method, cseq, extra="", body="", to_tag=True, user="answer"):
    # Within the call (to_tag), the request goes to the far end's Contact by
    # the Route set a proxy recorded ([next_url], [routes]).
    uri = "[next_url]" if to_tag else f"sip:{user}@[remote_ip]:[remote_port]"
    return ("<send retrans=\"500\"><![CDATA[\n"
            f"{method} {uri} SIP/2.0\n"
            "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
            "From: \"Ann Caller\" <sip:5551234@[local_ip]:[local_port]>;tag=[call_number]\n"
            f"To: <sip:{user}@[remote_ip]:[remote_port]>" + ("[peer_tag_param]\n[routes]" if to_tag else "") +
            "\n"
            "Call-ID: [call_id]\n"
            f"CSeq: {cseq}\n"
            "Contact: <sip:caller@[local_ip]:[local_port]>\n"
            "Max-Forwards: 70\n" + extra +
            "Content-Length: [len]\n\n" + body + "]]></send>\n")


def caller(steps, codec="0 PCMU/8000", user="answer"):
    """The caller's scenario: INVITE to user offering codec and
    telephone-event, 180, 200, ACK, then steps (SIPp XML)."""
    pt = codec.split()[0]
    sdp = ("v=0\no=caller 1 1 IN IP4 [media_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
           f"m=audio [rtpstream_audio_port] RTP/AVP {pt} 101\n"
           f"a=rtpmap:{codec}\na=rtpmap:101 telephone-event/8000\n")
    ack = _request("ACK", "1 ACK", user=user).replace("<send retrans=\"500\">", "<send>")
    return ("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"caller\">\n" +
            _request("INVITE", "1 INVITE", "Content-Type: application/sdp\n", sdp, to_tag=False, user=user) +
            "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\"/>\n"
            "<recv response=\"200\" rtd=\"true\" rrs=\"true\"/>\n" + ack + steps.replace("sip:answer@", f"sip:{user}@") +
            "</scenario>\n")


def cancelling_caller(ms, codec="0 PCMU/8000"):
    """A caller who gives up ringing after ms: INVITE, 180, CANCEL (its 200
    and the INVITE's 487, ACKed); never answered."""
    pt = codec.split()[0]
    sdp = ("v=0\no=caller 1 1 IN IP4 [media_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
           f"m=audio [rtpstream_audio_port] RTP/AVP {pt}\na=rtpmap:{codec}\n")

    def request(method, cseq, extra="", body=""):
        # One transaction (branch) for the INVITE, its CANCEL and its ACK.
        return ("<send><![CDATA[\n"
                f"{method} sip:answer@[remote_ip]:[remote_port] SIP/2.0\n"
                "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-inv-[pid]\n"
                "From: \"Ann Caller\" <sip:5551234@[local_ip]:[local_port]>;tag=[call_number]\n"
                "To: <sip:answer@[remote_ip]:[remote_port]>" + ("[peer_tag_param]" if method == "ACK" else "") +
                "\nCall-ID: [call_id]\n"
                f"CSeq: {cseq}\n"
                "Contact: <sip:caller@[local_ip]:[local_port]>\nMax-Forwards: 70\n" + extra +
                "Content-Length: [len]\n\n" + body + "]]></send>\n")
    return ("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"cancelling\">\n" +
            request("INVITE", "1 INVITE", "Content-Type: application/sdp\n", sdp) +
            "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\"/>\n" + pause(ms) +
            request("CANCEL", "1 CANCEL") + "<recv response=\"200\"/>\n<recv response=\"487\"/>\n" +
            request("ACK", "1 ACK") + "</scenario>\n")


def busy():
    """A caller who finds the line busy: INVITE, 486 Busy Here, ACK."""
    sdp = ("v=0\no=caller 1 1 IN IP4 [media_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
           "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n")
    # The ACK of a final answer other than 2xx is the INVITE's transaction's:
    # its Request-URI and branch (three messages back).
    ack = (_request("ACK", "1 ACK", to_tag=False).replace("<send retrans=\"500\">", "<send>")
           .replace("branch=[branch]", "branch=[branch-3]").replace(">\nCall-ID", ">[peer_tag_param]\nCall-ID"))
    return ("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"busy\">\n" +
            _request("INVITE", "1 INVITE", "Content-Type: application/sdp\n", sdp, to_tag=False) +
            "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"486\"/>\n" + ack + "</scenario>\n")


def refusing_registrar():
    """A registrar that answers every REGISTER 403 Forbidden."""
    return ("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n"
            "<recv request=\"REGISTER\"/>\n<send><![CDATA[\nSIP/2.0 403 Forbidden\n[last_Via:]\n[last_From:]\n"
            "[last_To:];tag=reg[call_number]\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n"
            "</scenario>\n")


def voice(name, payload_type):
    """The step that sends the raw voice file name (rtp_stream)."""
    return f"<nop><action><exec rtp_stream=\"{name},1,{payload_type}\"/></action></nop>\n"


def pause(ms):
    return f"<pause milliseconds=\"{ms}\"/>\n"


def info_key(key, cseq=2):
    """The caller's key in SIP INFO (application/dtmf-relay), and its 200."""
    return (_request("INFO", f"{cseq} INFO", "Content-Type: application/dtmf-relay\n",
                     f"Signal={key}\nDuration=160\n") + "<recv response=\"200\"/>\n")


def await_bye():
    """Our BYE, answered."""
    return ("<recv request=\"BYE\" timeout=\"30000\"/>\n<send><![CDATA[\nSIP/2.0 200 OK\n"
            "[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
            "Content-Length: 0\n\n]]></send>\n")


def bye():
    """The caller hangs up."""
    return ("<send retrans=\"500\"><![CDATA[\nBYE [next_url] SIP/2.0\n"
            "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
            "[last_From:]\n[last_To:]\n[last_Call-ID:]\n[routes]\nCSeq: 3 BYE\nMax-Forwards: 70\n"
            "Content-Length: 0\n\n]]></send>\n<recv response=\"200\"/>\n")


class Sipp:
    """A scenario run `calls` times against target ("127.0.0.1:PORT"), in dir."""

    def __init__(self, scope, dir, scenario, target, name="scenario", calls=1, port=None):
        path = os.path.join(dir, f"{name}.xml")
        with open(path, "w") as f:
            f.write(scenario)
        self.out_path = os.path.join(dir, f"{name}.out")
        # target None: SIPp waits for the first message (a registrar) on port.
        # Without a port SIPp binds one the system picks; its media port is
        # one that was free a moment ago, which another test may take before
        # SIPp binds it: SIPp then ends at once, and is started again.
        for _ in range(BIND_TRIES):
            self.out = open(self.out_path, "wb")
            scope.addCleanup(self.out.close)
            args = ["sipp", "-sf", path, "-m", str(calls), "-nostdin", "-i", "127.0.0.1"] + \
                (["-p", str(port)] if port else []) + ["-mp", str(free_port()), "-trace_err"] + \
                ([target] if target else [])
            self.proc = Proc(scope, args, cwd=dir, stdout=self.out, stderr=subprocess.STDOUT)
            if not self._could_not_bind():
                break

    def _could_not_bind(self):
        """True when SIPp ended at its start for want of a port."""
        deadline = time.monotonic() + BIND_LOOK
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return self.proc.returncode == SIPP_FATAL and b"Unable to bind" in self._output()
            time.sleep(0.01)
        return False

    def _output(self):
        self.out.flush()
        with open(self.out_path, "rb") as f:
            return f.read()

    def wait(self, timeout):
        return self.proc.wait(timeout)

    def report(self):
        return self._output().decode("latin-1")[-3000:]
