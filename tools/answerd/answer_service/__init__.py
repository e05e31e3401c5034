"""answerd's rooms: the supervisor that keeps the answering machine
answering, call after call. The launcher tools/answerd/answerd (installed as
/usr/sbin/answerd, with this package under /usr/lib/answer) calls cli.main.
Python 3 standard library only."""

VERSION = "0.1.0"   # the project's release number (CMakeLists.txt checks it)
