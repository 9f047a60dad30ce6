"""The wheel as a user gets it: installed by pip into a fresh virtual environment, then used from
a folder of its own with no variable pointing anywhere. Run by the system's Python, whose pip
installs offline.

    wheel_test.py WHEEL_FOLDER [SOURCE LIBRARY]

With SOURCE (bindings/python) and LIBRARY (a built libtalvex), the source tree is also installed
the way the README shows, offline, and used with TALVEX_LIBRARY.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

WHEEL_FOLDER = Path(sys.argv.pop(1)) if len(sys.argv) > 1 else Path("dist")
SOURCE = Path(sys.argv.pop(1)) if len(sys.argv) > 2 else None
LIBRARY = Path(sys.argv.pop(1)) if len(sys.argv) > 1 else None
# A wheel a user downloads whole: the libraries without their debugging information.
MOST_BYTES = 1_000_000

# Scans the demo cards and reports where each library was loaded from.
USER_PROGRAM = """
import talvex
with talvex.Reader(device="emulator:demo") as reader:
    print(sorted(card.type.value for card in reader.scan()))
with talvex.Reader() as reader:
    print(len(list(reader.scan())))
for line in open("/proc/self/maps"):
    if "libtalvex" in line or "libpellam" in line:
        print(line.split()[-1])
"""


class Wheel(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        wheels = sorted(WHEEL_FOLDER.glob("talvex-*.whl"))
        if len(wheels) != 1:
            raise AssertionError(f"expected one wheel in {WHEEL_FOLDER}, found {wheels}")
        cls.wheel = wheels[0]

    def test_a_platform_wheel_that_carries_both_libraries(self) -> None:
        tags = self.wheel.name[:-len(".whl")].split("-")[-3:]
        self.assertEqual(tags[:2], ["py3", "none"])
        self.assertNotEqual(tags[2], "any")
        with zipfile.ZipFile(self.wheel) as archive:
            names = set(archive.namelist())
        for name in ("talvex/libtalvex.so", "talvex/libpellam.so", "talvex/__init__.py",
                     "talvex/py.typed", "talvex/ndef.py"):
            self.assertIn(name, names)

    def test_small_with_stripped_libraries(self) -> None:
        self.assertLess(self.wheel.stat().st_size, MOST_BYTES)
        with zipfile.ZipFile(self.wheel) as archive:
            for name in ("talvex/libtalvex.so", "talvex/libpellam.so"):
                data = archive.read(name)
                self.assertNotIn(b".debug_info", data, name)

    @unittest.skipIf(SOURCE is None, "no source tree given")
    def test_the_source_tree_installs_offline_as_the_readme_says(self) -> None:
        assert SOURCE is not None and LIBRARY is not None
        with tempfile.TemporaryDirectory() as folder:
            # pip builds in the tree it is given: a copy, so that the checkout stays clean.
            source = Path(folder) / "python"
            shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(
                "__pycache__", "build", "*.egg-info", "*.so", "*.so.*", "*.dll", "*.DLL"))
            venv = Path(folder) / "venv"
            subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                           check=True)
            python = venv / "bin" / "python"
            subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation",
                            "--no-index", "--quiet", "--disable-pip-version-check", str(source)],
                           check=True, env={**os.environ, "PIP_NO_INPUT": "1"})
            env = {k: v for k, v in os.environ.items()
                   if k not in ("PELLAM_LINK", "PYTHONPATH", "LD_PRELOAD")}
            env["TALVEX_LIBRARY"] = str(LIBRARY)
            elsewhere = Path(folder) / "elsewhere"
            elsewhere.mkdir()
            done = subprocess.run([str(python), "-c", USER_PROGRAM], env=env, cwd=elsewhere,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout.splitlines()[1], "3")

    def test_installed_in_a_fresh_environment_it_works_with_no_variable(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            venv = Path(folder) / "venv"
            subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
            python = venv / "bin" / "python"
            subprocess.run([str(python), "-m", "pip", "install", "--no-index", "--quiet",
                            "--disable-pip-version-check", str(self.wheel)], check=True)
            env = {k: v for k, v in os.environ.items()
                   if k not in ("TALVEX_LIBRARY", "PELLAM_LINK", "PYTHONPATH", "LD_LIBRARY_PATH",
                                "LD_PRELOAD")}
            elsewhere = Path(folder) / "elsewhere"
            elsewhere.mkdir()
            done = subprocess.run([str(python), "-c", USER_PROGRAM], env=env, cwd=elsewhere,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            lines = done.stdout.splitlines()
            self.assertEqual(lines[0], "['Classic 1K', 'ISO 14443-4', 'Ultralight/NTAG']")
            self.assertEqual(lines[1], "3")  # no PELLAM_LINK: the demo cards
            loaded = set(lines[2:])
            package = next((venv / "lib").glob("python3*/site-packages/talvex")).resolve()
            self.assertEqual(loaded, {str(package / "libtalvex.so"),
                                      str(package / "libpellam.so")})


if __name__ == "__main__":
    unittest.main()
