#!/usr/bin/env python3
"""What a parameter file of 1 MiB of blank lines costs the launcher to read: a current-client run
with the keys of [PARAM] after a mebibyte of empty lines, less the same run with the keys alone
(see common.py: pairs). The launcher reads eighteen keys from the file; it reads and indexes the
file once for all of them. Goal: the median extra time at most 0.1 s. Exits 1 when the goal is
missed. `--pairs N` changes the number of pairs."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

PAIRS = 11
GOAL_S = 0.1
KEYS = "[PARAM]\nQUORBVERSION=1,2,0,1\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=PAIRS)
    args = parser.parse_args()

    bin_dir = common.build()
    launcher = [os.path.join(bin_dir, "QuorbLauncher")]
    blank_env = common.client_machine("blank-lines")
    plain_env = common.client_machine("plain-params")
    # The server serves one file; each run of a pair gets its own before it starts.
    blank = "\n" * (1 << 20) + KEYS

    def run_blank():
        common.write_params(blank)
        return common.spawn(launcher, blank_env)

    def run_plain():
        common.write_params(KEYS)
        return common.spawn(launcher, plain_env)

    with common.Machine(), common.Server():
        blank_runs, plain_runs = common.pairs(run_blank, run_plain, args.pairs)
    extra = [a.wall - b.wall for a, b in zip(blank_runs, plain_runs)]
    ok = common.report(common.Figure("param-1MiB-blank-lines-extra-s", extra, GOAL_S,
                                     cpu_extra_s=sum(a.cpu - b.cpu for a, b in zip(blank_runs, plain_runs)) / len(extra)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
