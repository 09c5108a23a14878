#!/usr/bin/env python3
"""An update with a 256 MiB signed setup program: the launcher's whole update run (parameter file,
version check, download and signature check, the setup program, the client's start) against its
peers, in alternating pairs (see common.py):

  update-full-speed   from the loopback server at full speed, against `curl -o` of the content
                      followed by `openssl cms -verify` of it with its detached signature; goal 0.85x
  update-1GBps        from a server paced to 1 GB/s, against `curl -o` alone of the same file from
                      the same server; goal 1.10x
  update-100MBps      the same at 100 MB/s; goal 1.02x

and, from the full-speed pairs, the CPU seconds per GiB of the launcher, of curl and of openssl.
Exits 1 when a goal is missed. `--pairs N` changes every figure's number of pairs; naming figures
runs only those."""

import glob
import os
import shutil
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

SIZE = 256 << 20
PAIRS = {"update-full-speed": 11, "update-1GBps": 9, "update-100MBps": 7}
GOALS = {"update-full-speed": 0.85, "update-1GBps": 1.10, "update-100MBps": 1.02}
RATES = {"update-1GBps": 1_000_000_000, "update-100MBps": 100_000_000}


class Update:
    """A machine with an outdated client, whose parameters name a setup program at `setup_url`."""

    def __init__(self, bin_dir, setup_url, name="machine"):
        self.bin_dir, self.setup_url, self.name = bin_dir, setup_url, name
        self.records = os.path.join(common.WORK, name + "-records")

    def prepare(self):
        """A fresh machine for one run; returns (argv, env)."""
        prefix, self.tmp = common.fresh_machine(self.name)
        old = os.path.join(prefix, "Program Files", "Korvimbale Client", "old client")
        os.makedirs(os.path.dirname(old))
        shutil.copy(os.path.join(common.BUILD, "tests", "bin", "recording_client_old"), old)
        common.register(prefix, old)
        common.write_params(f"[PARAM]\nTITLE=Bench\nQUORBVERSION=1,2,0,1\nQUORBSETUP={self.setup_url}\n")
        # The client the last run started may still be writing its record here: empty it until
        # it stays empty.
        for _ in range(50):
            shutil.rmtree(self.records, ignore_errors=True)
            if not os.path.exists(self.records):
                break
            time.sleep(0.02)
        os.makedirs(self.records)
        env = {"PATH": "/usr/bin:/bin", "QUORB_PREFIX": prefix, "TMPDIR": self.tmp, "HOME": common.WORK,
               "QUORB_TEST_RECORD_DIR": self.records,
               "QUORB_TEST_SETUP_INSTALLS": os.path.join(common.BUILD, "tests", "bin", "recording_client")}
        return [os.path.join(self.bin_dir, "QuorbLauncher")], env

    def check(self):
        """The run updated: the setup program ran, and its folder is gone."""
        if not glob.glob(os.path.join(self.records, "setup-*.txt")):
            sys.exit("the launcher did not run its setup program")
        if glob.glob(os.path.join(self.tmp, "KorvimbaleUpdate.*")):
            sys.exit("the launcher left its update folder behind")

    def run(self):
        argv, env = self.prepare()
        result = common.spawn(argv, env, ok=(1,))  # 1: the download dialog was shown
        self.check()
        return result


def peer_env():
    return {"PATH": "/usr/bin:/bin", "HOME": common.WORK}


def main():
    chosen, pairs = common.chosen_figures(PAIRS)

    bin_dir = common.build()
    folder = common.signed_setup(bin_dir, SIZE)
    www = os.path.join(common.WORK, "www", folder)
    peer_tmp = os.path.join(common.WORK, "peer-tmp")
    os.makedirs(peer_tmp, exist_ok=True)
    target = os.path.join(peer_tmp, "peer-setup")
    ok = True
    with common.Machine(), common.Server():
        if "update-full-speed" in chosen:
            launcher = Update(bin_dir, f"http://127.0.0.1:{common.PORT}/{folder}/KorvimbaleSetup.exe")
            curl_runs, openssl_runs = [], []

            def peer():
                curl = common.spawn(["curl", "-s", "-o", target, f"http://127.0.0.1:{common.PORT}/{folder}/content.bin"],
                                    peer_env())
                verify = common.spawn(["openssl", "cms", "-verify", "-binary", "-inform", "DER",
                                       "-in", os.path.join(www, "content.sig"), "-content", target,
                                       "-CAfile", f"{common.PKI}/root.pem", "-purpose", "any", "-out", os.devnull],
                                      peer_env())
                os.unlink(target)
                curl_runs.append(curl)
                openssl_runs.append(verify)
                return curl + verify

            name = "update-full-speed"
            ours, theirs = common.pairs(launcher.run, peer, pairs or PAIRS[name])
            ok &= common.report(common.ratio_figure(name, ours, theirs, GOALS[name]))
            counted = len(ours)
            per_gib = common.GiB / SIZE
            for who, runs in (("launcher", ours), ("curl", curl_runs[-counted:]),
                              ("openssl-verify", openssl_runs[-counted:])):
                common.report(common.Figure(f"update-cpu-s-per-GiB-{who}", [r.cpu * per_gib for r in runs]))
        for name in ("update-1GBps", "update-100MBps"):
            if name not in chosen:
                continue
            with common.Server(common.PACED_PORT, RATES[name]):
                url = f"http://127.0.0.1:{common.PACED_PORT}/{folder}/KorvimbaleSetup.exe"
                launcher = Update(bin_dir, url)

                def peer():
                    run = common.spawn(["curl", "-s", "-o", target, url], peer_env())
                    os.unlink(target)
                    return run

                ours, theirs = common.pairs(launcher.run, peer, pairs or PAIRS[name])
                rate = statistics.median(os.path.getsize(os.path.join(www, "KorvimbaleSetup.exe")) / r.wall
                                         for r in theirs)
                figure = common.ratio_figure(name, ours, theirs, GOALS[name])
                figure.more["peer_MBps"] = rate / 1e6
                ok &= common.report(figure)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
