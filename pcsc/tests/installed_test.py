#!/usr/bin/env python3
"""The handler installed as pcsc/README.md says: copied with libtalvex and libpellam into one
folder. Loaded from there, every TALVEX library it needs must come from that folder, so that it
keeps working once the build tree is gone."""
import ctypes
import os
import shutil
import sys
import tempfile


def main():
    handler = os.path.abspath(sys.argv[1])
    built = os.path.dirname(handler)
    with tempfile.TemporaryDirectory() as folder:
        folder = os.path.realpath(folder)
        for name in os.listdir(built):
            if name == os.path.basename(handler) or name.startswith("libtalvex.so") or name == "libpellam.so":
                shutil.copy(os.path.join(built, name), folder, follow_symlinks=False)
        ctypes.CDLL(os.path.join(folder, os.path.basename(handler)))
        with open("/proc/self/maps") as maps:
            loaded = {line.split()[-1] for line in maps if "libtalvex" in line or "libpellam" in line}
    names = sorted(os.path.basename(path) for path in loaded)
    elsewhere = sorted(path for path in loaded if os.path.dirname(path) != folder)
    if elsewhere or not any(n.startswith("libpellam") for n in names) or \
            not any(n.startswith("libtalvex.so") for n in names):
        print(f"loaded {sorted(loaded)}; not from {folder}: {elsewhere}")
        return 1
    print("loaded from the handler's folder:", ", ".join(names))
    return 0


if __name__ == "__main__":
    sys.exit(main())
