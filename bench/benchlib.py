"""What the benchmark scripts share: finding the programs, medians, ratios, the report."""

import os
import statistics
import subprocess
import sys
import tempfile
import time


def build_dir():
    """The build directory: $BUILD_DIR (relative to the repository), else build."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.environ.get("BUILD_DIR", "build")
    return path if os.path.isabs(path) else os.path.join(root, path)


def program(relative):
    """A built program's path; exits naming it when it is missing."""
    path = os.path.join(build_dir(), relative)
    if not os.access(path, os.X_OK):
        sys.exit(f"missing {path}: build first (BUILD_DIR={build_dir()})")
    return path


def temp_root():
    """Where big files go: $BENCH_TMP, else the system's temp dir."""
    return os.environ.get("BENCH_TMP") or tempfile.gettempdir()


def median(values):
    return statistics.median(values)


def run_measured(argv, env=None, stdout_path=os.devnull, stderr_path=os.devnull, timeout=300):
    """Runs argv to its end; returns {"wall": s, "peak_kib": KiB, "cpu": s, "status": code}.

    Peak and CPU are wait4's, taken by bench-peak, a small launcher: a child started
    straight from Python would count Python's own size in its peak."""
    with tempfile.NamedTemporaryFile(prefix="bucketdesk-peak-", dir=temp_root()) as peak_file:
        with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
            start = time.perf_counter()
            child = subprocess.run([program("bench/bench-peak"), peak_file.name] + argv, env=env, stdout=out,
                                   stderr=err, stdin=subprocess.DEVNULL, timeout=timeout)
            wall = time.perf_counter() - start
        peak_file.seek(0)
        fields = peak_file.read().decode().split()
    peak, user, system = (int(fields[0]), float(fields[1]), float(fields[2])) if len(fields) == 3 else (0, 0.0, 0.0)
    return {"wall": wall, "peak_kib": peak, "cpu": user + system, "status": child.returncode}


def alternate(rounds, contenders):
    """Runs each contender once a round, the order swapped every round so that neither
    always goes first. contenders: {name: callable returning a dict of figures}.
    Returns {name: [figures of each round]}."""
    names = list(contenders)
    results = {name: [] for name in names}
    for index in range(rounds):
        order = names if index % 2 == 0 else list(reversed(names))
        for name in order:
            results[name].append(contenders[name]())
    return results


def mib(kib):
    return kib / 1024


class Report:
    """Rows of: benchmark, median, peer median, ratio, target, met. Printed as a table."""

    def __init__(self, title):
        self.title = title
        self.rows = []

    def add(self, name, value, peer="", ratio="", target="", met=None):
        self.rows.append((name, value, peer, ratio, target, "" if met is None else ("yes" if met else "NO")))

    def print(self):
        header = ("benchmark", "median", "peer (median)", "ratio", "target", "met")
        widths = [max(len(str(row[i])) for row in self.rows + [header]) for i in range(len(header))]
        print(f"\n== {self.title}")
        for row in [header] + self.rows:
            print("  ".join(str(cell).ljust(widths[i]) for i, cell in enumerate(row)).rstrip())
        sys.stdout.flush()

    def failures(self):
        return [row[0] for row in self.rows if row[5] == "NO"]

    def finish(self):
        """Prints the table and the missed targets; the exit status: 1 when any was missed."""
        self.print()
        missed = self.failures()
        if missed:
            print("targets not met: " + "; ".join(missed))
        return 1 if missed else 0
