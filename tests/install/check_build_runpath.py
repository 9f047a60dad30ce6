#!/usr/bin/env python3
"""No program or library of the build tree searches the current directory for its libraries: the
loader reads an empty RUNPATH entry as ".", so a program run from a folder holding a library of
the same name would load that one.

    check_build_runpath.py BUILD_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_install import dynamic_entries, elf_files  # noqa: E402


def main():
    build = sys.argv[1]
    problems, checked = [], 0
    for folder in ("bin", "lib"):
        for path in elf_files(os.path.join(build, folder)):
            checked += 1
            for tag, value in dynamic_entries(path):
                if tag in ("RPATH", "RUNPATH") and "" in value.split(":"):
                    problems.append(f"{path}: {tag} [{value}] has an empty entry")
    if not checked:
        problems.append(f"no ELF file under {build}/bin or {build}/lib")
    print("\n".join(problems) or f"{checked} files, no empty search path entry")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
