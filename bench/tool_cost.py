#!/usr/bin/env python3
"""The talvex tool's own cost, from the CPU time its processes use (wait4), which load on the
machine does not inflate as it does wall time: medians of rounds that alternate the runs they
compare, so that a change of load during the benchmark falls on both sides alike, every run on
the same core.

    bench/tool_cost.py [--build build/default] [--rounds 101]

Figures ("figure NAME VALUE" lines, as scripts/bench-figures takes them):
  tool.cpu.dump_4k_us, tool.cpu.dump_1k_us   a blank 4K and 1K dump with -q and -o FILE, the file on
                                             /dev/shm where there is one
  tool.cpu.us_per_exchange                   their difference in a round (median) over that of exchanges
  tool.startup.version_us, .hello_us, .ratio `talvex --version` against talvex_hello, a floor only
                                             while both load the same libraries (checked first)
  tool.scan.us_per_card.N                    a scan of N cards against one of 1 card, per card more: the
                                             tool's process alone, the field served by talvex-emulator
  tool.scan.in_process_us_per_card.N         the same with the emulated reader in the tool's process,
                                             whose anticollision goes over every card of the field
  tool.instructions.per_exchange             the instructions per exchange of the same dumps (and
  tool.instructions.own_per_exchange         without the emulated reader's), and
  tool.instructions.startup_ratio            of the start-up, counted by valgrind (when it is there)
Loading images, per byte, is talvex_library_bench's BM_ImageLoad, in process.
"""
import argparse
import contextlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import tool_exchanges  # noqa: E402  (the blank card images and the exchange counter)

ROOT = Path(__file__).resolve().parent.parent


def cpu_of(command, env):
    """The CPU time in microseconds (user and system) of one run, from spawning it to its end."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0), (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    pid = os.posix_spawn(command[0], command, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"tool_cost: {' '.join(command)} failed")
    return (usage.ru_utime + usage.ru_stime) * 1e6


def loaded_libraries(program):
    """The names of the shared libraries the loader maps as `program` starts."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    return sorted({line.split()[0].rsplit("/", 1)[-1] for line in out.splitlines() if "linux-vdso" not in line})


def instructions(command, env, inside=None):
    """The instructions one run executes, counted by valgrind's callgrind: the same on every run and
    under any load, where CPU times are not; with `inside`, only those within calls of that
    function. None without valgrind."""
    valgrind = shutil.which("valgrind")
    if not valgrind:
        return None
    only = [f"--toggle-collect={inside}"] if inside else []
    r = subprocess.run([valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null", *only, *command], env=env,
                       capture_output=True, text=True)
    found = re.search(r"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not found:
        sys.exit(f"tool_cost: {' '.join(command)} failed under valgrind:\n{r.stderr}")
    return int(found.group(1))


def medians(commands, env, rounds):
    """Each command's median CPU time over `rounds` rounds, the commands in turn in each round,
    and the median over rounds of each command's difference from the first in its round, where a
    change of load falls on both alike."""
    times = [[] for _ in commands]
    for _ in range(rounds):
        for i, command in enumerate(commands):
            times[i].append(cpu_of(command, env))
    differences = [statistics.median(t - f for t, f in zip(times[i], times[0])) for i in range(len(commands))]
    return [statistics.median(t) for t in times], differences


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--rounds", type=int, default=101)
    args = parser.parse_args()
    bin_dir = ROOT / args.build / "bin"
    tool, hello = str(bin_dir / "talvex"), str(bin_dir / "talvex_hello")
    env = {k: v for k, v in os.environ.items() if not k.startswith("PELLAM")}
    # Every run on one core: a process that the scheduler moves between cores (of other caches,
    # other clock rates) varies by a millisecond, more than all the exchanges compared cost.
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cores[-1]})
    # On a memory file system where there is one: a disk's file system charges the process for
    # journalling the bigger file (the save's fsync), a cost of the output's size, not of exchanges.
    memory_fs = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(prefix="talvex-cost-", dir=memory_fs) as folder:
        d = Path(folder)
        bench = tool_exchanges.Bench(tool, d)
        dumps = {}
        for name, sectors in (("1k", 16), ("4k", 40)):
            card = bench.file(f"{name}.mfd", tool_exchanges.classic(sectors, tool_exchanges.classic_uid(1)))
            device = tool_exchanges.cards(card)
            dumps[name] = (card, bench.exchanges(device, "dump", "-o", str(d / f"{name}.count.mfd")),
                           [tool, "dump", "-q", "-o", str(d / f"{name}.out.mfd"), "--device", device])
        (small, large), (_, extra) = medians([dumps["1k"][2], dumps["4k"][2]], env, args.rounds)
        print(f"figure tool.cpu.dump_1k_us {small:.0f}")
        print(f"figure tool.cpu.dump_4k_us {large:.0f}")
        print(f"figure tool.cpu.exchanges_1k {dumps['1k'][1]}")
        print(f"figure tool.cpu.exchanges_4k {dumps['4k'][1]}")
        more = dumps['4k'][1] - dumps['1k'][1]
        print(f"figure tool.cpu.us_per_exchange {extra / more:.3f}")
        counted = [instructions(dumps[n][2], env) for n in ("1k", "4k")]
        if None not in counted:
            print(f"figure tool.instructions.per_exchange {(counted[1] - counted[0]) / more:.0f}")
            # The emulated reader's exchanges, the reader a real link would stand for.
            reader = [instructions(dumps[n][2], env, "emulator::Reader::exchange(*") for n in ("1k", "4k")]
            own = (counted[1] - reader[1]) - (counted[0] - reader[0])
            print(f"figure tool.instructions.own_per_exchange {own / more:.0f}")

        if loaded_libraries(tool) != loaded_libraries(hello):
            sys.exit(f"tool_cost: talvex_hello loads {loaded_libraries(hello)}, talvex {loaded_libraries(tool)}: "
                     "no floor for the start-up")
        (version, floor), _ = medians([[tool, "--version"], [hello]], env, args.rounds)
        print(f"figure tool.startup.version_us {version:.0f}")
        print(f"figure tool.startup.hello_us {floor:.0f}")
        print(f"figure tool.startup.ratio {version / floor:.2f}")
        counted = [instructions(c, env) for c in ([tool, "--version"], [hello])]
        if None not in counted:
            print(f"figure tool.instructions.startup_ratio {counted[0] / counted[1]:.2f}")

        # Against a scan of one card, per card more: the same figure at every n is a linear scan.
        sizes = (100, 300, 1000)
        images = [bench.file(f"scan_{i}.mfd", tool_exchanges.classic(
            16, bytes([0x30, i & 0xFF, (i >> 8) & 0xFF, 0x77]))) for i in range(max(sizes))]
        rounds = max(5, args.rounds // 3)
        with contextlib.ExitStack() as served:
            other_core = cores[-2] if len(cores) > 1 else None
            devices = [served.enter_context(emulator_serving(str(bin_dir / "talvex-emulator"), images[:n], env,
                                                             other_core))
                       for n in (1, *sizes)]
            _, extra = medians([[tool, "scan", "-q", "--device", d] for d in devices], env, rounds)
        for n, more in zip(sizes, extra[1:]):
            print(f"figure tool.scan.us_per_card.{n} {more / (n - 1):.2f}")
        scans = [[tool, "scan", "-q", "--device", tool_exchanges.cards(*images[:n])] for n in (1, *sizes)]
        _, extra = medians(scans, env, rounds)
        for n, more in zip(sizes, extra[1:]):
            print(f"figure tool.scan.in_process_us_per_card.{n} {more / (n - 1):.2f}")


@contextlib.contextmanager
def emulator_serving(emulator, images, env, core=None):
    """The device of a talvex-emulator serving a field of these cards on a TCP port: its CPU time
    is its own process's, outside the tool's. On a core of its own where there is one: on the
    tool's, its anticollision over a field of a thousand cards evicts the tool's caches between
    exchanges, and the tool's CPU per card grows with the field for work that is not its own."""
    pin = (lambda: os.sched_setaffinity(0, {core})) if core is not None else None
    served = subprocess.Popen([emulator, "--tcp", "0", "cards=" + ";".join(images)], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, env=env, preexec_fn=pin)
    try:
        address = served.stdout.readline().strip()
        if not address:
            sys.exit("tool_cost: talvex-emulator did not start")
        yield "tcp:" + address
    finally:
        served.terminate()
        served.wait()

if __name__ == "__main__":
    main()
