"""Ending the processes a script started, for scripts/mutate and scripts/measure-store-threshold:
the signals that stop them, and a command's process group ended with every process below it
(QEMU machines, say, which run in process groups of their own)."""

import os
import signal
import subprocess

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def descendants(pid):
    """The processes below pid, by the parent links /proc gives."""
    children = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                # "pid (comm) state ppid ...": comm may hold spaces and parentheses.
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(int(entry))
        except (ValueError, OSError, IndexError):
            continue
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def signal_all(pids, group, signum):
    """Sends signum to each of pids and to process group `group`, where they still run."""
    for pid in pids:
        try:
            os.kill(pid, signum)
        except ProcessLookupError:
            pass
    try:
        os.killpg(group, signum)
    except ProcessLookupError:
        pass


def end(process, grace):
    """Ends process (started in a session of its own), its group and every process below it:
    TERM first, so that a compiler, say, removes its temporary files, then KILL for what is
    left after grace seconds (at once for 0); reaps it."""
    below = descendants(process.pid)
    if grace and (process.poll() is None or below):
        signal_all(below, process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    signal_all(below, process.pid, signal.SIGKILL)
    process.wait()
