#!/usr/bin/env python3
"""Prints one fuzzer's figures from the log of a libFuzzer run: executions,
executions per second (both from the final stats of -print_final_stats=1)
and the coverage of its last status line (cov: edges, ft: features)."""
import re
import sys


def main():
    name, log = sys.argv[1], open(sys.argv[2], errors="replace").read()
    stats = dict(re.findall(r"^stat::(\w+):\s+(\d+)", log, re.M))
    status = re.findall(r"cov: (\d+) ft: (\d+)", log)
    if "number_of_executed_units" not in stats or not status:
        sys.exit(f"{name}: no final stats in {sys.argv[2]}")
    cov, ft = status[-1]
    print(f"  {name:9s} {int(stats['number_of_executed_units']):>11,} executions  "
          f"{int(stats['average_exec_per_sec']):>7,}/s  cov: {cov}  ft: {ft}")


if __name__ == "__main__":
    main()
