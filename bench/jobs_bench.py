#!/usr/bin/env python3
"""The speed goals of --jobs: build/btrcheck with 1, 2, 4 and 8 workers side by side, in one run,
page cache warm, each figure the median of N interleaved rounds.

  bench/jobs_bench.py --data DIR [--build DIR] [--runs N] [--old PROGRAM]

  - 2000 files of 52 KiB against `cat DIR/*` and 8 parallel cats;
  - 8 files of 80 MB, physical order, against --jobs 1;
  - --order all over the 670 MB file (keys 1 and 2 in orders unrelated to the physical one) and
    over a written file of five keys, against --jobs 1;
  - confined to one CPU: --jobs 8 against --jobs 1;
  - with --old, --jobs 1 against that program (an earlier build);
  - the time from SIGINT to the end of a run with 8 workers (sent at several moments of the run,
    each --runs times), and peak resident memory.
DIR holds the files (written by bench_files and jobs_files when they are not there yet).
"""
import argparse
import os
import statistics
import subprocess
import time

from cli_bench import stop_after  # seconds from SIGINT to the end

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def wall(cmd):
    with open(os.devnull, "wb") as out:
        start = time.perf_counter()
        subprocess.run(cmd, stdout=out, stderr=subprocess.DEVNULL)
        return time.perf_counter() - start


def peak_rss_mib(cmd):
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True).stderr
    return int(out.split()[-1]) / 1024


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--data", required=True)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--old")
    a = p.parse_args()
    for writer in ("bench_files", "jobs_files"):
        subprocess.run([os.path.join(a.build, "bench", writer), a.data], check=True,
                       stdout=subprocess.DEVNULL)
    prog = os.path.join(a.build, "btrcheck")
    small_dir = os.path.join(a.data, "small")
    small = sorted(os.path.join(small_dir, n) for n in os.listdir(small_dir))
    eight = os.path.join(a.data, "eight")
    big = os.path.join(a.data, "big")
    k5 = os.path.join(a.data, "keys5")
    one_cpu = ["taskset", "-c", "0"]

    def check(d, jobs, *more, program=prog):
        return [program, "--mask", "*", "--jobs", str(jobs), *more, d]

    cmds = {
        "cat 2000": ["cat"] + small,
        "8 cats 2000": ["sh", "-c", "ls %s/* | xargs -P8 -n250 cat" % small_dir],
        "cat eight": ["sh", "-c", "cat %s/*" % eight],
    }
    for j in (1, 2, 4, 8):
        cmds["2000 j%d" % j] = check(small_dir, j)
        cmds["eight j%d" % j] = check(eight, j)
        cmds["big all j%d" % j] = check(big, j, "--order", "all")
        cmds["k5 all j%d" % j] = check(k5, j, "--order", "all")
    for j in (1, 8):
        cmds["cpu0 2000 j%d" % j] = one_cpu + check(small_dir, j)
        cmds["cpu0 eight j%d" % j] = one_cpu + check(eight, j)
    if a.old:
        cmds["old 2000"] = [a.old, "--mask", "*", small_dir]
        cmds["old eight"] = [a.old, "--mask", "*", eight]
        cmds["old big all"] = [a.old, "--mask", "*", "--order", "all", big]

    for c in cmds.values():  # the page cache warm
        wall(c)
    times = {k: [] for k in cmds}
    for _ in range(a.runs):
        for k, c in cmds.items():
            times[k].append(wall(c))
    med = {k: statistics.median(v) for k, v in times.items()}
    for k in cmds:
        print("%-16s median %.3f s  fastest %.3f s  slowest %.3f s" %
              (k, med[k], min(times[k]), max(times[k])))

    def ratio(name, x, y, goal=None):
        r = med[x] / med[y]
        print("%-44s %.2f%s" % (name, r, "" if goal is None else "  (goal %.2f)" % goal))

    print()
    for j in (1, 2, 4, 8):
        ratio("2000 files, --jobs %d / cat DIR/*" % j, "2000 j%d" % j, "cat 2000",
              0.6 if j == 8 else None)
    ratio("8 parallel cats / cat DIR/*", "8 cats 2000", "cat 2000")
    for j in (2, 4, 8):
        ratio("8 files of 80 MB, --jobs %d / --jobs 1" % j, "eight j%d" % j, "eight j1",
              0.25 if j == 8 else None)
        ratio("--order all, 670 MB, --jobs %d / --jobs 1" % j, "big all j%d" % j, "big all j1",
              0.6 if j == 8 else None)
        ratio("--order all, five keys, --jobs %d / --jobs 1" % j, "k5 all j%d" % j, "k5 all j1",
              0.3 if j == 8 else None)
    ratio("one CPU, 2000 files, --jobs 8 / --jobs 1", "cpu0 2000 j8", "cpu0 2000 j1", 1.1)
    ratio("one CPU, 8 files of 80 MB, --jobs 8 / --jobs 1", "cpu0 eight j8", "cpu0 eight j1", 1.1)
    if a.old:
        ratio("2000 files, --jobs 1 / the old program", "2000 j1", "old 2000", 1.0)
        ratio("8 files of 80 MB, --jobs 1 / the old program", "eight j1", "old eight", 1.0)
        ratio("--order all, --jobs 1 / the old program", "big all j1", "old big all", 1.0)

    print()
    for name, c in (("eight j8", check(eight, 8)), ("big all j8", check(big, 8, "--order", "all")),
                    ("2000 j8", check(small_dir, 8))):
        print("%-16s peak resident %.1f MiB" % (name, peak_rss_mib(c)))
    # A stop at several moments of a run (at its start a pass may be in the middle of a long
    # get), each moment --runs times: every figure, and the slowest (goal: 0.1 s).
    for name, c in (("eight all j8", check(eight, 8, "--order", "all")),
                    ("big all j8", check(big, 8, "--order", "all"))):
        slowest = 0.0
        for after in (0.03, 0.05, 0.1, 0.2, 0.5, 1.0):
            stops = [stop_after(c, after) for _ in range(a.runs)]
            slowest = max([slowest] + [s for s in stops if s is not None])
            print("%-16s SIGINT at %.2f s, to end: %s" % (name, after, ", ".join(
                "-" if s is None else "%.3f" % s for s in stops)))
        print("%-16s slowest stop %.3f s (goal 0.1)" % (name, slowest))


if __name__ == "__main__":
    main()
