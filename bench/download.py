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
import shutil
import subprocess
import sys
import tempfile
import time

import benchlib
from sandbox import read_settings
from upload import Sandbox, write_random_file

MiB = 1 << 20
SIZE = 1024 * MiB
RATIO_TARGET = 1.2


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
    sandbox_binary = benchlib.program("src/sandbox/bucketdesk-sandbox")
    file_server = benchlib.program("bench/bench-file-server")
    token_tool = benchlib.program("bench/bench-token")
    work = tempfile.mkdtemp(prefix="bucketdesk-download-", dir=benchlib.temp_root())
    sandbox = peer = None
    report = benchlib.Report(f"serving downloads (load {os.getloadavg()[0]:.1f})")
    try:
        path = os.path.join(work, "random-1g")
        write_random_file(path, SIZE)
        sandbox = Sandbox(sandbox_binary, work)
        settings = read_settings(sandbox.settings)
        token = subprocess.run([token_tool, "--config", sandbox.settings], capture_output=True, text=True,
                               check=True).stdout.strip()
        upload = subprocess.run(["curl", "-sS", "-f", "-o", os.devnull, "-F", f"token={token}", "-F", "key=big",
                                 "-F", f"file=@{path}", f"http://{sandbox.host}/"], capture_output=True, text=True,
                                timeout=300)
        if upload.returncode != 0:
            sys.exit(f"upload failed: {upload.stderr.strip()}")
        peer = subprocess.Popen([file_server, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        peer_url = "http://127.0.0.1:" + peer.stdout.readline().strip() + "/random-1g"
        ours = lambda: fetch(download_url(sandbox.host, settings, "big"), sandbox.process.pid)
        theirs = lambda: fetch(peer_url, peer.pid)
        ours(), theirs()  # warm-up: both files in the page cache
        results = benchlib.alternate(args.rounds, {"sandbox": ours, "peer": theirs})
        wall = benchlib.median([r["wall"] for r in results["sandbox"]])
        peer_wall = benchlib.median([r["wall"] for r in results["peer"]])
        report.add("download 1 GiB wall, sandbox/sendfile server", f"{wall:.3f} s", f"{peer_wall:.3f} s",
                   f"{wall / peer_wall:.2f}", f"<= {RATIO_TARGET}", wall / peer_wall <= RATIO_TARGET)
        cpu = benchlib.median([r["cpu"] for r in results["sandbox"]])
        peer_cpu = benchlib.median([r["cpu"] for r in results["peer"]])
        report.add("server CPU per 1 GiB download", f"{cpu:.2f} s", f"{peer_cpu:.2f} s",
                   f"{cpu / peer_cpu:.2f}" if peer_cpu else "", "(reported)")
    finally:
        if peer:
            peer.stdin.close()
            peer.wait(timeout=10)
        if sandbox:
            sandbox.stop()
        shutil.rmtree(work, ignore_errors=True)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
