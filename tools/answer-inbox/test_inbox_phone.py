"""The served inbox read as a phone's voicemail, in headless Chromium (skipped,
naming chromium, when it is missing) at a phone's size and a desktop's: the
caller called back by a tel: link, the times as a phone tells them with the
full time on hover, the length known before playing, the files behind
"details", and the page's icon."""

import datetime
import os
import shutil
import time
import unittest

from inbox_case import SIZES, Inbox
from rig import browser
from rig.spool import put_message, stem_of


class PhoneLikeTest(Inbox):
    LABELS = ("user", "optional-tools")

    def setUp(self):
        super().setUp()
        if not browser.binary():
            self.skipTest(browser.MISSING)
        folder = os.path.join(self.box, "messages")
        shutil.rmtree(folder)
        os.mkdir(folder)
        now = datetime.datetime.now().replace(microsecond=0)
        # Not across midnight: each message's day is the one it is put on.
        if now.hour == 23 and now.minute >= 58:
            time.sleep(130)
            now = datetime.datetime.now().replace(microsecond=0)
        self.times = {}
        for days, number in ((0, "+4930123#9"), (1, "5550101"), (3, "5550103"), (20, "5550120")):
            at = (now - datetime.timedelta(days=days)).replace(second=7) if days else now
            name = put_message(folder, stem_of(at.timestamp()), caller="%s CALLER %d" % (number, days), sound=True,
                               number=number)
            self.times[name] = at
        self.serve()

    def test_a_message_reads_as_on_a_phone(self):
        for size in SIZES:
            with self.subTest(size):
                tab = self.tab_at(size)
                self.assertLessEqual(tab.evaluate("document.documentElement.scrollWidth"), SIZES[size][0])
                tab.evaluate("window.seen = function (e) { return e.checkVisibility ? e.checkVisibility()"
                             " : e.getClientRects().length > 0; }, 1")
                items = tab.evaluate("Array.from(document.querySelectorAll('li.message')).map(function (li) {"
                                     " var a = li.querySelector('.caller a.call'), w = li.querySelector('.when');"
                                     " return [li.getAttribute('data-name'), a ? a.getAttribute('href') : null,"
                                     " w.textContent, w.getAttribute('title'),"
                                     " seen(li.querySelector('details a'))]; })")
                self.assertEqual(len(items), 4)
                for name, href, shown, title, visible in items:
                    at = self.times[name]
                    self.assertEqual(title, at.strftime("%Y-%m-%d %H:%M:%S"))
                    days = (datetime.date.today() - at.date()).days
                    self.assertEqual(shown, {0: "Today " + at.strftime("%H:%M"),
                                             1: "Yesterday " + at.strftime("%H:%M"),
                                             3: at.strftime("%A %H:%M")}.get(days, at.strftime("%Y-%m-%d")))
                    self.assertFalse(visible, "the message's files show before details is opened")
                self.assertEqual(items[0][1], "tel:+4930123%239")
                self.assertEqual(items[1][1], "tel:5550101")
                # The length is known before anything is played.
                tab.wait_for("Array.from(document.querySelectorAll('audio')).every(function (a) {"
                             " return isFinite(a.duration) && a.duration > 0; })")
                self.assertEqual(tab.evaluate("document.querySelectorAll('li.unplayed').length"), 4)
                tab.evaluate("document.querySelector('details').open = true, 1")
                self.assertTrue(tab.evaluate("seen(document.querySelector('details a'))"))
                icon = tab.evaluate("fetch(document.querySelector('link[rel=icon]').href)"
                                    ".then(function (r) { return r.status + ' ' + r.headers.get('content-type'); })")
                self.assertEqual(icon, "200 image/svg+xml")
                tab.stop()


if __name__ == "__main__":
    unittest.main()
