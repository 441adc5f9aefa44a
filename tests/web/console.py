"""The web console under test: the demo server and `specdbi web` against it,
each in a runtime folder of the test's own, stopped and removed at the end."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


class Console:
    def __init__(self, tool, server, database, extra=(), env=None):
        self.tool = tool
        self.folder = tempfile.mkdtemp(prefix="specdbi-web-test-")
        os.chmod(self.folder, 0o700)
        self.env = dict(os.environ, IPC2_RUNTIME_DIR=self.folder, **(env or {}))
        self.server_log = os.path.join(self.folder, "server.log")
        self.web_out = os.path.join(self.folder, "web.out")
        self.web_err = os.path.join(self.folder, "web.err")
        self.processes = []
        try:
            self.server = self._start([server, database], self.server_log)
            self._wait_for(lambda: "ready" in self._read(self.server_log), "the demo server")
            self.web = self._start([tool, "web", *extra], self.web_out, self.web_err)
            self._wait_for(lambda: "open " in self._read(self.web_out), "specdbi web")
        except BaseException:
            self.close()
            raise
        match = re.search(r"^open (\S+)$", self._read(self.web_out), re.M)
        self.url = match.group(1)
        self.base, self.token = self.url.split("/?token=")
        self.host = self.base.split("://")[1]

    def _start(self, argv, out, err=None):
        with open(out, "w") as stdout, open(err or os.devnull, "w") as stderr:
            process = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL,
                                       stdout=stdout,
                                       stderr=stderr if err else subprocess.STDOUT)
        self.processes.append(process)
        return process

    @staticmethod
    def _read(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _wait_for(self, condition, what, seconds=60):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if condition():
                return
            for process in self.processes:
                if process.poll() is not None:
                    raise RuntimeError(f"{what}: a process ended early ({process.args})")
            time.sleep(0.05)
        raise RuntimeError(f"{what} did not start within {seconds} s")

    def log(self):
        return self._read(self.web_err)

    def call(self, *args):
        """`specdbi call` from outside the console."""
        return subprocess.run([self.tool, "call", *args], env=self.env, capture_output=True,
                              text=True, timeout=60)

    def close(self):
        """Stops every process; fails when the console did not end cleanly."""
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        status = self.web.returncode if getattr(self, "web", None) else None
        log = self.log()
        shutil.rmtree(self.folder, ignore_errors=True)
        # SIGTERM ends the console with status 0, and nothing (a sanitizer) complained.
        if status is not None and (status != 0 or "Sanitizer" in log):
            raise AssertionError(f"the console ended with status {status}:\n" + log[-4000:])
