#!/usr/bin/env python3
"""Sandbox benchmark: how the service takes load, each figure beside a peer measured in
the same run.

- single-stream ingest: bucketdesk-cli uploading a 1 GiB file of pseudo-random bytes to
  the sandbox, against the same tool uploading it to a sink that reads and drops the body
  (upload.py's); the ratio is the sandbox's speed over the sink's.
- block upload of the same file, 4 blocks in flight on keep-alive connections
  (BlockClient below: mkblk with each whole block, then mkfile), against the same client
  feeding a sink that reads and drops every body.
- tiny uploads (1 KiB) per second at 1, 16 and 64 clients (bench-tiny: keep-alive connections,
  fresh keys, insert-only), against the disk's own rate for the same number of threads each creating,
  writing, fsyncing and renaming a small file (the part of every upload that no service
  can skip); and at 1 client on a tmpfs (/dev/shm), the disk taken out, against the same
  probe there.
- 512 idle connections (64 from each of eight loopback addresses, the per-address
  limit): the sandbox's peak RSS, against its size before them; and a signed listing's
  time from 127.0.0.1 while 256 idle and 256 slow (a header byte a second) connections
  come from 127.0.0.2, against the same listing without them."""

import argparse
import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import benchlib
from benchlib import MiB, BlockSink, Sink, proc_status

INGEST_SIZE = 1024 * MiB
INGEST_RATIO_TARGET = 0.8
BLOCK_RATIO_TARGET = 0.8
BLOCKS_IN_FLIGHT = 4
BLOCK = 4 * MiB
TINY_TARGET_16 = 4000
TINY_DISK_RATIO_16 = 3
TINY_SECONDS = 3
TINY_BYTES = b"t" * 1024
TINY_TARGET_TMPFS_1 = 5000
TMPFS = "/dev/shm"
LISTING_TARGET_MS = 100


def signed_listing(host, settings):
    """One listing request, signed as the client signs it; its seconds."""
    start = time.perf_counter()
    benchlib.listing_page(host, settings, timeout=30)
    return time.perf_counter() - start


def disk_rate(directory, threads, seconds):
    """Small files created, written (1 KiB), fsynced, renamed and their directory synced per
    second by threads threads: what a tiny upload costs the disk, as the sandbox writes it."""
    os.makedirs(os.path.join(directory, "a"), exist_ok=True)
    os.makedirs(os.path.join(directory, "b"), exist_ok=True)
    counts = [0] * threads
    stop = time.monotonic() + seconds
    folder = os.open(os.path.join(directory, "b"), os.O_RDONLY | os.O_DIRECTORY)

    def work(index):
        n = 0
        while time.monotonic() < stop:
            path = os.path.join(directory, "a", f"{index}-{n}")
            fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, TINY_BYTES)
            os.fsync(fd)
            os.close(fd)
            os.rename(path, os.path.join(directory, "b", f"{index}-{n}"))
            os.fsync(folder)
            n += 1
        counts[index] = n

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - start
    os.close(folder)
    shutil.rmtree(directory, ignore_errors=True)
    return sum(counts) / elapsed


def disk_write_speed(directory, size):
    """Bytes a second of size bytes written to a file in directory in 4 MiB direct writes
    (no page-cache copy, as the sandbox writes), then fsynced."""
    import mmap
    block = mmap.mmap(-1, 4 * MiB)  # page-aligned, as direct I/O needs
    block.write(os.urandom(4 * MiB))
    path = os.path.join(directory, "disk-speed.bin")
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_DIRECT", 0), 0o600)
    except OSError:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    start = time.perf_counter()
    try:
        for _ in range(size // (4 * MiB)):
            os.write(fd, block)
        os.fsync(fd)
    finally:
        os.close(fd)
        os.unlink(path)
    return size / (time.perf_counter() - start)


def block_upload(host, token, path, key, in_flight):
    """Uploads path in blocks of 4 MiB, in_flight at once on keep-alive connections, then
    mkfile; (wall seconds, user+sys CPU seconds of this process)."""
    import http.client
    size = os.path.getsize(path)
    count = max(1, (size + BLOCK - 1) // BLOCK)
    ctxs = [None] * count
    next_block = [0]
    lock = threading.Lock()
    failures = []
    address, port = host.rsplit(":", 1)
    headers = {"Authorization": "UpToken " + token, "Content-Type": "application/octet-stream"}

    def work():
        connection = http.client.HTTPConnection(address, int(port), timeout=120)
        fd = os.open(path, os.O_RDONLY)
        try:
            while True:
                with lock:
                    index = next_block[0]
                    next_block[0] += 1
                if index >= count or failures:
                    return
                chunk = os.pread(fd, BLOCK, index * BLOCK)
                connection.request("POST", f"/mkblk/{len(chunk)}", body=chunk, headers=headers)
                answer = connection.getresponse()
                text = answer.read()
                if answer.status != 200:
                    failures.append(f"mkblk {index}: {answer.status} {text[:200]!r}")
                    return
                ctxs[index] = json.loads(text)["ctx"]
        finally:
            os.close(fd)
            connection.close()

    cpu = os.times()
    start = time.perf_counter()
    workers = [threading.Thread(target=work) for _ in range(in_flight)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if failures:
        sys.exit("block upload failed: " + failures[0])
    connection = http.client.HTTPConnection(address, int(port), timeout=600)
    key_part = base64.urlsafe_b64encode(key.encode()).decode()
    connection.request("POST", f"/mkfile/{size}/key/{key_part}", body=",".join(ctxs).encode(),
                       headers={"Authorization": "UpToken " + token, "Content-Type": "text/plain"})
    answer = connection.getresponse()
    text = answer.read()
    connection.close()
    if answer.status != 200:
        sys.exit(f"mkfile failed: {answer.status} {text[:200]!r}")
    wall = time.perf_counter() - start
    after = os.times()
    return wall, (after.user - cpu.user) + (after.system - cpu.system)


def connect_from(host, source):
    address, port = host.rsplit(":", 1)
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    connection.bind((source, 0))
    connection.connect((address, int(port)))
    return connection


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the 1 GiB ingest (default 3)")
    options = parser.parse_args()

    cli = benchlib.program("src/cli/bucketdesk-cli")
    bench_tiny = benchlib.program("bench/bench-tiny")

    report = benchlib.Report("sandbox: ingest, tiny uploads, idle connections (loopback)")
    with benchlib.Session("sandbox") as session:
        work = session.work
        sandbox = session.sandbox()
        settings = sandbox.account()

        # Single-stream ingest.
        path = session.path("ingest-1GiB.bin")
        benchlib.write_random_file(path, INGEST_SIZE)
        sink = session.stopped_at_exit(Sink())

        def upload(host):
            # The upload button's form, one stream: a named upload of a large file goes in blocks,
            # which the sink does not answer.
            env = sandbox.client_env(host, BUCKETDESK_UPLOAD_FILE=path)
            figures = benchlib.run_measured([cli, "upload"], env=env)
            if figures["status"] != 0:
                sys.exit(f"upload to {host} failed ({figures['status']})")
            return figures

        runners = {"sandbox": lambda: upload(sandbox.host), "sink": lambda: upload(sink.host)}
        benchlib.alternate(1, runners)  # warm-up
        runs = benchlib.alternate(options.rounds, runners)
        sandbox_s, sink_s = benchlib.medians(runs).values()
        ratio = sink_s / sandbox_s
        report.add("ingest 1 GiB, sandbox speed / sink speed", f"{INGEST_SIZE / sandbox_s / MiB:.0f} MiB/s",
                   f"{INGEST_SIZE / sink_s / MiB:.0f} MiB/s", f"{ratio:.2f}", f">= {INGEST_RATIO_TARGET}",
                   ratio >= INGEST_RATIO_TARGET)
        with open(path, "rb") as source:
            data = source.read()
        start = time.perf_counter()
        hashlib.sha1(data).hexdigest()
        sha1_speed = len(data) / (time.perf_counter() - start)
        del data
        report.add("ingest 1 GiB, sandbox speed / one SHA-1 stream's speed (every upload is hashed)",
                   f"{INGEST_SIZE / sandbox_s / MiB:.0f} MiB/s", f"{sha1_speed / MiB:.0f} MiB/s",
                   f"{INGEST_SIZE / sandbox_s / sha1_speed:.2f}", "(context)")
        disk = benchlib.median([disk_write_speed(sandbox.data, INGEST_SIZE) for _ in range(options.rounds)])
        report.add("ingest 1 GiB, sandbox speed / the disk's direct write speed",
                   f"{INGEST_SIZE / sandbox_s / MiB:.0f} MiB/s", f"{disk / MiB:.0f} MiB/s",
                   f"{INGEST_SIZE / sandbox_s / disk:.2f}", "(context)")

        # Block upload of the same file, against the same client feeding a sink.
        token = sandbox.upload_token()
        block_sink = BlockSink()
        try:
            rounds = [0]

            def blocks(host):
                rounds[0] += 1
                wall, _ = block_upload(host, token, path, f"blocks/{rounds[0]}", BLOCKS_IN_FLIGHT)
                return {"wall": wall}

            block_runners = {"sandbox": lambda: blocks(sandbox.host), "sink": lambda: blocks(block_sink.host)}
            benchlib.alternate(1, block_runners)
            block_runs = benchlib.alternate(options.rounds, block_runners)
        finally:
            block_sink.stop()
        block_s, block_sink_s = benchlib.medians(block_runs).values()
        block_ratio = block_sink_s / block_s
        report.add(f"block upload 1 GiB, {BLOCKS_IN_FLIGHT} blocks in flight, sandbox speed / sink speed",
                   f"{INGEST_SIZE / block_s / MiB:.0f} MiB/s", f"{INGEST_SIZE / block_sink_s / MiB:.0f} MiB/s",
                   f"{block_ratio:.2f}", f">= {BLOCK_RATIO_TARGET}", block_ratio >= BLOCK_RATIO_TARGET)
        report.add("block upload 1 GiB, sandbox speed / the disk's direct write speed",
                   f"{INGEST_SIZE / block_s / MiB:.0f} MiB/s", f"{disk / MiB:.0f} MiB/s",
                   f"{INGEST_SIZE / block_s / disk:.2f}", "(context)")
        os.unlink(path)

        # Tiny uploads, after a warm-up that grows the database's log to its working size.
        subprocess.run([bench_tiny, sandbox.host, token, "16", str(TINY_SECONDS)], capture_output=True, timeout=60)
        for clients in (1, 16, 64):
            tiny = subprocess.run([bench_tiny, sandbox.host, token, str(clients), str(TINY_SECONDS)],
                                  capture_output=True, text=True, timeout=60)
            result = json.loads(tiny.stdout)
            disk = disk_rate(os.path.join(work, "disk"), clients, TINY_SECONDS)
            met = (result["per_second"] >= TINY_TARGET_16 and result["per_second"] >= TINY_DISK_RATIO_16 * disk
                   if clients == 16 else None)
            report.add(f"tiny uploads (1 KiB)/s, {clients} clients ({result['failures']} failed) / disk's file syncs/s",
                       f"{result['per_second']:.0f}/s", f"{disk:.0f}/s", f"{result['per_second'] / disk:.2f}",
                       f">= {TINY_TARGET_16}/s and >= {TINY_DISK_RATIO_16}x disk" if clients == 16 else "", met)

        # Tiny uploads with the disk taken out: a sandbox on a tmpfs, one client.
        if os.path.isdir(TMPFS) and os.access(TMPFS, os.W_OK):
            memory = session.stopped_at_exit(benchlib.Sandbox(benchlib.program("src/sandbox/bucketdesk-sandbox"),
                                                              tempfile.mkdtemp(prefix="bucketdesk-bench-", dir=TMPFS)))
            session.callback(shutil.rmtree, os.path.dirname(memory.data), ignore_errors=True)
            memory_token = memory.upload_token()
            subprocess.run([bench_tiny, memory.host, memory_token, "16", str(TINY_SECONDS)], capture_output=True,
                           timeout=60)
            tiny = subprocess.run([bench_tiny, memory.host, memory_token, "1", str(TINY_SECONDS)],
                                  capture_output=True, text=True, timeout=60)
            result = json.loads(tiny.stdout)
            disk = disk_rate(tempfile.mkdtemp(prefix="bucketdesk-bench-disk-", dir=TMPFS), 1, TINY_SECONDS)
            report.add(f"tiny uploads (1 KiB)/s on tmpfs, 1 client ({result['failures']} failed) / tmpfs file syncs/s",
                       f"{result['per_second']:.0f}/s", f"{disk:.0f}/s", f"{result['per_second'] / disk:.2f}",
                       f">= {TINY_TARGET_TMPFS_1}/s", result["per_second"] >= TINY_TARGET_TMPFS_1)
            memory.stop()

        # Idle connections and a listing beside them.
        quiet = [signed_listing(sandbox.host, settings) for _ in range(20)]
        before = proc_status(sandbox.process.pid)
        idle = [connect_from(sandbox.host, f"127.0.0.{2 + i // 64}") for i in range(512)]
        time.sleep(1)
        after = proc_status(sandbox.process.pid)
        report.add("sandbox peak RSS with 512 idle connections / before them", f"{benchlib.mib(after['VmHWM']):.1f} MiB",
                   f"{benchlib.mib(before['VmRSS']):.1f} MiB",
                   f"{(after['VmHWM'] - before['VmRSS']) / 512:.1f} KiB a connection")
        for connection in idle:
            connection.close()
        time.sleep(0.5)

        flood = [connect_from(sandbox.host, "127.0.0.2") for _ in range(512)]
        head = b"POST /list?bucket=demo HTTP/1.1\r\nHost: x\r\n"
        loaded = []
        for second in range(5):
            for connection in flood[256:]:
                try:
                    connection.send(head[second:second + 1], socket.MSG_DONTWAIT)
                except OSError:
                    pass
            loaded += [signed_listing(sandbox.host, settings) for _ in range(4)]
            time.sleep(1)
        for connection in flood:
            connection.close()
        loaded_ms = benchlib.median(loaded) * 1000
        report.add("listing from 127.0.0.1 beside 512 idle+slow tries from 127.0.0.2 (64 let in) / quiet",
                   f"{loaded_ms:.1f} ms (max {max(loaded) * 1000:.1f})", f"{benchlib.median(quiet) * 1000:.1f} ms",
                   f"{loaded_ms / (benchlib.median(quiet) * 1000):.2f}", f"<= {LISTING_TARGET_MS} ms",
                   max(loaded) * 1000 <= LISTING_TARGET_MS)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
