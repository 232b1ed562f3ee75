#!/usr/bin/env python3
"""Transfers driven by Qt's event loop against the request loop's own run(): runs bench-loop,
which uploads and then downloads 4 files at once against a fresh sandbox in alternating
rounds and prints one JSON line per way (median wall times, Qt / run() ratio, target
<= 1.10) and one for the longest wait of an event posted from another thread during the Qt
rounds (target < 100 ms). Exit status 0 when every target is met, 1 otherwise. BENCH_MIB sets
each file's size (default 64)."""
import os
import subprocess
import sys

import benchlib

binary = benchlib.optional_program("bench/bench-loop", "the Qt-driven transfers")
if binary is None:
    sys.exit(0)
print(benchlib.load())
env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
sys.exit(subprocess.run([binary, "--mib", os.environ.get("BENCH_MIB", "64")], env=env).returncode)
