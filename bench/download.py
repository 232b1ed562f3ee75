#!/usr/bin/env python3
"""Download benchmark, two figures, alternating rounds after a warm-up, the object (1 GiB of
pseudo-random bytes) and the files in the page cache:

- the tool's own download: `bucketdesk-cli get KEY -o FILE --overwrite` (its .part, the
  content hash checked block by block, the fsync and the rename) against `curl -o FILE`
  of the same signed URL followed by `sync FILE`, both writing to the same disk;
- serving: curl fetching the object from the sandbox (a signed download) to /dev/null,
  against curl fetching the same file from bench-file-server, a minimal server of our own
  that sends it with sendfile(); with each server's CPU seconds per download."""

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
TOOL_RATIO_TARGET = 1.15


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


def timed(commands, path, env=None):
    """Runs the commands one after another, then checks that path holds the whole object;
    the wall time of all of them. The file is removed first, so that each round writes it anew."""
    if os.path.exists(path):
        os.unlink(path)
    start = time.perf_counter()
    for argv in commands:
        run = subprocess.run(argv, capture_output=True, text=True, timeout=300, env=env)
        if run.returncode != 0:
            sys.exit(f"{os.path.basename(argv[0])} failed ({run.returncode}): {run.stderr.strip()}")
    wall = time.perf_counter() - start
    if os.path.getsize(path) != SIZE:
        sys.exit(f"{path} holds {os.path.getsize(path)} bytes, not {SIZE}")
    return {"wall": wall}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    cli = benchlib.program("src/cli/bucketdesk-cli")
    file_server = benchlib.program("bench/bench-file-server")
    report = benchlib.Report(f"downloads ({benchlib.load()})")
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

        # The tool's own download against curl -o and a sync of its file, to the same disk.
        tool_path = session.path("by-tool")
        curl_path = session.path("by-curl")
        tool_env = dict(os.environ, BUCKETDESK_DOWNLOAD_URL=f"http://{sandbox.host}/download/{settings['bucket']}",
                        BUCKETDESK_LIST_HOST=sandbox.host, BUCKETDESK_MANAGE_HOST=sandbox.host)
        tool = lambda: timed([[cli, "--config", sandbox.settings, "get", "big", "-o", tool_path, "--overwrite"]],
                             tool_path, tool_env)
        peer = lambda: timed([["curl", "-sS", "-f", "-o", curl_path, download_url(sandbox.host, settings, "big")],
                              ["sync", curl_path]], curl_path)
        tool(), peer()  # warm-up
        results = benchlib.alternate(args.rounds, {"tool": tool, "curl": peer})
        wall, peer_wall = benchlib.medians(results).values()
        report.add("tool download 1 GiB to a file (hash, fsync), tool / curl -o + sync", f"{wall:.3f} s",
                   f"{peer_wall:.3f} s", f"{wall / peer_wall:.2f}", f"<= {TOOL_RATIO_TARGET}",
                   wall / peer_wall <= TOOL_RATIO_TARGET)
        for name in (tool_path, curl_path):
            if os.path.exists(name):
                os.unlink(name)

        # Serving: the sandbox against a sendfile server, both to /dev/null.
        peer_server = session.peer_server([file_server, path])
        peer_url = f"http://{peer_server.host}/random-1g"
        ours = lambda: fetch(download_url(sandbox.host, settings, "big"), sandbox.process.pid)
        theirs = lambda: fetch(peer_url, peer_server.pid)
        ours(), theirs()  # warm-up: both files in the page cache
        results = benchlib.alternate(args.rounds, {"sandbox": ours, "peer": theirs})
        wall, peer_wall = benchlib.medians(results).values()
        report.add("serving 1 GiB, sandbox / sendfile server (curl to /dev/null)", f"{wall:.3f} s",
                   f"{peer_wall:.3f} s", f"{wall / peer_wall:.2f}", f"<= {RATIO_TARGET}", wall / peer_wall <= RATIO_TARGET)
        cpu, peer_cpu = benchlib.medians(results, "cpu").values()
        report.add("server CPU per 1 GiB download", f"{cpu:.2f} s", f"{peer_cpu:.2f} s",
                   f"{cpu / peer_cpu:.2f}" if peer_cpu else "", "(reported)")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
