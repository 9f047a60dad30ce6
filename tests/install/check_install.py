#!/usr/bin/env python3
"""Installs the build into a temporary prefix, checks what landed there, and builds two consumers
outside the tree as other projects would: the examples with find_package(talvex), and one
example with pkg-config and the compiler alone. Both run against the emulated reader of the
installed link library, with no LD_LIBRARY_PATH.

usage: check_install.py CMAKE BUILD_DIR SOURCE_DIR C_COMPILER [--pcsc] [--client] [--cxx=CXX] [--expect=PATH...]
(--pcsc: the PC/SC driver was built and must be installed; --client: the C++ client library was,
and a C++ program of its own is built against talvex::client too; --expect=PATH: a generated
file, such as a man page, that must be installed at PATH under the prefix; --cxx: the C++
compiler, with which the client's example is also built through pkg-config alone)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


def clean_environment():
    """The environment of a user's shell: nothing that points into the build or picks a link."""
    environment = {k: v for k, v in os.environ.items() if k not in ("LD_LIBRARY_PATH", "PELLAM_LINK")}
    return environment


def elf_files(prefix):
    for folder, _, names in os.walk(prefix):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        yield path


def dynamic_entries(path):
    """(tag, value) of the ELF's dynamic section, as readelf shows them."""
    out = run(["readelf", "-d", path])
    return re.findall(r"\((\w+)\)\s+[^:]+:\s*\[([^\]]*)\]", out)


# The reader.conf.d entry is an example to copy, never a file pcscd reads from the package.
PCSC_ENTRY = "share/doc/talvex-pcsc/examples/reader.conf.d/talvex"
PCSC_FILES = ["lib/pcsc/drivers/serial/libtalvex_ifd.so", PCSC_ENTRY]


def check_layout(prefix, pcsc, more, problems):
    expected = ["include/talvex.h", "include/pellam.h", "bin/talvex", "bin/talvex-emulator",
                "lib/cmake/talvex/talvexConfig.cmake", "lib/cmake/talvex/talvexConfigVersion.cmake",
                "lib/cmake/talvex/talvexTargets.cmake", "lib/pkgconfig/talvex.pc", "lib/pkgconfig/pellam.pc",
                "lib/libpellam.so", "share/talvex/csharp/Talvex.cs", "share/talvex/csharp/Reader.cs",
                "share/talvex/csharp/talvex.config"] + (PCSC_FILES if pcsc else []) + more
    for relative in expected:
        if not os.path.exists(os.path.join(prefix, relative)):
            problems.append(f"not installed: {relative}")
    library = os.path.join(prefix, "lib", "libtalvex.so")
    real = [n for n in os.listdir(os.path.join(prefix, "lib")) if re.fullmatch(r"libtalvex\.so\.\d+\.\d+\.\d+", n)]
    if not real:
        problems.append("no libtalvex.so.X.Y.Z")
        return
    soname = dict(dynamic_entries(os.path.join(prefix, "lib", real[0]))).get("SONAME")
    major = real[0].split(".")[2]
    if soname != f"libtalvex.so.{major}":
        problems.append(f"libtalvex's SONAME is {soname}, not libtalvex.so.{major}")
    for link, target in ((library, f"libtalvex.so.{major}"), (os.path.join(prefix, "lib", f"libtalvex.so.{major}"), real[0])):
        if not os.path.islink(link) or os.readlink(link) != target:
            problems.append(f"{link} is not a link to {target}")
    if not pcsc:
        return
    if os.path.exists(os.path.join(prefix, "etc")):
        problems.append("installed into etc/: " + ", ".join(os.listdir(os.path.join(prefix, "etc"))))
    entry = open(os.path.join(prefix, PCSC_ENTRY)).read()
    if f"LIBPATH      {prefix}/lib/pcsc/drivers/serial/libtalvex_ifd.so" not in entry:
        problems.append(f"the reader.conf.d entry does not name the installed driver:\n{entry}")


def check_no_build_paths(prefix, build_dir, source_dir, problems):
    """No installed file names the build or source tree, and every search path is relative to the
    file itself."""
    needles = {os.path.realpath(build_dir).encode(), os.path.realpath(source_dir).encode()}
    for folder, _, names in os.walk(prefix):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                continue
            data = open(path, "rb").read()
            for needle in needles:
                if needle in data:
                    problems.append(f"{path} contains {needle.decode()}")
    for path in elf_files(prefix):
        for tag, value in dynamic_entries(path):
            if tag in ("RPATH", "RUNPATH") and any(not p.startswith("$ORIGIN") for p in value.split(":")):
                problems.append(f"{path}: {tag} {value}")
            if tag == "NEEDED" and "/" in value:
                problems.append(f"{path}: needs {value} by path")


def check_find_package_consumer(cmake, prefix, examples, work, problems):
    """The examples as a project of their own, finding the installed package, and their tests."""
    build = os.path.join(work, "find_package")
    environment = clean_environment()
    run([cmake, "-S", examples, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_BUILD_TYPE=Release"],
        env=environment)
    run([cmake, "--build", build], env=environment)
    ctest = os.path.join(os.path.dirname(cmake), "ctest")
    out = run([ctest, "--test-dir", build, "--output-on-failure"], env=environment)
    if "100% tests passed" not in out:
        problems.append(f"the examples' tests against the installed library:\n{out}")
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    if f"talvex_DIR:PATH={prefix}/lib/cmake/talvex" not in cache:
        problems.append("find_package(talvex) did not take the installed package")


CLIENT_PROJECT = """cmake_minimum_required(VERSION 3.25)
project(client_consumer LANGUAGES CXX)
find_package(talvex 1.5 REQUIRED)
add_executable(ndef_reader ndef_reader.cpp)
target_link_libraries(ndef_reader PRIVATE talvex::client)
"""


def check_client_consumer(cmake, prefix, source_dir, work, problems):
    """The client library's own example, built as another project's program on talvex::client."""
    project = os.path.join(work, "client_consumer")
    os.makedirs(project)
    shutil.copy(os.path.join(source_dir, "client", "examples", "ndef_reader.cpp"), project)
    with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
        f.write(CLIENT_PROJECT)
    build = os.path.join(project, "build")
    environment = clean_environment()
    run([cmake, "-S", project, "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}"], env=environment)
    run([cmake, "--build", build], env=environment)
    out = run([os.path.join(build, "ndef_reader")], env=environment)
    if "D3401C7A" not in out:
        problems.append(f"the talvex::client consumer printed:\n{out}")


def check_pkg_config_consumer(compiler, prefix, examples, work, problems):
    environment = clean_environment()
    environment["PKG_CONFIG_PATH"] = os.path.join(prefix, "lib", "pkgconfig")
    environment.pop("PKG_CONFIG_LIBDIR", None)
    flags = run(["pkg-config", "--cflags", "--libs", "talvex"], env=environment).split()
    libdir = run(["pkg-config", "--variable=libdir", "talvex"], env=environment).strip()
    version = run(["pkg-config", "--modversion", "talvex"], env=environment).strip()
    program = os.path.join(work, "read_block")
    run([compiler, "-std=c11", os.path.join(examples, "read_block.c"), "-o", program, *flags,
         f"-Wl,-rpath,{libdir}"], env=environment)
    out = run([program], env=environment)
    if "block 4: 03 25 D1 01" not in out:
        problems.append(f"the pkg-config consumer read: {out}")
    if not re.fullmatch(r"\d+\.\d+\.\d+", version):
        problems.append(f"talvex.pc has the version {version!r}")


def check_client_pkg_config_consumer(cxx, prefix, source_dir, work, problems):
    """The client library's example built with pkg-config alone: talvex-client.pc must carry
    what the compiler needs, C++20 included, and Debian 12's g++ 12 defaults to C++17."""
    environment = clean_environment()
    environment["PKG_CONFIG_PATH"] = os.path.join(prefix, "lib", "pkgconfig")
    environment.pop("PKG_CONFIG_LIBDIR", None)
    flags = run(["pkg-config", "--cflags", "--libs", "talvex-client"], env=environment).split()
    libdir = run(["pkg-config", "--variable=libdir", "talvex"], env=environment).strip()
    program = os.path.join(work, "ndef_reader_pc")
    run([cxx, os.path.join(source_dir, "client", "examples", "ndef_reader.cpp"), "-o", program, *flags,
         f"-Wl,-rpath,{libdir}"], env=environment)
    out = run([program], env=environment)
    if "D3401C7A" not in out:
        problems.append(f"the talvex-client pkg-config consumer printed:\n{out}")


def check_installed_programs(prefix, problems):
    environment = clean_environment()
    out = run([os.path.join(prefix, "bin", "talvex"), "scan"], env=environment)
    if "D3401C7A" not in out.replace(" ", ""):
        problems.append(f"the installed talvex scan printed:\n{out}")
    run([os.path.join(prefix, "bin", "talvex-emulator"), "--help"], env=environment)


def check_pcsc_driver(prefix, problems):
    """Loaded as pcscd loads it, the driver takes libtalvex and libpellam from the prefix."""
    driver = os.path.join(prefix, "lib/pcsc/drivers/serial/libtalvex_ifd.so")
    probe = ("import ctypes, sys; ctypes.CDLL(sys.argv[1]); "
             "print('\\n'.join(sorted({l.split()[-1] for l in open('/proc/self/maps') "
             "if 'libtalvex.so' in l or 'libpellam' in l})))")
    loaded = run([sys.executable, "-c", probe, driver], env=clean_environment()).split()
    libdir = os.path.join(prefix, "lib")
    names = {os.path.basename(p) for p in loaded}
    if any(os.path.dirname(p) != libdir for p in loaded) or "libpellam.so" not in names \
            or not any(n.startswith("libtalvex.so") for n in names):
        problems.append(f"the driver loaded {loaded}, not the libraries of {libdir}")


def main(cmake, build_dir, source_dir, compiler, pcsc, client, expected, cxx):
    problems = []
    with tempfile.TemporaryDirectory() as work:
        work = os.path.realpath(work)
        prefix = os.path.join(work, "prefix")
        run([cmake, "--install", build_dir, "--prefix", prefix])
        # The consumers are built from a copy, outside the source tree.
        examples = shutil.copytree(os.path.join(source_dir, "examples"), os.path.join(work, "examples"))
        check_layout(prefix, pcsc, expected, problems)
        check_no_build_paths(prefix, build_dir, source_dir, problems)
        check_installed_programs(prefix, problems)
        if pcsc:
            check_pcsc_driver(prefix, problems)
        check_find_package_consumer(cmake, prefix, examples, work, problems)
        check_pkg_config_consumer(compiler, prefix, examples, work, problems)
        if client:
            check_client_consumer(cmake, prefix, source_dir, work, problems)
            if cxx:
                check_client_pkg_config_consumer(cxx, prefix, source_dir, work, problems)
    if problems:
        print("\n".join(problems))
        return 1
    print("installed, found by find_package and pkg-config, run without LD_LIBRARY_PATH")
    return 0


if __name__ == "__main__":
    arguments = sys.argv[1:]
    expected = [a.split("=", 1)[1] for a in arguments if a.startswith("--expect=")]
    cxx = next((a.split("=", 1)[1] for a in arguments if a.startswith("--cxx=")), None)
    options = {a for a in arguments if a.startswith("--") and not a.startswith(("--expect=", "--cxx="))}
    arguments = [a for a in arguments if not a.startswith("--")]
    if len(arguments) != 4 or options - {"--pcsc", "--client"}:
        raise SystemExit(__doc__)
    sys.exit(main(*arguments, "--pcsc" in options, "--client" in options, expected, cxx))
