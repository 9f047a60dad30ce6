#!/usr/bin/env python3
"""Runs every fenced code block of every README.md in the tree, or checks that the block says why
it is not run: an HTML comment `<!-- not run: REASON -->` on the line before its fence.

How a block runs follows its language tag (CONTRIBUTING.md, "Code blocks in README files"):
  sh, bash   bash -euo pipefail
  c          compiled as C11 against include/talvex.h and libtalvex, then run
  cpp, c++   compiled as C++20 against the public headers and libtalvex, then run
  python     python3 with the binding in bindings/python on its path
All blocks of one README run in order in one new folder that holds links to the tree's top-level
files and folders (but not the CMake files that would let a block reconfigure the build) and
`build/default` leading to the build under test, with the build's bin/
first on PATH and PELLAM_LINK unset, so that the programs reach the emulated reader and its demo
cards. A block's background processes are stopped when it ends.

usage: readme_blocks.py SOURCE_DIR BUILD_DIR C_COMPILER CXX_COMPILER [README...]
"""
import os
import re
import signal
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(?P<fence>`{3,})(?P<tag>[^`\s]*)\s*$")
NOT_RUN = re.compile(r"^<!--\s*not run:\s*(?P<reason>\S.*?)\s*-->\s*$")
RUNNABLE = {"sh", "bash", "c", "cpp", "c++", "python"}
SKIPPED_FOLDERS = {".git", "build"}
# Not linked into a block's folder: a block that would configure or build the tree there (one
# marked as not run, or one that should have been) fails at once instead of reconfiguring the
# build under test through build/default.
UNLINKED = SKIPPED_FOLDERS | {"CMakePresets.json", "CMakeLists.txt"}
TIME_LIMIT = 120


class Block:
    def __init__(self, readme, line, tag, code, not_run):
        self.readme, self.line, self.tag, self.code, self.not_run = readme, line, tag, code, not_run

    def where(self):
        return f"{self.readme}:{self.line}"


def blocks_of(path, relative):
    """The fenced blocks of one Markdown file, with the not-run reason on the line before each."""
    lines = open(path, encoding="utf-8").read().splitlines()
    blocks, index = [], 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        fence = opening.group("fence")
        end = index + 1
        while end < len(lines) and not re.match(rf"^{fence}\s*$", lines[end]):
            end += 1
        before = NOT_RUN.match(lines[index - 1]) if index > 0 else None
        blocks.append(Block(relative, index + 1, opening.group("tag").lower(), "\n".join(lines[index + 1 : end]) + "\n",
                            before.group("reason") if before else None))
        index = end + 1
    return blocks


def readmes(source):
    for folder, folders, names in os.walk(source):
        folders[:] = sorted(f for f in folders if f not in SKIPPED_FOLDERS and not f.startswith("build"))
        if "README.md" in names:
            path = os.path.join(folder, "README.md")
            yield path, os.path.relpath(path, source)


def run_stopping_children(command, cwd, environment, stdin_text=None):
    """Runs command in a session of its own; whatever it left running is stopped when it ends."""
    with tempfile.TemporaryFile("w+") as output:
        process = subprocess.Popen(command, cwd=cwd, env=environment, stdout=output, stderr=subprocess.STDOUT,
                                   stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL,
                                   text=True, start_new_session=True)
        try:
            process.communicate(stdin_text, timeout=TIME_LIMIT)
            status = process.returncode
        except subprocess.TimeoutExpired:
            status = f"no end within {TIME_LIMIT} s"
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        output.seek(0)
        return status, output.read()


class Runner:
    def __init__(self, source, build, c_compiler, cxx_compiler):
        self.source, self.build = source, build
        self.c_compiler, self.cxx_compiler = c_compiler, cxx_compiler
        self.environment = {k: v for k, v in os.environ.items() if k not in ("PELLAM_LINK", "LD_LIBRARY_PATH")}
        self.environment["PATH"] = os.path.join(build, "bin") + os.pathsep + os.environ.get("PATH", "")
        self.environment["PYTHONPATH"] = os.path.join(source, "bindings", "python")
        self.environment["TALVEX_LIBRARY"] = os.path.join(build, "lib", "libtalvex.so")

    def folder_for(self, work):
        """A folder that looks like the top of the tree, its build/default the build under test."""
        for name in os.listdir(self.source):
            if name not in UNLINKED:
                os.symlink(os.path.join(self.source, name), os.path.join(work, name))
        os.makedirs(os.path.join(work, "build"))
        os.symlink(self.build, os.path.join(work, "build", "default"))

    def compile_command(self, tag, source_file, program):
        library = os.path.join(self.build, "lib")
        includes = ["-I", os.path.join(self.source, "include")]
        if tag == "c":
            return [self.c_compiler, "-std=c11", *includes, source_file, "-o", program, f"-L{library}", "-ltalvex",
                    f"-Wl,-rpath,{library}"]
        for folder in ("client", "cardrules"):
            public = os.path.join(self.source, folder, "include")
            if os.path.isdir(public):
                includes += ["-I", public]
        libraries = [f"-L{library}", "-ltalvex"]
        # The C++ client library is static: the card rules it is built on come with it.
        if any(os.path.exists(os.path.join(library, f"libtalvex_client.{kind}")) for kind in ("so", "a")):
            libraries[1:1] = ["-ltalvex_client", "-ltalvex_cardrules"]
        return [self.cxx_compiler, "-std=c++20", *includes, source_file, "-o", program, *libraries,
                f"-Wl,-rpath,{library}"]

    def run(self, block, work, number):
        if block.tag in ("sh", "bash"):
            return run_stopping_children(["bash", "-euo", "pipefail", "-s"], work, self.environment, block.code)
        if block.tag == "python":
            return run_stopping_children([sys.executable, "-"], work, self.environment, block.code)
        suffix = ".c" if block.tag == "c" else ".cpp"
        source_file = os.path.join(work, f".readme_block_{number}{suffix}")
        program = os.path.join(work, f".readme_block_{number}")
        with open(source_file, "w", encoding="utf-8") as f:
            f.write(block.code)
        status, output = run_stopping_children(self.compile_command(block.tag, source_file, program), work,
                                               self.environment)
        if status != 0:
            return status, "compiling: " + output
        return run_stopping_children([program], work, self.environment)


def check(blocks, runner):
    """Problems of one README's blocks, run in order in one folder."""
    problems, ran = [], 0
    with tempfile.TemporaryDirectory() as work:
        runner.folder_for(work)
        for number, block in enumerate(blocks):
            if block.not_run is not None:
                continue
            if block.tag not in RUNNABLE:
                problems.append(f"{block.where()}: a ```{block.tag} block can not run: give the reason in"
                                " <!-- not run: REASON --> on the line before it")
                continue
            status, output = runner.run(block, work, number)
            ran += 1
            if status != 0:
                tail = "\n".join(output.splitlines()[-30:])
                problems.append(f"{block.where()}: ```{block.tag} block failed ({status}):\n{block.code}---\n{tail}")
    return problems, ran


def main(source, build, c_compiler, cxx_compiler, only):
    runner = Runner(os.path.realpath(source), os.path.realpath(build), c_compiler, cxx_compiler)
    problems, ran, skipped = [], 0, 0
    for path, relative in readmes(runner.source):
        if only and relative not in only:
            continue
        blocks = blocks_of(path, relative)
        found, count = check(blocks, runner)
        problems += found
        ran += count
        skipped += sum(1 for b in blocks if b.not_run is not None)
    if problems:
        print("\n\n".join(problems))
        return 1
    print(f"{ran} README blocks ran, {skipped} marked as not run with their reasons")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    sys.exit(main(*sys.argv[1:5], set(sys.argv[5:])))
