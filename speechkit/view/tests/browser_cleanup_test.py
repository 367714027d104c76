"""The browser test leaves nothing running when its set-up fails: browser_test.py is run, in a
session of its own, with a chromedriver that cannot start (so the set-up fails after the viewer
is up), and afterwards no process of that session may be left.

Run by CTest (label "browser") as /usr/bin/python3 browser_cleanup_test.py, with the environment
of the browser test. Exits 77 (skipped) without python3-selenium.
"""

import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def members(session):
    """The processes of a session, from /proc."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % name, "rb") as f:
                args = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile
        if int(fields[3]) == session:
            found.append((int(name), args))
    return found


def main():
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("skipped: needs python3-selenium (scripts/deps.sh installs it)")
        return 77
    env = dict(os.environ, KIT_CHROMEDRIVER="/bin/false", KIT_CHROMIUM=os.environ.get("KIT_CHROMIUM", "/bin/true"))
    p = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "browser_test.py")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    left = []
    try:
        out, _ = p.communicate(timeout=240)
        # A moment for a viewer that was asked to stop.
        end = time.time() + 5
        while time.time() < end and members(p.pid):
            time.sleep(0.05)
        left = members(p.pid)
    finally:
        # Whatever is left of the session started here is ended: the test must not leave it.
        if p.poll() is None:
            p.kill()
            p.wait()
        for pid, _ in members(p.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    print(out)
    if p.returncode == 77:
        print("skipped: the browser test skipped itself")
        return 77
    if p.returncode == 0 or "/bin/false" not in out:
        print("FAILED: the set-up was meant to fail at the chromedriver /bin/false")
        return 1
    if left:
        print("FAILED: left running after the set-up failed:")
        for pid, args in left:
            print("  %d %s" % (pid, args))
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
