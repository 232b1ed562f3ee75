#!/usr/bin/env python3
"""Download benchmark: curl fetching a 1 GiB object of pseudo-random bytes from the sandbox
(a signed download), against curl fetching the same file from bench-file-server, a
minimal server of our own that sends it with sendfile(). Both read from the page cache
(the file is read once before the rounds); alternating rounds after a warm-up. Prints the
wall times, their ratio, and each server's CPU seconds per download."""

import argparse
import base64
import hashlib
import hmac
import os
import subprocess
import sys
import time

import benchlib
from benchlib import MiB, cpu_seconds

SIZE = 1024 * MiB
RATIO_TARGET = 1.2


def download_url(host, settings, key):
    signed = f"/download/{settings['bucket']}/{key}?e={int(time.time()) + 3600}"
    sign = base64.urlsafe_b64encode(hmac.new(settings["secret_key"].encode(), f"http://{host}{signed}".encode(),
                                             hashlib.sha1).digest()).decode()
    return f"http://{host}{signed}&token={settings['access_key']}:{sign}"


def fetch(url, pid):
    before = cpu_seconds(pid)
    start = time.perf_counter()
    run = subprocess.run(["curl", "-sS", "-f", "-o", os.devnull, "-w", "%{size_download}", url], capture_output=True,
                         text=True, timeout=300)
    wall = time.perf_counter() - start
    if run.returncode != 0 or int(run.stdout or 0) != SIZE:
        sys.exit(f"download of {url.split('?')[0]} failed: {run.stderr.strip()} ({run.stdout} bytes)")
    return {"wall": wall, "cpu": cpu_seconds(pid) - before}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    file_server = benchlib.program("bench/bench-file-server")
    report = benchlib.Report(f"serving downloads ({benchlib.load()})")
    with benchlib.Session("download") as session:
        path = session.path("random-1g")
        benchlib.write_random_file(path, SIZE)
        sandbox = session.sandbox()
        settings = sandbox.account()
        token = sandbox.upload_token()
        upload = subprocess.run(["curl", "-sS", "-f", "-o", os.devnull, "-F", f"token={token}", "-F", "key=big",
                                 "-F", f"file=@{path}", f"http://{sandbox.host}/"], capture_output=True, text=True,
                                timeout=300)
        if upload.returncode != 0:
            sys.exit(f"upload failed: {upload.stderr.strip()}")
        peer = session.peer_server([file_server, path])
        peer_url = f"http://{peer.host}/random-1g"
        ours = lambda: fetch(download_url(sandbox.host, settings, "big"), sandbox.process.pid)
        theirs = lambda: fetch(peer_url, peer.pid)
        ours(), theirs()  # warm-up: both files in the page cache
        results = benchlib.alternate(args.rounds, {"sandbox": ours, "peer": theirs})
        wall, peer_wall = benchlib.medians(results).values()
        report.add("download 1 GiB wall, sandbox/sendfile server", f"{wall:.3f} s", f"{peer_wall:.3f} s",
                   f"{wall / peer_wall:.2f}", f"<= {RATIO_TARGET}", wall / peer_wall <= RATIO_TARGET)
        cpu, peer_cpu = benchlib.medians(results, "cpu").values()
        report.add("server CPU per 1 GiB download", f"{cpu:.2f} s", f"{peer_cpu:.2f} s",
                   f"{cpu / peer_cpu:.2f}" if peer_cpu else "", "(reported)")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
