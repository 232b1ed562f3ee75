#!/usr/bin/env python3
"""Upload benchmark: bucketdesk-cli upload against curl posting the same form (the token
made by the library's signing code, via bench-token) to the same server over loopback,
for a 16 MiB and a 1 GiB file of pseudo-random bytes, in alternating rounds after a
warm-up. Two servers: the sandbox (the targets), then bench-block-sink, which speaks the
same protocol (the form, and mkblk/bput with their CRC-32s, mkfile) and keeps nothing,
which shows the clients' own cost where the sandbox is the slower side. The named upload
(upload FILE --key K: in blocks) runs against both, beside curl's one form on the same
server.

Figures: wall time tool/curl; the tool's and curl's peak RSS and CPU (wait4, through
bench-peak); the sandbox's peak RSS above its idle size during the upload (its peak is
reset before each upload, then VmHWM after it against VmRSS before it) and its
throughput (bytes and time from its request log)."""

import argparse
import json
import os
import re
import shutil
import sys

import benchlib
from benchlib import MiB, proc_status, reset_peak
SIZES = {"16 MiB": 16 * MiB, "1 GiB": 1024 * MiB}
RATIO_LIMIT = 1.10
# The named upload (upload FILE --key K: over 4 MiB in blocks, 4 at once) against curl's one
# form: on the sandbox, and on the sink, where only the clients' own costs count.
NAMED_RATIO_LIMIT = 1.00
NAMED_SINK_RATIO_LIMIT = 1.10
TOOL_PEAK_LIMIT_KIB = 32 * 1024
TOOL_GROWTH_LIMIT_KIB = 4 * 1024
SANDBOX_GROWTH_LIMIT_KIB = 16 * 1024
LOG_LINE = re.compile(r"^POST / (\d+) in=(\d+) out=\d+ ([0-9.]+)ms$")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds-small", type=int, default=9, help="rounds for 16 MiB (default 9)")
    parser.add_argument("--rounds-large", type=int, default=5, help="rounds for 1 GiB (default 5)")
    parser.add_argument("--no-sink", action="store_true", help="skip the runs against the sink")
    options = parser.parse_args()
    rounds = {"16 MiB": options.rounds_small, "1 GiB": options.rounds_large}

    cli = benchlib.program("src/cli/bucketdesk-cli")
    curl = shutil.which("curl") or sys.exit("curl is not installed")

    report = benchlib.Report("upload: bucketdesk-cli vs curl -F, same form, same server, loopback")
    with benchlib.Session("upload") as session:
        files = {}
        for label, size in SIZES.items():
            files[label] = session.path(f"upload-{size // MiB}MiB.bin")
            benchlib.write_random_file(files[label], size)

        sandbox = session.sandbox()
        token = sandbox.upload_token()
        answer_path = session.path("answer")

        def upload(argv, env, size, watched):
            """One upload, checked; its figures, and the sandbox's when watched."""
            if watched and sandbox.can_reset:
                reset_peak(sandbox.process.pid)
            before = proc_status(sandbox.process.pid) if watched else None
            figures = benchlib.run_measured(argv, env=env, stdout_path=answer_path, stderr_path=answer_path + ".err")
            with open(answer_path, "rb") as f:
                answer = f.read()
            try:
                stored = json.loads(answer)
            except ValueError:
                stored = None
            if figures["status"] != 0 or not isinstance(stored, dict) or not isinstance(stored.get("size"), int) \
                    or stored["size"] < size:
                with open(answer_path + ".err", "rb") as f:
                    err = f.read().decode(errors="replace").strip()
                sys.exit(f"upload failed ({figures['status']}): {argv[0]}: {answer[:300]!r} {err[:300]}")
            if watched:
                after = proc_status(sandbox.process.pid)
                figures["sandbox_growth_kib"] = after["VmHWM"] - before["VmRSS"]
                logged = sandbox.next_log_match(LOG_LINE)
                figures["sandbox_seconds"] = float(logged.group(3)) / 1e3 if logged else None
            return figures

        def contenders(host, path, size, watched):
            # The upload_file setting keeps the tool's form the same as curl's: no key part.
            env = dict(os.environ, BUCKETDESK_UPLOAD_HOST=host, BUCKETDESK_LIST_HOST=host, BUCKETDESK_UPLOAD_FILE=path)
            tool = [cli, "--config", sandbox.settings, "upload"]
            # "Expect:" as the tool sends it: no 100-continue round trip.
            peer = [curl, "-sS", "-o", "-", "-H", "Expect:", "--form-string", f"token={token}",
                    "-F", f"file=@{path}", f"http://{host}/"]
            runners = {"tool": lambda: upload(tool, env, size, watched), "curl": lambda: upload(peer, env, size, watched)}
            # Unwatched: the sandbox's log then holds block requests, which its log figures do not read.
            named_env = dict(env, XDG_STATE_HOME=session.path("state"))
            named = tool + [path, "--key", f"bench/named-{size // MiB}", "--overwrite"]
            runners["named"] = lambda: upload(named, named_env, size, False)
            return runners

        def series(host, watched):
            results = {}
            for label, size in SIZES.items():
                runners = contenders(host, files[label], size, watched)
                benchlib.alternate(1, runners)  # warm-up: page cache, sockets, the store
                results[label] = benchlib.alternate(rounds[label], runners)
            return results

        results = series(sandbox.host, True)
        sink_results = None
        if not options.no_sink:
            sink = session.peer_server([benchlib.program("bench/bench-block-sink")])
            sink_results = series(sink.host, False)

        def wall_rows(server, runs):
            for label, size in SIZES.items():
                tool_runs, curl_runs = runs[label]["tool"], runs[label]["curl"]
                tool_s = benchlib.median([r["wall"] for r in tool_runs])
                curl_s = benchlib.median([r["wall"] for r in curl_runs])
                ratio = tool_s / curl_s
                target = server == "sandbox"
                report.add(f"{server}: upload {label} wall, {len(tool_runs)} rounds",
                           f"{tool_s:.3f} s ({size / MiB / tool_s:.0f} MiB/s)",
                           f"curl {curl_s:.3f} s ({size / MiB / curl_s:.0f} MiB/s)", f"{ratio:.3f}",
                           f"<= {RATIO_LIMIT:.2f}" if target else "(context)", ratio <= RATIO_LIMIT if target else None)
            label = "1 GiB"
            tool_cpu = benchlib.median([r["cpu"] for r in runs[label]["tool"]])
            curl_cpu = benchlib.median([r["cpu"] for r in runs[label]["curl"]])
            report.add(f"{server}: client CPU {label} (user+sys)", f"{tool_cpu:.2f} s", f"curl {curl_cpu:.2f} s",
                       f"{tool_cpu / curl_cpu:.2f}" if curl_cpu else "", "(context)")

        def named_rows(server, runs, limit):
            for label, size in SIZES.items():
                named_s = benchlib.median([r["wall"] for r in runs[label]["named"]])
                curl_s = benchlib.median([r["wall"] for r in runs[label]["curl"]])
                ratio = named_s / curl_s
                report.add(f"{server}: named upload {label} wall, {len(runs[label]['named'])} rounds",
                           f"{named_s:.3f} s ({size / MiB / named_s:.0f} MiB/s)",
                           f"curl form {curl_s:.3f} s ({size / MiB / curl_s:.0f} MiB/s)", f"{ratio:.3f}",
                           f"<= {limit:.2f}", ratio <= limit)
                named_cpu = benchlib.median([r["cpu"] for r in runs[label]["named"]])
                curl_cpu = benchlib.median([r["cpu"] for r in runs[label]["curl"]])
                report.add(f"{server}: named upload client CPU {label} (user+sys)", f"{named_cpu:.2f} s",
                           f"curl {curl_cpu:.2f} s", f"{named_cpu / curl_cpu:.2f}" if curl_cpu else "", "(context)")

        wall_rows("sandbox", results)
        named_rows("sandbox", results, NAMED_RATIO_LIMIT)
        for label in SIZES:
            named_peak = max(r["peak_kib"] for r in results[label]["named"])
            report.add(f"tool peak RSS, named upload {label}", f"{benchlib.mib(named_peak):.1f} MiB", "", "",
                       "<= 32 MiB", named_peak <= TOOL_PEAK_LIMIT_KIB)
        peaks = {label: max(r["peak_kib"] for r in results[label]["tool"]) for label in SIZES}
        curl_peaks = {label: max(r["peak_kib"] for r in results[label]["curl"]) for label in SIZES}
        for label in SIZES:
            report.add(f"tool peak RSS {label}", f"{benchlib.mib(peaks[label]):.1f} MiB",
                       f"curl {benchlib.mib(curl_peaks[label]):.1f} MiB",
                       f"{peaks[label] / curl_peaks[label]:.2f}", "<= 32 MiB",
                       peaks[label] <= TOOL_PEAK_LIMIT_KIB)
        growth = peaks["1 GiB"] - peaks["16 MiB"]
        curl_growth = curl_peaks["1 GiB"] - curl_peaks["16 MiB"]
        report.add("tool peak RSS 1 GiB - 16 MiB", f"{benchlib.mib(growth):+.1f} MiB",
                   f"curl {benchlib.mib(curl_growth):+.1f} MiB", "", "within 4 MiB",
                   abs(growth) <= TOOL_GROWTH_LIMIT_KIB)

        large = results["1 GiB"]["tool"] + results["1 GiB"]["curl"]
        small = results["16 MiB"]["tool"] + results["16 MiB"]["curl"]
        sandbox_growth = max(r["sandbox_growth_kib"] for r in large)
        small_growth = max(r["sandbox_growth_kib"] for r in small)
        report.add("sandbox peak above idle, 1 GiB" + ("" if sandbox.can_reset else " (peak not resettable)"),
                   f"{benchlib.mib(sandbox_growth):+.1f} MiB (idle {benchlib.mib(sandbox.idle_kib):.1f} MiB)",
                   f"16 MiB upload {benchlib.mib(small_growth):+.1f} MiB", "", "<= 16 MiB",
                   sandbox_growth <= SANDBOX_GROWTH_LIMIT_KIB)
        for label, size in SIZES.items():
            runs = results[label]["tool"] + results[label]["curl"]
            served = [r["sandbox_seconds"] for r in runs if r["sandbox_seconds"]]
            if served:
                seconds = benchlib.median(served)
                walls = benchlib.median([r["wall"] for r in runs])
                report.add(f"sandbox throughput {label}", f"{size / MiB / seconds:.0f} MiB/s ({seconds:.3f} s served)",
                           f"client wall {walls:.3f} s", f"{seconds / walls:.2f}", "(reported)")
        if sink_results:
            wall_rows("sink", sink_results)
            named_rows("sink", sink_results, NAMED_SINK_RATIO_LIMIT)

    return report.finish()


if __name__ == "__main__":
    sys.exit(main())
