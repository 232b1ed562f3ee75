#!/usr/bin/env python3
"""Sync benchmark, over loopback against the sandbox:

- `bucketdesk-cli sync DIR :PREFIX/` of a tree of files from 1 KiB to 8 MiB into an empty
  prefix, against `bucketdesk-cli upload DIR` of the same tree into another empty prefix
  (wall time ratio; target at most 1.05);
- a second sync with nothing to do of a folder of files against as many objects (made by
  `bucketdesk-sandbox seed`), against a Python peer that lists the same prefix with the
  same paging and stats each local file, hashing nothing (wall time ratio, target at most
  0.5; the tool's peak RSS, target at most 64 MiB for 1,000,000 objects);
- the content hash of one large file on 1 and on 4 threads (bench-hash; target: 4 threads
  at least 3 times the rate of 1).

Alternating rounds after a warm-up. The machine's load average is printed beside the table."""

import argparse
import os
import random
import shutil
import sys

import benchlib
from benchlib import fmt

UPLOAD_RATIO_LIMIT = 1.05
NOTHING_RATIO_LIMIT = 0.5
PEAK_LIMIT_MIB = 64
HASH_SPEEDUP_TARGET = 3.0


def make_tree(root, files, seed=23):
    """files files below root in nested folders, sizes from 1 KiB to 8 MiB: most small,
    a few large (log-uniform, with the largest tenth of the range kept rare). Returns the bytes."""
    rng = random.Random(seed)
    total = 0
    chunk = os.urandom(8 << 20)
    for index in range(files):
        folder = os.path.join(root, f"d{index % 37:02d}", f"e{index % 11:02d}")
        os.makedirs(folder, exist_ok=True)
        size = int(1024 * 2 ** rng.uniform(0, 13)) if rng.random() < 0.02 else int(1024 * 2 ** rng.uniform(0, 6))
        with open(os.path.join(folder, f"f{index:06d}.bin"), "wb") as out:
            out.write(chunk[:size])
        total += size
    return total


def peer_nothing_to_do(config, host, prefix, folder):
    """The peer of a sync with nothing to do: every page of the prefix with urllib, signed
    as the tool signs it, parsed with json, each local file stat'ed and compared by size
    and time. Prints the number of names that would be sent."""
    settings = benchlib.read_settings(config)
    remote = {}
    marker = ""
    while True:
        page = benchlib.listing_page(host, settings, marker=marker, limit=1000, prefix=prefix)
        for item in page["items"]:
            remote[item["key"]] = (item["fsize"], item["putTime"] // 10_000_000)
        marker = page.get("marker") or ""
        if not marker:
            break
    changed = 0
    for directory, _, names in os.walk(folder):
        for name in names:
            full = os.path.join(directory, name)
            info = os.stat(full)
            key = prefix + os.path.relpath(full, folder)
            known = remote.get(key)
            if known is None or known[0] != info.st_size or int(info.st_mtime) > known[1]:
                changed += 1
    print(changed)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--files", type=int, default=10_000, help="files of the upload tree (default 10,000)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of each comparison (default 3)")
    parser.add_argument("--nothing", type=int, nargs="+", default=[100_000],
                        help="files of the syncs with nothing to do (default 100000; 1000000 for the memory figure)")
    parser.add_argument("--hash-gib", type=float, default=4.0, help="size of the hashed file (default 4 GiB)")
    parser.add_argument("--jobs", type=int, default=0,
                        help="--jobs for both the sync and the upload (0: none given, both use the default)")
    parser.add_argument("--peer", nargs=4, metavar=("CONFIG", "HOST", "PREFIX", "DIR"), help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.peer:
        peer_nothing_to_do(*options.peer)
        return 0

    cli = benchlib.program("src/cli/bucketdesk-cli")
    bench_hash = benchlib.program("bench/bench-hash")
    report = benchlib.Report("sync: bucketdesk-cli sync vs upload DIR and a Python peer; the content hash's threads")
    with benchlib.Session("sync") as session:
        work = session.work
        sandbox = session.sandbox()
        config = sandbox.settings
        env = sandbox.client_env()
        jobs = ["--jobs", str(options.jobs)] if options.jobs else []

        # Sync up into an empty prefix against upload DIR, each round into fresh prefixes.
        tree = os.path.join(work, "tree")
        total = make_tree(tree, options.files)
        label = f"{options.files:,} files, {total / 2**20:.0f} MiB"
        round_index = [0]

        def sync_up():
            round_index[0] += 1
            return benchlib.run_measured([cli, "sync", tree, f":s{round_index[0]}/"] + jobs, env=env, timeout=1800)

        def upload_dir():
            round_index[0] += 1
            # upload DIR names the keys DIR/...; the folder's own name makes each round's prefix fresh.
            fresh = os.path.join(work, f"u{round_index[0]}")
            os.rename(tree, fresh)
            try:
                return benchlib.run_measured([cli, "upload", fresh] + jobs, env=env, timeout=1800)
            finally:
                os.rename(fresh, tree)

        results = benchlib.alternate(options.rounds, {"sync": sync_up, "upload": upload_dir})
        benchlib.all_succeeded(results, label)
        sync_s, upload_s = benchlib.medians(results).values()
        ratio = sync_s / upload_s
        report.add(f"sync up into an empty prefix, {label}, {options.rounds} rounds", fmt(sync_s),
                   f"upload DIR {fmt(upload_s)}", f"{ratio:.2f}", f"ratio <= {UPLOAD_RATIO_LIMIT}",
                   ratio <= UPLOAD_RATIO_LIMIT)
        shutil.rmtree(tree)

        # A sync with nothing to do: seeded objects and as many old local files of the same size.
        for count in options.nothing:
            prefix = f"n{count}/"
            sandbox.seed(count, prefix, 0)
            folder = os.path.join(work, prefix.rstrip("/"))
            benchlib.old_empty_files(folder, count)
            label = f"{count:,} files"
            out_path = os.path.join(work, "out.txt")

            def tool():
                return benchlib.run_measured([cli, "sync", folder, ":" + prefix], env=env, timeout=1800)

            def peer():
                return benchlib.run_measured([sys.executable, os.path.abspath(__file__), "--peer", config,
                                              sandbox.host, prefix, folder], env=env, stdout_path=out_path,
                                             timeout=1800)

            rounds = options.rounds if count < 1_000_000 else 1
            benchlib.alternate(1, {"tool": tool, "peer": peer})  # warm-up
            results = benchlib.alternate(rounds, {"tool": tool, "peer": peer})
            benchlib.all_succeeded(results, f"the sync of {label}")
            with open(out_path) as out:
                if out.read().strip() != "0":
                    sys.exit("the peer found names to send in a sync with nothing to do")
            tool_s, peer_s = benchlib.medians(results).values()
            ratio = tool_s / peer_s
            report.add(f"sync with nothing to do, {label}, {rounds} rounds", fmt(tool_s), f"python {fmt(peer_s)}",
                       f"{ratio:.2f}", f"ratio <= {NOTHING_RATIO_LIMIT}", ratio <= NOTHING_RATIO_LIMIT)
            peak = max(run["peak_kib"] for run in results["tool"])
            peer_peak = max(run["peak_kib"] for run in results["peer"])
            met = benchlib.mib(peak) <= PEAK_LIMIT_MIB if count >= 1_000_000 else None
            report.add(f"tool peak RSS, {label}", f"{benchlib.mib(peak):.1f} MiB",
                       f"python {benchlib.mib(peer_peak):.1f} MiB", "",
                       f"<= {PEAK_LIMIT_MIB} MiB" if met is not None else "(context)", met)
            shutil.rmtree(folder)

        # The hash of one large file on 1 and on 4 threads, read from the page cache, in
        # alternating rounds so that both see the same load; the best round of each.
        big = session.path("big.bin")
        size = int(options.hash_gib * 2**30)
        with open(big, "wb") as out:
            chunk = os.urandom(64 << 20)
            for offset in range(0, size, len(chunk)):
                out.write(chunk[:min(len(chunk), size - offset)])

        def hash_seconds(threads):
            run = benchlib.run_checked([bench_hash, big, str(threads), "1"], timeout=1800)
            return {"wall": float(run.stdout.split()[0])}

        hashes = benchlib.alternate(options.rounds, {1: lambda: hash_seconds(1), 4: lambda: hash_seconds(4)})
        timings = {threads: min(run["wall"] for run in runs) for threads, runs in hashes.items()}
        speedup = timings[1] / timings[4]
        gib = size / 2**30
        report.add(f"content hash of {gib:.1f} GiB, 4 threads (best of {options.rounds})",
                   f"{gib / timings[4]:.2f} GiB/s", f"1 thread {gib / timings[1]:.2f} GiB/s", f"{speedup:.2f}x",
                   f">= {HASH_SPEEDUP_TARGET}x", speedup >= HASH_SPEEDUP_TARGET)
        os.remove(big)
    print(f"{benchlib.load()} while measured")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
