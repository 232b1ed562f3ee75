#!/usr/bin/env python3
"""Bulk delete in the window, end to end over loopback against the sandbox, with
buckets of 100,000 and 1,000,000 objects made by `bucketdesk-sandbox seed`:

- bench-delete: the window offscreen lists the bucket, selects every row and deletes
  them through its Delete action. Timed: the action until the question is up, and Yes
  until the summary box (every batch answered, every row gone from the table); the
  window's peak RSS above its size before the listing, against the table's own (its
  size after the listing above that same start);
- the peer: Python urllib posting the same batches (1,000 signed deletes a request, one
  after the other) for the same keys, from a fresh seeding of the same bucket.

One round each (a million seeded objects are gone after a run)."""

import argparse
import base64
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import benchlib
from paging import read_settings
from upload import Sandbox

SIZES = (100_000, 1_000_000)
QUESTION_LIMIT_S = 0.2
DELETE_LIMIT_S = 60.0
PEAK_RATIO_LIMIT = 1.5
PREFIX = "photos/2015/IMG_"


def peer_delete(config, host, count):
    """Deletes PREFIX0000000 ... with urllib, 1,000 ops a signed batch. Returns seconds."""
    settings = read_settings(config)
    bucket, access_key, secret_key = settings["bucket"], settings["access_key"], settings["secret_key"]
    start = time.perf_counter()
    for first in range(0, count, 1000):
        ops = []
        for i in range(first, min(count, first + 1000)):
            entry = base64.urlsafe_b64encode(f"{bucket}:{PREFIX}{i:07d}".encode()).decode()
            ops.append("op=/delete/" + entry)
        body = "&".join(ops).encode()
        digest = hmac.new(secret_key.encode(), b"/batch\n" + body, hashlib.sha1).digest()
        request = urllib.request.Request(
            "http://" + host + "/batch", data=body, method="POST",
            headers={"Authorization": "QBox " + access_key + ":" + base64.urlsafe_b64encode(digest).decode(),
                     "Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(request) as answer:
            results = json.loads(answer.read())
        if any(result.get("code") != 200 for result in results):
            sys.exit("the peer's batch failed")
    return time.perf_counter() - start


def fmt(seconds):
    return f"{seconds:.2f} s" if seconds >= 1 else f"{seconds * 1e3:.0f} ms"


def main():
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    sandbox_binary = benchlib.program("src/sandbox/bucketdesk-sandbox")
    path = os.path.join(benchlib.build_dir(), "bench/bench-delete")
    if not os.access(path, os.X_OK):
        print(f"note: {path} is not built (no window target): skipped")
        return 0
    report = benchlib.Report("bulk delete: the window's Delete of every row vs Python urllib batches, loopback")
    work = tempfile.mkdtemp(prefix="bucketdesk-bench-delete-", dir=benchlib.temp_root())
    sandbox = Sandbox(sandbox_binary, work)
    try:
        config = os.path.join(sandbox.data, "client.ini")
        os.chmod(config, 0o600)
        env = dict(os.environ, BUCKETDESK_CONFIG=config, BUCKETDESK_LIST_HOST=sandbox.host,
                   BUCKETDESK_MANAGE_HOST=sandbox.host, QT_QPA_PLATFORM="offscreen")
        env.pop("BUCKETDESK_TRACE", None)

        def seed(count):
            done = subprocess.run([sandbox_binary, "seed", "--data", sandbox.data, "--count", str(count),
                                   "--prefix", PREFIX, "--size", "123456"], capture_output=True, text=True,
                                  timeout=600)
            if done.returncode != 0:
                sys.exit(f"seed failed: {done.stderr.strip()}")

        for count in SIZES:
            label = f"{count:,} objects"
            seed(count)
            out = os.path.join(work, "out.json")
            err = os.path.join(work, "err.txt")
            run = benchlib.run_measured([path, config], env=env, stdout_path=out, stderr_path=err, timeout=900)
            if run["status"] != 0:
                with open(err) as text:
                    sys.exit(f"bench-delete failed ({run['status']}): {text.read().strip()}")
            with open(out) as text:
                figures = json.loads(text.read().strip().splitlines()[-1])
            if figures["rows"] != count or figures["left"] != 0:
                sys.exit(f"bench-delete listed {figures['rows']} and left {figures['left']}: {figures['summary']}")
            seed(count)
            peer = peer_delete(config, sandbox.host, count)
            table = figures["listed_rss_kib"] - figures["before_listing_rss_kib"]
            above = run["peak_kib"] - figures["before_listing_rss_kib"]
            report.add(f"window: question, {label}", fmt(figures["question"]), target=f"<= {QUESTION_LIMIT_S * 1e3:.0f} ms",
                       met=figures["question"] <= QUESTION_LIMIT_S)
            report.add(f"window: Yes to summary, {label}", fmt(figures["delete"]), fmt(peer),
                       f"{figures['delete'] / peer:.2f}",
                       f"<= {DELETE_LIMIT_S:.0f} s" if count == 1_000_000 else "context",
                       figures["delete"] <= DELETE_LIMIT_S if count == 1_000_000 else None)
            report.add(f"window: peak above start / table, {label}",
                       f"{benchlib.mib(above):.0f} / {benchlib.mib(table):.0f} MiB", "",
                       f"{above / max(table, 1):.2f}", f"<= {PEAK_RATIO_LIMIT}", above <= PEAK_RATIO_LIMIT * table)
    finally:
        sandbox.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(f"load: {os.getloadavg()[0]:.1f} (1-minute average, {os.cpu_count()} cores)")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
