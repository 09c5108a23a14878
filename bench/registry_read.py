#!/usr/bin/env python3
"""How the time to read the registry file grows with its size: a current-client run with a
system.reg of 10,000 to 100,000 keys (the client's key last), less the same run with the client's
key alone right beside it (see common.py: pairs). The launcher reads the file twice a run (the
version check and the start). Each round runs every size once, each paired with a run of the
one-key machine; a round gives the cost per key at each size and their growth, the cost per key
at 100,000 keys over the cost per key at 10,000. Goal: the median growth at most 1.5x, that is,
linear. Exits 1 when the goal is missed. `--rounds N` changes the number of rounds."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

SIZES = (10_000, 30_000, 100_000)
ROUNDS = 11
GOAL = 1.5


def write_registry(prefix, client, keys):
    escaped = client.replace("\\", "\\\\").replace('"', '\\"')
    with open(os.path.join(prefix, "system.reg"), "w") as f:
        f.write("REGEDIT4\r\n\r\n")
        for i in range(keys):
            f.write(f"[HKEY_LOCAL_MACHINE\\Software\\Vendor{i % 97}\\Product{i}]\r\n\"Path\"=\"C:\\\\p\\\\{i}\"\r\n")
        f.write(f'[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\r\n"EXEPATH"="{escaped}"\r\n')


def machine(keys):
    """A machine whose registry has `keys` other keys before the client's; returns its env."""
    return common.client_machine(f"registry-{keys}",
                                 register_client=lambda prefix, client: write_registry(prefix, client, keys))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    args = parser.parse_args()

    bin_dir = common.build()
    common.write_params("[PARAM]\nQUORBVERSION=1,2,0,1\n")
    launcher = [os.path.join(bin_dir, "QuorbLauncher")]
    base_env = machine(0)
    envs = {keys: machine(keys) for keys in SIZES}
    per_key_us = {keys: [] for keys in SIZES}
    growth = []
    with common.Machine(), common.Server():
        for i in range(1 + args.rounds):  # the first round warms up
            costs = {}
            for keys in SIZES:
                sized = common.spawn(launcher, envs[keys])
                base = common.spawn(launcher, base_env)
                costs[keys] = (sized.wall - base.wall) / keys
            if i == 0:
                continue
            for keys in SIZES:
                per_key_us[keys].append(costs[keys] * 1e6)
            growth.append(costs[SIZES[-1]] / costs[SIZES[0]])
        for keys in SIZES:
            common.report(common.Figure(f"registry-read-us-per-key-{keys}", per_key_us[keys]), "rounds")
        ok = common.report(common.Figure(f"registry-read-growth-{SIZES[-1]}-over-{SIZES[0]}", growth, GOAL),
                           "rounds")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
