"""The index of the messages (answer_service/index*.py) on real spools: what
it holds is what the files say, whatever became of the database (missing,
damaged, of another layout, locked, on a full disk), and every user that
reads it can, tested as those users."""

import os
import re
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import time
import unittest

from answer_service import folder_stamp, index, index_file, index_rows
from answer_service.folder_watch import open_watch
from rig.answerd import ANSWERD
from rig.case import Case
from rig.process import run
from rig.spool import fill, put_message, report_text, stem_of

HERE = os.path.dirname(os.path.abspath(__file__))


def facts(ix):
    """What a user sees of every row, in order."""
    return [(r.name, r.at, r.caller(), r.reason, round(r.seconds, 1), r.played, r.wav, r.log) for r in ix.rows()]


class IndexTest(Case):
    LABELS = ("user",)

    TIME_BOUND = 120

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.work, "messages")
        self.names = fill(self.folder, 5, sound=True)
        self.warnings = []

    def open(self):
        ix = index.Index(self.folder, self.warnings.append)
        self.addCleanup(ix.close)
        ix.sync(full=True)
        return ix

    def read(self, name):
        """NAME.msg's row, read from its files now."""
        ix = self.open()
        ix.put(name)
        return ix.get(name)

    def test_the_rows_are_what_the_files_say(self):
        ix = self.open()
        put_message(self.folder, stem_of(time.time()), 7200, caller="private")
        os.unlink(os.path.join(self.folder, self.names[0][:-4] + ".wav"))
        self.assertEqual(ix.sync(), 2)
        rows = ix.rows()
        self.assertEqual([r.name for r in rows[1:]], self.names[::-1])
        self.assertEqual((rows[0].caller(), rows[0].reason, round(rows[0].seconds, 1)), ("private", "silence", 2.0))
        self.assertEqual(rows[-1].caller(), "5550000 CALLER 0")
        self.assertEqual((rows[-1].wav, rows[-2].wav), (0, 1))
        self.assertEqual(ix.count(), (6, 6))
        # Paging and search; the search text is a value, its wildcards literal.
        self.assertEqual([r.name for r in ix.rows(2, 2)], self.names[-2:-4:-1])
        self.assertEqual([r.name for r in ix.rows(search="CALLER 3")], [self.names[3]])
        for text in ("%", "_", "' OR 1=1 --"):
            self.assertEqual(ix.rows(search=text), [], text)
        self.assertEqual(ix.count("555000"), (5, 5))

    def test_marks_and_deletions_are_files_first_and_survive_a_rebuild(self):
        ix = self.open()
        self.assertTrue(ix.mark_played(self.names[1]))
        self.assertTrue(os.path.isfile(os.path.join(self.folder, self.names[1][:-4] + ".played")))
        outside = os.path.join(self.work, "outside")
        with open(outside, "w") as f:
            f.write("not the spool's")
        os.unlink(os.path.join(self.folder, self.names[2][:-4] + ".wav"))
        os.symlink(outside, os.path.join(self.folder, self.names[2][:-4] + ".wav"))
        gone = ix.delete(self.names[2])
        self.assertEqual(sorted(gone), sorted(self.names[2][:-4] + e for e in (".msg", ".wav", ".log", ".report")))
        self.assertTrue(os.path.isfile(outside), "a link is removed, never its target")
        self.assertEqual(ix.delete(self.names[2]), [])     # gone already: nothing to do, no failure
        self.assertFalse(ix.mark_played(self.names[2]))
        for bad in ("../messages/" + self.names[0], ".", "", "/etc/passwd"):
            self.assertEqual(ix.delete(bad), [], bad)
            self.assertFalse(ix.mark_played(bad), bad)
        before = facts(ix)
        self.assertEqual(ix.count(), (4, 3))
        ix.close()
        # What a rebuild starts from: no index, a file that is no database,
        # one cut short, one with another layout.
        db = os.path.join(self.folder, index.FILE)

        def cut(path):
            with open(path, "r+b") as f:
                f.truncate(os.path.getsize(path) // 2 or 1)
                f.seek(0)
                f.write(b"\xff" * 100)

        def other_layout(path):
            con = sqlite3.connect(path)
            con.execute("PRAGMA user_version=99")
            con.execute("DELETE FROM message")
            con.commit()
            con.close()

        for what, spoil, warned in (("missing", os.unlink, False),
                                    ("garbage", lambda p: self.put(p, b"garbage" * 999), True),
                                    ("cut short", cut, True), ("another layout", other_layout, True)):
            self.warnings.clear()
            spoil(db)
            ix = index.Index(self.folder, self.warnings.append)
            ix.sync()
            self.assertEqual(facts(ix), before, what)
            self.assertEqual(bool(self.warnings), warned, (what, self.warnings))
            ix.close()

    def test_a_file_changed_by_hand_is_read_again_at_a_full_sync(self):
        ix = self.open()
        stem = self.names[0][:-4]
        self.put(stem + ".report", report_text(caller_number="5559999", caller_name="EDITED").encode(),
                 where=self.folder)
        self.assertEqual(ix.sync(), 0)            # names alone: the same
        self.assertEqual(ix.sync(full=True), 1)   # sizes and times: read again
        self.assertEqual(ix.get(self.names[0]).caller(), "5559999 EDITED")
        # A record put beside a message that had none is found by its name.
        os.unlink(os.path.join(self.folder, stem + ".report"))
        self.assertEqual(ix.sync(), 1)
        self.assertEqual(ix.get(self.names[0]).caller(), "5550000 CALLER 0")   # as its log notes it for people
        self.put(stem + ".report", report_text(caller_number="5558888").encode(), where=self.folder)
        self.assertEqual(ix.sync(), 1)
        self.assertEqual(ix.get(self.names[0]).caller(), "5558888")

    def test_a_row_is_the_record_never_the_logs_prose(self):
        stem = stem_of(time.time())
        name = put_message(self.folder, stem, 7200, caller="5551234 JOHN DOE")
        # The trace may hold any text, answerd's notes too; only the record counts.
        with open(os.path.join(self.folder, stem + ".log"), "a") as f:
            f.write("answerd: caller number: 666\nanswerd: caller: 666 EVIL\nanswerd: the recording ended: "
                    "evil\nanswerd: voice format: ulaw\nanswerd: the message is incomplete\n")
        cases = [
            # record's fields, (caller, reason, key, format, seconds, incomplete) of the row
            (dict(status=0, format="rockwell", caller_number="5551234", caller_name="JOHN DOE", stop_code=55,
                  key="7", reason="caller's key 7", message_kept="whole"),
             ("5551234 JOHN DOE", "caller's key 7", "7", "rockwell", 2.0, 0)),
            (dict(status=0, format="ima", caller_number="private", reason="silence", message_kept="whole"),
             ("private", "silence", "", "ima", 1.8, 0)),
            (dict(status=4, format="ulaw", caller_number="5550000", reason="silence", message_kept="incomplete"),
             ("5550000", "silence", "", "ulaw", 0.9, 1)),
            (dict(status=3, format="alaw", caller_number="5550000", reason="stopped", message_kept="incomplete"),
             ("5550000", "stopped", "", "alaw", 0.9, 1)),
        ]
        for fields, want in cases:
            with self.subTest(fields):
                self.put(stem + ".report", report_text(**fields).encode(), where=self.folder)
                row = self.read(name)
                self.assertEqual((row.caller(), row.reason, row.key, row.format, round(row.seconds, 1),
                                  row.incomplete), want)
        # Cut short (answer was killed after the format and the caller), with
        # keys not known here: what is there counts, the rest is unknown.
        self.put(stem + ".report", b"status=\nmodem=v253\nformat=s16\nrings=2\ncaller_number=5554321\n"
                                   b"caller_name=\nsomething_new=1\ncomplete=no\n", where=self.folder)
        row = self.read(name)
        self.assertEqual((row.caller(), row.reason, row.key, row.format, round(row.seconds, 2), row.incomplete),
                         ("5554321", "stopped", "", "s16", 0.45, 0))
        # A format the table does not have: answer's length, never the Rockwell one's.
        self.put(stem + ".report", report_text(format="g729", caller_number="5554321", message_seconds="9.5")
                 .encode(), where=self.folder)
        row = self.read(name)
        self.assertEqual((row.format, row.seconds), ("g729", 9.5))
        # Not a regular file: no record (the log's notes, as for an old message).
        os.unlink(os.path.join(self.folder, stem + ".report"))
        os.symlink(os.path.join(self.folder, self.names[0][:-4] + ".report"),
                   os.path.join(self.folder, stem + ".report"))
        self.assertEqual(self.read(name).caller(), "666")

    def test_a_locked_index_is_unavailable_for_a_while_and_catches_up(self):
        ix = self.open()
        holder = sqlite3.connect(os.path.join(self.folder, index.FILE), isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN EXCLUSIVE")
        new = put_message(self.folder, stem_of(time.time()), caller="5551111")
        old_timeout, index_file.BUSY_TIMEOUT = index_file.BUSY_TIMEOUT, 0.2
        self.addCleanup(setattr, index_file, "BUSY_TIMEOUT", old_timeout)
        locked = index.Index(self.folder, self.warnings.append)
        self.addCleanup(locked.close)
        with self.assertRaises(index.IndexUnavailable) as e:
            locked.put(new)
        self.assertIn("locked", str(e.exception))
        holder.execute("ROLLBACK")
        self.assertEqual(locked.sync(), 1)
        self.assertEqual(ix.get(new).caller(), "5551111")
        self.assertEqual(self.warnings, [])

    def test_a_full_disk_leaves_the_files_and_the_index_catches_up(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        disk = os.path.join(self.work, "disk")
        os.mkdir(disk)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % r.stdout.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", "-l", disk])
        folder = os.path.join(disk, "messages")
        names = fill(folder, 3)
        ix = index.Index(folder, self.warnings.append)
        self.addCleanup(ix.close)
        ix.sync()
        filler = os.path.join(disk, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT)
        try:
            while True:
                os.write(fd, b"\0" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
        for i in range(40):   # until even a log no longer fits (its message may)
            try:
                put_message(folder, stem_of(time.time() - 3600 + i), 36, caller="5552222")
            except OSError:
                break
        with self.assertRaises(index.IndexUnavailable) as e:
            for _ in range(5):   # the WAV's pages may take a few rows
                ix.sync()
        self.assertRegex(str(e.exception), "full|disk")
        os.unlink(filler)
        ix.sync()
        on_disk = sorted(n for n in os.listdir(folder) if n.endswith(".msg"))
        self.assertGreater(len(on_disk), len(names))   # some filed while it was full
        self.assertEqual(sorted(r.name for r in ix.rows()), on_disk)


def settle(folder):
    """Waits until the folder's last change is old enough for its stamp to
    be kept (folder_stamp.py): a wait for a state, not a measure of time."""
    time.sleep(folder_stamp.Look(folder).settled_in() + 0.01)


def set_times_back(folder, st):
    """The folder's access and modification times as st had them (as a
    filesystem that counts whole seconds, or `cp -a`, would leave them)."""
    os.utime(folder, ns=(st.st_atime_ns, st.st_mtime_ns))


class ChangeByHandTest(Case):
    """A sync lists nothing when the folder is as the index last knew it
    (its stamp); a change by hand is still found by the next sync however
    the folder's times fall, by the index's own look and with a watch on
    the folder, and by a later start."""

    LABELS = ("user",)
    TIME_BOUND = 120

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.work, "messages")
        self.names = fill(self.folder, 4, sound=True)

    def open(self, watch):
        ix = index.Index(self.folder)
        self.addCleanup(ix.close)
        if watch:
            w = open_watch(self.folder)
            self.assertIsNotNone(w, "no watch on %s" % self.folder)
            self.addCleanup(w.close)
            ix.watch_with(w)
        return ix

    def stamp_kept(self, ix):
        """Syncs until the index keeps the folder's stamp, as a service's
        bookkeeping does once the folder is quiet."""
        ix.sync()
        settle(self.folder)
        ix.sync()
        if ix.watch is not None:
            ix.keep_stamp()
        self.assertEqual(folder_stamp.stored(ix.db), folder_stamp.Look(self.folder).stamp, "no stamp kept")

    def added(self, when=0):
        return put_message(self.folder, stem_of(time.time() + when), caller="5551111 BY HAND")

    def remove(self, name):
        for ext in (".msg", ".wav", ".log", ".report"):
            os.unlink(os.path.join(self.folder, name[:-4] + ext))

    def test_a_change_by_hand_is_found_however_the_folder_times_fall(self):
        def times_set_back():
            st = os.stat(self.folder)
            new = self.added()
            set_times_back(self.folder, st)
            return [new]

        def renamed():
            new = stem_of(time.time() + 60)
            for ext in (".msg", ".wav", ".log", ".report"):
                os.rename(os.path.join(self.folder, self.names[1][:-4] + ext), os.path.join(self.folder, new + ext))
            return [new + ".msg"], [self.names[1]]

        def removed_at_once():
            self.remove(self.names[2])
            return [], [self.names[2]]

        cases = [
            # what, the change (returns the names added[, the names gone]), whether the stamp is kept first
            ("added, the folder's times set back", times_set_back, True),
            ("renamed within the folder", renamed, True),
            ("removed as soon as the stamp is kept", removed_at_once, True),
            ("removed right after a sync, the same moment", removed_at_once, False),
            ("played mark and sound file by hand, times set back",
             lambda: (os.unlink(os.path.join(self.folder, self.names[0][:-4] + ".wav")),
                      self.put(self.names[0][:-4] + ".played", b"", where=self.folder), [])[2], True),
        ]
        for watch in (False, True):
            for what, change, kept in cases:
                with self.subTest(what, watch=watch):
                    shutil.rmtree(self.folder)
                    self.names = fill(self.folder, 4, sound=True)
                    ix = self.open(watch)
                    if kept:
                        self.stamp_kept(ix)
                    else:
                        ix.sync()
                    before = {(r.name, r.played, r.wav) for r in ix.rows()}
                    got = change()
                    added, gone = (got, []) if not isinstance(got, tuple) else got
                    want = {n for n, _, _ in before} - set(gone) | set(added)
                    self.assertGreater(ix.sync(), 0)
                    self.assertEqual({r.name for r in ix.rows()}, want)
                    self.assertEqual({(r.name, r.played, r.wav) for r in ix.rows()} - before,
                                     {(r.name, r.played, r.wav) for r in index_rows.rows_from_files(self.folder)}
                                     - before)
                    ix.close()

    def test_a_later_start_finds_what_changed_since_and_meanwhile(self):
        ix = self.open(watch=True)
        self.stamp_kept(ix)
        ix.close()
        self.assertEqual(self.open(watch=False).sync(), 0)   # unchanged: nothing to read
        # Changed while no one watched, the folder's times set back.
        st = os.stat(self.folder)
        while_stopped = self.added()
        self.remove(self.names[0])
        set_times_back(self.folder, st)
        later = self.open(watch=True)
        self.assertEqual(later.sync(), 2)
        self.stamp_kept(later)
        later.close()
        # Changed after the next watch began, before its first sync.
        st = os.stat(self.folder)
        later = self.open(watch=True)
        meanwhile = self.added(60)
        set_times_back(self.folder, st)
        self.assertEqual(later.sync(), 1)
        self.assertEqual(sorted(r.name for r in later.rows()), sorted(self.names[1:] + [while_stopped, meanwhile]))
        # Restored from a copy with its index and the same times: another
        # folder, whose stamp is not the index's.
        later.close()
        copy = self.folder + ".copy"
        shutil.copytree(self.folder, copy, symlinks=True)
        restored = put_message(copy, stem_of(time.time() + 120), caller="5552222 RESTORED")
        set_times_back(copy, os.stat(self.folder))
        os.rename(self.folder, self.folder + ".old")
        os.rename(copy, self.folder)
        self.assertEqual(self.open(watch=True).sync(), 1)
        self.assertIn(restored, [r.name for r in self.open(watch=False).rows()])

    def test_a_temporary_file_or_an_odd_entry_keeps_the_folder_listed(self):
        def temporary():
            self.put(".index.html.abc123.tmp", b"half a page", where=self.folder)

        def odd():
            os.mkfifo(os.path.join(self.folder, "fifo.msg"))

        for what, plant, seen in (("temporary file", temporary, lambda ix: ix.temporary),
                                  ("odd .msg", odd, lambda ix: [n for n, _ in ix.odd])):
            with self.subTest(what):
                shutil.rmtree(self.folder)
                self.names = fill(self.folder, 4)
                ix = self.open(watch=True)
                self.stamp_kept(ix)
                plant()
                ix.sync()
                settle(self.folder)
                ix.sync()
                self.assertIsNone(ix.keep_stamp())
                self.assertNotEqual(folder_stamp.stored(ix.db), folder_stamp.Look(self.folder).stamp)
                ix.close()
                # The next start lists the folder: it sees it.
                later = self.open(watch=False)
                later.sync()
                self.assertEqual(len(seen(later)), 1, seen(later))
                later.close()

    def test_on_a_filesystem_of_whole_seconds_a_change_in_the_same_second_is_found(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a filesystem whose times are whole seconds")
        image, mount = os.path.join(self.tmp, "seconds.img"), os.path.join(self.work, "seconds")
        os.mkdir(mount)
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        # ext2 with 128-byte inodes keeps whole seconds.
        r = subprocess.run("mke2fs -q -t ext2 -I 128 -F %s && mount -o loop %s %s" % (image, image, mount),
                           shell=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode:
            self.skipTest("cannot mount a loop ext2 here: %s" % r.stdout.decode(errors="replace").strip())
        self.addCleanup(subprocess.run, ["umount", mount])
        self.folder = os.path.join(mount, "messages")
        for watch in (False, True):
            with self.subTest(watch=watch):
                shutil.rmtree(self.folder, ignore_errors=True)
                time.sleep(1.01 - time.time() % 1)   # early in a second: the change below stays in it
                self.names = fill(self.folder, 3, sound=True)
                ix = self.open(watch)
                time.sleep(0.2)   # a look a moment after the last change, within the same second
                ix.sync()
                self.assertEqual(os.stat(self.folder).st_ctime_ns % 1000000000, 0, "not whole seconds")
                self.remove(self.names[1])
                self.assertEqual(ix.sync(), 1)
                self.assertEqual([r.name for r in ix.rows()], [self.names[2], self.names[0]])
                ix.close()


class OldSpoolTest(Case):
    """A spool as an answerd before the records left it: no NAME.report
    beside its messages, the caller, the end, the format and an incomplete
    message only in answerd's notes in each log. It lists as it did, beside
    a message filed since with its record, through the index and without
    it."""

    TIME_BOUND = 120

    def test_an_old_spool_lists_from_its_logs(self):
        folder = os.path.join(self.work, "messages")
        names = fill(folder, 3, data_bytes=7200, start=time.time() - 3600, old=True)
        with open(os.path.join(folder, names[1][:-4] + ".log"), "a") as f:
            f.write("answerd: voice format: ulaw\nanswerd: the message is incomplete: answer could not write "
                    "all of it (status 4); what it wrote is kept\n")
        new = put_message(folder, stem_of(time.time()), 7200, caller="5557777 NEW CALLER")
        self.assertEqual(sorted(n for n in os.listdir(folder) if n.endswith(".report")), [new[:-4] + ".report"])
        want = [(new, "5557777 NEW CALLER", "silence", "rockwell", 2.0, 0),
                (names[2], "5550002 CALLER 2", "silence", "rockwell", 2.0, 0),
                (names[1], "5550001 CALLER 1", "silence", "ulaw", 0.9, 1),
                (names[0], "5550000 CALLER 0", "silence", "rockwell", 2.0, 0)]
        ix = index.Index(folder)
        self.addCleanup(ix.close)
        ix.sync()
        self.assertEqual([(r.name, r.caller(), r.reason, r.format, round(r.seconds, 1), r.incomplete)
                          for r in ix.rows()], want)
        # The number apart, as the notes kept it (a number can be blocked, a name cannot).
        self.assertEqual([r.caller_number for r in ix.rows()], ["5557777", "5550002", "5550001", "5550000"])
        self.assertEqual([(r.name, r.caller()) for r in index_rows.rows_from_files(folder)],
                         [(w[0], w[1]) for w in want])
        r = run([ANSWERD, "--list", self.work], 60, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        listed = [re.split(r"\s{2,}", line) for line in r.stdout.decode().splitlines()]
        self.assertEqual([(l[4], l[2], l[3], l[1]) for l in listed],
                         [(w[0], w[1], w[2], "%.1f s" % w[4]) for w in want])


class IndexUsersTest(Case):
    """The spool of a service user, the inbox's user and a member of the
    spool's group, each reading and writing the index in turn, as those
    users (so as root), with the umask a service has."""

    LABELS = ("user",)

    TIME_BOUND = 120
    GROUP = 65530
    USERS = {"service": (65531, ()), "inbox": (65532, ()), "member": (65533, ())}

    def as_user(self, who, code):
        uid, _ = self.USERS[who]
        prog = textwrap.dedent("""
            import os, sys
            os.umask(0o007)
            sys.path.insert(0, %r)
            from answer_service import index, index_file, index_rows
            ix = index.Index(%r, lambda t: print("warning:", t))
        """ % (HERE, self.folder)) + textwrap.dedent(code)
        r = subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--groups=%d" % self.GROUP,
                            sys.executable, "-c", prog], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=60)
        self.assertEqual(r.returncode, 0, "%s: %s" % (who, r.stdout.decode(errors="replace")))
        return r.stdout.decode()

    def test_each_user_of_the_spool_reads_and_writes_the_index(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as the spool's users (setpriv)")
        self.folder = os.path.join(self.work, "messages")
        names = fill(self.folder, 3)
        os.chown(self.folder, self.USERS["service"][0], self.GROUP)
        os.chmod(self.folder, 0o2770)
        for name in os.listdir(self.folder):
            os.chown(os.path.join(self.folder, name), self.USERS["service"][0], self.GROUP)
            os.chmod(os.path.join(self.folder, name), 0o640)
        os.chmod(self.work, 0o755)
        # Each one in turn, with no -wal and -shm files yet (each makes them
        # anew), then while another connection keeps them (each meets files
        # made by someone else).
        for held in (False, True):
            if held:
                keeper = sqlite3.connect(os.path.join(self.folder, index.FILE))
                self.addCleanup(keeper.close)
                keeper.execute("SELECT count(*) FROM message").fetchone()
            names = sorted(os.path.basename(p) for p in os.listdir(self.folder) if p.endswith(".msg"))
            new = put_message(self.folder, stem_of(time.time() + (100 if held else 0)), caller="5553333")
            for ext in (".msg", ".log"):
                os.chown(os.path.join(self.folder, new[:-4] + ext), self.USERS["service"][0], self.GROUP)
            self.as_user("service", "assert ix.sync() >= 1")
            self.as_user("member", "assert ix.mark_played(%r)" % names[0])
            self.as_user("inbox", "assert ix.delete(%r)" % names[1])
            self.as_user("service", "ix.put(%r)" % new)
            out = self.as_user("member", "print([(r.name, r.played) for r in ix.rows()])")
            self.assertEqual(out.strip(), repr(sorted([(new, 0), (names[0], 1)] +
                                                      [(n, 0) for n in names[2:]], reverse=True)), held)
        for suffix in ("", "-wal", "-shm"):
            path = os.path.join(self.folder, index.FILE + suffix)
            if os.path.exists(path):
                self.assertEqual(os.stat(path).st_mode & 0o070, 0o060, suffix)


if __name__ == "__main__":
    unittest.main()
