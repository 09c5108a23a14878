#!/usr/bin/env python3
"""The update figures against nginx, the file server operators run: Debian's nginx-light, started
here on ports of its own and serving this benchmark's files from a folder it makes. Pairs
alternate as in common.py; beside each figure its two floors, timed in the same pair: `curl -o
/dev/null` of the same URL (the network alone) and `openssl dgst -sha256` of the same bytes (the hash alone,
with the library the launcher hashes with).

  nginx-update-100MBps   a 256 MiB update paced by nginx's limit_rate; vs curl; goal 1.02x
  nginx-update-1GBps     the same at 1 GB/s; goal 1.10x
  nginx-update-full-speed  unpaced; vs the later of the two floors; goal 1.25x
  nginx-resume           a 1 GiB update cut at 90% by the run before (one untimed cut run before
                         each timed one), completed by the next run,
                         vs `curl -C -` resuming a copy cut at the same byte from the same server;
                         goal 1.10x; beside it the SHA-256 of the whole file (openssl dgst), which
                         the signature check reads (the kept bytes are hashed again) and curl
                         never does, and the time to remove the completed file once on the disk,
                         which the launcher's end does (its update folder goes) and curl's does
                         not. Also
  nginx-resume-with-removal  the same pairs against `curl -C -` followed by `rm` of the completed
                         file (two whole processes, the one after the other): the like for like.
  resume-bytes-ratio     the body bytes nginx sent the resuming run over the bytes missing; goal 1.01.

Ports: $QUORB_BENCH_PORT (default 18766) is the launcher's origin, which nginx serves at full
speed; the three ports after it serve the same folder at 1 GB/s, at 100 MB/s and for the resume.
nginx-light is installed with apt-get when missing (as scripts/bootstrap installs packages).
Exits 1 when a goal is missed. `--pairs N` changes every figure's number of pairs; naming figures
runs only those."""

import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import update_setup  # noqa: E402

NGINX = "/usr/sbin/nginx"
SIZE = 256 << 20
RESUME_SIZE = 1 << 30
CUT = 0.9
PAIRS = {"nginx-update-100MBps": 5, "nginx-update-1GBps": 7, "nginx-update-full-speed": 9, "nginx-resume": 5}
GOALS = {"nginx-update-100MBps": 1.02, "nginx-update-1GBps": 1.10, "nginx-update-full-speed": 1.25,
         "nginx-resume": 1.10}
RESUME_BYTES_GOAL = 1.01
FULL, GBPS, MBPS, RESUME = (common.PORT + i for i in range(4))
RATES = {FULL: 0, GBPS: 1_000_000_000, MBPS: 100_000_000, RESUME: 0}


def ensure_nginx():
    if os.access(NGINX, os.X_OK):
        return
    print("installing nginx-light (apt-get)", flush=True)
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    try:
        common.run(sudo + ["apt-get", "update", "-qq"], env=env)
        common.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "nginx-light"], env=env)
    except (subprocess.CalledProcessError, FileNotFoundError):
        sys.exit("this benchmark needs nginx: install Debian's nginx-light (apt-get install nginx-light)")


class Nginx:
    """nginx in the foreground, as a child of this process, serving WORK/www on `ports` (each at its
    rate from RATES; 0 is full speed), logging the body bytes of each answer."""

    def __init__(self, ports, name):
        self.ports = ports
        self.dir = os.path.join(common.WORK, "nginx-" + name)
        self.access_log = os.path.join(self.dir, "access.log")

    def log_lines(self):
        try:
            with open(self.access_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def start(self):
        folder = self.dir
        os.makedirs(folder, exist_ok=True)
        servers = "".join(
            f"  server {{\n    listen 127.0.0.1:{port};\n" + (f"    limit_rate {RATES[port]};\n" if RATES[port] else "")
            + "  }\n" for port in self.ports)
        # As root the workers would become "nobody", who may not read the build folder.
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""{user}daemon off;
worker_processes 2;
pid {folder}/nginx.pid;
error_log {folder}/error.log;
events {{ worker_connections 64; }}
http {{
  types {{ application/octet-stream exe bin; text/plain ini; }}
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 0;
  log_format bytes '$server_port $status $body_bytes_sent "$http_range"';
  access_log {self.access_log} bytes;
  root {os.path.join(common.WORK, "www")};
  client_body_temp_path {folder}/body;
  proxy_temp_path {folder}/proxy;
  fastcgi_temp_path {folder}/fastcgi;
  uwsgi_temp_path {folder}/uwsgi;
  scgi_temp_path {folder}/scgi;
{servers}}}
""")
        self.process = subprocess.Popen([NGINX, "-p", folder, "-e", os.path.join(folder, "error.log"),
                                         "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in self.ports:
            wait_for_port(port, self.process, folder)

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)  # graceful: the workers finish, then the master
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_for_port(port, process, folder):
    for _ in range(200):
        if process.poll() is not None:
            sys.exit(f"nginx ended at its start; see {folder}/error.log")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on port {port}")


def read_head(sock):
    """What `sock` sends up to and with the blank line that ends a request's or an answer's head
    (and any bytes after it in the same receive); None when it closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            return None
        data += piece
    return data


class CuttingProxy:
    """On `port`, one connection's worth of nginx on `upstream`: the answer passed on byte for byte
    (nginx's own headers, ETag and all) until `body_bytes` of its body went through, then the
    connection closed, as a dropped line does."""

    def __init__(self, port, upstream, body_bytes):
        self.port, self.upstream, self.body_bytes = port, upstream, body_bytes

    def __enter__(self):
        self.listener = socket.create_server(("127.0.0.1", self.port), reuse_port=False)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        return self

    def _serve(self):
        client, _ = self.listener.accept()
        with client, socket.create_connection(("127.0.0.1", self.upstream)) as server:
            request = read_head(client)
            if request is None:
                return
            server.sendall(request)
            head = read_head(server)
            if head is None:
                return
            end = head.index(b"\r\n\r\n") + 4
            left = self.body_bytes + end
            data = head
            while left > 0 and data:
                client.sendall(data[:left])
                left -= min(left, len(data))
                data = server.recv(1 << 20) if left > 0 else b""
            client.shutdown(socket.SHUT_RDWR)

    def __exit__(self, *exc):
        self.listener.close()
        self.thread.join(5)


def floors(url, path, target_env):
    curl = common.spawn(["curl", "-s", "-o", "/dev/null", url], target_env)
    sha = common.spawn(["openssl", "dgst", "-sha256", path], target_env)
    return curl, sha


def update_figure(name, bin_dir, folder, port, count):
    url = f"http://127.0.0.1:{port}/{folder}/KorvimbaleSetup.exe"
    path = os.path.join(common.WORK, "www", folder, "KorvimbaleSetup.exe")
    launcher = update_setup.Update(bin_dir, url)
    curl_runs, sha_runs = [], []

    def peer():
        curl, sha = floors(url, path, update_setup.peer_env())
        curl_runs.append(curl)
        sha_runs.append(sha)
        # Paced, the network is the floor; at full speed the launcher downloads and hashes at once,
        # and its floor is the later of the two.
        return curl if RATES[port] else common.Run(max(curl.wall, sha.wall), curl.cpu + sha.cpu, 0)

    ours, theirs = common.pairs(launcher.run, peer, count)
    figure = common.ratio_figure(name, ours, theirs, GOALS[name])
    figure.more["curl_s"] = statistics.median(r.wall for r in curl_runs[-len(ours):])
    figure.more["sha256_s"] = statistics.median(r.wall for r in sha_runs[-len(ours):])
    figure.more["curl_MBps"] = os.path.getsize(path) / figure.more["curl_s"] / 1e6
    return figure


def resume_figures(bin_dir, folder, count):
    url = f"http://127.0.0.1:{RESUME}/{folder}/KorvimbaleSetup.exe"
    path = os.path.join(common.WORK, "www", folder, "KorvimbaleSetup.exe")
    size = os.path.getsize(path)
    cut = int(size * CUT)
    kept_dir = os.path.join(common.WORK, ".cache", "quorb")
    kept = os.path.join(kept_dir, "KorvimbaleSetup.partial")
    launcher = update_setup.Update(bin_dir, url)

    # Before every timed run, one run cut at 90%, through a proxy on the resume port to nginx at
    # full speed (the same file, so the same ETag); nginx on the resume port then answers the
    # timed run and curl. The kept bytes are the cut run's own, never a copy put back, so the
    # timed run finds what a player's next run finds.
    def cut_run():
        shutil.rmtree(kept_dir, ignore_errors=True)
        argv, env = launcher.prepare()
        with CuttingProxy(RESUME, FULL, cut):
            common.spawn(argv, env, ok=(0, 1))
        if not os.path.exists(kept) or os.path.getsize(kept) != cut:
            sys.exit(f"the cut run kept {os.path.getsize(kept) if os.path.exists(kept) else 'nothing'}, "
                     f"not {cut} bytes")

    # curl's cut copy: the same first bytes.
    peer_source = os.path.join(common.WORK, "resume-peer-cut")
    with open(path, "rb") as whole, open(peer_source, "wb") as first:
        left = cut
        while left:
            piece = whole.read(min(left, 1 << 20))
            first.write(piece)
            left -= len(piece)
    peer_file = os.path.join(common.WORK, "peer-tmp", "resume-peer")
    os.makedirs(os.path.dirname(peer_file), exist_ok=True)
    sent, sha_runs, removals = [], [], []
    server = Nginx([RESUME], "resume")

    def ours():
        cut_run()
        server.start()  # on the resume port, which the cut run's proxy had
        before = len(server.log_lines())
        result = launcher.run()
        answers = [line.split() for line in server.log_lines()[before:] if line.startswith(f"{RESUME} ")]
        if not answers or answers[-1][1] != "206":
            sys.exit(f"the resuming run was not answered 206: {answers}")
        sent.append(int(answers[-1][2]))
        if os.path.exists(kept):
            sys.exit("the resumed run left its kept bytes behind")
        return result

    def peer():
        shutil.copyfile(peer_source, peer_file)
        result = common.spawn(["curl", "-s", "-C", "-", "-o", peer_file, url], update_setup.peer_env())
        if os.path.getsize(peer_file) != size:
            sys.exit("curl -C - did not complete the file")
        # Not counted in the pair: what hashing the whole file costs, which the launcher's check
        # of the file's signature once did and curl does not.
        sha_runs.append(common.spawn(["openssl", "dgst", "-sha256", peer_file], update_setup.peer_env()))
        # Not counted either: removing the completed file once its blocks are on the disk, which
        # the launcher does at its end (its update folder goes) and curl never does. The launcher's
        # kept bytes were flushed when they were kept, as a kept file's are by the time a player
        # starts the next run.
        fd = os.open(peer_file, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
        removals.append(common.spawn(["rm", "-f", peer_file], update_setup.peer_env()))
        server.stop()
        return result

    ours_runs, peer_runs = common.pairs(ours, peer, count)
    os.unlink(peer_source)
    figure = common.ratio_figure("nginx-resume", ours_runs, peer_runs, GOALS["nginx-resume"])
    figure.more["sha256_whole_file_s"] = statistics.median(r.wall for r in sha_runs[-len(ours_runs):])
    counted_removals = removals[-len(ours_runs):]
    figure.more["remove_completed_file_s"] = statistics.median(r.wall for r in counted_removals)
    # The same pairs against what the launcher's run holds and curl's does not: curl -C - and then
    # `rm` of the completed file, two whole processes timed one after the other.
    with_removal = common.ratio_figure("nginx-resume-with-removal", ours_runs,
                                       [p + r for p, r in zip(peer_runs, counted_removals)], GOALS["nginx-resume"])
    counted = sent[-len(ours_runs):]
    bytes_figure = common.Figure("resume-bytes-ratio", [b / (size - cut) for b in counted], RESUME_BYTES_GOAL,
                                 missing_bytes=size - cut, sent_bytes=statistics.median(counted))
    shutil.rmtree(kept_dir, ignore_errors=True)
    return figure, with_removal, bytes_figure


def main():
    chosen, pairs = common.chosen_figures(PAIRS)

    ensure_nginx()
    bin_dir = common.build()
    folder = common.signed_setup(bin_dir, SIZE)
    ok = True
    with common.Machine(), Nginx([FULL, GBPS, MBPS], "update"):
        for name, port in (("nginx-update-100MBps", MBPS), ("nginx-update-1GBps", GBPS),
                           ("nginx-update-full-speed", FULL)):
            if name in chosen:
                ok &= common.report(update_figure(name, bin_dir, folder, port, pairs or PAIRS[name]))
        if "nginx-resume" in chosen:
            big = common.signed_setup(bin_dir, common.GiB)
            for figure in resume_figures(bin_dir, big, pairs or PAIRS["nginx-resume"]):
                ok &= common.report(figure)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
