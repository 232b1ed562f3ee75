"""What the benchmark scripts share: finding and running the programs, a sandbox on a free
loopback port and the signed requests a peer sends it, timing (medians, alternating rounds,
the measured run), ratios and the report."""

import base64
import contextlib
import hashlib
import hmac
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

MiB = 1 << 20


def fail(message):
    """Stops a benchmark that could not run (exit status 2, as run-all.sh counts it), saying why."""
    print(message, file=sys.stderr)
    sys.exit(2)


def build_dir():
    """The build directory: $BUILD_DIR (relative to the repository), else build."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.environ.get("BUILD_DIR", "build")
    return path if os.path.isabs(path) else os.path.join(root, path)


def program(relative):
    """A built program's path; exits naming it when it is missing."""
    path = os.path.join(build_dir(), relative)
    if not os.access(path, os.X_OK):
        fail(f"missing {path}: build first (BUILD_DIR={build_dir()})")
    return path


def optional_program(relative, what):
    """A built program's path, or None with a note that what is skipped (the window's
    helpers are not built without the window target)."""
    path = os.path.join(build_dir(), relative)
    if os.access(path, os.X_OK):
        return path
    print(f"note: {path} is not built (no window target): {what} skipped")
    return None


def run_checked(argv, what=None, env=None, timeout=600):
    """Runs argv to its end with its output captured; exits naming what (the program by
    default) and its error output when it fails. Returns the finished process (text)."""
    done = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=timeout)
    if done.returncode != 0:
        fail(f"{what or os.path.basename(argv[0])} failed ({done.returncode}): {done.stderr.strip()}")
    return done


def helper_json(argv, env=None, timeout=300):
    """Runs a helper that ends its output with one JSON line; that line, parsed."""
    return json.loads(run_checked(argv, env=env, timeout=timeout).stdout.strip().splitlines()[-1])


def temp_root():
    """Where big files go: $BENCH_TMP, else the system's temp dir."""
    return os.environ.get("BENCH_TMP") or tempfile.gettempdir()


def median(values):
    return statistics.median(values)


def run_measured(argv, env=None, stdout_path=os.devnull, stderr_path=os.devnull, timeout=300):
    """Runs argv to its end; returns {"wall": s, "peak_kib": KiB, "cpu": s, "status": code}.

    Peak and CPU are wait4's, taken by bench-peak, a small launcher: a child started
    straight from Python would count Python's own size in its peak."""
    with tempfile.NamedTemporaryFile(prefix="bucketdesk-peak-", dir=temp_root()) as peak_file:
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            start = time.perf_counter()
            child = subprocess.run([program("bench/bench-peak"), peak_file.name] + argv, env=env, stdout=out,
                                   stderr=err, stdin=subprocess.DEVNULL, timeout=timeout)
            wall = time.perf_counter() - start
        peak_file.seek(0)
        fields = peak_file.read().decode().split()
    peak, user, system = (int(fields[0]), float(fields[1]), float(fields[2])) if len(fields) == 3 else (0, 0.0, 0.0)
    return {"wall": wall, "peak_kib": peak, "cpu": user + system, "status": child.returncode}


def measured_json(argv, work, env=None, timeout=600):
    """run_measured() of a helper that ends its output with one JSON line, its output kept
    in work; that line, parsed, plus the run's peak_kib. Exits with its error output when it fails."""
    out, err = os.path.join(work, "out.json"), os.path.join(work, "err.txt")
    run = run_measured(argv, env=env, stdout_path=out, stderr_path=err, timeout=timeout)
    if run["status"] != 0:
        with open(err) as text:
            fail(f"{os.path.basename(argv[0])} failed ({run['status']}): {text.read().strip()}")
    with open(out) as text:
        figures = json.loads(text.read().strip().splitlines()[-1])
    figures["peak_kib"] = run["peak_kib"]
    return figures


def alternate(rounds, contenders):
    """Runs each contender once a round, the order swapped every round so that neither
    always goes first. contenders: {name: callable returning a dict of figures}.
    Returns {name: [figures of each round]}."""
    names = list(contenders)
    results = {name: [] for name in names}
    for index in range(rounds):
        order = names if index % 2 == 0 else list(reversed(names))
        for name in order:
            results[name].append(contenders[name]())
    return results


def mib(kib):
    return kib / 1024


def fmt(seconds):
    return f"{seconds:.2f} s" if seconds >= 1 else f"{seconds * 1e3:.0f} ms"


def load():
    """The machine's load, to print beside the figures: on a shared machine they are noise without it."""
    return f"load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores"


def medians(results, key="wall"):
    """{name: the median of key over that contender's rounds} for alternate()'s results."""
    return {name: median([figures[key] for figures in runs]) for name, runs in results.items()}


def all_succeeded(results, what):
    """Exits naming the contender and what when any measured run of results failed."""
    for name, runs in results.items():
        if any(run["status"] != 0 for run in runs):
            fail(f"{name} failed {what}")


def write_random_file(path, size):
    """Real pseudo-random bytes, so that nothing downstream gets the speed of zeros."""
    with open(path, "wb") as out:
        left = size
        while left:
            n = min(16 * MiB, left)
            out.write(os.urandom(n))
            left -= n


def old_empty_files(folder, count):
    """count empty files in folder named 0000000, 0000001, ... (as bucketdesk-sandbox seed
    names its objects), a day old, so that a sync sees the seeded objects as the newer side."""
    os.makedirs(folder)
    old = time.time() - 86400
    for index in range(count):
        path = os.path.join(folder, f"{index:07d}")
        open(path, "wb").close()
        os.utime(path, (old, old))


def proc_status(pid):
    """VmRSS and VmHWM of pid in KiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                fields[name] = int(value.split()[0])
    return fields


def reset_peak(pid):
    """Makes VmHWM restart from VmRSS (Linux 4.0 and later); False where refused."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def cpu_seconds(pid):
    """User and system seconds pid has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_settings(path):
    """The name = value lines of a settings file (comments and sections skipped)."""
    settings = {}
    with open(path) as lines:
        for line in lines:
            line = line.strip()
            if "=" in line and not line.startswith((";", "#", "[")):
                name, value = line.split("=", 1)
                settings[name.strip()] = value.strip()
    return settings


def authorization(settings, signed):
    """The Authorization header of a management request whose signed bytes are signed
    (path and query, a newline, then the form body), as the client signs it."""
    digest = hmac.new(settings["secret_key"].encode(), signed, hashlib.sha1).digest()
    return f"QBox {settings['access_key']}:{base64.urlsafe_b64encode(digest).decode()}"


def listing_target(settings, prefix="", marker="", limit=None, delimiter=None):
    """The path and query of a listing request of the settings' bucket."""
    target = "/list?bucket=" + urllib.parse.quote(settings["bucket"], safe="")
    for name, value in (("marker", marker), ("limit", limit), ("prefix", prefix), ("delimiter", delimiter)):
        if value:
            target += f"&{name}=" + urllib.parse.quote(str(value), safe="")
    return target


def signed_post(host, settings, target, body=b"", timeout=None):
    """A management request for target with a form body, signed; its answer parsed as JSON."""
    request = urllib.request.Request(
        "http://" + host + target, data=body, method="POST",
        headers={"Authorization": authorization(settings, target.encode() + b"\n" + body),
                 "Content-Type": "application/x-www-form-urlencoded"})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read())


def listing_page(host, settings, timeout=None, **query):
    """One signed listing page (query: listing_target's), fetched with urllib and parsed with json."""
    return signed_post(host, settings, listing_target(settings, **query), timeout=timeout)


class Sandbox:
    """bucketdesk-sandbox serving a fresh data dir on a free loopback port. settings is the
    account's settings file (mode 0600, as the programs want it), log_path its request log."""

    def __init__(self, binary, work):
        self.binary = binary
        self.data = os.path.join(work, "data")
        init = run_checked([binary, "init", "--data", self.data], "sandbox init", timeout=60)
        self.settings = init.stdout.strip().splitlines()[-1]
        os.chmod(self.settings, 0o600)
        self.log_path = os.path.join(work, "sandbox.log")
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen([binary, "serve", "--data", self.data, "--listen", "127.0.0.1:0"],
                                        stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL, text=True)
        first = self.process.stdout.readline().strip()
        match = re.match(r"listening on http://(127\.0\.0\.1:\d+)$", first)
        if not match:
            self.stop()
            fail(f"the sandbox did not start: {first!r}")
        self.host = match.group(1)
        self.log_offset = 0
        self.idle_kib = proc_status(self.process.pid)["VmRSS"]
        self.can_reset = reset_peak(self.process.pid)

    def next_log_match(self, pattern, timeout=10):
        """The match of pattern (a compiled regex) with the next matching whole line of the
        request log past the last one found, or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.log_path, "rb") as log:
                log.seek(self.log_offset)
                text = log.read()
            consumed = 0
            for line in text.split(b"\n")[:-1]:  # the last piece may be an unfinished line
                consumed += len(line) + 1
                match = pattern.match(line.decode(errors="replace").strip())
                if match:
                    self.log_offset += consumed
                    return match
            time.sleep(0.01)
        return None

    def account(self):
        return read_settings(self.settings)

    def client_env(self, host=None, **extra):
        """The environment of a client of this sandbox (or of host, a peer that stands in
        for it): the account's settings file, every host pointed at it, no trace; plus extra."""
        host = host or self.host
        env = dict(os.environ, BUCKETDESK_CONFIG=self.settings, BUCKETDESK_LIST_HOST=host,
                   BUCKETDESK_UPLOAD_HOST=host, BUCKETDESK_MANAGE_HOST=host,
                   BUCKETDESK_DOWNLOAD_URL=f"http://{host}/download/{self.account()['bucket']}", **extra)
        env.pop("BUCKETDESK_TRACE", None)
        return env

    def seed(self, count, prefix, size=None):
        """count objects named prefix0000000 ... (bucketdesk-sandbox seed), of size bytes each when given."""
        argv = [self.binary, "seed", "--data", self.data, "--count", str(count), "--prefix", prefix]
        run_checked(argv + (["--size", str(size)] if size is not None else []), "seed", timeout=600)

    def upload_token(self):
        """A fresh upload token for the account (bench-token)."""
        return run_checked([program("bench/bench-token"), "--config", self.settings], timeout=60).stdout.strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.log.close()


def drop_request(connection, pending, buffer):
    """Reads one request from connection (pending: bytes already received) and drops its
    body (Content-Length) through buffer; (body length, bytes received past it), or None
    when the connection ends first."""
    while b"\r\n\r\n" not in pending and len(pending) < 65536:
        piece = connection.recv(65536)
        if not piece:
            return None
        pending += piece
    header, _, rest = pending.partition(b"\r\n\r\n")
    length = 0
    for line in header.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    left = length - min(len(rest), length)
    rest = rest[length:]
    view = memoryview(buffer)
    while left > 0:
        n = connection.recv_into(view[:min(left, len(buffer))])
        if n == 0:
            return None
        left -= n
    return length, rest


class LoopbackServer:
    """A server on a free loopback port whose thread accepts connections and hands each to
    serve_connection until stop()."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.host = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                connection, _ = self.listener.accept()
            except socket.timeout:
                continue
            self.serve_connection(connection)

    def stop(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.listener.close()


class Sink(LoopbackServer):
    """Reads each request's body (Content-Length) into one reused buffer, drops it, and
    answers {"size": body bytes}; one connection at a time, closed after its answer."""

    def __init__(self):
        self.buffer = bytearray(1 << 20)
        super().__init__()

    def serve_connection(self, connection):
        with connection:
            connection.settimeout(60)
            try:
                request = drop_request(connection, b"", self.buffer)
                if request is None:
                    return
                body = json.dumps({"name": "sink", "size": request[0]}).encode()
                connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                                   b"Connection: close\r\n\r\n%s" % (len(body), body))
            except OSError:
                pass


class BlockSink(LoopbackServer):
    """An HTTP/1.1 sink with a thread per connection, that reads each request's body into
    a reused buffer, drops it, and answers {"ctx":"sink","size":N} on the same connection."""

    def serve_connection(self, connection):
        threading.Thread(target=self.answer_all, args=(connection,), daemon=True).start()

    @staticmethod
    def answer_all(connection):
        buffer = bytearray(1 << 20)
        pending = b""
        with connection:
            try:
                while True:
                    request = drop_request(connection, pending, buffer)
                    if request is None:
                        return
                    length, pending = request
                    body = json.dumps({"ctx": "sink", "size": length}).encode()
                    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                       str(len(body)).encode() + b"\r\n\r\n" + body)
            except OSError:
                return


class PeerServer:
    """A helper server of ours (bench-file-server, bench-page-server) that prints its port
    on its first line and runs until its standard input closes."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.host = "127.0.0.1:" + self.process.stdout.readline().strip()
        self.pid = self.process.pid

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()


class Session(contextlib.ExitStack):
    """One benchmark's run: a work folder under temp_root() and what runs in it, all
    stopped and removed on the way out, whatever happened.

        with benchlib.Session("sync") as session:
            sandbox = session.sandbox()
    """

    def __init__(self, name):
        super().__init__()
        self.work = tempfile.mkdtemp(prefix=f"bucketdesk-bench-{name}-", dir=temp_root())
        self.callback(shutil.rmtree, self.work, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.work, *names)

    def sandbox(self, folder=None):
        """A fresh sandbox in the work folder (or in its folder), stopped on the way out."""
        started = Sandbox(program("src/sandbox/bucketdesk-sandbox"), self.path(folder) if folder else self.work)
        self.callback(started.stop)
        return started

    def peer_server(self, argv):
        started = PeerServer(argv)
        self.callback(started.stop)
        return started

    def stopped_at_exit(self, server):
        """server (anything with stop()) is stopped on the way out; returns it."""
        self.callback(server.stop)
        return server


class Report:
    """Rows of: benchmark, median, peer median, ratio, target, met. Printed as a table."""

    def __init__(self, title):
        self.title = title
        self.rows = []

    def add(self, name, value, peer="", ratio="", target="", met=None):
        self.rows.append((name, value, peer, ratio, target, "" if met is None else ("yes" if met else "NO")))

    def print(self):
        header = ("benchmark", "median", "peer (median)", "ratio", "target", "met")
        widths = [max(len(str(row[i])) for row in self.rows + [header]) for i in range(len(header))]
        print(f"\n== {self.title}")
        for row in [header] + self.rows:
            print("  ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
        sys.stdout.flush()

    def failures(self):
        return [row[0] for row in self.rows if row[5] == "NO"]

    def finish(self):
        """Prints the table and the missed targets; the exit status: 1 when any was missed."""
        self.print()
        missed = self.failures()
        if missed:
            print("targets not met: " + "; ".join(missed))
        return 1 if missed else 0
