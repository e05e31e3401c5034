"""What the benchmark measures against: the voice rates and each figure's
goal, shared by the measuring (bench.py) and the report (report.py)."""

from answer_service.formats import FORMATS

VOICE_RATE = float(FORMATS["rockwell"].bytes_per_second)   # data bytes a second
LINE_RATE = 3840.0    # bytes per second on a 38,400 bit/s 8N1 line

FIGURES = ["ringcpu", "idle", "latency", "unpaced", "call", "alloc", "screening", "v253", "inbox", "sip", "dongle"]
RING_CPU_GOAL = 0.05   # % of a core
RING_WAKE_GOAL = 2.0   # wake-ups a second
SCREEN_LINES = 100000  # entries of the long block list
SCREEN_GOAL = 0.010    # seconds the look at the ring may add to a call
