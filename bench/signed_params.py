#!/usr/bin/env python3
"""The current-client run of a launcher built with a signed parameter file (kt.ini and
kt.ini.sig, the signature's check, the serial's record, the version check, the hand-off file, the
client's start) against one `curl -s` fetching the same two files, in alternating pairs (see
common.py). Goal: 1.10x or less. Exits 1 when the goal is missed. `--pairs N` changes the number
of pairs; `--port P` the loopback port (default 29620, apart from the other benchmarks' ports)."""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

PAIRS = 200
GOAL = 1.10
BUILD = os.path.join(common.ROOT, "build", "bench-signed-params")


def build(port):
    """The launcher for this origin with QUORB_PARAMS_SIGNED=ON, in a build folder of its own."""
    common.run([os.path.join(common.ROOT, "scripts", "bootstrap"), "bench"])
    if not os.path.exists(os.path.join(common.PKI, "stamp")):
        common.run(["bash", os.path.join(common.ROOT, "tests", "make_test_pki.sh"), common.PKI, common.PUBLISHER],
                   stdout=subprocess.DEVNULL)
    log_path = os.path.join(common.ROOT, "build", "bench-signed-params-build.log")
    with open(log_path, "w") as log:
        try:
            common.run(["cmake", "-S", common.ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                        f"-DQUORB_DOWNLOAD_ORIGIN=http://127.0.0.1:{port}", f"-DQUORB_SETUP_PUBLISHER={common.PUBLISHER}",
                        f"-DQUORB_TRUST_ANCHORS={common.PKI}/root.pem", "-DQUORB_PARAMS_SIGNED=ON"],
                       stdout=log, stderr=log)
            common.run(["cmake", "--build", BUILD, "-j2", "--target", "QuorbLauncher", "quorb-sign", "recording_client"],
                       stdout=log, stderr=log)
        except subprocess.CalledProcessError:
            sys.exit(f"the bench build failed; see {log_path}")
    return os.path.join(BUILD, "bin")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=PAIRS)
    parser.add_argument("--port", type=int, default=29620)
    args = parser.parse_args()

    bin_dir = build(args.port)
    env = common.client_machine("signed-params-machine", build=BUILD)
    tmp = env["TMPDIR"]
    common.write_params("[PARAM]\nPROTOCOL=stream\nBROKER=broker:7000\nTITLE=Korvimbale\nQUORBVERSION=1,2,0,1\n"
                        "QUORBSETUP=http://127.0.0.1/none\n")
    ini = os.path.join(common.WORK, "www", "dorvel", "kt", "kt.ini")
    common.run([os.path.join(bin_dir, "quorb-sign"), "params", "sign", ini, "--cert", f"{common.PKI}/good.pem",
                "--key", f"{common.PKI}/good.key", "--serial", "1", "--expires", "30"])
    url = f"http://127.0.0.1:{args.port}/dorvel/kt/kt.ini"
    peer = ["curl", "-s", "-o", os.path.join(tmp, "peer.ini"), url, "-o", os.path.join(tmp, "peer.ini.sig"),
            url + ".sig"]
    launcher = [os.path.join(bin_dir, "QuorbLauncher")]
    with common.Machine(), common.Server(port=args.port):
        ours, theirs = common.pairs(lambda: common.spawn(launcher, env), lambda: common.spawn(peer, env), args.pairs)
        ok = common.report(common.ratio_figure("current-client-signed-params", ours, theirs, GOAL))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
