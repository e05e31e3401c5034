"""The inbox as a WSGI application: every path behind the owner's
password, the page, its assets, the messages' files (and the traces of the
blocked calls the page shows), and the actions (played, new again,
delete, block, unblock, allow) as POSTs that carry their session's token.

    GET  /                    the page (?q=caller number or name; a page
                              further on by its key: ?older=KEY, ?newer=KEY,
                              ?oldest=1, with ?page=N its number)
    GET  /status              messages, new ones, the newest (for the refresh)
    GET  /assets/NAME         the page's style and script
    GET  /icon.svg?new=N      the page's icon, the count N of new ones on it
    GET  /m/LINE/FILE         a message's .wav, .msg or .log, a blocked call's
                              .log (Range too)
    POST /played, /delete     line, name and token in the form (a delete
                              sets the message aside in messages/deleted/)
    POST /mark-new            the same: a message played marked new again
    POST /block, /unblock     line, token and name (a message) or call (the
                              trace of a blocked or screened call shown):
                              its caller on or off its line's block list
    POST /allow               the same: its caller on the allow list
    GET  /deleted             the messages set aside, each with Restore
    POST /restore             line, name (in that line's deleted/) and token:
                              the message back in the list, never over one
    POST /remote-unlock       line and token: messages by phone allowed
                              again after wrong codes held them off
    GET  /greetings           the greetings of every line, to hear and change
    GET  /g/LINE/greetN.wav   a greeting (greetN.previous.wav: the one before)
    POST /greetings/upload    a new greeting: ?line=N&greeting=greetN, the
                              token in X-Answer-Token, the sound file the body
    POST /greetings/restore   line, greeting, from (previous or shipped), token

Nothing is said to a request without the password but that it needs one:
not whether a path exists, not a name, not a count. A request with a
password and no session is hashed only with its turn of the guess budget
(guessing.py), which the server puts in the environ.
"""

import http.cookies
import json
import math
import os
import re
import urllib.parse

from answer_service.deleted import Refused
from answer_service.index import IndexUnavailable
from answer_service.output import shown
from answer_service.remote_lock import lift_lock

from . import deleted_page, greeting_files, greeting_page, pages, paging, screen_lists
from .auth import COOKIE, REALM, SESSION_SECONDS, password_of
from .guessing import TURN, bucket_of

FORM_LIMIT = 8192      # the largest form a POST may send (a name and a token)
CHUNK = 1 << 16
ASSETS = {"page.css": "text/css; charset=utf-8", "page.js": "text/javascript; charset=utf-8",
          "favicon.svg": "image/svg+xml"}
_ASSET_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "assets")
UPLOAD_PATH = "/greetings/upload"
TOKEN_HEADER = "HTTP_X_ANSWER_TOKEN"
UPLOAD = "answer_inbox.upload"   # the environ's temporary file of an upload's body
ACTIONS = ("/played", "/mark-new", "/delete", "/restore", "/remote-unlock") + tuple(screen_lists.CHANGES)
_RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")

# What every answer carries: no page of it in another site's frame, no type
# guessed from content, no address of it sent on, nothing from elsewhere.
SAFE_HEADERS = [("X-Content-Type-Options", "nosniff"), ("X-Frame-Options", "DENY"),
                ("Referrer-Policy", "no-referrer"),
                ("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; form-action 'self'")]
# And under TLS: never this site but by HTTPS, for a year.
TLS_HEADERS = [("Strict-Transport-Security", "max-age=31536000")]


class App:
    def __init__(self, spools, auth, refresh, secure, log, shipped=None):
        self.spools = spools
        self.shipped = shipped
        self.auth = auth
        self.refresh = refresh
        self.secure = secure
        self.log = log
        self.assets = {}
        for name in ASSETS:
            with open(os.path.join(_ASSET_DIR, name), "rb") as f:
                self.assets[name] = f.read()

    def always(self):
        """The headers every answer of this server carries, the server's
        own (a refusal before the application) too."""
        return SAFE_HEADERS + (TLS_HEADERS if self.secure else [])

    def __call__(self, environ, start_response):
        reply = Reply(start_response, self.always())
        try:
            session, cookie, refused = self.login(environ, reply)
            if session is None:
                return refused
            if cookie:
                reply.headers.append(("Set-Cookie", cookie))
            return self.route(environ, reply, session)
        except BrokenPipeError:
            return []

    # -- who is asking

    def cookie_session(self, environ):
        jar = http.cookies.SimpleCookie()
        try:
            jar.load(environ.get("HTTP_COOKIE", ""))
        except http.cookies.CookieError:
            pass
        return self.auth.session(jar[COOKIE].value) if COOKIE in jar else None

    def needs_turn(self, environ):
        """The bucket of a request that asks for the slow hash (a password,
        no session), or None: quick, for the server's loop."""
        if self.cookie_session(environ) is not None or password_of(environ.get("HTTP_AUTHORIZATION")) is None:
            return None
        return bucket_of(environ.get("REMOTE_ADDR", ""))

    def login(self, environ, reply):
        """(the session, a new cookie or None, None), or (None, None, the
        reply): the password asked for, or the client told to wait."""
        session = self.cookie_session(environ)
        if session is not None:
            return session, None, None
        client = environ.get("REMOTE_ADDR", "")
        password = password_of(environ.get("HTTP_AUTHORIZATION"))
        if password is not None:
            turn = environ.get(TURN)
            if turn is None or not turn.granted:
                wait = math.ceil(turn.retry_after if turn is not None else 1)
                reply.status("429 Too Many Requests", [("Retry-After", "%d" % wait)])
                return None, None, reply.text("Too many password tries from here: try again in %d s.\n" % wait)
            good = self.auth.check(password)
            turn.done(good)
            if good:
                value = self.auth.new_session()
                session = self.auth.session(value)
                cookie = "%s=%s; Path=/; HttpOnly; SameSite=Strict; Max-Age=%d%s" % (
                    COOKIE, value, SESSION_SECONDS, "; Secure" if self.secure else "")
                return session, cookie, None
            self.log("wrong password from %s" % client)
        reply.status("401 Unauthorized", [("WWW-Authenticate", 'Basic realm="%s", charset="UTF-8"' % REALM)])
        return None, None, reply.text("The owner's password is needed.\n")

    # -- what is asked for

    def route(self, environ, reply, session):
        method = environ.get("REQUEST_METHOD", "GET")
        path = environ.get("PATH_INFO", "/")
        parts = path.split("/")[1:]
        if parts[0] in ("greetings", "g"):
            return self.greetings(environ, reply, session, method, parts)
        if method in ("GET", "HEAD"):
            if path == "/":
                return self.page(environ, reply, session)
            if path == "/deleted":
                return self.deleted_page(environ, reply, session)
            if path == "/status":
                total, new, newest = self.spools.status()
                reply.status("200 OK", [("Content-Type", "application/json"), ("Cache-Control", "no-store")])
                return reply.body(json.dumps({"messages": total, "new": new, "newest": newest}).encode())
            if path == pages.ICON_PATH:
                return self.icon(environ, reply)
            if len(parts) == 2 and parts[0] == "assets" and parts[1] in ASSETS:
                reply.status("200 OK", [("Content-Type", ASSETS[parts[1]]), ("Cache-Control", "no-cache")])
                return reply.body(self.assets[parts[1]])
            if len(parts) == 3 and parts[0] == "m":
                return self.file(environ, reply, parts[1], _name(parts[2]))
            return reply.not_found()
        if method == "POST" and path in ACTIONS:
            form, refused = self.action_form(environ, reply, session, _form(environ))
            if refused is not None:
                return refused
            if path == "/remote-unlock":
                return self.unlock(reply, form)
            line, name = form.get("line", ""), _sent_name(form.get("name", ""))
            if path == "/played":
                try:
                    done = self.spools.mark_played(line, name)
                except (OSError, IndexUnavailable):
                    reply.status("503 Service Unavailable")   # the page marks it again at the next play
                    return reply.body()
                reply.status("204 No Content" if done else "404 Not Found")
                return reply.body()
            if path == "/restore":
                return self.restore(reply, line, name)
            if path == "/mark-new":
                return self.mark_new(reply, line, name, form)
            if path in screen_lists.CHANGES:
                call = _sent_name(form["call"]) if "call" in form else None
                refused, note = screen_lists.change(self.spools, self.log, path, line, name, call)
                if refused is not None:
                    reply.status(refused)
                    return reply.text(note)
                return self.back(reply, note, form)
            return self.delete(reply, line, name, form)
        reply.status("405 Method Not Allowed", [("Allow", "GET, HEAD, POST")])
        return reply.text("Not here.\n")

    def action_form(self, environ, reply, session, form):
        """(the form, None) when it carries the session's token, else
        (None, the refusal): a form too large (None), or no such token."""
        if form is None:
            reply.status("413 Payload Too Large")
            return None, reply.text("The form is too large.\n")
        if not self.auth.token_ok(session, form.get("token")):
            reply.status("403 Forbidden")
            return None, reply.text("This action's token is missing or not this session's: reload the page.\n")
        return form, None

    def page(self, environ, reply, session):
        query = _query(environ)
        search = (query.get("q") or [""])[0].strip()[:100]
        note = (query.get("note") or [""])[0][:200]
        page = self.spools.page(paging.place_of(query), search or None)
        all_total, _, newest = self.spools.status()
        html = pages.page(self.spools, page, search, self.auth.token(session), self.refresh, note,
                          "%d %s" % (all_total, newest))
        reply.status("200 OK", [("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-store")])
        return reply.body(html.encode("utf-8"))

    def icon(self, environ, reply):
        """The page's icon with the count of new messages the page asks
        for (?new=N: digits only, else none)."""
        query = _query(environ)
        new = (query.get("new") or ["0"])[0]
        count = int(new) if new.isascii() and new.isdigit() and len(new) <= 6 else 0
        svg = pages.icon(self.assets["favicon.svg"], count)
        reply.status("200 OK", [("Content-Type", ASSETS["favicon.svg"]), ("Cache-Control", "no-cache")])
        return reply.body(svg)

    def delete(self, reply, line, name, form):
        try:
            gone = self.spools.delete(line, name)
        except OSError as e:
            gone, note = None, "Not deleted: %s." % e.strerror
        except Refused as e:
            gone, note = None, "Not deleted: %s." % e
        except IndexUnavailable as e:   # its files may be gone already; its row follows at a sync
            gone, note = None, "The index cannot be used now (%s): try again." % e
        else:
            if gone is None:
                reply.status("404 Not Found")
                return reply.text("No such line.\n")
            note = "Deleted." if gone else "That message was deleted already."
        return self.back(reply, note, form)

    def deleted_page(self, environ, reply, session):
        query = _query(environ)
        html = deleted_page.page(self.spools, self.auth.token(session), (query.get("note") or [""])[0][:300])
        reply.status("200 OK", [("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-store")])
        return reply.body(html.encode("utf-8"))

    def restore(self, reply, line, name):
        """A message set aside back in the list, by its name in its line's
        deleted/ folder: any other name is not found."""
        try:
            moved = self.spools.restore(line, name)
        except Refused as e:
            moved, note = None, "Not restored: %s." % e
        except OSError as e:
            moved, note = None, "Not restored: %s." % e.strerror
        except IndexUnavailable as e:   # its files are back; its row follows at a sync
            moved, note = None, "Restored; the index cannot be used now (%s)." % e
        else:
            if moved is None:
                return reply.not_found()
            self.log("%s restored on %s" % (shown(moved[0]), self.spools.spool(line).line))
            note = "Restored: the message is back in the list."
        reply.status("303 See Other", [("Location", "/deleted?" + urllib.parse.urlencode({"note": note}))])
        return reply.body()

    @staticmethod
    def back(reply, note, form):
        """Back to the page the form came from, with a note of what was done."""
        back = {"note": note}
        for field in ("q", "page"):
            if form.get(field):
                back[field] = form[field][:100]
        for field in paging.KINDS:
            if form.get(field):
                back[field] = form[field][:paging.KEY_LIMIT]
        reply.status("303 See Other", [("Location", "/?" + urllib.parse.urlencode(back))])
        return reply.body()

    def unlock(self, reply, form):
        spool = self.spools.spool(form.get("line", ""))
        if spool is None:
            return reply.not_found()
        if not lift_lock(spool.dir):
            return self.back(reply, "Not done: the lock file cannot be removed.", form)
        self.log("messages by phone allowed again on %s" % spool.line)
        return self.back(reply, "Messages by phone are allowed again.", form)

    def mark_new(self, reply, line, name, form):
        try:
            done = self.spools.mark_new(line, name)
        except OSError as e:
            done, note = None, "Not marked: %s." % e.strerror
        except IndexUnavailable as e:
            done, note = None, "The index cannot be used now (%s): try again." % e
        else:
            if not done:
                return reply.not_found()
            note = "Marked as new."
        return self.back(reply, note, form)

    # -- the greetings

    def greetings(self, environ, reply, session, method, parts):
        if method in ("GET", "HEAD"):
            if parts == ["greetings"]:
                query = _query(environ)
                html = greeting_page.page(self.spools, self.auth.token(session),
                                          (query.get("note") or [""])[0][:300], self.shipped)
                reply.status("200 OK", [("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-store")])
                return reply.body(html.encode("utf-8"))
            spool = self.spools.spool(parts[1]) if len(parts) == 3 and parts[0] == "g" else None
            name = parts[2] if spool is not None else ""
            greeting, previous = name.rsplit(".previous.wav", 1)[0], name.endswith(".previous.wav")
            if not previous:
                greeting = name[:-len(".wav")] if name.endswith(".wav") else ""
            found = greeting_files.open_greeting(spool.dir, greeting, previous) if greeting else None
            if found is None:
                return reply.not_found()
            return self.send(environ, reply, found[0], found[1], "audio/wav")
        if method != "POST" or parts[1:] not in (["upload"], ["restore"]):
            return reply.not_found()
        if parts[1] == "upload":
            query = _query(environ)
            form = {k: v[0] for k, v in query.items()}
            form["token"] = environ.get(TOKEN_HEADER)
        else:
            form = _form(environ)
        form, refused = self.action_form(environ, reply, session, form)
        if refused is not None:
            return refused
        spool = self.spools.spool(form.get("line", ""))
        if spool is None:
            return reply.not_found()
        return self.change_greeting(environ, reply, spool, form)

    def change_greeting(self, environ, reply, spool, form):
        greeting = form.get("greeting", "")
        which = "the first" if greeting == "greet1" else "the second"
        try:
            if form.get("from") == "previous":
                greeting_files.restore(spool.dir, greeting)
                note = "The earlier greeting is back as %s greeting of %s." % (which, spool.line)
            elif form.get("from") == "shipped":
                greeting_files.restore(spool.dir, greeting, self.shipped or "")
                note = "The shipped greeting is back as %s greeting of %s." % (which, spool.line)
            else:
                upload = environ.get(UPLOAD)
                if upload is None:
                    raise greeting_files.Refused("it came without the session's cookie: reload the page")
                size = os.fstat(upload.fileno()).st_size
                seconds = greeting_files.replace(spool.dir, greeting, upload, size)
                note = "The new greeting (%.1f s) is %s greeting of %s from the next call on." % (
                    seconds, which, spool.line)
            self.log("%s greeting of %s changed" % (greeting, spool.line))
        except greeting_files.Refused as e:
            note = "The greeting is left as it was: %s." % e
        reply.status("303 See Other", [("Location", "/greetings?" + urllib.parse.urlencode({"note": note}))])
        return reply.body()

    def file(self, environ, reply, line, name):
        found = self.spools.open_file(line, name)
        if found is None:
            return reply.not_found()
        return self.send(environ, reply, *found)

    def send(self, environ, reply, fd, size, kind):
        """The file open at fd (its size, its type), or the range asked for."""
        start, end = 0, size
        status = "200 OK"
        m = _RANGE.match(environ.get("HTTP_RANGE", ""))
        if m and (m.group(1) or m.group(2)):
            if m.group(1):
                start = int(m.group(1))
                end = min(size, int(m.group(2)) + 1) if m.group(2) else size
            else:
                start = max(0, size - int(m.group(2)))
            if start >= end:
                os.close(fd)
                reply.status("416 Range Not Satisfiable", [("Content-Range", "bytes */%d" % size)])
                return reply.body()
            status = "206 Partial Content"
        headers = [("Content-Type", kind), ("Content-Length", str(end - start)), ("Accept-Ranges", "bytes"),
                   ("Cache-Control", "private, no-cache")]
        if status.startswith("206"):
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end - 1, size)))
        if kind == "application/octet-stream":
            headers.append(("Content-Disposition", "attachment"))
        reply.status(status, headers)
        if environ.get("REQUEST_METHOD") == "HEAD":
            os.close(fd)
            return reply.body()
        reply.start()
        return _pieces(fd, start, end)


class Reply:
    """The status and headers of one answer, started once, with the
    headers every answer carries."""

    def __init__(self, start_response, always):
        self.start_response = start_response
        self.always = always
        self._status = "200 OK"
        self.headers = []

    def status(self, status, headers=()):
        self._status = status
        self.headers += list(headers)

    def start(self):
        self.start_response(self._status, self.headers + self.always)

    def body(self, data=b""):
        if not any(k == "Content-Length" for k, _ in self.headers):
            self.headers.append(("Content-Length", str(len(data))))
        self.start()
        return [data]

    def text(self, words):
        self.headers.append(("Content-Type", "text/plain; charset=utf-8"))
        return self.body(words.encode("utf-8"))

    def not_found(self):
        self.status("404 Not Found")
        return self.text("Not found.\n")


def _pieces(fd, start, end):
    try:
        pos = start
        while pos < end:
            piece = os.pread(fd, min(CHUNK, end - pos), pos)
            if not piece:
                break
            pos += len(piece)
            yield piece
    finally:
        os.close(fd)


def _name(text):
    """A file name from a request: WSGI gives its bytes as latin-1."""
    try:
        return os.fsdecode(text.encode("latin-1"))
    except UnicodeEncodeError:
        return ""


def _sent_name(field):
    """A file name as the page sends it: percent-encoded, byte for byte."""
    return os.fsdecode(urllib.parse.unquote_to_bytes(field))


def _query(environ):
    """The fields of the request's query (parse_qs's); none of a query of
    more fields than any page sends."""
    try:
        return urllib.parse.parse_qs(environ.get("QUERY_STRING", ""), max_num_fields=10)
    except ValueError:
        return {}


def _form(environ):
    """The fields of a POSTed form (first value of each), or None when it
    is larger than FORM_LIMIT."""
    try:
        length = int(environ.get("CONTENT_LENGTH") or 0)
    except ValueError:
        return {}
    if length > FORM_LIMIT:
        return None
    data = environ["wsgi.input"].read(length) if length > 0 else b""
    try:
        fields = urllib.parse.parse_qs(data.decode("ascii"), max_num_fields=20)
    except (UnicodeDecodeError, ValueError):
        return {}
    return {k: v[0] for k, v in fields.items()}
