"""The demo server in a process of its own for the module's tests.

ctest passes where things are: SPECDBI_PYTHON_MODULE_DIR (the built module),
SPECDBI_DEMO_SERVER, SPECDBI_DEMO_DATABASE and SPECDBI_TOOL. Each server gets
a runtime folder of its own, so that tests never meet another server.
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.environ.get("SPECDBI_PYTHON_MODULE_DIR", ""))

# A build whose module this interpreter cannot load (TSan) collects nothing;
# ctest takes pytest's status 5 for that as a skip.
SKIP = os.environ.get("SPECDBI_PYTHON_SKIP", "")


def pytest_ignore_collect(collection_path, config):
    return True if SKIP and collection_path.suffix == ".py" else None


def pytest_report_header(config):
    return f"skipped: {SKIP}" if SKIP else None


def _die_with_parent():
    # A test run that crashes takes its servers with it (PR_SET_PDEATHSIG).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


class DemoServer:
    """specdbi_demo_server serving the database, published in a fresh folder."""

    def __init__(self, database, **environment):
        self.folder = tempfile.mkdtemp(prefix="specdbi-python-")
        os.chmod(self.folder, 0o700)
        self.env = dict(os.environ, IPC2_RUNTIME_DIR=self.folder)
        self.log = os.path.join(self.folder, "server.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                [os.environ["SPECDBI_DEMO_SERVER"], database], env=dict(self.env, **environment),
                stdout=subprocess.PIPE, stderr=log, text=True, preexec_fn=_die_with_parent)
        # "ready" says clients may connect; a generous bound for loaded CI.
        deadline = time.monotonic() + 60
        line = self.process.stdout.readline()
        while line and "ready" not in line and time.monotonic() < deadline:
            line = self.process.stdout.readline()
        if "ready" not in line:
            self.stop()
            raise RuntimeError("the demo server did not start")

    def logged(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def use(self):
        # The runtime reads the folder at each connection.
        os.environ["IPC2_RUNTIME_DIR"] = self.folder

    def pause(self):
        """SIGSTOP, returning once the kernel shows the process stopped."""
        os.kill(self.process.pid, signal.SIGSTOP)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(f"/proc/{self.process.pid}/stat", encoding="ascii") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "T":
                    return
            time.sleep(0.001)
        raise RuntimeError("the demo server did not stop")

    def resume(self):
        os.kill(self.process.pid, signal.SIGCONT)

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=60)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


@pytest.fixture(scope="session")
def database_path():
    return os.environ["SPECDBI_DEMO_DATABASE"]


@pytest.fixture(scope="session")
def database(database_path):
    with open(database_path, encoding="utf-8") as f:
        return json.load(f)


@pytest.fixture(scope="module")
def server(database_path):
    demo = DemoServer(database_path)
    yield demo
    demo.stop()


@pytest.fixture
def own_server(database_path):
    """A server for one test alone (one the test may kill)."""
    demo = DemoServer(database_path)
    yield demo
    demo.stop()


@pytest.fixture
def session(server):
    import specdbi
    server.use()
    with specdbi.connect().get_server() as s:
        yield s
