"""A private pcscd for tests and benchmarks: its own reader.conf folder, its own socket (handed
over the way systemd's socket activation does, so that it cannot clash with a system pcscd), and
the handler pointed at the emulated reader. Stopped on leaving the `with` block, whatever happens.

Clients in this process must import smartcard only after PCSCLITE_CSOCK_NAME is set, which
`Pcscd.__enter__` does.
"""
import ctypes
import os
import shutil
import signal
import socket
import tempfile
import time

READER_NAME = "TALVEX emulated reader"
SYSTEM_PID_FILE = "/run/pcscd/pcscd.pid"
PR_SET_PDEATHSIG = 1


class Skip(Exception):
    """The machine cannot run a private pcscd; the test is skipped, not failed."""


def system_pcscd_running():
    try:
        with open(SYSTEM_PID_FILE) as f:
            os.kill(int(f.read().strip()), 0)
        return True
    except (OSError, ValueError):
        return False


class Pcscd:
    # connection: the DEVICENAME, made from the private folder (where an out= file may live).
    # debug: pcscd logs every call, which tests read when they fail; a benchmark turns it off, as
    # the logging costs more than the rest of pcscd's work.
    def __init__(self, pcscd, handler, connection, log_name="pcscd.log", debug=True):
        self.pcscd, self.handler, self.make_connection = pcscd, os.path.abspath(handler), connection
        self.log_name = log_name
        self.debug = debug
        self.pid = None
        self.folder = None

    def path(self, name):
        return os.path.join(self.folder, name)

    def __enter__(self):
        if os.geteuid() != 0:
            raise Skip("pcscd keeps its pid file in /run/pcscd, which needs root")
        # Another run of this harness finishes soon; a system pcscd does not.
        for _ in range(600):
            if not system_pcscd_running():
                break
            time.sleep(0.1)
        else:
            raise Skip("another pcscd is running; a second one would take over its pid file")
        self.folder = tempfile.mkdtemp(prefix="talvex-pcscd-")
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        conf = self.path("reader.conf.d")
        os.mkdir(conf)  # pcscd reads every file in it: nothing else goes there
        with open(os.path.join(conf, "talvex"), "w") as f:
            f.write(f'FRIENDLYNAME "{READER_NAME}"\n'
                    f'DEVICENAME "{self.make_connection(self.folder)}"\n'
                    f'LIBPATH {self.handler}\n')
        socket_path = self.path("pcscd.comm")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(socket_path)
        listener.listen(16)
        log = os.open(self.path(self.log_name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        # Looked up before the fork: the child only calls it.
        prctl = ctypes.CDLL(None, use_errno=True).prctl
        parent = os.getpid()
        pid = os.fork()
        if pid == 0:
            try:
                # pcscd dies with this process however it ends, a SIGKILL or a hard time-out
                # included, where __exit__ never runs.
                prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
                if os.getppid() != parent:
                    os._exit(127)
                if listener.fileno() != 3:
                    os.dup2(listener.fileno(), 3)
                os.set_inheritable(3, True)
                os.dup2(log, 1)
                os.dup2(log, 2)
                # A PELLAM_LINK to no reader in pcscd's environment: the DEVICENAME must be what opens the link.
                env = dict(os.environ, LISTEN_FDS="1", LISTEN_PID=str(os.getpid()), PELLAM_LINK="null")
                arguments = [self.pcscd, "--foreground"] + (["--debug"] if self.debug else []) + ["-c", conf]
                os.execve(self.pcscd, arguments, env)
            finally:
                os._exit(127)
        self.pid = pid
        listener.close()
        os.close(log)
        os.environ["PCSCLITE_CSOCK_NAME"] = socket_path

    def log(self):
        try:
            with open(self.path(self.log_name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.pid is None:
            return
        os.kill(self.pid, signal.SIGTERM)
        for _ in range(50):
            if os.waitpid(self.pid, os.WNOHANG)[0]:
                break
            time.sleep(0.1)
        else:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        self.pid = None

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            os.environ.pop("PCSCLITE_CSOCK_NAME", None)
            if self.folder:
                shutil.rmtree(self.folder, ignore_errors=True)
        return False
