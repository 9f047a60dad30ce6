"""libtalvex copied together with a libpellam takes the copy beside it, not the one it was built with."""
import ctypes
import os
import shutil
import sys
import tempfile


def main(talvex: str, pellam: str) -> int:
    with tempfile.TemporaryDirectory() as folder:
        copy = os.path.join(folder, os.path.basename(talvex))
        shutil.copy(talvex, copy)
        shutil.copy(pellam, os.path.join(folder, "libpellam.so"))
        os.environ.pop("LD_LIBRARY_PATH", None)
        ctypes.CDLL(copy)
        with open("/proc/self/maps") as maps:
            loaded = {line.split()[-1] for line in maps if "libpellam" in line}
        expected = os.path.realpath(os.path.join(folder, "libpellam.so"))
        if {os.path.realpath(p) for p in loaded} != {expected}:
            print(f"libpellam loaded from {sorted(loaded)}, expected {expected}")
            return 1
    print("libpellam taken from beside libtalvex")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
