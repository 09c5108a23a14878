#!/usr/bin/env python3
"""An update with a 256 MiB signed setup program: the launcher's whole update run against
`curl -o` of the same program followed by `openssl cms -verify` of it. Goal: 1.05x or less
(aim: 0.9x). Exits 1 when the goal is missed."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

RUNS = 7
SIZE = 256 << 20


def update_env(bin_dir):
    """A machine with an outdated client, and parameters that name the big setup program."""
    prefix, tmp = common.fresh_machine()
    old = os.path.join(prefix, "Program Files", "Korvimbale Client", "old client")
    os.makedirs(os.path.dirname(old))
    common.shutil.copy(os.path.join(common.BUILD, "tests", "bin", "recording_client_old"), old)
    os.makedirs(os.path.join(common.WORK, "www", "dorvel", "kt"), exist_ok=True)
    with open(os.path.join(common.WORK, "www", "dorvel", "kt", "kt.ini"), "w") as f:
        f.write(f"[PARAM]\nTITLE=Bench\nQUORBVERSION=1,2,0,1\n"
                f"QUORBSETUP=http://127.0.0.1:{common.PORT}/setup/KorvimbaleSetup.exe\n")
    records = os.path.join(common.WORK, "records")
    os.makedirs(records, exist_ok=True)
    small_client = os.path.join(common.BUILD, "tests", "bin", "recording_client")
    env = {"PATH": "/usr/bin:/bin", "QUORB_PREFIX": prefix, "TMPDIR": tmp, "HOME": common.WORK,
           "QUORB_TEST_RECORD_DIR": records, "QUORB_TEST_SETUP_INSTALLS": small_client}
    return prefix, tmp, old, env


def launcher_run(bin_dir, size):
    """One whole update run: returns (seconds, peak kilobytes)."""
    prefix, tmp, old, env = update_env(bin_dir)
    common.register(prefix, old)
    seconds, peak = common.timed([os.path.join(bin_dir, "QuorbLauncher")], env)
    if os.path.exists(os.path.join(tmp, "KorvimbaleSetup.exe")):
        sys.exit("the launcher did not run its setup program")
    return seconds, peak


def peer_run(tmp):
    url = f"http://127.0.0.1:{common.PORT}/setup/content.bin"
    target = os.path.join(tmp, "peer-setup")
    a, _ = common.timed(["curl", "-s", "-o", target, url])
    b, _ = common.timed(["openssl", "cms", "-verify", "-binary", "-inform", "DER",
                         "-in", os.path.join(common.WORK, "www", "setup", "content.sig"), "-content", target,
                         "-CAfile", f"{common.PKI}/root.pem", "-purpose", "any", "-out", "/dev/null"])
    os.unlink(target)
    return a + b


def main():
    bin_dir = common.build()
    common.signed_setup(bin_dir, SIZE)
    tmp = os.path.join(common.WORK, "peer-tmp")
    os.makedirs(tmp, exist_ok=True)
    with common.Server():
        ok = common.compare(
            "256 MiB update vs curl -o + openssl cms -verify",
            lambda: launcher_run(bin_dir, SIZE)[0],
            lambda: peer_run(tmp),
            RUNS, 1.05)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
