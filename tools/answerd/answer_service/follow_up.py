"""What comes after a message is filed, done beside the next ring wait: its
row in the index, its sound file, the inbox page, the owner's --on-message
command, the end of its log and the call's summary line. answer is started
again as soon as the message is moved into messages/; this work runs in a
thread of its own meanwhile, one job at a time and in the order the jobs
came, each bounded as before, so the next caller is answered while the last
message is still being settled.

Until start() (answerd's own start, before the first call) and after
finish(), a job runs at once in the caller's thread. finish() waits for the
jobs there are; a stop signal ends each of them quickly (the converter and
the command are stopped, the sound file is left to follow).

Once the jobs are done, the idle job runs in the same thread (the index's
own bookkeeping: it may not run beside the jobs that write the index),
again after the seconds it returns, until it returns None."""

import queue
import threading
import traceback

from .output import warn


class FollowUp:
    def __init__(self, idle=None):
        self.jobs = queue.Queue()
        self.thread = None
        self.idle = idle

    def start(self):
        self.thread = threading.Thread(target=self._work, name="follow-up", daemon=True)
        self.thread.start()

    def run(self, job):
        """Runs job() after every job before it."""
        if self.thread is None:
            job()
        else:
            self.jobs.put(job)

    def wait(self):
        """Waits until the jobs there are have run."""
        if self.thread is not None:
            self.jobs.join()

    def finish(self):
        """Waits until every job has run; later ones run at once."""
        if self.thread is None:
            return
        self.jobs.put(None)
        self.thread.join()
        self.thread = None

    def _work(self):
        wait = None   # until the idle job runs: None, not before the next job
        while True:
            try:
                job = self.jobs.get(timeout=wait)
            except queue.Empty:
                wait = self._run(self.idle)
                continue
            try:
                if job is None:
                    return
                self._run(job)
            finally:
                self.jobs.task_done()
            wait = None if self.idle is None else 0

    @staticmethod
    def _run(job):
        try:
            return job()
        except Exception:
            # A fault of answerd's own: said, and the next job still runs.
            warn("internal error while settling a message:\n" + traceback.format_exc().rstrip())
            return None
