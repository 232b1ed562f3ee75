#!/usr/bin/env python3
"""Listing benchmark: the shared parser (bench-parse) against Python's json.loads plus the
same row loop on the same text, and the window's table (bench-table) filled offscreen,
for listings of 1,000 and 100,000 items. Alternating rounds after a warm-up."""

import argparse
import json
import os
import random
import sys
import time

import benchlib

SIZES = (1_000, 100_000)
GROWTH_LIMIT = 120  # 100 times the items: linear, with some slack


def listing_text(count, seed=7):
    """A listing answer shaped as the service sends it, with some non-ASCII keys."""
    rng = random.Random(seed)
    items = []
    for index in range(count):
        if index % 10 == 3:
            key = f"报告/季度-{index:06d}.docx"
        else:
            key = f"photos/{2015 + index % 10}/IMG_{index:06d}.jpg"
        items.append({
            "key": key,
            "hash": "Fh" + "".join(rng.choice("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")
                                   for _ in range(26)),
            "fsize": rng.randrange(1, 5 << 30),
            "mimeType": "image/jpeg" if key.endswith(".jpg") else "application/octet-stream",
            "putTime": 14200000000000000 + rng.randrange(0, 2_000_000_000) * 10_000_000 + rng.randrange(10_000_000),
        })
    return json.dumps({"marker": "", "items": items}, ensure_ascii=False, separators=(",", ":")).encode()


def python_rows(data):
    """The peer: json.loads, then the rows the views show (key, fsize as text, putTime
    without its last 7 digits as int), with the same checks as the shared parser."""
    doc = json.loads(data)
    rows = []
    for item in doc["items"]:
        if not isinstance(item, dict):
            continue
        key, fsize, put = item.get("key"), item.get("fsize"), item.get("putTime")
        if (isinstance(key, str) and isinstance(fsize, (int, float)) and not isinstance(fsize, bool)
                and isinstance(put, (int, float)) and not isinstance(put, bool)):
            text = str(put)
            rows.append((key, str(fsize), int(text[:-7]) if len(text) > 7 else 0))
    return rows


def python_median(data, runs, warmup):
    for _ in range(warmup):
        python_rows(data)
    seconds = []
    for _ in range(runs):
        start = time.perf_counter()
        rows = python_rows(data)
        seconds.append(time.perf_counter() - start)
    return {"median": benchlib.median(seconds), "rows": len(rows)}


def fmt_time(seconds):
    return f"{seconds * 1e3:.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:.0f} µs"


def per_item(seconds, count):
    return f"{seconds / count * 1e9:.0f} ns/item"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=7, help="alternating rounds (default 7)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs within a round (default 5)")
    parser.add_argument("--no-table", action="store_true", help="skip the window's table")
    options = parser.parse_args()

    bench_parse = benchlib.program("bench/bench-parse")
    bench_table = None if options.no_table else benchlib.optional_program("bench/bench-table", "the table is")

    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    report = benchlib.Report("listing: shared parser vs Python json.loads + row loop; window table offscreen")
    parse_medians, table_medians = {}, {}
    with benchlib.Session("listing") as session:
        for count in SIZES:
            path = session.path(f"listing-{count}.json")
            data = listing_text(count)
            with open(path, "wb") as out:
                out.write(data)
            # More runs for the small listing, whose single runs are short enough to be noisy.
            repeat = options.runs * (10 if count < 10_000 else 1)
            runs, warmup = str(repeat), "2"

            contenders = {
                "parser": lambda: benchlib.helper_json([bench_parse, path, "--runs", runs, "--warmup", warmup]),
                "python": lambda: python_median(data, repeat, 2),
            }
            if bench_table:
                contenders["table"] = lambda: benchlib.helper_json(
                    [bench_table, path, "--runs", str(max(1, repeat // 2)), "--warmup", "1"], env)
            results = benchlib.alternate(options.rounds, contenders)
            for name, figures in results.items():
                rows = {figure["rows"] for figure in figures}
                if rows != {count}:
                    sys.exit(f"{name} gave {rows} rows for {count} items")

            parser_s = benchlib.median([f["median"] for f in results["parser"]])
            python_s = benchlib.median([f["median"] for f in results["python"]])
            parse_medians[count] = parser_s
            report.add(f"parse {count:,} items ({len(data) / 1e3:,.0f} kB)",
                       f"{fmt_time(parser_s)} ({per_item(parser_s, count)})",
                       f"python {fmt_time(python_s)}", f"{parser_s / python_s:.2f}",
                       "ratio < 1 (faster)", parser_s < python_s)
            if bench_table:
                table_s = benchlib.median([f["median"] for f in results["table"]])
                table_medians[count] = table_s
                report.add(f"table fill {count:,} rows",
                           f"{fmt_time(table_s)} ({per_item(table_s, count)})",
                           f"python {fmt_time(python_s)}", f"{table_s / python_s:.2f}", "(context)")
                # Filling and painting the table costs no more than twice the parse, plus 50 ms.
                report.add(f"table fill {count:,} rows vs parse",
                           fmt_time(table_s), f"parser {fmt_time(parser_s)}", f"{table_s / parser_s:.2f}",
                           "<= 2 x parse + 50 ms", table_s <= 2 * parser_s + 0.050)

        small, large = SIZES
        growth_target = f"<= {GROWTH_LIMIT} for {large // small}x items"
        growth = parse_medians[large] / parse_medians[small]
        report.add(f"parse growth {small:,} -> {large:,}", f"{growth:.1f}x", "", "", growth_target,
                   growth <= GROWTH_LIMIT)
        if table_medians:
            growth = table_medians[large] / table_medians[small]
            report.add(f"table growth {small:,} -> {large:,}", f"{growth:.1f}x", "", "", growth_target,
                       growth <= GROWTH_LIMIT)

    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
