#!/usr/bin/env python3
"""How the time to read the registry file grows with its size: a current-client run with a
system.reg of 10,000 to 100,000 keys (the client's key last), less the same run with the client's
key alone. The launcher reads the file twice a run (the version check and the start). Goal: the
cost per key at 100,000 keys at most 1.5x the cost per key at 10,000, that is, linear growth.
Exits 1 when the goal is missed."""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

SIZES = (10_000, 30_000, 100_000)
RUNS = 7
GOAL = 1.5


def write_registry(prefix, client, keys):
    escaped = client.replace("\\", "\\\\").replace('"', '\\"')
    with open(os.path.join(prefix, "system.reg"), "w") as f:
        f.write("REGEDIT4\r\n\r\n")
        for i in range(keys):
            f.write(f"[HKEY_LOCAL_MACHINE\\Software\\Vendor{i % 97}\\Product{i}]\r\n\"Path\"=\"C:\\\\p\\\\{i}\"\r\n")
        f.write(f'[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\r\n"EXEPATH"="{escaped}"\r\n')


def wall(argv, env):
    start = time.perf_counter()
    code = subprocess.call(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if code != 0:
        sys.exit(f"{argv[0]} failed with {code}")
    return elapsed


def main():
    bin_dir = common.build()
    prefix, tmp = common.fresh_machine()
    client = os.path.join(prefix, "Program Files", "Korvimbale Client", "korvimbale client")
    os.makedirs(os.path.dirname(client))
    common.shutil.copy(os.path.join(common.BUILD, "tests", "bin", "recording_client"), client)
    os.makedirs(os.path.join(common.WORK, "www", "dorvel", "kt"), exist_ok=True)
    with open(os.path.join(common.WORK, "www", "dorvel", "kt", "kt.ini"), "w") as f:
        f.write("[PARAM]\nQUORBVERSION=1,2,0,1\n")
    records = os.path.join(common.WORK, "records")
    os.makedirs(records, exist_ok=True)
    env = {"PATH": "/usr/bin:/bin", "QUORB_PREFIX": prefix, "TMPDIR": tmp, "HOME": common.WORK,
           "QUORB_TEST_RECORD_DIR": records}
    launcher = [os.path.join(bin_dir, "QuorbLauncher")]
    per_key = {}
    with common.Server():
        write_registry(prefix, client, 0)
        base = statistics.median(wall(launcher, env) for _ in range(RUNS))
        for keys in SIZES:
            write_registry(prefix, client, keys)
            times = [wall(launcher, env) for _ in range(RUNS)]
            cost = statistics.median(times) - base
            per_key[keys] = cost / keys
            print(f"registry of {keys} keys: {cost * 1000:.1f} ms more than one key "
                  f"({per_key[keys] * 1e6:.2f} us a key; min {(min(times) - base) * 1000:.1f}, "
                  f"max {(max(times) - base) * 1000:.1f} ms; {RUNS} runs)")
    growth = per_key[SIZES[-1]] / per_key[SIZES[0]]
    verdict = "meets" if growth <= GOAL else "MISSES"
    print(f"registry read: cost per key at {SIZES[-1]} keys / at {SIZES[0]} keys = {growth:.2f} "
          f"({verdict} the goal of {GOAL}x: linear growth)")
    return 0 if growth <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
