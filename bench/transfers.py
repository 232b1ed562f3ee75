#!/usr/bin/env python3
"""Transfers through the misbehaving proxy: runs bench-transfers, which prints one JSON line
per figure (4 blocks in flight against 1 under a 20 ms delay and a 16 MiB/s cap, bytes sent
when every connection is cut after 64 MiB, bytes of a run killed half way plus its resume,
a download as 4 ranges at once against 1 answer under the same delay and cap). Exit status 0 when every target is met, 1 otherwise. BENCH_MIB sets the file's size
(default 1024)."""
import os
import subprocess
import sys

import benchlib

binary = benchlib.program("bench/bench-transfers")
print(benchlib.load())
sys.exit(subprocess.run([binary, "--mib", os.environ.get("BENCH_MIB", "1024"), "--figures", "big"]).returncode)
