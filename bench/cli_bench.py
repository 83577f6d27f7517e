#!/usr/bin/env python3
"""The speed goals of a check as a user runs it: build/btrcheck from the command line, side by
side with cat over the same files, in one run, page cache warm.

  bench/cli_bench.py [--build DIR] [--data DIR] [--runs N] [--cpu0] [--no-stops]

Prints, each the median of N interleaved rounds (and the fastest):
  - a physical check of the 670 MB file (key-field checks on, protocol to a file) against
    `cat FILE > /dev/null`; the same check confined to CPU 0; its CPU time against its wall time;
  - a check of 2000 files of 52 KiB against `cat DIR/*`;
  - peak resident memory of the check;
  - how long btrcheck takes to end after SIGINT sent 0.2, 1, 2 and 5 s into a physical check (of
    64 names of the big file) and into `--order all` of the big file.
With --cpu0 every command (cat too) runs confined to CPU 0.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, stdout_path="/dev/null"):
    """Wall seconds and CPU seconds (user + system) of one command."""
    with open(stdout_path, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
        _, _, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    return wall, usage.ru_utime + usage.ru_stime


def peak_rss_mib(cmd, stdout_path):
    """Peak resident memory of the command itself, as /usr/bin/time tells it."""
    report = stdout_path + ".rss"
    with open(stdout_path, "wb") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + cmd, stdout=out,
                       stderr=subprocess.DEVNULL)
    with open(report) as f:
        return int(f.read().split()[-1]) / 1024


def stop_after(cmd, seconds):
    """Seconds from SIGINT, sent `seconds` after the start, to the end; None if it ended first."""
    with open(os.devnull, "wb") as out:
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        if proc.poll() is not None:
            return None
        sent = time.perf_counter()
        proc.send_signal(signal.SIGINT)
        proc.wait()
        return time.perf_counter() - sent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default="/tmp/btrcheck-cli-bench")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpu0", action="store_true", help="confine every command to CPU 0")
    parser.add_argument("--no-stops", action="store_true", help="leave out the stop timings")
    args = parser.parse_args()

    btrcheck = os.path.join(args.build, "btrcheck")
    subprocess.run([os.path.join(args.build, "bench", "bench_files"), args.data], check=True)
    big_dir = os.path.join(args.data, "big")
    big = os.path.join(big_dir, "big-400.dbt")
    small_dir = os.path.join(args.data, "small")
    small = sorted(os.path.join(small_dir, n) for n in os.listdir(small_dir))
    # The stops need a physical check longer than 5 s: many names of the one big file.
    many_dir = os.path.join(args.data, "many")
    os.makedirs(many_dir, exist_ok=True)
    for i in range(64):
        link = os.path.join(many_dir, "big%02d.dbt" % i)
        if not os.path.exists(link):
            os.link(big, link)
    protocol = os.path.join(args.data, "protocol.txt")

    pin = ["taskset", "-c", "0"] if args.cpu0 else []
    cases = {
        "cat big": (pin + ["cat", big], "/dev/null"),
        "check big": (pin + [btrcheck, big_dir], protocol),
        "check big, CPU 0": (["taskset", "-c", "0", btrcheck, big_dir], protocol),
        "cat 2000": (pin + ["cat"] + small, "/dev/null"),
        "check 2000": (pin + [btrcheck, small_dir], protocol),
    }
    for cmd, out in cases.values():  # warm the page cache and the binaries
        run(cmd, out)
    figures = {name: [] for name in cases}
    for _ in range(args.runs):
        for name, (cmd, out) in cases.items():
            figures[name].append(run(cmd, out))

    def wall(name):
        return statistics.median(f[0] for f in figures[name])

    def fastest(name):
        return min(f[0] for f in figures[name])

    print("%d rounds%s; seconds, median (fastest)" % (args.runs, ", all on CPU 0" if args.cpu0 else ""))
    for name in cases:
        cpu = statistics.median(f[1] for f in figures[name])
        print("  %-18s %.4f (%.4f)  cpu %.4f" % (name, wall(name), fastest(name), cpu))
    for name in ("check big", "check 2000"):
        print("  peak resident, %s: %.1f MiB" % (name, peak_rss_mib(*cases[name])))

    def verdict(value, goal):
        return "met" if value <= goal else "NOT MET"

    r = wall("check big") / wall("cat big")
    print("check / cat:             %.2f (goal 2.0, aim 1.5) %s" % (r, verdict(r, 2.0)))
    r = wall("check big, CPU 0") / wall("check big")
    print("CPU 0 / unconfined:      %.2f (goal 1.3) %s" % (r, verdict(r, 1.3)))
    r = statistics.median(f[1] / f[0] for f in figures["check big"])
    print("CPU time / wall:         %.2f (goal 1.2) %s" % (r, verdict(r, 1.2)))
    r = wall("check 2000") / wall("cat 2000")
    print("2000 files / cat DIR/*:  %.2f (goal 1.5) %s" % (r, verdict(r, 1.5)))

    if args.no_stops:
        return 0
    for label, cmd in (("physical", pin + [btrcheck, many_dir]),
                       ("--order all", pin + [btrcheck, "--order", "all", big_dir])):
        for at in (0.2, 1, 2, 5):
            took = stop_after(cmd, at)
            if took is None:
                print("stop %-11s at %.1f s: the run had ended" % (label, at))
            else:
                print("stop %-11s at %.1f s: %.4f s (goal 0.1) %s" % (label, at, took, verdict(took, 0.1)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
