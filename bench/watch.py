#!/usr/bin/env python3
"""Folder sync benchmark, over loopback against the sandbox:

- `bucketdesk-cli upload FILE --bwlimit 4M` of a 64 MiB file against `curl --limit-rate
  4M` posting the same bytes as a form, the same run, each through a counting proxy in
  front of the sandbox: the bytes it passed on, per second after the first; target:
  every second within 10% of 4 MiB/s;
- `bucketdesk-cli check DIR :PREFIX` of 100,000 unchanged files against `sync --dry-run`
  of the same (wall time ratio, median of alternating rounds; target at most 1.05);
- `sync DIR :PREFIX --watch` of a folder of 100,000 files in 10,000 folders: the time
  from a file's write until its key is listed (target: settle + 1 s; `upload FILE` of the
  same file beside it), the tool's peak RSS (VmHWM; target at most 64 MiB), and the bytes
  that reach the sandbox (through the proxy) while a 1 GiB file is renamed (target under
  1 MiB: a move)."""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import benchlib
from benchlib import MiB, fmt

RATE = 4 * MiB
RATE_TOLERANCE = 0.10
CHECK_RATIO_LIMIT = 1.05
SETTLE = 2.0
LATENCY_SLACK = 1.0
PEAK_LIMIT_MIB = 64
MOVE_BYTES_LIMIT = 1 * MiB


class CountingProxy(benchlib.LoopbackServer):
    """Passes each connection on to target and counts the bytes sent towards it."""

    def __init__(self, target):
        self.target = target
        self.sent = 0
        self.lock = threading.Lock()
        super().__init__()

    def serve_connection(self, connection):
        host, port = self.target.split(":")
        upstream = socket.create_connection((host, int(port)))
        threading.Thread(target=self.pump, args=(connection, upstream, True), daemon=True).start()
        threading.Thread(target=self.pump, args=(upstream, connection, False), daemon=True).start()

    def pump(self, source, sink, counted):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
                if counted:
                    with self.lock:
                        self.sent += len(data)
        except OSError:
            pass
        finally:
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def rates_per_second(argv, env, proxy):
    """Runs argv, sampling the bytes proxy passed on; the bytes of each whole second after
    the first one in which bytes moved."""
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               stdin=subprocess.DEVNULL)
    samples = []
    while process.poll() is None:
        samples.append((time.monotonic(), proxy.sent))
        time.sleep(0.05)
    if process.returncode != 0:
        sys.exit(f"{argv[0]} failed ({process.returncode})")
    base = samples[0][1]
    moving = [(when, count) for when, count in samples if count > base + 65536]
    if not moving:
        return []
    start = moving[0][0] + 1.0
    seconds = []
    at = start
    while at + 1.0 <= samples[-1][0]:
        before = max(count for when, count in samples if when <= at)
        after = max(count for when, count in samples if when <= at + 1.0)
        seconds.append(after - before)
        at += 1.0
    return seconds


def listed(host, settings, key):
    page = benchlib.listing_page(host, settings, prefix=key, limit=1)
    return any(item["key"] == key for item in page["items"])


def wait_listed(host, settings, key, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if listed(host, settings, key):
            return time.monotonic()
        time.sleep(0.02)
    sys.exit(f"{key} never appeared in the bucket")


def peak_kib(pid):
    status = benchlib.proc_status(pid)
    return status.get("VmHWM", 0) if status else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=100_000, help="files of the check and the watch (default 100,000)")
    parser.add_argument("--folders", type=int, default=10_000, help="folders of the watched tree (default 10,000)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the check comparison (default 3)")
    parser.add_argument("--big-gib", type=float, default=1.0, help="size of the renamed file (default 1 GiB)")
    options = parser.parse_args()

    cli = benchlib.program("src/cli/bucketdesk-cli")
    curl = shutil.which("curl") or sys.exit("curl is not installed")
    report = benchlib.Report("folder sync: --bwlimit against curl --limit-rate, check against a dry run, the watch")
    with benchlib.Session("watch") as session:
        work = session.work
        sandbox = session.sandbox()
        env = sandbox.client_env()
        settings = sandbox.account()

        # The bandwidth limit: the same 64 MiB to the same sandbox, each second counted.
        payload = session.path("payload.bin")
        benchlib.write_random_file(payload, 64 * MiB)
        token = sandbox.upload_token()
        proxy = session.stopped_at_exit(CountingProxy(sandbox.host))
        proxied = dict(env, BUCKETDESK_UPLOAD_HOST=proxy.host)
        tool_seconds = rates_per_second([cli, "upload", payload, "--key", "bw/tool", "--bwlimit", "4M"], proxied,
                                        proxy)
        curl_seconds = rates_per_second([curl, "-sS", "-o", os.devnull, "-H", "Expect:", "--limit-rate", "4M",
                                         "--form-string", f"token={token}", "-F", f"file=@{payload}",
                                         f"http://{proxy.host}/"], env, proxy)
        os.remove(payload)

        def spread(seconds):
            return max(abs(s - RATE) / RATE for s in seconds) if seconds else float("inf")

        worst, peer_worst = spread(tool_seconds), spread(curl_seconds)
        low, high = (min(tool_seconds) / MiB, max(tool_seconds) / MiB) if tool_seconds else (0, 0)
        report.add(f"--bwlimit 4M over 64 MiB, {len(tool_seconds)} whole seconds after the first",
                   f"{low:.2f}-{high:.2f} MiB/s", f"curl worst {peer_worst:.1%} off", f"worst {worst:.1%} off",
                   f"each second within {RATE_TOLERANCE:.0%}", worst <= RATE_TOLERANCE)

        # check against a dry run of sync over the same unchanged files.
        prefix = "c/"
        sandbox.seed(options.files, prefix, 0)
        folder = os.path.join(work, "check")
        benchlib.old_empty_files(folder, options.files)

        def check():
            return benchlib.run_measured([cli, "check", folder, ":" + prefix], env=env, timeout=1800)

        def dry_run():
            return benchlib.run_measured([cli, "sync", folder, ":" + prefix, "--dry-run"], env=env, timeout=1800)

        benchlib.alternate(1, {"check": check, "dry run": dry_run})  # warm-up
        results = benchlib.alternate(options.rounds, {"check": check, "dry run": dry_run})
        benchlib.all_succeeded(results, f"the check of {options.files:,} files")
        check_s, dry_s = benchlib.medians(results).values()
        ratio = check_s / dry_s
        report.add(f"check of {options.files:,} unchanged files, {options.rounds} rounds", fmt(check_s),
                   f"sync --dry-run {fmt(dry_s)}", f"{ratio:.2f}", f"ratio <= {CHECK_RATIO_LIMIT}",
                   ratio <= CHECK_RATIO_LIMIT)
        shutil.rmtree(folder)

        # The watch: a tree of files in folders, its first sync, then a file, then a rename.
        tree = os.path.join(work, "tree")
        per_folder = max(1, options.files // options.folders)
        for index in range(options.files):
            sub = os.path.join(tree, f"d{index // per_folder // 100:03d}", f"e{index // per_folder:05d}")
            if index % per_folder == 0:
                os.makedirs(sub, exist_ok=True)
            open(os.path.join(sub, f"f{index:07d}"), "wb").close()
        watch_log = open(session.path("watch.log"), "wb")
        watcher = subprocess.Popen([cli, "sync", tree, ":t/", "--watch", "--settle", str(SETTLE), "--jobs", "16"],
                                   env=proxied, stdout=watch_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 1800
            while b"watching" not in open(session.path("watch.log"), "rb").read():
                if watcher.poll() is not None or time.monotonic() > deadline:
                    sys.exit("the watch ended before its first sync did: see " + session.path("watch.log"))
                time.sleep(0.2)
            latencies = []
            for attempt in range(3):
                name = f"d000/e00000/new{attempt}"
                written = time.monotonic()
                with open(os.path.join(tree, name), "wb") as out:
                    out.write(b"a new file")
                latencies.append(wait_listed(sandbox.host, settings, "t/" + name) - written)
            single = session.path("single")
            with open(single, "wb") as out:
                out.write(b"a new file")
            upload = benchlib.run_measured([cli, "upload", single, "--key", "single"], env=env)
            latency = benchlib.median(latencies)
            report.add(f"watch: a new file listed, folder of {options.files:,} files, settle {SETTLE:.0f} s",
                       fmt(latency), f"upload FILE {fmt(upload['wall'])}", "",
                       f"<= settle + {LATENCY_SLACK:.0f} s", latency <= SETTLE + LATENCY_SLACK)

            big = os.path.join(tree, "big.bin")
            benchlib.write_random_file(big, int(options.big_gib * 1024) * MiB)
            wait_listed(sandbox.host, settings, "t/big.bin", timeout=600)
            time.sleep(SETTLE)  # the upload's own lines and counts are over
            before = proxy.sent
            os.rename(big, os.path.join(tree, "renamed.bin"))
            wait_listed(sandbox.host, settings, "t/renamed.bin", timeout=600)
            time.sleep(SETTLE + 1)  # an upload, had one started, would be under way
            sent = proxy.sent - before
            report.add(f"watch: rename of a {options.big_gib:g} GiB file", f"{sent / 1024:.1f} KiB uploaded",
                       f"an upload sends {options.big_gib:g} GiB", "", "< 1 MiB (a move)", sent < MOVE_BYTES_LIMIT)
            peak = peak_kib(watcher.pid)
            report.add(f"watch: peak RSS, {options.files:,} files in {options.folders:,} folders",
                       f"{benchlib.mib(peak):.1f} MiB", "", "", f"<= {PEAK_LIMIT_MIB} MiB",
                       benchlib.mib(peak) <= PEAK_LIMIT_MIB)
        finally:
            watcher.send_signal(signal.SIGTERM)
            try:
                watcher.wait(timeout=30)
            except subprocess.TimeoutExpired:
                watcher.kill()
                watcher.wait()
            watch_log.close()
    print(f"{benchlib.load()} while measured")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
