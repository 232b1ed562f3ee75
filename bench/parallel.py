#!/usr/bin/env python3
"""Parallel upload benchmark: 64 uploads of a 16 MiB file of pseudo-random bytes at once
(curl, one process each, under keys of their own) into the sandbox, against 64 parallel
`dd bs=1M conv=fdatasync` copies of the same file to the same disk, the bytes' way to disk
that no service can skip. Also 16 at once. Alternating rounds; prints the wall times,
their ratio, and the sandbox's peak RSS while the 64 uploads were in flight beside its
size before them."""

import argparse
import os
import subprocess
import sys
import time

import benchlib
from benchlib import MiB, proc_status, reset_peak

SIZE = 16 * MiB
TARGET = 1.5


def in_parallel(commands):
    """Runs every command at once; the wall time until the last is done."""
    start = time.perf_counter()
    children = [subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for argv in commands]
    failures = [child.stderr.read().decode() for child in children if child.wait() != 0]
    wall = time.perf_counter() - start
    for child in children:
        child.stderr.close()
    if failures:
        sys.exit(f"{len(failures)} of {len(commands)} failed: {failures[0].strip()}")
    return wall


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    report = benchlib.Report(f"parallel uploads of 16 MiB ({benchlib.load()})")
    with benchlib.Session("parallel") as session:
        path = session.path("upload-16MiB.bin")
        benchlib.write_random_file(path, SIZE)
        sandbox = session.sandbox()
        token = sandbox.upload_token()
        copies = session.path("dd")
        os.makedirs(copies)
        run = [0]

        def uploads(count):
            run[0] += 1
            return {"wall": in_parallel([
                ["curl", "-sS", "-f", "-o", os.devnull, "-F", f"token={token}", "-F", f"key=r{run[0]}/u{i}",
                 "-F", f"file=@{path}", f"http://{sandbox.host}/"] for i in range(count)])}

        def copies_to_disk(count):
            wall = in_parallel([["dd", f"if={path}", f"of={os.path.join(copies, str(i))}", "bs=1M", "conv=fdatasync",
                                 "status=none"] for i in range(count)])
            for name in os.listdir(copies):
                os.unlink(os.path.join(copies, name))
            return {"wall": wall}

        for count in (16, 64):
            uploads(count), copies_to_disk(count)  # warm-up
            before = proc_status(sandbox.process.pid)["VmRSS"]
            can_reset = reset_peak(sandbox.process.pid)
            results = benchlib.alternate(args.rounds, {"sandbox": lambda: uploads(count),
                                                       "dd": lambda: copies_to_disk(count)})
            peak = proc_status(sandbox.process.pid)["VmHWM"]
            ours, theirs = benchlib.medians(results).values()
            target = TARGET if count == 64 else None
            report.add(f"{count} uploads of 16 MiB at once, wall", f"{ours:.3f} s", f"{theirs:.3f} s (dd fdatasync)",
                       f"{ours / theirs:.2f}", f"<= {target}" if target else "(reported)",
                       ours / theirs <= target if target else None)
            if count == 64:
                report.add("sandbox peak RSS, 64 uploads in flight" + ("" if can_reset else " (peak not resettable)"),
                           f"{benchlib.mib(peak):.0f} MiB", f"{benchlib.mib(before):.0f} MiB before", "", "(reported)")
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
