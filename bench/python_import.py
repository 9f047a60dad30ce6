#!/usr/bin/env python3
"""How long `import talvex` takes a program that starts: the package copied into a temporary
folder with its bytecode compiled (as pip installs it), imported by a fresh interpreter each
round, against an interpreter that imports nothing, and beside pyscard's `import smartcard.scard`
where it is installed. Prints "figure python.import.NAME VALUE UNIT" lines, as
scripts/bench-figures takes them.

    bench/python_import.py [--python /usr/bin/python3] [--rounds 30]

Times, not counts: run it on a quiet machine, and read the median.
"""
import argparse
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Timed inside the new interpreter, so that its own start-up is not counted; the modules loaded
# by the import are counted too, against those the bare interpreter had.
PROGRAM = """
import sys, time
before = len(sys.modules)
start = time.perf_counter()
{statement}
print(time.perf_counter() - start, len(sys.modules) - before)
"""


def rounds_of(python, statement, folder, rounds):
    times, modules = [], 0
    for _ in range(rounds):
        done = subprocess.run([python, "-c", PROGRAM.format(statement=statement)], cwd=folder,
                              capture_output=True, text=True, check=True)
        seconds, modules = done.stdout.split()
        times.append(float(seconds) * 1000)
    return times, int(modules)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--rounds", type=int, default=30)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        shutil.copytree(ROOT / "bindings" / "python" / "talvex", Path(folder) / "talvex",
                        ignore=shutil.ignore_patterns("__pycache__"))
        subprocess.run([arguments.python, "-m", "compileall", "-q", "talvex"], cwd=folder, check=True)
        cases = [("talvex", "import talvex"), ("nothing", "pass")]
        has_pyscard = subprocess.run([arguments.python, "-c", "import smartcard.scard"],
                                     capture_output=True).returncode == 0
        if has_pyscard:
            cases.append(("pyscard", "import smartcard.scard"))
        for name, statement in cases:
            times, modules = rounds_of(arguments.python, statement, folder, arguments.rounds)
            print(f"figure python.import.{name}.median_ms {statistics.median(times):.1f} ms")
            print(f"figure python.import.{name}.min_ms {min(times):.1f} ms")
            print(f"figure python.import.{name}.modules {modules} modules")


if __name__ == "__main__":
    main()
