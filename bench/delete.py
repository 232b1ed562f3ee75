#!/usr/bin/env python3
"""Bulk delete in the window, end to end over loopback against the sandbox, with
buckets of 100,000 and 1,000,000 objects made by `bucketdesk-sandbox seed`:

- bench-delete: the window offscreen lists the bucket, selects every row and deletes
  them through its Delete action. Timed: the action until the question is up, and Yes
  until the summary box (every batch answered, every row gone from the table); the
  window's peak RSS above its size before the listing, against the table's own (its
  size after the listing above that same start);
- the peer: Python urllib posting the same batches (1,000 signed deletes a request, four
  requests in flight as the window has) for the same keys, from a fresh seeding of the
  same bucket.

One round each (a million seeded objects are gone after a run)."""

import argparse
import base64
import concurrent.futures
import sys
import time

import benchlib
from benchlib import fmt

SIZES = (100_000, 1_000_000)
QUESTION_LIMIT_S = 0.2
DELETE_LIMIT_S = 60.0
PEAK_RATIO_LIMIT = 1.5
PREFIX = "photos/2015/IMG_"


def peer_delete(config, host, count, in_flight=4):
    """Deletes PREFIX0000000 ... with urllib, 1,000 ops a signed batch, in_flight batches at
    once (as many as the window sends). Returns seconds."""
    settings = benchlib.read_settings(config)
    bucket = settings["bucket"]

    def batch(first):
        ops = []
        for i in range(first, min(count, first + 1000)):
            entry = base64.urlsafe_b64encode(f"{bucket}:{PREFIX}{i:07d}".encode()).decode()
            ops.append("op=/delete/" + entry)
        return benchlib.signed_post(host, settings, "/batch", "&".join(ops).encode())

    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(in_flight) as pool:
        for results in pool.map(batch, range(0, count, 1000)):
            if any(result.get("code") != 200 for result in results):
                sys.exit("the peer's batch failed")
    return time.perf_counter() - start


def main():
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    path = benchlib.optional_program("bench/bench-delete", "the delete is")
    if not path:
        return 0
    report = benchlib.Report("bulk delete: the window's Delete of every row vs Python urllib batches (4 in flight each), loopback")
    with benchlib.Session("delete") as session:
        sandbox = session.sandbox()
        config = sandbox.settings
        env = sandbox.client_env(QT_QPA_PLATFORM="offscreen")

        for count in SIZES:
            label = f"{count:,} objects"
            sandbox.seed(count, PREFIX, 123456)
            figures = benchlib.measured_json([path, config], session.work, env=env, timeout=900)
            if figures["rows"] != count or figures["left"] != 0:
                sys.exit(f"bench-delete listed {figures['rows']} and left {figures['left']}: {figures['summary']}")
            sandbox.seed(count, PREFIX, 123456)
            peer = peer_delete(config, sandbox.host, count)
            table = figures["listed_rss_kib"] - figures["before_listing_rss_kib"]
            above = figures["peak_kib"] - figures["before_listing_rss_kib"]
            report.add(f"window: question, {label}", fmt(figures["question"]), target=f"<= {QUESTION_LIMIT_S * 1e3:.0f} ms",
                       met=figures["question"] <= QUESTION_LIMIT_S)
            report.add(f"window: Yes to summary, {label}", fmt(figures["delete"]), fmt(peer),
                       f"{figures['delete'] / peer:.2f}",
                       f"<= {DELETE_LIMIT_S:.0f} s" if count == 1_000_000 else "context",
                       figures["delete"] <= DELETE_LIMIT_S if count == 1_000_000 else None)
            report.add(f"window: peak above start / table, {label}",
                       f"{benchlib.mib(above):.0f} / {benchlib.mib(table):.0f} MiB", "",
                       f"{above / max(table, 1):.2f}", f"<= {PEAK_RATIO_LIMIT}", above <= PEAK_RATIO_LIMIT * table)
    print(benchlib.load())
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
