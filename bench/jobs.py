#!/usr/bin/env python3
"""Several files at once through the misbehaving proxy: runs bench-transfers --figures jobs,
which times the tool's upload of 1,000 files of 64 KiB with --jobs 8 against --jobs 1 under a
20 ms delay each way and prints one JSON line. Exit status 0 when the target is met, 1 otherwise."""
import subprocess
import sys

import benchlib

binary = benchlib.program("bench/bench-transfers")
print(benchlib.load())
sys.exit(subprocess.run([binary, "--figures", "jobs"]).returncode)
