#!/usr/bin/env python3
"""Folder benchmarks over loopback against the sandbox, seeded with `bucketdesk-sandbox seed`:

- the window (bench-window, offscreen): opening a folder of 1,000 objects in a bucket of
  1,000,000 (1,000 folders of 1,000), click to last row painted; beside a Python peer
  that fetches and parses the same folder's page;
- one listing page with a delimiter (the top level: 1,000 common prefixes) in a bucket of
  10,000,000 objects (1,000 folders of 10,000) against the same page in one of 10,000
  (1,000 folders of 10): the sandbox skips each folder in one seek, so the two should cost
  about the same;
- the window's filter over 1,000,000 rows: time per key stroke, beside Python filtering
  the same case-folded keys.

Prints a table of medians; exit status 1 when a target is missed."""

import argparse
import json
import os
import shutil
import sys
import time

import benchlib
from paging import window_run

FOLDERS = 1000
OPEN_LIMIT_S = 0.150
PAGE_RATIO_LIMIT = 1.5
FILTER_LIMIT_S = 0.200
FILTER_TEXT = "img_00123"


def page_seconds(config, host, prefix="", delimiter="/"):
    """One signed listing page, fetched and parsed; (seconds, entries)."""
    settings = benchlib.read_settings(config)
    start = time.perf_counter()
    page = benchlib.listing_page(host, settings, prefix=prefix, delimiter=delimiter)
    return time.perf_counter() - start, len(page["items"]) + len(page.get("commonPrefixes", []))


def started(session, folder, per_folder):
    """A sandbox in folder of the session with FOLDERS folders d0000/ ... of per_folder
    objects each (none for 0); it and its settings file."""
    sandbox = session.sandbox(folder)
    for index in range(FOLDERS if per_folder else 0):
        sandbox.seed(per_folder, f"d{index:04d}/IMG_")
    return sandbox, sandbox.settings


def listing_file(path, count):
    """A listing answer of count objects in 1,000 folders, one key in ten non-ASCII."""
    with open(path, "w") as out:
        out.write('{"marker":"","items":[')
        for i in range(count):
            name = f"IMG_{i:07d}.jpg" if i % 10 else f"Ärger_{i:07d}.JPG"
            out.write(("," if i else "") + json.dumps({"key": f"d{i % FOLDERS:04d}/{name}", "fsize": i,
                                                        "putTime": 17000000000000000}))
        out.write("]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--no-window", action="store_true")
    args = parser.parse_args()
    bench_window = benchlib.program("bench/bench-window")
    report = benchlib.Report(f"folders ({benchlib.load()})")
    with benchlib.Session("folders") as session:
        config_home = session.path("config")
        # A bucket of 1,000,000 objects: the window opens one folder of 1,000.
        sandbox, config = started(session, "million", 0 if args.no_window else 1000)
        million_config = config  # the filter's run reads the account from it
        env = sandbox.client_env(QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=config_home)
        if not args.no_window:
            opened, peer = [], []
            for _ in range(args.rounds):
                figures = window_run(bench_window, config, env, ["--folder", "d0500/"])
                if figures["rows"] != 1000:
                    sys.exit(f"the folder showed {figures['rows']} rows, not 1000")
                opened.append(figures["click_to_last_row"])
                peer.append(page_seconds(config, sandbox.host, "d0500/")[0])
            window, peer_time = benchlib.median(opened), benchlib.median(peer)
            report.add("window: open a folder of 1,000 in 1,000,000", f"{window * 1e3:.0f} ms",
                       f"python page {peer_time * 1e3:.0f} ms", f"{window / peer_time:.2f}",
                       f"<= {OPEN_LIMIT_S * 1e3:.0f} ms", window <= OPEN_LIMIT_S)
        sandbox.stop()

        # One delimiter page at the top: 10,000 objects against 10,000,000, 1,000 folders each.
        pages = {}
        for name, per_folder in (("10,000", 10), ("10,000,000", 10000)):
            folder = name.replace(",", "")
            sandbox, config = started(session, folder, per_folder)
            page_seconds(config, sandbox.host)  # warms the caches
            times = []
            for _ in range(max(15, args.rounds)):
                seconds, entries = page_seconds(config, sandbox.host)
                if entries != FOLDERS:
                    sys.exit(f"the top page held {entries} entries, not {FOLDERS}")
                times.append(seconds)
            pages[name] = benchlib.median(times)
            sandbox.stop()
            shutil.rmtree(session.path(folder), ignore_errors=True)
        ratio = pages["10,000,000"] / pages["10,000"]
        report.add("sandbox: delimiter page of 1,000 folders, 10,000,000 objects",
                   f"{pages['10,000,000'] * 1e3:.1f} ms", f"10,000 objects {pages['10,000'] * 1e3:.1f} ms",
                   f"{ratio:.2f}", f"<= {PAGE_RATIO_LIMIT}", ratio <= PAGE_RATIO_LIMIT)

        # The filter over 1,000,000 rows, one key stroke at a time.
        if not args.no_window:
            answer = session.path("million.json")
            listing_file(answer, 1_000_000)
            env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=config_home)
            figures = window_run(bench_window, million_config, env, ["--file", answer, "--filter", FILTER_TEXT])
            strokes = figures["filter"]
            with open(answer) as text:
                keys = [item["key"] for item in json.load(text)["items"]]
            folded = [key.casefold() for key in keys]
            peer_strokes = []
            for end in range(1, len(FILTER_TEXT) + 1):
                needle = FILTER_TEXT[:end].casefold()
                start = time.perf_counter()
                [key for key in folded if needle in key]
                peer_strokes.append(time.perf_counter() - start)
            worst, first = max(strokes), strokes[0]
            report.add("window: filter 1,000,000 rows, slowest key stroke", f"{worst * 1e3:.0f} ms",
                       f"python {max(peer_strokes) * 1e3:.0f} ms", f"{worst / max(peer_strokes):.2f}",
                       f"<= {FILTER_LIMIT_S * 1e3:.0f} ms", worst <= FILTER_LIMIT_S)
            report.add("window: filter, first key stroke (folds every name)", f"{first * 1e3:.0f} ms")
            report.add("window: filter, later key strokes (median)", f"{benchlib.median(strokes[1:]) * 1e3:.0f} ms",
                       f"python {benchlib.median(peer_strokes[1:]) * 1e3:.0f} ms")
            report.add("window: rows left after the filter", str(figures["shown_after_filter"]))
    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
