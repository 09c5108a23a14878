"""Shared set-up for the benchmarks: a release launcher built for a loopback origin and a bench
certificate authority, a demo machine, loopback HTTP servers (one at full speed with sendfile, and
ones paced to a fixed rate), and one way to time and report.

Timing: the launcher and its peer run in alternating pairs (launcher, peer, launcher, peer, ...),
both started the same way (posix_spawn, output to /dev/null, the same environment) with nothing
around them, and timed from this process from the spawn to the reaped exit. Each pair gives a
ratio, launcher / peer; a figure is the median of those ratios with their spread. A pair's two
runs lie seconds apart, so a load that comes and goes hits both sides alike, where medians taken
apart would pair a quiet launcher run with a loaded peer run. CPU seconds come from the reaped
child's rusage. Peak memory is measured in runs of its own, under GNU time (see peak_kb).

Every figure is one line that a script can compare:

    figure=<name> median=<x> min=<x> max=<x> goal=<x> verdict=meets|MISSES pairs=<n> [more=<x> ...]

and a line `machine ...` tells what they were measured on and how busy it was meanwhile."""

import argparse
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The origin compiled into the bench launcher (full speed), and beside it a server paced to a rate,
# for the setup program only. $QUORB_BENCH_PORT moves both, for a machine where others run too.
PORT = int(os.environ.get("QUORB_BENCH_PORT", "18766"))
PACED_PORT = PORT + 1
BUILD = os.path.join(ROOT, "build", "bench")
# $QUORB_BENCH_WORK moves the servers' files and the machines the runs use, e.g. onto a file
# system of another kind.
WORK = os.environ.get("QUORB_BENCH_WORK") or os.path.join(BUILD, "work")
PUBLISHER = "QuorbLauncher Bench Publisher"
PKI = os.path.join(BUILD, "pki")
GiB = 1 << 30


def run(argv, **kwargs):
    subprocess.run(argv, check=True, **kwargs)


def build():
    """Builds the launcher for the bench origin, trusting the bench root; returns the binary folder."""
    run([os.path.join(ROOT, "scripts", "bootstrap"), "bench"])
    if not os.path.exists(os.path.join(PKI, "stamp")):
        run(["bash", os.path.join(ROOT, "tests", "make_test_pki.sh"), PKI, PUBLISHER], stdout=subprocess.DEVNULL)
    log_path = os.path.join(ROOT, "build", "bench-build.log")
    with open(log_path, "w") as log:
        try:
            run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                 f"-DQUORB_DOWNLOAD_ORIGIN=http://127.0.0.1:{PORT}", f"-DQUORB_SETUP_PUBLISHER={PUBLISHER}",
                 f"-DQUORB_TRUST_ANCHORS={PKI}/root.pem"], stdout=log, stderr=log)
            run(["cmake", "--build", BUILD, "-j2", "--target", "QuorbLauncher", "quorb-sign",
                 "recording_client", "recording_client_old"], stdout=log, stderr=log)
        except subprocess.CalledProcessError:
            sys.exit(f"the bench build failed; see {log_path}")
    return os.path.join(BUILD, "bin")


# --- Servers ---------------------------------------------------------------------------------------

class _Handler(http.server.BaseHTTPRequestHandler):
    """GET of a file under `root`, at full speed (sendfile) or paced to `rate` bytes a second."""
    protocol_version = "HTTP/1.1"
    root = WORK
    rate = None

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
            if self.rate is None or size == 0:
                self.connection.sendfile(f)
            else:
                self._send_paced(f, size)

    def _send_paced(self, f, size):
        # Large pieces, each sent from the page cache (sendfile, as at full speed) no earlier than
        # the schedule says: the server sleeps ahead of the rate rather than falling behind it, so
        # at 1 GB/s it has time to spare and the pace is the rate's, not Python's.
        chunk = max(64 << 10, min(1 << 20, self.rate // 1000))
        out = self.connection.fileno()
        start = time.perf_counter()
        sent = 0
        while sent < size:
            wait = start + sent / self.rate - time.perf_counter()
            if wait > 0:
                time.sleep(wait)
            end = min(size, sent + chunk)
            while sent < end:
                count = os.sendfile(out, f.fileno(), sent, end - sent)
                if count == 0:
                    return  # the client went away
                sent += count

    def log_message(self, *args):
        pass


class Server:
    """A threaded loopback server on `port` for the files under WORK/www, at full speed or paced
    to `rate` bytes a second."""

    def __init__(self, port=PORT, rate=None):
        self.port, self.rate = port, rate

    def __enter__(self):
        handler = type("Handler", (_Handler,), {"root": os.path.join(WORK, "www"), "rate": self.rate})
        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


# --- The machine the launcher runs on --------------------------------------------------------------

def fresh_machine(name="machine"):
    """An empty machine prefix and temporary folder; returns (prefix, tmp). The launcher makes the
    prefix's Program Files folder itself."""
    prefix = os.path.join(WORK, name)
    tmp = os.path.join(WORK, name + "-tmp")
    for d in (prefix, tmp):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    return prefix, tmp


def register(prefix, exe):
    escaped = exe.replace("\\", "\\\\").replace('"', '\\"')
    with open(os.path.join(prefix, "system.reg"), "w") as f:
        f.write("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Ardenvolke\\Korvimbale]\r\n"
                f'"EXEPATH"="{escaped}"\r\n')


def client_machine(name, build=BUILD, register_client=register):
    """A fresh machine with the recording client (file version 1.2.0.1) installed from `build` and
    registered by `register_client(prefix, exe)`, and a folder for the client's records; returns
    the launcher's environment (its TMPDIR is the machine's temporary folder)."""
    prefix, tmp = fresh_machine(name)
    client = os.path.join(prefix, "Program Files", "Korvimbale Client", "korvimbale client")
    os.makedirs(os.path.dirname(client))
    shutil.copy(os.path.join(build, "tests", "bin", "recording_client"), client)
    register_client(prefix, client)
    records = os.path.join(WORK, name + "-records")
    os.makedirs(records, exist_ok=True)
    return {"PATH": "/usr/bin:/bin", "QUORB_PREFIX": prefix, "TMPDIR": tmp, "HOME": WORK,
            "QUORB_TEST_RECORD_DIR": records}


def write_params(text):
    os.makedirs(os.path.join(WORK, "www", "dorvel", "kt"), exist_ok=True)
    with open(os.path.join(WORK, "www", "dorvel", "kt", "kt.ini"), "w") as f:
        f.write(text)


# --- Timing ----------------------------------------------------------------------------------------

_DEVNULL_ACTIONS = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                    (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                    (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]


class Run:
    """One process's run: wall seconds from its spawn to its reaped exit, CPU seconds (user and
    system, from its rusage), and its exit code."""

    def __init__(self, wall, cpu, code):
        self.wall, self.cpu, self.code = wall, cpu, code

    def __add__(self, other):
        return Run(self.wall + other.wall, self.cpu + other.cpu, self.code or other.code)


def spawn(argv, env, ok=(0,)):
    """Runs `argv` with `env` and nothing in between, and returns its Run; exits when its code is
    not in `ok`."""
    exe = argv[0] if os.sep in argv[0] else shutil.which(argv[0], path=env.get("PATH"))
    start = time.perf_counter()
    pid = os.posix_spawn(exe, argv, env, file_actions=_DEVNULL_ACTIONS)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in ok:
        sys.exit(f"{' '.join(argv)} failed with {code}")
    return Run(wall, usage.ru_utime + usage.ru_stime, code)


def peak_kb(argv, env, ok=(0,)):
    """Peak resident kilobytes of one run of `argv`, from GNU time. (A child of this interpreter
    would report the interpreter's own peak, which survives exec; GNU time's child starts small.)
    Never used for timing."""
    report = os.path.join(WORK, "time.out")
    code = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", report] + argv, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if code not in ok:
        sys.exit(f"{' '.join(argv)} failed with {code}")
    with open(report) as f:
        return int(f.read().split()[-1])


class Figure:
    """A figure's values and its line."""

    def __init__(self, name, values, goal=None, **more):
        self.name, self.values, self.goal, self.more = name, list(values), goal, more

    @property
    def median(self):
        return statistics.median(self.values)

    @property
    def meets(self):
        return self.goal is None or self.median <= self.goal

    def line(self, count_name="pairs"):
        goal = "-" if self.goal is None else f"{self.goal:g}"
        verdict = "info" if self.goal is None else ("meets" if self.meets else "MISSES")
        extra = "".join(f" {k}={_fmt(v)}" for k, v in self.more.items())
        return (f"figure={self.name} median={_fmt(self.median)} min={_fmt(min(self.values))} "
                f"max={_fmt(max(self.values))} goal={goal} verdict={verdict} {count_name}={len(self.values)}{extra}")


def _fmt(value):
    return f"{value:.4g}" if isinstance(value, float) else str(value)


def report(figure, count_name="pairs"):
    print(figure.line(count_name), flush=True)
    return figure.meets


def chosen_figures(figures):
    """The command line of a script of several figures: the names of the figures to measure (every
    one of `figures` when none is named), and --pairs, the pairs for each (None: each figure's own)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("figures", nargs="*", help=", ".join(figures))
    parser.add_argument("--pairs", type=int)
    args = parser.parse_args()
    unknown = set(args.figures) - set(figures)
    if unknown:
        parser.error(f"no such figure: {', '.join(sorted(unknown))}")
    return args.figures or list(figures), args.pairs


def pairs(ours, peer, count, warmup=1):
    """Runs `ours` and `peer` (callables returning a Run) in alternating pairs, after `warmup`
    pairs that are not counted; returns the two lists of Runs, pair by pair."""
    ours_runs, peer_runs = [], []
    for i in range(warmup + count):
        a, b = ours(), peer()
        if i >= warmup:
            ours_runs.append(a)
            peer_runs.append(b)
    return ours_runs, peer_runs


def ratio_figure(name, ours_runs, peer_runs, goal):
    """The median of the pair ratios of wall time, with the two sides' own medians beside it."""
    return Figure(name, [a.wall / b.wall for a, b in zip(ours_runs, peer_runs)], goal,
                  launcher_s=statistics.median(r.wall for r in ours_runs),
                  peer_s=statistics.median(r.wall for r in peer_runs))


# --- The machine the figures come from -------------------------------------------------------------

def _busy_jiffies():
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields[:8]) - idle


def _own_cpu():
    import resource
    a, b = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return a.ru_utime + a.ru_stime + b.ru_utime + b.ru_stime


class Machine:
    """Prints, at the end, what the figures were measured on and how busy the machine was with
    other work meanwhile: the CPU time of everything but this benchmark and its children, in
    cores, and the load average at the start and at the end."""

    def __enter__(self):
        self.start, self.jiffies, self.own = time.perf_counter(), _busy_jiffies(), _own_cpu()
        self.load = os.getloadavg()[0]
        return self

    def __exit__(self, *exc):
        wall = time.perf_counter() - self.start
        hz = os.sysconf("SC_CLK_TCK")
        others = max(0.0, (_busy_jiffies() - self.jiffies) / hz - (_own_cpu() - self.own)) / wall
        model = "unknown"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        print(f"machine cores={os.cpu_count()} cpu=\"{model}\" other_work_cores={others:.2f} "
              f"load_start={self.load:.2f} load_end={os.getloadavg()[0]:.2f} seconds={wall:.0f}", flush=True)


# --- Setup programs --------------------------------------------------------------------------------

def signed_setup(bin_dir, size):
    """WORK/www/setup/<size>/KorvimbaleSetup.exe: the recording client padded to `size` bytes and
    signed by quorb-sign; beside it its content and signature apart, for the peer. Returns the
    URL path of the folder."""
    folder = f"setup/{size}"
    setup_dir = os.path.join(WORK, "www", folder)
    os.makedirs(setup_dir, exist_ok=True)
    content = os.path.join(setup_dir, "content.bin")
    signed = os.path.join(setup_dir, "KorvimbaleSetup.exe")
    signature = os.path.join(setup_dir, "content.sig")
    if all(os.path.exists(p) for p in (signed, signature)) and os.path.getsize(content) == size:
        return folder
    shutil.copyfile(os.path.join(BUILD, "tests", "bin", "recording_client"), content)
    with open(content, "r+b") as f:
        f.truncate(size)  # an ELF program ignores what follows its sections
    run([os.path.join(bin_dir, "quorb-sign"), "sign", "--cert", f"{PKI}/good.pem", "--key", f"{PKI}/good.key",
         content, signed])
    run(["openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", "sha256", "-nosmimecap",
         "-signer", f"{PKI}/good.pem", "-inkey", f"{PKI}/good.key", "-in", content, "-out", signature])
    return folder
