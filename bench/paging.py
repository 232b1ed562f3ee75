#!/usr/bin/env python3
"""Whole-bucket listing benchmark, end to end over loopback against the sandbox, with
buckets of 100,000 and 1,000,000 objects made by `bucketdesk-sandbox seed`:

- `bucketdesk-cli list > /dev/null` against a Python peer that does the same signed
  paging with urllib and json and prints the same lines (wall time ratio, peak RSS);
- the window offscreen (bench-window): the time from the click on the list button to
  the last row painted, beside the peer's time for the same bucket; its peak RSS for
  1,000,000 rows; and the time of each header click that sorts a million rows of varied
  keys, sizes and times (listing.py's answer), beside Python's sorted() on the same keys.

Alternating rounds; the first round of each bucket warms the sandbox's caches."""

import argparse
import json
import os
import sys
import time

import benchlib
import listing
from benchlib import fmt

SIZES = (100_000, 1_000_000)
RATIO_LIMIT = 0.35
WINDOW_TOOL_LIMIT = 1.3
TOOL_PEAK_LIMIT_MIB = 32
WINDOW_PEAK_LIMIT_MIB = 200
SORT_LIMIT_S = 1.0


def local_time(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))


def peer_listing(config, host, out):
    """The peer: every page with urllib, signed as the tool signs it, parsed with json,
    one "KEY\\tFSIZE\\tTIME" line per object written to out. Returns the keys' count."""
    settings = benchlib.read_settings(config)
    marker, count = "", 0
    while True:
        page = benchlib.listing_page(host, settings, marker=marker, limit=1000)
        lines = []
        for item in page["items"]:
            put = str(item["putTime"])
            lines.append(f"{item['key']}\t{item['fsize']}\t{local_time(int(put[:-7]) if len(put) > 7 else 0)}\n")
        out.write("".join(lines))
        count += len(lines)
        marker = page.get("marker") or ""
        if not marker:
            return count


def window_run(bench_window, config, env, extra=()):
    """One bench-window run under bench-peak: its JSON line plus peak_kib."""
    with benchlib.Session("window") as session:
        return benchlib.measured_json([bench_window, config] + list(extra), session.work, env=env, timeout=600)


def python_sort_seconds(data):
    """Python's sorted() on the UTF-8 keys of a listing answer, in the answer's order:
    the peer of a header click."""
    keys = [item["key"].encode() for item in json.loads(data)["items"]]
    start = time.perf_counter()
    sorted(keys)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds-small", type=int, default=7, help="rounds for 100,000 objects (default 7)")
    parser.add_argument("--rounds-large", type=int, default=2, help="rounds for 1,000,000 objects (default 2)")
    parser.add_argument("--no-window", action="store_true", help="skip the window")
    parser.add_argument("--peer", nargs=2, metavar=("CONFIG", "HOST"), help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.peer:
        peer_listing(options.peer[0], options.peer[1], sys.stdout)
        return 0

    cli = benchlib.program("src/cli/bucketdesk-cli")
    bench_window = None if options.no_window else benchlib.optional_program("bench/bench-window", "the window is")

    report = benchlib.Report("whole-bucket listing: bucketdesk-cli and the window vs Python urllib paging, loopback")
    with benchlib.Session("paging") as session:
        sandbox = session.sandbox()
        config = sandbox.settings
        env = sandbox.client_env(QT_QPA_PLATFORM="offscreen")
        seeded = 0
        for count in SIZES:
            sandbox.seed(count - seeded, f"photos/2015/IMG_{seeded:07d}-", 123456)
            seeded = count
            label = f"{count:,} objects"
            lines_path = session.path("lines.txt")

            def tool():
                return benchlib.run_measured([cli, "list"], env=env, stdout_path=lines_path, timeout=600)

            def peer():
                return benchlib.run_measured([sys.executable, os.path.abspath(__file__), "--peer", config,
                                              sandbox.host], env=env, stdout_path=lines_path, timeout=600)

            rounds = options.rounds_small if count < 1_000_000 else options.rounds_large
            benchlib.alternate(1, {"tool": tool, "peer": peer})  # warm-up
            results = benchlib.alternate(rounds, {"tool": tool, "peer": peer})
            benchlib.all_succeeded(results, f"listing {label}")
            with open(lines_path, "rb") as lines:
                listed = sum(1 for _ in lines)
            if listed != count:
                sys.exit(f"the last run listed {listed} of {count} objects")
            tool_s, peer_s = benchlib.medians(results).values()
            ratio = tool_s / peer_s
            report.add(f"tool: list {label} wall, {rounds} rounds", fmt(tool_s), f"python {fmt(peer_s)}",
                       f"{ratio:.2f}", f"ratio <= {RATIO_LIMIT}", ratio <= RATIO_LIMIT)
            tool_peak = max(run["peak_kib"] for run in results["tool"])
            peer_peak = max(run["peak_kib"] for run in results["peer"])
            report.add(f"tool peak RSS, {label}", f"{benchlib.mib(tool_peak):.1f} MiB",
                       f"python {benchlib.mib(peer_peak):.1f} MiB", "", f"<= {TOOL_PEAK_LIMIT_MIB} MiB",
                       benchlib.mib(tool_peak) <= TOOL_PEAK_LIMIT_MIB)

            if not bench_window:
                continue
            runs = [window_run(bench_window, config, env) for _ in range(rounds if count < 1_000_000 else 1)]
            if any(run["rows"] != count for run in runs):
                sys.exit(f"the window showed {[run['rows'] for run in runs]} rows of {count}")
            click_s = benchlib.median([run["click_to_last_row"] for run in runs])
            report.add(f"window: click to last row, {label}", fmt(click_s), f"python {fmt(peer_s)}",
                       f"{click_s / peer_s:.2f}", "(context)")
            window_met = click_s / tool_s <= WINDOW_TOOL_LIMIT if count == 1_000_000 else None
            report.add(f"window against the tool, {label}", fmt(click_s), f"tool {fmt(tool_s)}",
                       f"{click_s / tool_s:.2f}",
                       f"ratio <= {WINDOW_TOOL_LIMIT}" if window_met is not None else "(context)", window_met)
            window_peak = max(run["peak_kib"] for run in runs)
            met = benchlib.mib(window_peak) <= WINDOW_PEAK_LIMIT_MIB if count == 1_000_000 else None
            report.add(f"window peak RSS, {label}", f"{benchlib.mib(window_peak):.1f} MiB", "", "",
                       f"<= {WINDOW_PEAK_LIMIT_MIB} MiB" if met is not None else "(context)", met)
            if count == 1_000_000:
                # Seeded objects share their size and time; the sorts get a listing of varied ones.
                data = listing.listing_text(count)
                path = session.path("listing.json")
                with open(path, "wb") as out:
                    out.write(data)
                sorted_run = window_run(bench_window, config, env, ["--file", path])
                python_sort = python_sort_seconds(data)
                for column, clicks in sorted_run["sort"].items():
                    slowest = max(clicks)
                    report.add(f"window: sort {label} by {column} (click, then reverse)",
                               " / ".join(fmt(s) for s in clicks), f"python sorted() {fmt(python_sort)}",
                               f"{slowest / python_sort:.2f}", f"<= {SORT_LIMIT_S:.0f} s", slowest <= SORT_LIMIT_S)
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
