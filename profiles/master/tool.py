#!/usr/bin/env python3
"""Summarise file sizes per extension below a directory."""

import argparse
import collections
import os
import sys


def scan(root):
    totals = collections.defaultdict(lambda: [0, 0])
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        for name in filenames:
            path = os.path.join(dirpath, name)
            try:
                size = os.path.getsize(path)
            except OSError as error:
                print(f"warning: {path}: {error}", file=sys.stderr)
                continue
            ext = os.path.splitext(name)[1].lower() or "(none)"
            totals[ext][0] += 1
            totals[ext][1] += size
    return totals


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("root", nargs="?", default=".")
    parser.add_argument("-n", "--top", type=int, default=20)
    args = parser.parse_args(argv)

    totals = scan(args.root)
    rows = sorted(totals.items(), key=lambda item: item[1][1], reverse=True)
    print(f"{'extension':<12} {'files':>8} {'bytes':>14}")
    for ext, (count, size) in rows[: args.top]:
        print(f"{ext:<12} {count:>8} {size:>14,}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
