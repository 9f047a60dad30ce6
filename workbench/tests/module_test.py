#!/usr/bin/env python3
"""The workbench's HTTP server as a module that `talvex ui` alone loads: the tool itself loads no
HTTP or TLS library, and the module is taken only from its place beside the tool, only when no
other user could have written it; every other command runs without it."""
import http.client
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

TALVEX = os.environ["TALVEX"]
MODULE = os.environ["TALVEX_HTTP_MODULE"]
HELLO = os.environ.get("TALVEX_HELLO", "")
OTHER_LIBRARY = os.environ["TALVEX_OTHER_LIBRARY"]  # a shared library that is not the module

# What cpp-httplib brings; none of it may load with the tool.
HTTP_AND_TLS = ("libcpp-httplib", "libssl", "libcrypto", "libz.", "libbrotli")


def needed(binary):
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def loaded(binary):
    """The libraries the loader maps at start, by name."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    names = {line.split()[0] for line in out.splitlines() if line.strip()}
    return {os.path.basename(n) for n in names if not n.startswith("linux-vdso")}


class StartUpLibraries(unittest.TestCase):
    def test_the_tool_links_no_http_or_tls_library_and_the_module_does(self):
        tool = needed(TALVEX)
        self.assertIn("libtalvex.so.1", tool)
        for library in HTTP_AND_TLS:
            self.assertFalse([n for n in tool if n.startswith(library)], f"talvex links {library}")
        self.assertTrue([n for n in needed(MODULE) if n.startswith("libcpp-httplib")])
        for library in HTTP_AND_TLS:
            self.assertFalse([n for n in loaded(TALVEX) if n.startswith(library)], f"talvex loads {library}")

    @unittest.skipUnless(HELLO, "talvex_hello is not built")
    def test_the_start_up_benchmark_floor_loads_what_the_tool_loads(self):
        # bench/tool_cost.py holds `talvex --version` to talvex_hello: that is a fair floor only
        # while both load the same libraries.
        self.assertEqual(loaded(HELLO), loaded(TALVEX))


class ModuleLayout(unittest.TestCase):
    """A copy of the build's bin/ and the module at its place relative to it."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="talvex-module-")
        relative = os.path.relpath(MODULE, os.path.dirname(TALVEX))
        self.tool = os.path.join(self.top, "bin", "talvex")
        self.module = os.path.normpath(os.path.join(self.top, "bin", relative))
        os.makedirs(os.path.dirname(self.tool))
        os.makedirs(os.path.dirname(self.module))
        shutil.copy2(TALVEX, self.tool)
        shutil.copy2(MODULE, self.module)
        os.chmod(self.module, 0o644)
        self.link_libraries()

    def link_libraries(self):
        # The tool finds its libraries relative to itself, as installed: the copy gets them too.
        built = os.path.normpath(os.path.join(os.path.dirname(TALVEX), "..", "lib"))
        copied = os.path.join(self.top, "lib")
        os.makedirs(copied, exist_ok=True)
        names = set(needed(TALVEX))
        for name in list(names):
            if os.path.exists(os.path.join(built, name)):
                names.update(needed(os.path.join(built, name)))
        for name in names:
            if os.path.exists(os.path.join(built, name)) and not os.path.exists(os.path.join(copied, name)):
                os.symlink(os.path.join(built, name), os.path.join(copied, name))

    def tearDown(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def run_tool(self, *args, cwd=None):
        return subprocess.run([self.tool, *args], capture_output=True, text=True, timeout=30, cwd=cwd or self.top)

    def ui(self, cwd=None):
        return self.run_tool("--device", "emulator:demo", "ui", "--dir", self.top, cwd=cwd)

    def assert_refused(self, result, *words):
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertNotIn("http://", result.stdout)
        self.assertIn(self.module, result.stderr)
        for word in words:
            self.assertIn(word, result.stderr)

    def test_ui_serves_from_the_copy(self):
        process = subprocess.Popen([self.tool, "--device", "emulator:demo", "ui", "--dir", self.top],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=self.top)
        try:
            url = process.stdout.readline().strip()
            self.assertTrue(url.startswith("http://127.0.0.1:"), process.stderr.read() if not url else url)
            hostport, token = url[len("http://"):].rstrip("/").split("/")
            connection = http.client.HTTPConnection(hostport, timeout=20)
            connection.request("GET", "/api/field", headers={"X-Talvex-Token": token})
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            self.assertIn(b"D3401C7A", response.read())
            connection.close()
        finally:
            process.terminate()
            self.assertEqual(process.wait(10), 0)
            process.stdout.close()
            process.stderr.close()

    def test_a_missing_module_fails_ui_alone(self):
        os.remove(self.module)
        # A module where the current folder would lead, or planted in it, is not taken.
        planted = os.path.join(self.top, "elsewhere")
        os.makedirs(os.path.join(planted, "bin"))
        plant = os.path.normpath(os.path.join(planted, "bin", os.path.relpath(self.module, os.path.dirname(self.tool))))
        os.makedirs(os.path.dirname(plant))
        shutil.copy2(MODULE, plant)
        shutil.copy2(MODULE, os.path.join(planted, "bin", os.path.basename(MODULE)))
        self.assert_refused(self.ui(cwd=os.path.join(planted, "bin")), "missing")
        version = self.run_tool("--version")
        self.assertEqual(version.returncode, 0, version.stderr)
        scan = self.run_tool("--device", "emulator:demo", "scan")
        self.assertEqual(scan.returncode, 0, scan.stderr)
        self.assertIn("D3401C7A", scan.stdout)

    def test_a_module_that_is_not_the_tools_is_refused(self):
        def writable_by_others():
            os.chmod(self.module, 0o646)

        def a_folder():
            os.remove(self.module)
            os.mkdir(self.module)

        def not_a_library():
            with open(self.module, "wb") as f:
                f.write(b"\x7fELF not really")

        def another_library():
            shutil.copyfile(OTHER_LIBRARY, self.module)

        cases = [
            (writable_by_others, ("any user may write to it",)),
            (a_folder, ("not a regular file",)),
            (not_a_library, ("cannot load",)),
            (another_library, ("is not the workbench's HTTP server",)),
        ]
        for prepare, words in cases:
            with self.subTest(case=prepare.__name__):
                self.tearDown()
                self.setUp()
                prepare()
                self.assert_refused(self.ui(), *words)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to give the module to another user")
    def test_a_module_of_another_user_is_refused(self):
        os.chown(self.module, 65534, 65534)
        self.assert_refused(self.ui(), "belongs to user 65534")
        # Followed through a link, the file itself decides.
        target = os.path.join(self.top, "foreign.so")
        os.rename(self.module, target)
        os.symlink(target, self.module)
        self.assert_refused(self.ui(), "belongs to user 65534")
        os.chown(target, 0, 0)
        os.chmod(target, stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP | stat.S_IROTH)
        started = subprocess.Popen([self.tool, "--device", "emulator:demo", "ui", "--dir", self.top],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            self.assertTrue(started.stdout.readline().startswith("http://"))
        finally:
            started.terminate()
            started.wait(10)
            started.stdout.close()


if __name__ == "__main__":
    unittest.main()
