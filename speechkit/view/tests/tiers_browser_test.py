"""The TextGrid tiers of the viewer's page in a real browser (as browser_test.py: Debian's chromium
and chromedriver through python3-selenium): tiers drawn under the panels, an interval clicked,
played and read out, a boundary dragged and saved, a change made elsewhere told, a TextGrid
started for a recording without one.

Run by CTest (label "browser") as /usr/bin/python3 tiers_browser_test.py, with KIT_BIN_DIR and
KIT_SOURCE_DIR. Exits 77 (skipped) without chromium, chromedriver or selenium.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import BIN, CHROMIUM, DRIVER, RATE, SOURCE, http, start_viewer, stop_process, webdriver  # noqa: E402

if webdriver is not None:
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")
BOUNDARY = (43, 80, 200)  # the page's colour of a boundary


def read(path):
    with open(path, "rb") as f:
        return f.read()


class TiersInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="viewer-tiers-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        rec = os.path.join(cls.tmp, "rec")
        os.mkdir(rec)
        cls.raw = read(os.path.join(SOURCE, "examples", "speech16k.raw"))
        for name in ("speech.wav", "plain.wav"):
            with wave.open(os.path.join(rec, name), "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(RATE)
                w.writeframes(cls.raw)
        cls.grid = os.path.join(rec, "speech.TextGrid")
        cls.plain_grid = os.path.join(rec, "plain.TextGrid")
        out = os.path.join(cls.tmp, "out")
        r = subprocess.run([os.path.join(BIN, "speechkit"), "analyse", "rec", "-o", out], cwd=cls.tmp,
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        cls.server = start_viewer([out, "--no-browser"], cwd=cls.tmp)
        cls.addClassCleanup(stop_process, cls.server)
        line = cls.server.stdout.readline().strip()
        assert line.startswith("speechkit view: http://127.0.0.1:"), line
        cls.url = line.split(" ")[-1]
        cls.base = cls.url.split("/?")[0]

        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        cls.profile = tempfile.mkdtemp(prefix="viewer-tiers-chromium-")
        cls.addClassCleanup(shutil.rmtree, cls.profile, ignore_errors=True)
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1500,950", "--user-data-dir=" + cls.profile]:
            opts.add_argument(flag)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        cls.driver = webdriver.Chrome(service=Service(DRIVER), options=opts)
        cls.addClassCleanup(cls.driver.quit)
        cls.driver.get(cls.url)
        cls.js = staticmethod(lambda script, *args: cls.driver.execute_script(
            "const {openEntry, setView, stopPlay, LEFT, xOf, tOf, tiers} = window.viewerPage || {};" + script, *args))
        cls.wait_for(lambda: cls.js("return !!(window.viewer && window.viewer.meta)"))
        entries = cls.js("return window.viewer.entries")
        cls.speech = next(e["n"] for e in entries if e["path"].endswith("rec/speech.wav"))
        cls.plain = next(e["n"] for e in entries if e["path"].endswith("rec/plain.wav"))

    @classmethod
    def wait_for(cls, cond, timeout=15.0):
        end = time.time() + timeout
        while time.time() < end:
            v = cond()
            if v:
                return v
            time.sleep(0.05)
        raise AssertionError("timed out waiting")

    def setUp(self):
        # Every test starts from the fixture beside the recording, read afresh.
        shutil.copyfile(os.path.join(DATA, "speech.TextGrid"), self.grid)
        for p in (self.grid + "~", self.plain_grid, self.plain_grid + "~"):
            if os.path.exists(p):
                os.remove(p)
        self.open(self.speech)

    def open(self, n):
        self.js("stopPlay(); window.viewer.sel = null; return openEntry(arguments[0]);", n)
        self.wait_for(lambda: self.js("const t = tiers.state; return window.viewer.meta && window.viewer.n === "
                                      "arguments[0] && t.n === arguments[0] && t.info !== null", n))

    def status(self):
        return self.driver.find_element(By.ID, "tiers-status").text

    def tier(self, k):
        return self.driver.find_element(By.ID, "tier-%d" % k)

    def offset(self, k, x, y=None):
        """The offsets from the middle of tier k's canvas to plot pixel x (and y from its top)."""
        c = self.tier(k)
        y = c.size["height"] / 2 if y is None else y
        return self.js("return LEFT") + x - c.size["width"] / 2, y - c.size["height"] / 2

    def point_at(self, k, x):
        return ActionChains(self.driver).move_to_element_with_offset(self.tier(k), *self.offset(k, x))

    def pixel(self, canvas_id, x, y):
        return tuple(self.js("const c = document.getElementById(arguments[0]), r = c.width / parseFloat(c.style.width);"
                             "return Array.from(c.getContext('2d').getImageData(Math.floor(arguments[1] * r), "
                             "Math.floor(arguments[2] * r), 1, 1).data).slice(0, 3);", canvas_id, x, y))

    # ---- the tests ---------------------------------------------------------------------------

    def test_tiers_are_drawn_with_their_labels_and_read_out(self):
        self.js("setView(0, window.viewer.dur)")
        names = self.js("return tiers.state.grid.tiers.map((t) => t.name)")
        self.assertEqual(names, ["words", "tones"])
        self.assertTrue(self.tier(0).is_displayed() and self.tier(1).is_displayed())
        self.assertIn("speech.TextGrid (long form, utf-8)", self.status())
        # The boundary at 0.5 s is drawn where the time axis puts 0.5 s, and none beside it.
        at = self.js("return LEFT + Math.round(xOf(0.5))")
        self.wait_for(lambda: self.pixel("tier-0", at, 3) == BOUNDARY)
        self.assertNotEqual(self.pixel("tier-0", at + 6, 3), BOUNDARY)
        # "north" is written inside its interval: dark pixels between 0.8 and 1.6 s, mid-height.
        dark = self.js("""
            const c = document.getElementById('tier-0'), r = c.width / parseFloat(c.style.width);
            const x0 = Math.ceil((LEFT + xOf(0.8)) * r) + 2, x1 = Math.floor((LEFT + xOf(1.6)) * r) - 2;
            const d = c.getContext('2d').getImageData(x0, Math.floor(c.height / 4), x1 - x0, Math.floor(c.height / 2)).data;
            let n = 0; for (let i = 0; i < d.length; i += 4) if (d[i] < 100) n++; return n;""")
        self.assertGreater(dark, 10)
        # The readout names the interval under the pointer on every tier.
        self.point_at(0, self.js("return xOf(1.2)")).perform()
        self.wait_for(lambda: 'words: "north"' in self.driver.find_element(By.ID, "readout").text)
        self.assertIn('tones: "H*" at 1.200 s', self.driver.find_element(By.ID, "readout").text)

    def test_a_click_selects_an_interval_and_space_plays_its_samples(self):
        self.js("setView(0, window.viewer.dur)")
        self.point_at(0, self.js("return xOf(1.2)")).click().perform()
        sel = self.wait_for(lambda: self.js("return window.viewer.sel"))
        self.assertEqual(sel, [0.8, 1.6])
        self.js("window.viewer.log.length = 0")
        self.driver.find_element(By.TAG_NAME, "body").send_keys(" ")
        played = self.wait_for(lambda: [e for e in self.js("return window.viewer.log") if e["kind"] == "audio"])
        audio = self.js("return window.viewer.meta.audio")
        s0, s1 = 12800, 25600  # 0.8 and 1.6 s at 16 kHz
        want = "bytes=%d-%d" % (audio["data_offset"] + 2 * s0, audio["data_offset"] + 2 * s1 - 1)
        self.assertEqual(played[-1]["range"], want)
        self.assertEqual(played[-1]["status"], 206)
        status, body, _ = http(self.base + played[-1]["url"], headers={"Range": want})
        self.assertEqual(status, 206)
        self.assertEqual(body, self.raw[2 * s0:2 * s1])
        self.js("stopPlay()")
        # A double click zooms to it.
        self.js("setView(0, window.viewer.dur)")
        self.point_at(0, self.js("return xOf(1.2)")).double_click().perform()
        self.wait_for(lambda: self.js("const s = window.viewer; return Math.abs(s.t0 - 0.8) < 1e-9 && Math.abs(s.t1 - 1.6) < 1e-9"))

    def test_a_boundary_dragged_and_saved_gives_the_textgrid_expected(self):
        # Where the pointer will be: a whole pixel near 300, then the view put so that this very
        # pixel is 1.0 s (a millisecond a pixel), the boundary at 0.8 s 200 pixels to its left.
        self.js("setView(0, window.viewer.width / 1000)")
        target = self.point_at(0, 300)
        target.perform()
        x = self.wait_for(lambda: self.js("return tiers.state.lastX"))
        width = self.js("return window.viewer.width")
        self.js("setView(1 - arguments[0] / 1000, 1 - arguments[0] / 1000 + arguments[1] / 1000)", x, width)
        self.assertAlmostEqual(self.js("return tOf(arguments[0])", x), 1.0, places=12)
        start = self.js("return xOf(0.8)")
        (ActionChains(self.driver).move_to_element_with_offset(self.tier(0), *self.offset(0, start)).click_and_hold()
         .move_by_offset(50, 0).move_by_offset(50, 0)
         .move_to_element_with_offset(self.tier(0), *self.offset(0, 300)).release().perform())
        intervals = self.js("return tiers.state.grid.tiers[0].intervals")
        self.assertEqual([(i["xmin"], i["xmax"]) for i in intervals[1:3]], [(0.5, 1.0), (1.0, 1.6)])
        self.assertIn("edited, not saved", self.status())
        self.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.CONTROL, "s")
        self.wait_for(lambda: "saved " in self.status() and "not saved" not in self.status())
        self.assertEqual(read(self.grid), read(os.path.join(DATA, "speech.moved.TextGrid")))
        self.assertEqual(read(self.grid + "~"), read(os.path.join(DATA, "speech.TextGrid")))

        # Changed elsewhere: the page says so, and its next save is refused, the file kept.
        time.sleep(0.05)
        shutil.copyfile(os.path.join(DATA, "speech.TextGrid"), self.grid + ".new")
        os.replace(self.grid + ".new", self.grid)
        self.wait_for(lambda: "changed on disk" in self.status(), timeout=10)
        self.assertTrue(self.driver.find_element(By.ID, "tiers-reload").is_displayed())
        self.js("tiers.actions.addBoundary(0, 3.0)")
        self.driver.find_element(By.ID, "tiers-save").click()
        self.wait_for(lambda: "not saved" in self.status())
        self.assertIn("changed since the page read it", self.status())
        self.assertEqual(read(self.grid), read(os.path.join(DATA, "speech.TextGrid")))
        # Read again, it shows the file as it is now.
        self.driver.find_element(By.ID, "tiers-reload").click()
        self.driver.switch_to.alert.accept()  # the edit made here is dropped
        self.wait_for(lambda: self.js("const t = tiers.state; return t.grid && !t.dirty && !t.changed && "
                                      "t.grid.tiers[0].intervals[2].xmin === 0.8"))

    def test_edits_undo_and_a_recording_without_a_textgrid_starts_one(self):
        self.open(self.plain)
        self.assertIn("no TextGrid yet", self.status())
        self.assertEqual(self.js("return document.querySelectorAll('#tiers canvas.tier').length"), 0)
        self.driver.find_element(By.ID, "tiers-start").click()
        self.wait_for(lambda: self.js("return document.querySelectorAll('#tiers canvas.tier').length") == 1)
        self.js("setView(0, window.viewer.dur)")
        # Enter: a boundary at the pointer, on its sample.
        self.point_at(0, self.js("return xOf(2.0)")).perform()
        t = self.wait_for(lambda: self.js("return window.viewer.cursorT"))
        self.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ENTER)
        iv = self.js("return tiers.state.grid.tiers[0].intervals")
        self.assertEqual(len(iv), 2)
        self.assertEqual(iv[0]["xmax"], round(t * RATE) / RATE)
        # A click selects the first interval, a second click edits its label in place.
        self.point_at(0, self.js("return xOf(1.0)")).click().perform()
        time.sleep(0.6)  # not a double click
        self.point_at(0, self.js("return xOf(1.0)")).click().perform()
        editor = self.wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, "input.tier-editor"))[0]
        editor.send_keys("hé", Keys.ENTER)
        self.assertEqual(self.js("return tiers.state.grid.tiers[0].intervals[0].text"), "hé")
        # Delete takes the boundary out again, Ctrl-Z brings it back.
        self.js("tiers.state.boundary = {tier: 0, i: 1}")
        self.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.DELETE)
        self.assertEqual(self.js("return tiers.state.grid.tiers[0].intervals.length"), 1)
        self.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.CONTROL, "z")
        self.assertEqual(self.js("return tiers.state.grid.tiers[0].intervals.length"), 2)
        # A double click on a tier's name renames it.
        (ActionChains(self.driver).move_to_element_with_offset(self.tier(0), *self.offset(0, -30)).double_click()
         .perform())
        editor = self.wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, "input.tier-editor"))[0]
        editor.send_keys(Keys.CONTROL, "a")
        editor.send_keys("mots", Keys.ENTER)
        self.assertEqual(self.js("return tiers.state.grid.tiers[0].name"), "mots")
        self.driver.find_element(By.ID, "tiers-add-point").click()
        self.assertEqual(self.js("return tiers.state.grid.tiers.map((t) => t.kind)"), ["interval", "point"])
        self.driver.find_element(By.ID, "tiers-save").click()
        self.wait_for(lambda: "saved " in self.status() and "not saved" not in self.status())
        text = read(self.plain_grid)
        self.assertEqual(text[:2], b"\xfe\xff")  # a non-ASCII label: UTF-16, as Praat writes it
        text = text.decode("utf-16")
        self.assertIn('name = "mots"', text)
        self.assertIn('class = "TextTier"', text)
        self.assertIn('text = "hé"', text)
        self.assertIn("intervals: size = 2", text)
        self.assertFalse(os.path.exists(self.plain_grid + "~"))


if __name__ == "__main__":
    if webdriver is None or not CHROMIUM or not DRIVER:
        print("skipped: needs chromium, chromedriver and python3-selenium (scripts/deps.sh installs them)")
        sys.exit(77)
    unittest.main(verbosity=2)
