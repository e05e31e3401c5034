"""The test rig of every Python suite: the simulated modem, the real `answer`
as a process, a scripted modem on a pty, and the message framing.

Modules, one job each:
  programs   where the programs are (ANSWER, MODEMSIM, ANSWER_CONVERT built;
             answerd's launcher in the source tree)
  process    starting a child: its own session, default signal dispositions,
             reaped with its resource use; its output read line by line
  tty        ptys and terminal settings: raw pairs, locks, draining
  framing    DLE doubling and undoubling, and the cut pair
  voicedata  made-up voice data and message files
  sim        modemsim as a process, and its logs
  answer     `answer` as a process, its console on a pty, a pipe or a file
  answerd    answerd as a process, its scratch box and its inbox page parsed
  scripted   a scripted modem on a pty, run by a thread or pumped by a loop
  call       what one call sends and prints, line by line
  case       the unittest base: a scratch directory, a time bound, reports,
             and the assertions every kind of case shares (Checks)

How a suite finds it: whoever runs the suite puts this directory (tests/pylib)
on PYTHONPATH. CTest does so for every Python suite (python_suite() in
tests/pylib/PythonSuite.cmake), bench/run does so for the benchmark, and by
hand it is
    PYTHONPATH=tests/pylib ANSWER=build/answer ... python3 -m unittest ...
No suite changes sys.path itself.

Every child of the rig starts in a session of its own with every signal at
its default disposition and none blocked, whatever the runner ignored or
blocked, so that what a test sees is what the program does when started from
a shell. Every wait is bounded and raises AssertionError with what was seen;
whatever a test started is killed by its cleanups.
"""
