#!/usr/bin/env python3
"""Line and branch coverage per file from llvm-cov's JSON export, over all lines and over the
lines an input image can reach: those of the file less the ranges that the list of unreachable
lines names (one range a line: "path first-last reason", or "path line reason"; "#" starts a
comment). A range written with "b" after it ("path 120b reason", "path 120-124b reason")
leaves its lines counted and takes out only the sides of their branches that never ran: for a
condition whose other side only the OS failing, a stop or a caller's misuse can take. Each
range must give a reason, and must lie inside its file.

Each source line counts once, as llvm-cov show marks it (llvm-cov report counts the lines of a
lambda again in the function around it, so its totals differ a little); a branch counts twice,
taken and not taken, summed over the instantiations at its place.

Usage: reachable_coverage.py COVERAGE.json UNREACHABLE.txt SOURCE_ROOT
Prints a table per file, then the totals; a file meets the goal with 95 % of its reachable
lines and 85 % of its reachable branches run.
"""
import collections
import json
import os
import sys

LINE_GOAL, BRANCH_GOAL = 95.0, 85.0


def line_counts(segments):
    """Line -> count for every line with code, from the file's segments
    ([line, column, count, has_count, region_entry, gap]), as llvm's LineCoverageStats."""
    counts = {}
    if not segments:
        return counts
    wrapped = None
    i = 0
    start = lambda seg: not seg[5] and seg[3] and seg[4]
    for line in range(segments[0][0], segments[-1][0] + 1):
        here = []
        while i < len(segments) and segments[i][0] == line:
            here.append(segments[i])
            i += 1
        entries = [seg for seg in here if start(seg)]
        skipped = bool(here) and not here[0][3] and here[0][4]
        if not skipped and ((wrapped is not None and wrapped[3]) or entries):
            count = wrapped[2] if wrapped is not None else 0
            for seg in entries:
                count = max(count, seg[2])
            counts[line] = count
        if here:
            wrapped = here[-1]
    return counts


def read_export(path, root):
    with open(path) as f:
        data = json.load(f)
    files = {}
    for entry in data["data"][0]["files"]:
        name = os.path.relpath(entry["filename"], root)
        by_place = collections.defaultdict(lambda: [0, 0])
        for b in entry["branches"]:
            place = by_place[(b[0], b[1], b[2], b[3])]
            place[0] += b[4]
            place[1] += b[5]
        branches = []
        for (line, _, _, _), (taken, not_taken) in by_place.items():
            branches += [(line, taken > 0), (line, not_taken > 0)]
        files[name] = {"lines": line_counts(entry["segments"]), "branches": branches}
    return files


def read_unreachable(path, root):
    ranges = collections.defaultdict(list)
    problems = []
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip() if raw.lstrip().startswith("#") else raw.strip()
            if not line:
                continue
            parts = line.split(None, 2)
            if len(parts) < 3:
                problems.append(f"{path}:{number}: no reason given")
                continue
            name, span, reason = parts
            branches_only = span.endswith("b")
            first, _, last = span.rstrip("b").partition("-")
            first, last = int(first), int(last or first)
            source = os.path.join(root, name)
            if not os.path.exists(source):
                problems.append(f"{path}:{number}: no file {name}")
                continue
            with open(source) as s:
                count = sum(1 for _ in s)
            if not 1 <= first <= last <= count:
                problems.append(f"{path}:{number}: {span} outside {name} ({count} lines)")
                continue
            ranges[name].append((first, last, reason, branches_only))
    return ranges, problems


def percent(hit, total):
    return 100.0 * hit / total if total else 100.0


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    export, unreachable, root = sys.argv[1:]
    files = read_export(export, root)
    ranges, problems = read_unreachable(unreachable, root)
    for p in problems:
        print(p, file=sys.stderr)
    totals = collections.Counter()
    print(f"{'file':40} {'lines':>16} {'branches':>16} {'reachable lines':>18} "
          f"{'reachable br.':>16}  goal")
    for name in sorted(files):
        data = files[name]
        excluded = lambda n: any(a <= n <= b for a, b, _, only in ranges.get(name, []) if not only)
        side_out = lambda n, t: not t and any(
            a <= n <= b for a, b, _, only in ranges.get(name, []) if only)
        lines = data["lines"]
        branches = data["branches"]
        l_all = (sum(1 for c in lines.values() if c > 0), len(lines))
        b_all = (sum(1 for _, t in branches if t), len(branches))
        l_r = (sum(1 for n, c in lines.items() if c > 0 and not excluded(n)),
               sum(1 for n in lines if not excluded(n)))
        b_r = (sum(1 for n, t in branches if t and not excluded(n)),
               sum(1 for n, t in branches if not excluded(n) and not side_out(n, t)))
        for key, value in (("l_hit", l_all[0]), ("l", l_all[1]), ("b_hit", b_all[0]),
                           ("b", b_all[1]), ("lr_hit", l_r[0]), ("lr", l_r[1]),
                           ("br_hit", b_r[0]), ("br", b_r[1])):
            totals[key] += value
        meets = percent(*l_r) >= LINE_GOAL and percent(*b_r) >= BRANCH_GOAL
        if l_r[1] == 0:
            goal = "(none reachable)"
        else:
            goal = "yes" if meets else "no"
        print(f"{name:40} {percent(*l_all):6.1f}% {l_all[0]:4}/{l_all[1]:<4} "
              f"{percent(*b_all):6.1f}% {b_all[0]:4}/{b_all[1]:<4} "
              f"{percent(*l_r):8.1f}% {l_r[0]:4}/{l_r[1]:<4} "
              f"{percent(*b_r):6.1f}% {b_r[0]:4}/{b_r[1]:<4}  {goal}")
    print(f"{'total':40} {percent(totals['l_hit'], totals['l']):6.1f}% "
          f"{totals['l_hit']:4}/{totals['l']:<4} "
          f"{percent(totals['b_hit'], totals['b']):6.1f}% {totals['b_hit']:4}/{totals['b']:<4} "
          f"{percent(totals['lr_hit'], totals['lr']):8.1f}% {totals['lr_hit']:4}/{totals['lr']:<4} "
          f"{percent(totals['br_hit'], totals['br']):6.1f}% {totals['br_hit']:4}/{totals['br']:<4}")
    # Excluded lines that an input did run are no longer unreachable: the list is wrong there.
    for name, spans in sorted(ranges.items()):
        lines = files.get(name, {}).get("lines", {})
        branches = files.get(name, {}).get("branches", [])
        for first, last, reason, only in spans:
            if only:
                if not any(first <= n <= last and not t for n, t in branches):
                    print(f"warning: {name} {first}-{last}b: every side of its branches ran",
                          file=sys.stderr)
                continue
            run = [n for n in range(first, last + 1) if lines.get(n, 0) > 0]
            if run:
                print(f"warning: {name} {first}-{last} is listed as unreachable, but line "
                      f"{run[0]} ran", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
