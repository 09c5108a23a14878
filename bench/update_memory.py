#!/usr/bin/env python3
"""The launcher's peak memory during an update with a 256 MiB and with a 1 GiB setup program,
from the full-speed loopback server, in runs of their own under GNU time (timing is never taken
from these). The two sizes run in alternating pairs. Goals: at most 16 MiB at each size, and the
same at both: the pairs' differences at most 1 MiB. Exits 1 when a goal is missed. `--pairs N`
changes the number of pairs."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import update_setup  # noqa: E402

PAIRS = 3
LIMIT_MIB = 16
SAME_MIB = 1
SIZES = (256 << 20, 1 << 30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=PAIRS)
    args = parser.parse_args()

    bin_dir = common.build()
    updates = {}
    for size in SIZES:
        folder = common.signed_setup(bin_dir, size)
        updates[size] = update_setup.Update(bin_dir, f"http://127.0.0.1:{common.PORT}/{folder}/KorvimbaleSetup.exe")

    def peak_mib(size):
        argv, env = updates[size].prepare()
        peak = common.peak_kb(argv, env, ok=(1,)) / 1024
        updates[size].check()
        return peak

    peaks = {size: [] for size in SIZES}
    ok = True
    with common.Machine(), common.Server():
        for _ in range(args.pairs):
            for size in SIZES:
                peaks[size].append(peak_mib(size))
        for size in SIZES:
            name = f"update-peak-MiB-{size >> 20}MiB" if size < 1 << 30 else f"update-peak-MiB-{size >> 30}GiB"
            ok &= common.report(common.Figure(name, peaks[size], LIMIT_MIB), "runs")
        ok &= common.report(common.Figure("update-peak-MiB-difference-1GiB-256MiB",
                                          [abs(a - b) for a, b in zip(peaks[SIZES[1]], peaks[SIZES[0]])],
                                          SAME_MIB))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
