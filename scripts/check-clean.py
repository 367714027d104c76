#!/usr/bin/env python3
"""Runs a command, then checks that it left the machine as it found it.

    python3 scripts/check-clean.py COMMAND [ARG...]

After the command it looks for what the tests must never leave behind: a mount added or gone
(the mount table before and after), a process the command started still running (anything
below this checker: it adopts every orphan of the run, daemons that left their session
included), and a folder the tests write below (/, /tmp, $TMPDIR and the folders above it) with
another mode or owner. It names each one, ends the processes, and fails; its exit status is the
command's when that failed, else 1 when something was left, else 0.
"""

import collections
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def say(line):
    print("check-clean: " + line, file=sys.stderr, flush=True)


def mounts():
    """Each mount as 'TYPE SOURCE on POINT (ROOT)', counted, from this process's mount table."""
    table = collections.Counter()
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            dash = fields.index("-")
            root, point = fields[3], fields[4]
            kind, source = fields[dash + 1], fields[dash + 2]
            table[f"{kind} {source} on {point}" + ("" if root == "/" else f" ({root})")] += 1
    return table


def watched_folders():
    folders = ["/", "/tmp"]
    tmpdir = os.environ.get("TMPDIR", "")
    if tmpdir:
        path = os.path.abspath(tmpdir)
        while True:
            folders.append(path)
            if path == "/":
                break
            path = os.path.dirname(path)
    return sorted(set(folders))


def modes(folders):
    out = {}
    for path in folders:
        try:
            st = os.lstat(path)
            out[path] = f"mode {st.st_mode & 0o7777:04o}, owner {st.st_uid}:{st.st_gid}"
        except OSError as e:
            out[path] = f"missing ({e.strerror})"
    return out


def processes_below(ancestor):
    """{pid: what it runs} for every process whose chain of parents reaches ancestor."""
    parent, shown = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # gone meanwhile
        close = stat.rfind(")")
        state, ppid = stat[close + 2:].split()[:2]
        if state in ("Z", "X"):
            continue  # ended; only its parent's wait is missing
        pid = int(name)
        parent[pid] = int(ppid)
        shown[pid] = cmdline or stat[stat.find("(") + 1:close]
    below = {}
    for pid in parent:
        p = parent[pid]
        while p > 1 and p != ancestor:
            p = parent.get(p, 0)
        if p == ancestor:
            below[pid] = shown[pid]
    return below


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def end_all_below(me):
    """Kills what is left below this process until nothing is (their children come to it as
    their parents die)."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        reap()
        left = processes_below(me)
        if not left:
            return True
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
    return False


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    me = os.getpid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        say("cannot adopt the run's orphans (prctl: "
            + os.strerror(ctypes.get_errno()) + "); processes that left their parents go unseen")
    folders = watched_folders()
    mounts_before, modes_before = mounts(), modes(folders)

    command = subprocess.Popen(sys.argv[1:])
    # An interrupt reaches the command (the terminal sends it to both), a termination is passed
    # on; either way the check still runs once the command has ended.
    signal.signal(signal.SIGINT, lambda *_: None)
    signal.signal(signal.SIGTERM, lambda *_: command.send_signal(signal.SIGTERM))
    status = command.wait()
    if status < 0:
        status = 128 - status

    left = []
    processes = processes_below(me)
    for pid, what in sorted(processes.items()):
        left.append(f"process {pid} still running: {what}")
    if processes and not end_all_below(me):
        left.append("and some of them could not be ended")
    mounts_after = mounts()
    for m in sorted((mounts_after - mounts_before).elements()):
        left.append("mount left: " + m)
    for m in sorted((mounts_before - mounts_after).elements()):
        left.append("mount gone: " + m)
    for path, now in sorted(modes(folders).items()):
        if now != modes_before[path]:
            left.append(f"{path} changed: {modes_before[path]} before, {now} after")

    if left:
        say("the run left the machine changed:")
        for line in left:
            say("  " + line)
        return status or 1
    say("clean: no mount, process, or change of mode or owner of "
        + ", ".join(folders) + " left behind")
    return status


if __name__ == "__main__":
    sys.exit(main())
