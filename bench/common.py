"""Shared set-up for the benchmarks: a release launcher built for a loopback origin and a bench
certificate authority, a demo machine, and a loopback HTTP server that sends files with
sendfile, so that the server is never what is being measured."""

import http.server
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 18766
BUILD = os.path.join(ROOT, "build", "bench")
WORK = os.path.join(BUILD, "work")
PUBLISHER = "QuorbLauncher Bench Publisher"
PKI = os.path.join(BUILD, "pki")


def run(argv, **kwargs):
    subprocess.run(argv, check=True, **kwargs)


def build():
    """Builds the launcher for the bench origin, trusting the bench root; returns the binary folder."""
    run([os.path.join(ROOT, "scripts", "bootstrap")])
    if not os.path.exists(os.path.join(PKI, "stamp")):
        run(["bash", os.path.join(ROOT, "tests", "make_test_pki.sh"), PKI, PUBLISHER], stdout=subprocess.DEVNULL)
    log = open(os.path.join(ROOT, "build", "bench-build.log"), "w")
    run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
         f"-DQUORB_DOWNLOAD_ORIGIN=http://127.0.0.1:{PORT}", f"-DQUORB_SETUP_PUBLISHER={PUBLISHER}",
         f"-DQUORB_TRUST_ANCHORS={PKI}/root.pem"], stdout=log, stderr=log)
    run(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2), "--target", "QuorbLauncher", "quorb-sign",
         "recording_client", "recording_client_old"], stdout=log, stderr=log)
    return os.path.join(BUILD, "bin")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = WORK

    def do_GET(self):
        path = os.path.join(self.root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        with open(path, "rb") as f:
            self.connection.sendfile(f)

    def log_message(self, *args):
        pass


class Server:
    """A threaded loopback server on PORT for files under WORK/www."""

    def __enter__(self):
        _Handler.root = os.path.join(WORK, "www")
        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", PORT), _Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def fresh_machine():
    """An empty machine prefix and temporary folder; returns (prefix, tmp)."""
    prefix = os.path.join(WORK, "machine")
    tmp = os.path.join(WORK, "tmp")
    for d in (prefix, tmp):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    os.makedirs(os.path.join(prefix, "Program Files"))
    return prefix, tmp


def register(prefix, exe):
    escaped = exe.replace("\\", "\\\\").replace('"', '\\"')
    with open(os.path.join(prefix, "system.reg"), "w") as f:
        f.write("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\r\n"
                f'"EXEPATH"="{escaped}"\r\n')


def timed(argv, env=None):
    """Wall seconds and peak resident kilobytes of one run of `argv`, which must succeed (exit 0,
    or 1: the launcher's code after its dialog ran). GNU time measures the memory: a child of this
    Python process would report the interpreter's own peak, which survives exec."""
    report = os.path.join(WORK, "time.out")
    start = time.perf_counter()
    code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", report] + argv, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if code not in (0, 1):
        sys.exit(f"{argv[0]} failed with {code}")
    with open(report) as f:
        peak_kb = int(f.read().split()[-1])
    return elapsed, peak_kb


def compare(name, ours, peer, runs, goal):
    """Runs `ours` and `peer` (callables returning seconds) in turn, prints medians and the ratio,
    and returns whether the ratio meets `goal`."""
    ours_times, peer_times = [], []
    for _ in range(runs):
        ours_times.append(ours())
        peer_times.append(peer())
    a, b = statistics.median(ours_times), statistics.median(peer_times)
    ratio = a / b
    verdict = "meets" if ratio <= goal else "MISSES"
    print(f"{name}: launcher median {a * 1000:.1f} ms, peer median {b * 1000:.1f} ms, "
          f"ratio {ratio:.3f} ({verdict} the goal of {goal}x; {runs} runs each)")
    return ratio <= goal


def signed_setup(bin_dir, size):
    """WORK/www/setup/KorvimbaleSetup.exe: the recording client padded to `size` bytes and signed
    by quorb-sign; also its content and signature apart, for the peer. Returns the setup's path."""
    setup_dir = os.path.join(WORK, "www", "setup")
    os.makedirs(setup_dir, exist_ok=True)
    content = os.path.join(setup_dir, "content.bin")
    signed = os.path.join(setup_dir, "KorvimbaleSetup.exe")
    if os.path.exists(signed) and os.path.getsize(content) == size:
        return signed
    shutil.copyfile(os.path.join(BUILD, "tests", "bin", "recording_client"), content)
    with open(content, "r+b") as f:
        f.truncate(size)  # an ELF program ignores what follows its sections
    run([os.path.join(bin_dir, "quorb-sign"), "sign", "--cert", f"{PKI}/good.pem", "--key", f"{PKI}/good.key",
         content, signed])
    run(["openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-nosmimecap",
         "-signer", f"{PKI}/good.pem", "-inkey", f"{PKI}/good.key", "-in", content,
         "-out", os.path.join(setup_dir, "content.sig")])
    return signed
