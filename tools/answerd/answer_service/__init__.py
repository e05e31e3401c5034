"""answerd's rooms: the supervisor that keeps the answering machine
answering, call after call. The launcher tools/answerd/answerd (installed as
/usr/sbin/answerd, with this package under /usr/lib/answer) calls cli.main.
Python 3 standard library only.

One module, formats_table.py, is made by the build (from
modem/voice_formats.def): installed, it is here with the rest; in a source
tree it is in the build tree's tools/answerd/answer_service/, found through
sys.path (the tests put the build tree's tools/answerd there) or, by
default, in build/ at the top of the source tree."""

import os
import pkgutil

VERSION = "0.1.0"   # the project's release number (CMakeLists.txt checks it)

__path__ = pkgutil.extend_path(__path__, __name__)
_built = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
                      "build", "tools", "answerd", __name__)
if os.path.isdir(_built) and _built not in __path__:
    __path__.append(_built)
