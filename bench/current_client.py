#!/usr/bin/env python3
"""The current-client run of the launcher (parameter file, version check, hand-off file, the
client's start) against `curl -s -o` of the same parameter file, in alternating pairs (see
common.py). Goal: 1.0x or less. Exits 1 when the goal is missed. `--pairs N` changes the number
of pairs."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

PAIRS = 200
GOAL = 1.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=PAIRS)
    args = parser.parse_args()

    bin_dir = common.build()
    env = common.client_machine("machine")
    tmp = env["TMPDIR"]
    common.write_params("[PARAM]\nPROTOCOL=stream\nBROKER=broker:7000\nTITLE=Korvimbale\nQUORBVERSION=1,2,0,1\n"
                        "QUORBSETUP=http://127.0.0.1/none\n" + "".join(f"X{i}=filler {i}\n" for i in range(100)))
    url = f"http://127.0.0.1:{common.PORT}/dorvel/kt/kt.ini"
    out = os.path.join(tmp, "peer.ini")
    launcher = [os.path.join(bin_dir, "QuorbLauncher")]
    with common.Machine(), common.Server():
        ours, theirs = common.pairs(lambda: common.spawn(launcher, env),
                                    lambda: common.spawn(["curl", "-s", "-o", out, url], env), args.pairs)
        ok = common.report(common.ratio_figure("current-client", ours, theirs, GOAL))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
