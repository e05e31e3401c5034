"""The package: nothing installed without its man pages; its own scripts,
run as dpkg and answerd run them: prerm on a root with enabled answerd
instances (systemctl working on that root, as it does offline), and
answerd-mail's command line."""

import os
import re
import shutil
import subprocess
import unittest

from rig.case import Case
from rig.process import run

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
UNIT = os.path.join(SOURCE, "contrib", "answerd@.service")
SIP_UNIT = os.path.join(SOURCE, "contrib", "answerd-sip@.service")
INBOX_UNIT = os.path.join(SOURCE, "contrib", "answer-inbox.service")
MAIL = os.path.join(SOURCE, "contrib", "answerd-mail")


class ManPagesTest(Case):
    """On a machine without pandoc the programs configure, but an install (and
    so cpack, which installs) stops before it puts anything in place."""

    def test_without_pandoc_nothing_is_installed(self):
        bare = os.path.join(self.tmp, "bin")
        os.mkdir(bare)
        for d in os.environ["PATH"].split(os.pathsep):
            for name in os.listdir(d) if os.path.isdir(d) else []:
                path = os.path.join(d, name)
                if name != "pandoc" and os.access(path, os.X_OK) and not os.path.lexists(
                        os.path.join(bare, name)):
                    os.symlink(path, os.path.join(bare, name))
        env = dict(os.environ, PATH=bare)
        build, prefix = os.path.join(self.tmp, "build"), os.path.join(self.tmp, "prefix")
        done = run(["cmake", "-S", SOURCE, "-B", build, "-DANSWER_TESTS=OFF",
                    "-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF"], 120, env=env,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertIn("cannot be installed or packaged without their man pages", done.stdout)
        done = run(["cmake", "--install", build, "--prefix", prefix], 60, env=env,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertIn("The man pages need pandoc", done.stdout)
        self.assertFalse(os.path.exists(prefix), "something was installed")


@unittest.skipUnless(shutil.which("systemctl"), "needs systemctl (Debian package systemd)")
class MaintainerScriptsTest(Case):
    """prerm finds the template's instances and the inbox's unit by their
    links and disables them on remove, and leaves them on upgrade; other
    units are not touched."""

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "root")
        units = os.path.join(self.root, "usr/lib/systemd/system")
        os.makedirs(units)
        os.makedirs(os.path.join(self.root, "etc/systemd/system"))
        shutil.copy(UNIT, units)
        shutil.copy(INBOX_UNIT, units)
        shutil.copy(SIP_UNIT, units)
        with open(os.path.join(units, "other@.service"), "w") as f:
            f.write("[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n")
        self.systemctl("enable", "answerd@ttyACM0", "answerd@ttyUSB0", "answerd-sip@home", "answer-inbox",
                       "other@ttyACM0")

    def systemctl(self, *args):
        done = run(["systemctl", "--root", self.root, "--quiet", *args], 30,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)

    def enabled(self):
        wants = os.path.join(self.root, "etc/systemd/system/multi-user.target.wants")
        return sorted(os.listdir(wants)) if os.path.isdir(wants) else []

    def prerm(self, *args):
        done = run([os.path.join(HERE, "prerm"), *args], 60, stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT, text=True, env=dict(os.environ, DPKG_ROOT=self.root))
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_remove_disables_every_instance_and_upgrade_none(self):
        every = ["answer-inbox.service", "answerd-sip@home.service", "answerd@ttyACM0.service",
                 "answerd@ttyUSB0.service", "other@ttyACM0.service"]
        self.assertEqual(self.enabled(), every)
        self.prerm("upgrade", "0.2.0")
        self.assertEqual(self.enabled(), every)
        self.prerm("remove")
        self.assertEqual(self.enabled(), ["other@ttyACM0.service"])
        self.prerm("remove")  # nothing left to disable is no failure
        self.assertEqual(self.enabled(), ["other@ttyACM0.service"])


MAN = os.path.join(HERE, "man")
ANSWERD = os.path.join(SOURCE, "tools", "answerd", "answerd")
INBOX = os.path.join(SOURCE, "tools", "answer-inbox", "answer-inbox")


def man_section(page, name):
    with open(os.path.join(MAN, page)) as f:
        text = f.read().replace("\\-", "-").replace("\\", "")
    return text.split("\n# %s\n" % name, 1)[1].split("\n# ", 1)[0]


def option_texts(text, man):
    """Each option's text, by its first name, and every option named: the
    man page's (an option's lines begin with its name in bold) or the
    help's (indented two spaces)."""
    head = re.compile(r"^\*\*-" if man else r"^  -")
    out, names, name = {}, set(), None
    for line in text.splitlines():
        if head.match(line):
            first = line if man else line[:2] + line[2:].split("  ", 1)[0]
            found = re.findall(r"(--[a-z][a-z-]*)", first)
            names.update(found)
            name = found[0] if found else None
            if name:
                out[name] = ""
            line = line[len(first):] if not man else ""
        if name:
            out[name] += " " + " ".join(line.replace("*", "").split())
    return out, names


def facts(text):
    """What an option's text says that its help must say too: the defaults,
    and the names in capitals (environment variables)."""
    return (sorted(d.rstrip(":.,") for d in re.findall(r"\(default:? ([\w.:/]+)", text)),
            sorted(set(re.findall(r"\b[A-Z][A-Z_]{3,}\b", text)) - {"FILE", "NAME", "HTTPS", "HTTP", "SECONDS",
                                                                     "ADDR", "PORT", "ADDRESS", "PATH", "CLIENTS"}))


class HelpAndManPagesTest(Case):
    """Each program's --help says what its man page says: answer every exit
    status of man answer; answerd and answer-inbox the same options, each
    with the same defaults and the same names in capitals (the environment
    of --on-message), and answerd's --list the same columns."""

    PROGRAMS = ("ANSWER",)

    def help_of(self, argv):
        done = run(argv + ["--help"], 30, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_answer_lists_every_exit_status(self):
        from rig import programs
        page = set(re.findall(r"(?m)^\*\*(\d+)\*\*$", man_section("answer.1.md", "EXIT STATUS")))
        help_text = " ".join(self.help_of([programs.ANSWER]).split("Exit status:", 1)[1].split())
        said = set(re.findall(r"(?:^|; )(\d+) ", help_text.strip()))
        self.assertEqual(said, page)
        self.assertIn("128+N", help_text)

    def test_answerd_and_answer_inbox_say_what_their_pages_say(self):
        for argv, page in (([ANSWERD], "answerd.8.md"), ([INBOX], "answer-inbox.1.md")):
            with self.subTest(page):
                man, man_names = option_texts(man_section(page, "OPTIONS"), True)
                said, said_names = option_texts(self.help_of(argv).split("options:", 1)[1], False)
                # --msgconv: the converter's old name, kept working, not taught.
                self.assertEqual(said_names - {"--help", "--version", "--msgconv"},
                                 man_names - {"--help", "--version"})
                for name, text in man.items():
                    if name in said:
                        self.assertEqual(facts(said[name]), facts(text), name)
        man = option_texts(man_section("answerd.8.md", "OPTIONS"), True)[0]["--list"]
        said = option_texts(self.help_of([ANSWERD]).split("options:", 1)[1], False)[0]["--list"]
        self.assertEqual(said.split("newest first:", 1)[1].split(".")[0].strip(),
                         man.split("newest first:", 1)[1].split(".")[0].strip())


class PurgeTest(Case):
    """postrm purge, run on a root as dpkg runs it: the package's
    configuration is gone, the owner's messages stay, and one line says
    where they are and how to remove them; a plain remove keeps it all."""

    def test_purge_removes_the_configuration_and_keeps_the_messages(self):
        root = os.path.join(self.tmp, "root")
        config = {"etc/answer-inbox/password": "$argon2id$...\n", "etc/default/answer-inbox": "LISTEN=0.0.0.0:8025\n",
                  "var/lib/answerd/ttyACM0/messages/2026-12-01T09-00-00.msg": "voice",
                  "etc/default/other": "KEEP=1\n"}
        for name, text in config.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        env = dict(os.environ, DPKG_ROOT=root)
        done = run([os.path.join(HERE, "postrm"), "remove"], 30, stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT, text=True, env=env)
        self.assertEqual((done.returncode, done.stdout), (0, ""))
        self.assertTrue(os.path.exists(os.path.join(root, "etc/answer-inbox/password")))
        done = run([os.path.join(HERE, "postrm"), "purge"], 30, stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT, text=True, env=env)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(done.stdout, "answer: the messages stay in /var/lib/answerd (remove them with: "
                                      "rm -r /var/lib/answerd; userdel answerd; userdel answer-inbox)\n")
        for gone in ("etc/answer-inbox", "etc/default/answer-inbox"):
            self.assertFalse(os.path.lexists(os.path.join(root, gone)), gone)
        for kept in ("var/lib/answerd/ttyACM0/messages/2026-12-01T09-00-00.msg", "etc/default/other"):
            self.assertTrue(os.path.exists(os.path.join(root, kept)), kept)


class AnswerdMailTest(Case):
    """answerd-mail's command line: a real --help, and a clear refusal when it
    is not run by answerd, before any mail is made."""

    def mail(self, *args, env=None):
        bare = {k: v for k, v in os.environ.items()
                if k not in ("MESSAGE", "CALLER_NUMBER", "REASON", "MESSAGE_SECONDS")}
        return run([MAIL, *args], 30, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                   env=dict(bare, **(env or {})))

    def test_help_and_refusals(self):
        done = self.mail("--help")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertTrue(done.stdout.startswith("usage: answerd-mail ADDRESS\n"), done.stdout)
        self.assertIn("answerd --on-message", done.stdout)
        for args in ((), ("-x",), ("a@example.com", "b@example.com")):
            with self.subTest(args=args):
                done = self.mail(*args)
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertTrue(done.stderr.startswith("usage: answerd-mail ADDRESS\n"), done.stderr)
        given = {"MESSAGE": "/x.msg", "CALLER_NUMBER": "private"}
        done = self.mail("owner@example.com", env=given)
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertEqual(done.stderr, "answerd-mail: REASON is not set: answerd-mail is run by "
                         "answerd --on-message (see answerd-mail --help)\n")


if __name__ == "__main__":
    unittest.main()
