#!/usr/bin/env python3
"""The launcher's peak memory during an update with a 256 MiB and a 1 GiB setup program.
Goal: 16 MiB or less at both sizes, and the same at both (within 1 MiB). Exits 1 otherwise."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import update_setup  # noqa: E402

LIMIT_KB = 16 * 1024
SAME_KB = 1024


def main():
    bin_dir = common.build()
    peaks = {}
    with common.Server():
        for size in (256 << 20, 1 << 30):
            common.signed_setup(bin_dir, size)
            peaks[size] = max(update_setup.launcher_run(bin_dir, size)[1] for _ in range(3))
            print(f"update with a {size >> 20} MiB setup program: launcher peak resident {peaks[size] / 1024:.1f} MiB")
    values = list(peaks.values())
    ok = max(values) <= LIMIT_KB and max(values) - min(values) <= SAME_KB
    print(f"peak memory: {'meets' if ok else 'MISSES'} the goal (at most 16 MiB, the same at both sizes)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
