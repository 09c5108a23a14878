#!/usr/bin/env python3
"""The current-client run of the launcher against `curl -s -o` of the same parameter file.
Goal: 1.2x or less. Exits 1 when the goal is missed."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

RUNS = 40


def main():
    bin_dir = common.build()
    prefix, tmp = common.fresh_machine()
    client = os.path.join(prefix, "Program Files", "Korvimbale Client", "korvimbale client")
    os.makedirs(os.path.dirname(client))
    common.shutil.copy(os.path.join(common.BUILD, "tests", "bin", "recording_client"), client)
    common.register(prefix, client)
    os.makedirs(os.path.join(common.WORK, "www", "dorvel", "kt"), exist_ok=True)
    with open(os.path.join(common.WORK, "www", "dorvel", "kt", "kt.ini"), "w") as f:
        f.write("[PARAM]\nPROTOCOL=stream\nBROKER=broker:7000\nTITLE=Korvimbale\nQUORBVERSION=1,2,0,1\n"
                "QUORBSETUP=http://127.0.0.1/none\n" + "".join(f"X{i}=filler {i}\n" for i in range(100)))
    records = os.path.join(common.WORK, "records")
    os.makedirs(records, exist_ok=True)
    env = {"PATH": "/usr/bin:/bin", "QUORB_PREFIX": prefix, "TMPDIR": tmp, "HOME": common.WORK,
           "QUORB_TEST_RECORD_DIR": records}
    url = f"http://127.0.0.1:{common.PORT}/dorvel/kt/kt.ini"
    out = os.path.join(tmp, "peer.ini")
    with common.Server():
        ok = common.compare(
            "current-client run vs curl -s -o",
            lambda: common.timed([os.path.join(bin_dir, "QuorbLauncher")], env)[0],
            lambda: common.timed(["curl", "-s", "-o", out, url])[0],
            RUNS, 1.2)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
