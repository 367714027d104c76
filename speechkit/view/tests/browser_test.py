"""The viewer's page in a real browser: Debian's chromium, driven through chromedriver by
python3-selenium, on the analyses `speechkit analyse` makes of the shipped example.

Run by CTest (label "browser") as /usr/bin/python3 browser_test.py. It finds the programs through
KIT_BIN_DIR and the example through KIT_SOURCE_DIR; chromium and chromedriver on PATH, or where
KIT_CHROMIUM and KIT_CHROMEDRIVER say. Exits 77 (skipped) when either is not there.
"""

import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import wave

import numpy as np

BIN = os.environ.get("KIT_BIN_DIR", "")
SOURCE = os.environ.get("KIT_SOURCE_DIR", "")
CHROMIUM = os.environ.get("KIT_CHROMIUM") or shutil.which("chromium")
DRIVER = os.environ.get("KIT_CHROMEDRIVER") or shutil.which("chromedriver")

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    webdriver = None

RATE, FRAME, CHUNK = 16000, 160, 32756
PER_CHUNK = -(-CHUNK // FRAME)
STOPS = [(0, 0, 0), (30, 20, 110), (190, 40, 90), (245, 140, 40), (255, 245, 180)]


def frame_of(t, frames):
    s = max(0, math.floor(t * RATE))
    return min(frames - 1, (s // CHUNK) * PER_CHUNK + (s % CHUNK) // FRAME)


def frame_start(f):
    return (f // PER_CHUNK) * CHUNK + (f % PER_CHUNK) * FRAME


def level_of(v, rest, top):
    """NAME.png's level: how far v (0 below 0) lies above its channel's rest, from -80 (at rest)
    to 0 (the top of the scale), truncated."""
    if not top > 0:
        return -80
    driven = max(max(v, 0.0) - rest, 0.0)
    return max(-80, min(0, math.trunc((driven / top - 1.0) * 80)))


def ramp(level):
    t = (max(-80, min(0, level)) + 80) / 80.0
    pos = t * 4.0
    i = min(3, int(pos))
    u = pos - i
    return tuple(int(math.floor(a + (b - a) * u + 0.5)) for a, b in zip(STOPS[i], STOPS[i + 1]))


# Two recordings whose long names differ only at their end.
LONG_NAMES = tuple("the_north_wind_and_the_sun_read_by_speaker_fourteen_in_session_two_take_%d.wav" % k
                   for k in (1, 2))


def start_viewer(args, **kw):
    return subprocess.Popen([os.path.join(BIN, "speechkit"), "view"] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kw)


def stop_process(p):
    """Ends a viewer (SIGTERM, then SIGKILL when it lingers) and returns its exit status."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    for f in (p.stdout, p.stderr):
        if f:
            f.close()
    return p.returncode


def http(url, method="GET", headers=None):
    req = urllib.request.Request(url, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read(), dict(r.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read(), dict(e.headers)


class ViewerInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Everything made here is undone by a cleanup registered the moment it is made: they run
        # when the set-up fails half-way as well, where tearDownClass would not.
        cls.tmp = tempfile.mkdtemp(prefix="viewer-browser-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        rec = os.path.join(cls.tmp, "rec")
        os.mkdir(rec)
        with open(os.path.join(SOURCE, "examples", "speech16k.raw"), "rb") as f:
            cls.raw = f.read()
        for name in ("speech.wav", "speech2.wav") + LONG_NAMES:
            with wave.open(os.path.join(rec, name), "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(RATE)
                w.writeframes(cls.raw)
        with open(os.path.join(rec, "broken.wav"), "wb") as f:
            f.write(b"RIFF\x10\x00\x00\x00WAVEjunk" + b"\x01" * 64)
        cls.out = os.path.join(cls.tmp, "out")
        r = subprocess.run([os.path.join(BIN, "speechkit"), "analyse", "rec", "-o", cls.out], cwd=cls.tmp,
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 1, r.stderr  # broken.wav fails, the others are analysed
        cls.env = np.load(os.path.join(cls.out, "speech.env.npy"))
        cls.syn = np.load(os.path.join(cls.out, "speech.syn.npy"))
        cls.pitch = np.loadtxt(os.path.join(cls.out, "speech.pitch.csv"), delimiter=",", skiprows=1)
        # A damaged array: the envelope of the second copy loses its last bytes.
        damaged = os.path.join(cls.out, "speech2.env.npy")
        with open(damaged, "r+b") as f:
            f.truncate(os.path.getsize(damaged) - 1000)

        cls.server = start_viewer([cls.out, "--no-browser"], cwd=cls.tmp)
        cls.addClassCleanup(stop_process, cls.server)
        line = cls.server.stdout.readline().strip()
        assert line.startswith("speechkit view: http://127.0.0.1:"), line
        cls.url = line.split(" ")[-1]
        cls.base = cls.url.split("/?")[0]
        cls.token = cls.url.split("t=")[1]

        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        cls.profile = tempfile.mkdtemp(prefix="viewer-chromium-")
        cls.addClassCleanup(shutil.rmtree, cls.profile, ignore_errors=True)
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1500,950", "--user-data-dir=" + cls.profile]:
            opts.add_argument(flag)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # chromium's sandbox refuses to run as root
        cls.driver = webdriver.Chrome(service=Service(DRIVER), options=opts)
        cls.addClassCleanup(cls.driver.quit)
        cls.load_page()

    @classmethod
    def load_page(cls):
        cls.driver.get(cls.url)
        # The page is ES modules: what the tests call of it is on window.viewerPage.
        cls.js = staticmethod(lambda script, *args: cls.driver.execute_script(
            "const {openEntry, setView, fillList, stopPlay, setListWidth, LEFT, frameAt, frameStart, xOf, tOf} ="
            " window.viewerPage || {};" + script, *args))
        cls.wait_for(lambda: cls.js("return !!(window.viewer.meta && window.viewer.data)"))
        cls.entries = cls.js("return window.viewer.entries")
        cls.n = next(e["n"] for e in cls.entries if e["path"].endswith("rec/speech.wav"))
        cls.open_entry(cls.n)

    @classmethod
    def wait_for(cls, cond, timeout=15.0):
        end = time.time() + timeout
        while time.time() < end:
            v = cond()
            if v:
                return v
            time.sleep(0.05)
        raise AssertionError("timed out waiting")

    @classmethod
    def open_entry(cls, n):
        cls.js("window.viewer.data = null; return openEntry(arguments[0]);", n)
        cls.wait_for(lambda: cls.js("const s = window.viewer; return s.n === arguments[0] && !!s.meta && "
                                    "(!!s.data || s.frames === 0) && !s.busy.frames", n))

    def view(self):
        return self.js("const s = window.viewer; return [s.t0, s.t1, s.width, s.frames];")

    def settle(self):
        """Waits until the drawn data are those of the view."""
        def ready():
            t0, t1, width, frames = self.view()
            fa, fb = frame_of(t0, frames), min(frames, frame_of(max(t0, t1 - 1e-9), frames) + 1)
            d = self.js("const s = window.viewer, d = s.data; return d && [d.first, d.count, s.busy.frames, "
                        "s.drawn === `${d.key}@${s.t0}:${s.t1}`];")
            return d and d[0] == fa and d[1] == fb - fa and not d[2] and d[3]
        self.wait_for(ready)

    def column_of_frame(self, f):
        """A plot column whose pixel centre lies in frame f."""
        return self.js("const s = window.viewer; const t = (frameStart(arguments[0]) + 80) / 16000;"
                       "const x = Math.floor(xOf(t)); return frameAt(tOf(x + 0.5)) === arguments[0] ? x : -1;", f)

    def pixel(self, canvas, x, y):
        return tuple(self.js("return Array.from(document.getElementById(arguments[0]).getContext('2d')"
                             ".getImageData(arguments[1], arguments[2], 1, 1).data).slice(0, 3);", canvas, x, y))

    def whole(self):
        self.js("setView(0, window.viewer.dur); window.viewer.sel = null;")
        self.settle()

    def level(self, key, v, ch):
        """The level of value v of channel ch on the panel's scale, as the server gives it."""
        sc = self.js("return window.viewer.meta[arguments[0]]", key)
        return level_of(v, sc["rest"][ch], sc["top"])

    # ---- the tests ---------------------------------------------------------------------------

    def test_list_shows_the_index_filtered(self):
        rows = self.driver.find_elements(By.CSS_SELECTOR, "#files tbody tr")
        self.assertEqual(len(rows), 5)
        failed = [r for r in rows if "failed" in r.get_attribute("class")]
        self.assertEqual(len(failed), 1)
        self.assertIn("broken.wav", failed[0].get_attribute("title"))
        self.assertIn("cannot read", failed[0].get_attribute("title"))
        self.assertIn("6.748", rows[[i for i, r in enumerate(rows) if r not in failed][0]].text)
        box = self.driver.find_element(By.ID, "filter")
        box.send_keys("f0 > 100")
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#files tbody tr")), 4)
        box.send_keys(" speech2")
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#files tbody tr")), 1)
        box.clear()
        box.send_keys("failed")
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#files tbody tr")), 1)
        self.js("const b = document.getElementById('filter'); b.value = ''; fillList();")

    def name_cells(self):
        """For each long-named row: its text and which of its characters lie inside the cell's
        box (what overflows is cut off by the cell), as the first and the last of them."""
        return self.js("""
            return Array.from(document.querySelectorAll('#files tbody tr')).map((tr) => {
              const td = tr.cells[0], node = td.querySelector('span').firstChild, box = td.getBoundingClientRect();
              const inside = [];
              for (let i = 0; i < node.length; i++) {
                const r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1);
                const c = r.getBoundingClientRect();
                if (c.left >= box.left - 0.5 && c.right <= box.right + 0.5) inside.push(i);
              }
              return [node.data, inside[0], inside[inside.length - 1]];
            }).filter((c) => c[0].length > 40);""")

    def test_file_names_show_their_end_and_the_list_widens(self):
        try:
            # The list leaves off the folder all files share; a name too long for its cell shows
            # its end, the part that differs, and loses its start.
            self.js("setListWidth(200)")
            cells = self.name_cells()
            self.assertEqual([c[0] for c in cells], list(LONG_NAMES))
            last = len(LONG_NAMES[0]) - 1
            for name, first, shown_last in cells:
                self.assertEqual(shown_last, last, name)
                self.assertGreater(first, 20, name)
            rows = self.driver.find_elements(By.CSS_SELECTOR, "#files tbody tr")
            self.assertIn("speech.wav", [r.find_element(By.CSS_SELECTOR, "td").text for r in rows])
            # Dragging the bar beside the list widens it, the panels make room, and the names
            # show more of themselves.
            before = self.js("return [document.getElementById('list').getBoundingClientRect().width, window.viewer.width]")
            bar = self.driver.find_element(By.ID, "divider")
            ActionChains(self.driver).click_and_hold(bar).move_by_offset(250, 0).move_by_offset(250, 0).release().perform()
            self.wait_for(lambda: self.js("return window.viewer.width") < before[1] - 400)
            self.settle()
            after = self.js("return [document.getElementById('list').getBoundingClientRect().width, window.viewer.width,"
                            " parseFloat(document.getElementById('env').style.width)]")
            self.assertAlmostEqual(after[0], before[0] + 500, delta=1)
            self.assertAlmostEqual(after[1], before[1] - 500, delta=1)
            self.assertEqual(after[2], after[1] + self.js("return LEFT") + 66)
            req = [e for e in self.js("return window.viewer.log") if e["kind"] == "frames"][-1]
            self.assertEqual(req["cols"], min(after[1], req["f1"] - req["f0"]))
            for (name, first, shown_last), (_, first_before, _) in zip(self.name_cells(), cells):
                self.assertEqual(shown_last, last, name)
                self.assertLess(first, first_before - 30, name)
        finally:
            self.js("setListWidth(340)")
            self.settle()

    def test_canvases_are_sharp_on_a_high_density_screen(self):
        size = self.driver.get_window_size()
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": size["width"], "height": size["height"], "deviceScaleFactor": 2, "mobile": False})
        try:
            self.wait_for(lambda: self.js("return window.devicePixelRatio === 2"))
            # The density's media query says so on most screens; a loaded headless browser may
            # drop it, and the window's resize (what other screens send) must do as well then.
            try:
                self.wait_for(lambda: self.js("return window.viewer.ratio === 2"), timeout=5.0)
            except AssertionError:
                self.js("window.dispatchEvent(new Event('resize'))")
                self.wait_for(lambda: self.js("return window.viewer.ratio === 2"))
            self.whole()
            # Every canvas has two device pixels a CSS pixel each way.
            sizes = self.js("return Array.from(document.querySelectorAll('canvas')).map((c) =>"
                            " [c.id, c.width, c.height, parseFloat(c.style.width), parseFloat(c.style.height)])")
            self.assertEqual(sorted(s[0] for s in sizes), ["axis", "env", "overlay", "overview", "ramp", "syn", "wave"])
            for cid, w, h, cw, ch in sizes:
                self.assertEqual((w, h), (round(2 * cw), round(2 * ch)), cid)
            # A channel's row is ten device rows of its level's colour, a column two device pixels wide.
            left = self.js("return LEFT")
            for f in (205, 500):
                x = self.column_of_frame(f)
                for ch in (0, 13, 39):
                    want = ramp(self.level("env", self.env[f, ch], ch))
                    got = {self.pixel("env", 2 * (left + x) + k, 10 * ch + j) for k in (0, 1) for j in range(10)}
                    self.assertEqual(got, {want}, (f, ch))
        finally:
            self.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            try:
                self.wait_for(lambda: self.js("return window.viewer.ratio === 1"), timeout=5.0)
            except AssertionError:
                self.js("window.dispatchEvent(new Event('resize'))")
                self.wait_for(lambda: self.js("return window.viewer.ratio === 1"))
            self.settle()

    def test_the_browser_is_handed_a_page_that_leads_to_the_viewer(self):
        # A stand-in for xdg-open notes what it was given; chromium then opens that.
        bin_dir = tempfile.mkdtemp(prefix="viewer-standin-", dir=self.tmp)
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s" "$1" > "%s/arg.tmp" && mv "%s/arg.tmp" "%s/arg"\n' % ((bin_dir,) * 3))
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        env = dict(os.environ, PATH=bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), DISPLAY=":0",
                   TMPDIR=self.tmp)
        env.pop("XDG_RUNTIME_DIR", None)
        p = start_viewer([self.out], cwd=self.tmp, env=env)
        try:
            url = p.stdout.readline().strip().split(" ")[-1]
            token = url.split("t=")[1]
            self.wait_for(lambda: os.path.exists(os.path.join(bin_dir, "arg")))
            with open(os.path.join(bin_dir, "arg")) as f:
                page = f.read()
            self.assertNotIn(token, page)
            self.assertTrue(page.startswith(self.tmp + "/"), page)
            self.driver.get("file://" + page)
            self.wait_for(lambda: self.driver.current_url == url)
            self.wait_for(lambda: self.driver.execute_script("return !!(window.viewer && window.viewer.meta)"))
            self.assertEqual(self.driver.execute_script("return window.viewer.entries.length"), len(self.entries))
            self.assertEqual(stop_process(p), 0)
            self.assertFalse(os.path.exists(os.path.dirname(page)))  # gone with the viewer
        finally:
            stop_process(p)
            self.load_page()

    def test_panels_show_the_arrays_levels_and_the_model_pictures_ramp(self):
        self.whole()
        log = [e for e in self.js("return window.viewer.log") if e["kind"] == "frames"]
        self.assertEqual((log[-1]["f0"], log[-1]["f1"]), (0, len(self.env)))
        left = self.js("return LEFT")
        for p, (canvas, arr) in enumerate((("env", self.env), ("syn", self.syn))):
            # The top of the scale is the file's strongest value above its channel's rest.
            sc = self.js("return window.viewer.meta[arguments[0]]", canvas)
            self.assertAlmostEqual(sc["top"], float((np.maximum(arr, 0.0) - np.array(sc["rest"])).max()), places=9)
            for f in (60, 205, 333, 500, 640):
                x = self.column_of_frame(f)
                self.assertGreaterEqual(x, 0, f)
                for ch in (0, 13, 27, 39):
                    want = ramp(self.level(canvas, arr[f, ch], ch))
                    self.assertEqual(self.pixel(canvas, left + x, ch * 5 + 2), want, (canvas, f, ch, arr[f, ch]))

    def test_zooming_changes_the_axis_and_asks_for_the_frames_in_view(self):
        self.whole()
        labels = self.js("return window.viewer.axisLabels")
        self.assertIn("6", " ".join(labels))
        # The wheel zooms around the pointer: at frame 300, twenty notches in.
        x = self.column_of_frame(300)
        t_at = self.js("return tOf(arguments[0])", x)
        for _ in range(20):
            self.js("const r = document.getElementById('env').getBoundingClientRect();"
                    "document.getElementById('stage').dispatchEvent(new WheelEvent('wheel', {deltaY: -100,"
                    " clientX: r.left + LEFT + arguments[0], clientY: r.top + 50, bubbles: true, cancelable: true}));",
                    x)
            time.sleep(0.03)
        self.settle()
        t0, t1, width, frames = self.view()
        self.assertLess(t1 - t0, 0.6)
        self.assertAlmostEqual(self.js("return tOf(arguments[0])", x), t_at, delta=0.002)
        req = [e for e in self.js("return window.viewer.log") if e["kind"] == "frames"][-1]
        self.assertEqual(req["f0"], frame_of(t0, frames))
        self.assertEqual(req["f1"], frame_of(t1 - 1e-9, frames) + 1)
        self.assertEqual(req["cols"], min(width, req["f1"] - req["f0"]))
        zoomed = self.js("return window.viewer.axisLabels")
        self.assertNotEqual(zoomed, labels)
        self.assertTrue(all("." in l for l in zoomed), zoomed)  # tenths or finer
        # Keys: + halves the view around its centre, the arrow moves a quarter, - doubles it.
        body = self.driver.find_element(By.TAG_NAME, "body")
        body.send_keys("+")
        self.settle()
        a0, a1 = self.view()[:2]
        self.assertAlmostEqual(a1 - a0, (t1 - t0) / 2, delta=1e-6)
        self.assertAlmostEqual((a0 + a1) / 2, (t0 + t1) / 2, delta=1e-6)
        body.send_keys(Keys.ARROW_RIGHT)
        self.settle()
        b0, b1 = self.view()[:2]
        self.assertAlmostEqual(b0 - a0, (a1 - a0) / 4, delta=1e-6)
        body.send_keys("-")
        self.settle()
        c0, c1 = self.view()[:2]
        self.assertAlmostEqual(c1 - c0, 2 * (b1 - b0), delta=1e-6)
        # Dragging the time axis carries the picture with the pointer.
        axis = self.driver.find_element(By.ID, "axis")
        left, width = self.js("return [LEFT, window.viewer.width]")
        (ActionChains(self.driver).move_to_element_with_offset(axis, left + 300 - axis.size["width"] / 2, 0)
         .click_and_hold().move_by_offset(-60, 0).move_by_offset(-60, 0).release().perform())
        self.settle()
        e0, e1 = self.view()[:2]
        self.assertAlmostEqual(e1 - e0, c1 - c0, delta=1e-6)
        self.assertAlmostEqual(e0 - c0, 120 / width * (c1 - c0), delta=2 / width * (c1 - c0))
        # Down to single frames: the view never gets narrower than a few frames.
        for _ in range(20):
            body.send_keys("+")
        self.settle()
        d0, d1 = self.view()[:2]
        self.assertAlmostEqual(d1 - d0, 0.04, delta=1e-6)
        f = frame_of((d0 + d1) / 2, frames)
        x = self.column_of_frame(f)
        left = self.js("return LEFT")
        self.assertEqual(self.pixel("env", left + x, 7 * 5 + 2), ramp(self.level("env", self.env[f, 7], 7)))

    def test_the_f0_axis_labels_and_legend_are_the_pictures(self):
        self.whole()
        # The f0 axis reaches the highest voiced f0, rounded up to 50 Hz, as NAME.png's does.
        voiced = [row[1] for row in self.pitch if row[2] == 1]
        top = self.js("return window.viewer.pitchTop")
        self.assertEqual(top, math.ceil(max(voiced) / 50) * 50)
        self.assertEqual(top, self.js("return window.viewer.meta.pitch.top_hz"))
        # The channel axis carries NAME.png's labels.
        labels = self.js("return window.viewer.meta.cf_labels")
        self.assertEqual([(c, l) for c, l in enumerate(labels) if l],
                         [(0, "6.4k"), (5, "3.2k"), (10, "2.1k"), (15, "1.6k"), (20, "1.3k"), (25, "941"),
                          (30, "593"), (35, "327"), (39, "130")])
        self.assertEqual(self.driver.find_element(By.ID, "legend-low").text, "level −80 (at rest)")
        self.assertEqual(self.driver.find_element(By.ID, "legend-high").text, "0 (the file's strongest response)")

    def test_cursor_reads_time_channel_level_and_f0(self):
        self.whole()
        env = self.driver.find_element(By.ID, "env")
        left = self.js("return LEFT")
        w = env.size["width"]
        h = env.size["height"]
        voiced = [i for i, row in enumerate(self.pitch) if row[2] == 1]
        t = self.pitch[voiced[len(voiced) // 2]][0]
        f = frame_of(t, len(self.env))
        x = self.column_of_frame(f)
        ch = 17
        ActionChains(self.driver).move_to_element_with_offset(env, left + x + 0.5 - w / 2, ch * 5 + 2.5 - h / 2).perform()
        r = self.wait_for(lambda: self.js("const r = window.viewer.readout; return r && r.frame === arguments[0] && r;", f))
        self.assertEqual(r["channel"], ch)
        self.assertEqual(r["panel"], "env")
        self.assertEqual(r["level"], self.level("env", self.env[f, ch], ch))
        self.assertAlmostEqual(r["value"], self.env[f, ch], delta=abs(self.env[f, ch]) * 1e-6)
        self.assertLessEqual(frame_start(f) / RATE, r["t"])
        self.assertLess(r["t"], frame_start(f + 1) / RATE)
        nearest = min(range(len(self.pitch)), key=lambda i: abs(self.pitch[i][0] - r["t"]))
        self.assertAlmostEqual(r["f0"], self.pitch[nearest][1], places=3)
        cf = self.js("return window.viewer.meta.cf_hz")
        self.assertEqual(r["cf"], cf[ch])
        self.assertTrue(cf[0] > cf[39])
        text = self.driver.find_element(By.ID, "readout").text
        self.assertIn("frame %d" % f, text)
        self.assertIn("CF %.0f Hz" % cf[ch], text)
        self.assertIn("f0 %.1f Hz" % self.pitch[nearest][1], text)

    def test_a_selection_plays_the_wav_range_of_its_span(self):
        self.whole()
        syn = self.driver.find_element(By.ID, "syn")
        left = self.js("return LEFT")
        w = syn.size["width"]
        x0, x1 = self.column_of_frame(150), self.column_of_frame(260)
        (ActionChains(self.driver).move_to_element_with_offset(syn, left + x0 - w / 2, 0).click_and_hold()
         .move_by_offset((x1 - x0) // 2, 0).move_by_offset(x1 - x0 - (x1 - x0) // 2, 0).release().perform())
        sel = self.wait_for(lambda: self.js("return window.viewer.sel"))
        self.assertAlmostEqual(sel[0], self.js("return tOf(arguments[0])", x0), delta=1e-6)
        self.driver.find_element(By.TAG_NAME, "body").send_keys(" ")
        played = self.wait_for(lambda: [e for e in self.js("return window.viewer.log") if e["kind"] == "audio"])
        audio = self.js("return window.viewer.meta.audio")
        s0, s1 = round(sel[0] * audio["rate"]), round(sel[1] * audio["rate"])
        want = "bytes=%d-%d" % (audio["data_offset"] + 2 * s0, audio["data_offset"] + 2 * s1 - 1)
        self.assertEqual(played[-1]["range"], want)
        self.assertEqual(played[-1]["status"], 206)
        status, body, headers = http(self.base + played[-1]["url"], headers={"Range": want})
        self.assertEqual(status, 206)
        self.assertEqual(body, self.raw[2 * s0:2 * s1])  # the recording's own samples
        self.assertEqual(headers.get("Content-Type"), "audio/wav")
        self.js("stopPlay(); window.viewer.sel = null;")

    def test_a_damaged_array_shows_its_reason_and_the_other_panel(self):
        n2 = next(e["n"] for e in self.entries if e["path"].endswith("speech2.wav"))
        self.open_entry(n2)
        try:
            self.settle()
            box = self.driver.find_element(By.ID, "env-problem")
            self.assertTrue(box.is_displayed())
            self.assertIn("cut short", box.text)
            self.assertIn("cut short", self.driver.find_element(By.ID, "problems").text)
            left = self.js("return LEFT")
            x = self.column_of_frame(333)
            self.assertEqual(self.pixel("syn", left + x, 2), ramp(self.level("syn", self.syn[333, 0], 0)))
            self.assertIn(self.pixel("env", left + x, 2), [(196, 196, 212), (232, 232, 240)])
            self.assertEqual(self.driver.get_log("browser"), [])
        finally:
            self.open_entry(self.n)

    def test_requests_need_the_token_and_name_entries_of_the_index(self):
        t = "t=" + self.token
        cases = [
            ("/", 403), ("/api/index", 403), ("/api/index?t=" + "0" * 48, 403), ("/api/audio/0.wav", 403),
            ("/?" + t, 200), ("/api/index?" + t, 200),
            ("/api/entry/%d?" % len(self.entries) + t, 404), ("/api/entry/99?" + t, 404),
            ("/out/index.csv?" + t, 404), ("/index.csv?" + t, 404), ("/speech.env.npy?" + t, 404),
            ("/api/frames/0/../../../etc/passwd?" + t, 404), ("/rec/speech.wav?" + t, 404),
        ]
        for path, want in cases:
            status, body, _ = http(self.base + path)
            self.assertEqual(status, want, path)
            self.assertNotIn(b"NUMPY", body, path)
        status, _, headers = http(self.base + "/api/index?" + t, method="POST")
        self.assertEqual(status, 405)
        self.assertEqual(headers.get("Allow"), "GET, HEAD")

    def test_the_server_listens_where_asked_and_ends_on_ctrl_c_and_sigterm(self):
        import socket
        for sig in (signal.SIGINT, signal.SIGTERM):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            p = subprocess.Popen([os.path.join(BIN, "speechkit"), "view", self.out, "--no-browser", "--port", str(port)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                line = p.stdout.readline().strip()
                self.assertTrue(line.startswith("speechkit view: http://127.0.0.1:%d/?t=" % port), line)
                self.assertNotEqual(line.split("t=")[1], self.token)  # every session its own token
                self.assertEqual(http(line.split(" ")[-1])[0], 200)
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=10), 0)
                self.assertIn("stopped", p.stderr.read())
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
                p.stdout.close()
                p.stderr.close()


if __name__ == "__main__":
    if webdriver is None or not CHROMIUM or not DRIVER:
        print("skipped: needs chromium, chromedriver and python3-selenium (scripts/deps.sh installs them)")
        sys.exit(77)
    unittest.main(verbosity=2)
