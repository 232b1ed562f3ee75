#!/usr/bin/env python3
"""Parallel upload benchmark: 64 uploads of a 16 MiB file of pseudo-random bytes at once
(curl, one process each, under keys of their own) into the sandbox, against 64 parallel
`dd bs=1M conv=fdatasync` copies of the same file to the same disk, the bytes' way to disk
that no service can skip. Also 16 at once. And one tool uploading 64 such files
(`bucketdesk-cli upload --jobs 64`, named uploads in blocks, within its connection bound)
against the same 64 dd copies, with no retry printed. Alternating rounds; prints the wall
times, their ratio, and the sandbox's peak RSS while the 64 uploads were in flight beside
its size before them."""

import argparse
import os
import subprocess
import sys
import time

import benchlib
from benchlib import MiB, proc_status, reset_peak

SIZE = 16 * MiB
TARGET = 1.5


def tool_upload(argv, env):
    """One tool run that must succeed and say no retry; its wall time."""
    start = time.perf_counter()
    run = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=600)
    wall = time.perf_counter() - start
    if run.returncode != 0:
        sys.exit(f"the tool failed ({run.returncode}): {run.stderr.strip()[-500:]}")
    retries = [line for line in run.stderr.splitlines() if "retrying" in line]
    if retries:
        sys.exit(f"the tool retried {len(retries)} times: {retries[0]}")
    return wall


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

        # One tool, 64 files (links to the same bytes, each under its own key).
        cli = benchlib.program("src/cli/bucketdesk-cli")
        named = session.path("named")
        os.makedirs(named)
        links = []
        for i in range(64):
            links.append(os.path.join(named, f"f{i:02}.bin"))
            os.link(path, links[-1])
        tool_env = dict(os.environ, XDG_STATE_HOME=session.path("state"), BUCKETDESK_UPLOAD_HOST=sandbox.host,
                        BUCKETDESK_LIST_HOST=sandbox.host, BUCKETDESK_MANAGE_HOST=sandbox.host)
        tool = lambda: {"wall": tool_upload([cli, "--config", sandbox.settings, "upload", "--jobs", "64", "--overwrite"]
                                            + links, tool_env)}
        tool(), copies_to_disk(64)  # warm-up
        results = benchlib.alternate(args.rounds, {"tool": tool, "dd": lambda: copies_to_disk(64)})
        ours, theirs = benchlib.medians(results).values()
        report.add("one tool, 64 files of 16 MiB (upload --jobs 64), wall, no retry", f"{ours:.3f} s",
                   f"{theirs:.3f} s (dd fdatasync)", f"{ours / theirs:.2f}", f"<= {TARGET}", ours / theirs <= TARGET)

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
