"""The live page in a real browser: Debian's chromium driven through chromedriver by
python3-selenium, on `speechkit live --input` of the shipped speech. The panels move while it
records, a reload resumes the stream, and the page's stop saves a whole entry. The program is
found through KIT_BIN_DIR and the example through KIT_SOURCE_DIR; exits 77 (skipped) without
chromium, chromedriver or selenium. KIT_LIVE_SCREENSHOT=PATH keeps a screenshot of the page."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import wave

BIN = os.environ.get("KIT_BIN_DIR", "")
SOURCE = os.environ.get("KIT_SOURCE_DIR", "")
CHROMIUM = os.environ.get("KIT_CHROMIUM") or shutil.which("chromium")
DRIVER = os.environ.get("KIT_CHROMEDRIVER") or shutil.which("chromedriver")

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None


def wait_for(cond, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting")


class LivePage(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="live-browser-")
        self.server = None
        self.driver = None
        self.profile = tempfile.mkdtemp(prefix="live-chromium-")
        with open(os.path.join(SOURCE, "examples", "speech16k.raw"), "rb") as f:
            raw = f.read()
        with wave.open(os.path.join(self.tmp, "speech.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(raw * 4)
        self.out = os.path.join(self.tmp, "out")
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1500,900", "--user-data-dir=" + self.profile]:
            opts.add_argument(flag)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        self.driver = webdriver.Chrome(service=Service(DRIVER), options=opts)

    def start(self, env=None):
        self.server = subprocess.Popen([os.path.join(BIN, "speechkit"), "live", "--input", "speech.wav", "-o", "out",
                                        "--no-browser"], cwd=self.tmp, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, env=dict(os.environ, **(env or {})))
        line = self.server.stdout.readline().strip()
        self.assertTrue(line.startswith("speechkit live: http://127.0.0.1:"), line)
        self.url = line.split(" ")[-1]

    def tearDown(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
        if self.server is not None:
            if self.server.poll() is None:
                self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
            self.server.stdout.close()
            self.server.stderr.close()
        shutil.rmtree(self.profile, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def js(self, script):
        return self.driver.execute_script(script)

    def panel_sum(self, key):
        return self.js("const c = document.getElementById('%s'); const d = c.getContext('2d')"
                       ".getImageData(0, 0, c.width, c.height).data; let s = 0;"
                       "for (let i = 0; i < d.length; i += 97) s += d[i] * (i %% 7 + 1); return s;" % key)

    def test_panels_move_a_reload_resumes_and_the_pages_stop_saves_an_entry(self):
        self.start()
        self.driver.get(self.url)
        wait_for(lambda: self.js("return window.live && window.live.received > 150 && window.live.drawn > 5"))
        self.assertEqual(self.js("return window.live.status"), "recording")
        # The panels move while it records: what they show changes as frames come.
        before = {k: self.panel_sum(k) for k in ("env", "syn", "wave")}
        latest = self.js("return window.live.latest")
        time.sleep(0.6)
        self.assertGreater(self.js("return window.live.latest"), latest + 30)
        for k, v in before.items():
            self.assertNotEqual(self.panel_sum(k), v, k)
        self.assertGreater(self.js("return window.live.pitch.filter(p => p.f0 > 0).length"), 20)
        # The cursor's readout over the envelope panel.
        panel = self.driver.find_element(By.ID, "env")
        webdriver.ActionChains(self.driver).move_to_element_with_offset(panel, 300, 20).perform()
        wait_for(lambda: "channel" in self.driver.find_element(By.ID, "readout").text)
        shot = os.environ.get("KIT_LIVE_SCREENSHOT")
        if shot:
            time.sleep(2.5)
            self.driver.save_screenshot(shot)
        # The page says when it drew its frames.
        wait_for(lambda: self.js("return window.live.reportsSent > 1"))
        # A reload joins the stream again with the frames of the last seconds.
        self.driver.refresh()
        wait_for(lambda: self.js("return window.live && window.live.received > 100 && window.live.latest > 300"))
        # Stop from the page: the entry is saved whole and the program ends.
        self.driver.find_element(By.ID, "stop").click()
        saved = wait_for(lambda: self.js("return window.live.saved.length && window.live.saved[0]"))
        self.assertEqual(saved["status"], "done")
        self.assertEqual(self.server.wait(timeout=30), 0)
        with open(os.path.join(self.out, "index.csv")) as f:
            rows = f.read().splitlines()
        self.assertEqual(len(rows), 2, rows)
        name = os.path.splitext(os.path.basename(saved["path"]))[0]
        for suffix in (".wav", ".env.npy", ".syn.npy", ".pitch.csv", ".png", ".json"):
            self.assertTrue(os.path.exists(os.path.join(self.out, name + suffix)), suffix)

    def test_a_machine_that_falls_behind_skips_the_display_and_says_so(self):
        # The analysis is held 1.5 s at 3 s into the recording while the capture goes on.
        self.start({"SPEECHKIT_LIVE_TEST_STALL": "300:1500"})
        self.driver.get(self.url)
        wait_for(lambda: self.js("return window.live.skipped > 0"), timeout=30)
        behind = self.driver.find_element(By.ID, "behind")
        self.assertTrue(behind.is_displayed())
        self.assertIn("the machine fell behind: the display skipped", behind.text)
        self.assertIn("the recording keeps all of it", behind.text)
        skipped = self.js("return window.live.skipped")
        self.assertGreater(skipped, 100)
        # The frames it skipped are not there; those after them are.
        wait_for(lambda: self.js("return window.live.latest > 500"))
        shown, latest, skipped = self.js("const s = window.live; let n = 0; for (let f = 0; f <= s.latest; f++) "
                                         "if (s.frameOf[f % 3200] === f) n++; return [n, s.latest, s.skipped];")
        self.assertEqual(shown + skipped, latest + 1)
        shot = os.environ.get("KIT_LIVE_SCREENSHOT")
        if shot:
            self.driver.save_screenshot(os.path.splitext(shot)[0] + "-behind.png")
        self.server.send_signal(signal.SIGTERM)
        self.assertEqual(self.server.wait(timeout=30), 0)


if __name__ == "__main__":
    if webdriver is None or not CHROMIUM or not DRIVER:
        print("skipped: needs chromium, chromedriver and python3-selenium")
        sys.exit(77)
    unittest.main(verbosity=2)
