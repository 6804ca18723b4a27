#!/usr/bin/python3
"""Runs a command and finds its serial stretches: the time in which at most one of its threads ran.

    /usr/bin/python3 bench/busy_threads.py [--interval 0.005] -- pellumctl build -w REPO -C CACHE

Prints one line: "<wall seconds> <longest stretch seconds> <serial seconds in all>". A build that keeps one
thread busy while the pool waits (a count or a merge that nothing overlaps) shows up here however short
its total time, which the wall time alone hides. Every `interval` it reads each thread's time on a
processor (/proc/<pid>/task/<tid>/schedstat, in nanoseconds); a thread that ran for half the interval or
more was busy in it. Only the command's own threads are seen, not those of its children.
"""
import argparse
import os
import subprocess
import sys
import time


def thread_times(pid):
    times = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return times
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                times[tid] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # the thread ended between the listing and the read
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--interval", type=float, default=0.005)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    last = thread_times(child.pid)
    last_at = time.monotonic()
    longest = serial = run = 0.0
    while child.poll() is None:
        time.sleep(args.interval)
        now_times = thread_times(child.pid)
        now = time.monotonic()
        elapsed = now - last_at
        busy = sum(1 for tid, t in now_times.items() if (t - last.get(tid, 0)) >= 0.5 * elapsed * 1e9)
        if busy <= 1 and now_times:
            run += elapsed
            serial += elapsed
            longest = max(longest, run)
        else:
            run = 0.0
        last, last_at = now_times, now
    wall = time.monotonic() - start
    if child.returncode != 0:
        print(f"busy_threads.py: the command failed with {child.returncode}", file=sys.stderr)
        return 1
    print(f"{wall:.2f} {longest:.2f} {serial:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
