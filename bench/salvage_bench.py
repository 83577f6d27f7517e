#!/usr/bin/env python3
"""Salvage against the physical check of the 670 MB benchmark file, in one run, page cache warm.

  bench/salvage_bench.py [--build DIR] [--data DIR] [--out DIR] [--runs N] [--cpu N]

Each round runs, one after the other:
  - `btrcheck DIR/big` (the physical check, protocol to /dev/null);
  - `btrcheck --salvage OUT DIR/big` (the same check, then the file's salvage) into an empty OUT;
  - `cat OUT/big-400.dbt.seq > OUT/copy`: the floor of writing that many bytes into OUT.
Prints the medians (and the fastest) of N rounds: the runs, the salvage alone (the second less
the first), their ratios, and the peak resident memory of the salvage run. With --cpu N every
command runs confined to CPU N. The output goes to OUT (default /dev/shm/btrcheck-salvage-bench,
a tmpfs, so that the disk is not measured) and is removed at the end.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd):
    with open(os.devnull, "wb") as out:
        start = time.perf_counter()
        subprocess.run(cmd, stdout=out, stderr=subprocess.DEVNULL, check=False)
        return time.perf_counter() - start


def peak_rss_mib(cmd):
    report = "/tmp/btrcheck-salvage-bench.rss"
    with open(os.devnull, "wb") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + cmd, stdout=out,
                       stderr=subprocess.DEVNULL)
    with open(report) as f:
        return int(f.read().split()[-1]) / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default="/tmp/btrcheck-cli-bench")
    parser.add_argument("--out", default="/dev/shm/btrcheck-salvage-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=None)
    args = parser.parse_args()

    btrcheck = os.path.join(args.build, "btrcheck")
    subprocess.run([os.path.join(args.build, "bench", "bench_files"), args.data], check=True)
    big_dir = os.path.join(args.data, "big")
    big = os.path.join(big_dir, "big-400.dbt")
    os.makedirs(args.out, exist_ok=True)
    pin = ["taskset", "-c", str(args.cpu)] if args.cpu is not None else []
    check = pin + [btrcheck, big_dir]
    salvage = pin + [btrcheck, "--salvage", args.out, big_dir]
    seq = os.path.join(args.out, "big-400.dbt.seq")

    def empty_out():
        # Not timed: a salvage that replaces an earlier output pays for freeing it too.
        shutil.rmtree(args.out, ignore_errors=True)
        os.makedirs(args.out)

    def floor():
        with open(seq, "rb") as src, open(os.path.join(args.out, "copy"), "wb") as dst:
            start = time.perf_counter()
            subprocess.run(pin + ["cat"], stdin=src, stdout=dst, check=True)
            took = time.perf_counter() - start
        os.remove(os.path.join(args.out, "copy"))
        return took

    with open(big, "rb") as f:  # the page cache warm
        while f.read(1 << 24):
            pass
    run(check)
    empty_out()
    run(salvage)
    checks, salvages, floors = [], [], []
    for _ in range(args.runs):
        checks.append(run(check))
        empty_out()
        salvages.append(run(salvage))
        floors.append(floor())
    alone = [s - c for s, c in zip(salvages, checks)]
    empty_out()
    rss = peak_rss_mib(salvage)
    written = os.path.getsize(seq)
    shutil.rmtree(args.out, ignore_errors=True)

    def show(name, values):
        print("%-34s median %6.2f s   fastest %6.2f s" % (name, statistics.median(values),
                                                         min(values)))

    where = "CPU %d only" % args.cpu if args.cpu is not None else "all CPUs"
    print("file %s: %.0f MB; %s; %d rounds" % (big, os.path.getsize(big) / 1e6, where, args.runs))
    show("physical check", checks)
    show("check + salvage (--salvage)", salvages)
    show("salvage alone (difference)", alone)
    show("floor: cat of the .seq into OUT", floors)
    print("salvage alone / physical check:    %.2f" % (statistics.median(alone) /
                                                        statistics.median(checks)))
    print("check + salvage / physical check:  %.2f" % (statistics.median(salvages) /
                                                        statistics.median(checks)))
    print("salvage alone less its floor / physical check: %.2f" %
          ((statistics.median(alone) - statistics.median(floors)) / statistics.median(checks)))
    print("peak resident memory of the salvage run: %.0f MiB; sequential file %.0f MB" %
          (rss, written / 1e6))


if __name__ == "__main__":
    main()
