"""A first greeting the owner recorded by phone: answer keeps it as the
greeting file the next call in the call's voice format plays (greet1.msg
in the Rockwell format, greet1.<format>.msg in the others) and names it in
its record (remote_greeting). answerd makes greet1.wav from it, through a
dot name beside it renamed into place, mode 0660, the one it replaces kept
as greet1.previous.wav (as the inbox keeps the one an upload replaces);
from greet1.wav the greetings are made in every format before the next
call (greetings.py). Recorded in another format than the Rockwell one, the
greet1.msg put there by hand, which a Rockwell call would play in place of
the made one, is set aside as greet1.previous.msg."""

import os

from . import bounded
from .files import is_regular, remove_quietly
from .formats import DEFAULT, FORMATS
from .greetings import GREETING_MODE, GREETINGS, PREVIOUS_WAV, made_name
from .output import say, warn


def take_phone_greeting(greetings, name, format_name):
    """name, the file answer kept the greeting as (in greetings.dir), in
    format_name. A name that is no first greeting of that format is
    ignored; a failure is one line, and the greeting answer kept still
    plays in its own format."""
    greeting = GREETINGS[0]
    if format_name not in FORMATS or name not in (greeting + ".msg", made_name(greeting, format_name)):
        return
    here = greetings.dir
    if not greetings.converter:
        warn("cannot make %s.wav from the greeting recorded by phone (%s): answer-convert not found; "
             "calls in other formats keep the greeting they had" % (greeting, name))
        return
    new = ".%s.wav.new" % greeting
    remove_quietly(os.path.join(here, new))
    try:
        why = greetings.run_converter(["to-wav", "--format", format_name, name, new], name)
        if why == bounded.STOPPED:
            return
        if why:
            warn("cannot make %s.wav from the greeting recorded by phone (%s): %s; calls in other formats "
                 "keep the greeting they had" % (greeting, name, why))
            return
        wav = os.path.join(here, greeting + ".wav")
        os.chmod(os.path.join(here, new), GREETING_MODE)
        if is_regular(wav):
            os.replace(wav, os.path.join(here, greeting + PREVIOUS_WAV))
        os.replace(os.path.join(here, new), wav)
        said = ""
        own = os.path.join(here, greeting + ".msg")
        if format_name != DEFAULT and is_regular(own):
            os.replace(own, os.path.join(here, greeting + ".previous.msg"))
            said = "; %s.msg set aside as %s.previous.msg" % (greeting, greeting)
        say("the first greeting recorded by phone (%s) is %s.wav, made in every format before the next "
            "call%s" % (name, greeting, said))
    except OSError as e:
        warn("cannot make %s.wav from the greeting recorded by phone (%s): %s" % (greeting, name, e.strerror))
    finally:
        remove_quietly(os.path.join(here, new))
