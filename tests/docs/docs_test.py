"""The man page, the bash completion and the README's loopback certificates,
as a person meets them.

  docs_test.py --tool PATH --demo-server PATH --man PAGE.gz --completion FILE
               --readme README.md

The completion is run by bash itself, as it runs it on a Tab: COMP_WORDS
and COMP_CWORD set, the completion function called, COMPREPLY printed.
Every process started is ended and every folder made is removed.
"""

import argparse
import gzip
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None


def catalogue():
    out = subprocess.run([ARGS.tool, "--catalogue-json"], check=True, capture_output=True,
                         text=True).stdout
    return json.loads(out)


def sections(page):
    """{".SH name": text} of a roff page."""
    found, name = {}, None
    for line in page.splitlines():
        if line.startswith(".SH "):
            name = line[4:].strip()
            found[name] = ""
        elif name:
            found[name] += line + "\n"
    return found


def plain(roff):
    """Roff text without its font changes and escapes, for matching."""
    return re.sub(r"\\f[BIR]", "", roff).replace("\\-", "-").replace("\\e", "\\")


class ManPage(unittest.TestCase):
    def setUp(self):
        with gzip.open(ARGS.man, "rt", encoding="utf-8") as f:
            self.sections = {k: plain(v) for k, v in sections(f.read()).items()}
        self.catalogue = catalogue()

    def test_every_command_is_in_the_synopsis_and_the_examples(self):
        for command in self.catalogue["commands"]:
            name = command["name"]
            with self.subTest(command=name):
                self.assertRegex(self.sections["SYNOPSIS"], r"(?m)^specdbi %s\b" % name)
                self.assertRegex(self.sections["EXAMPLES"], r"(?m)(^|[|;] )specdbi %s\b" % name)

    def test_every_command_says_its_exit_statuses(self):
        text = self.sections["COMMANDS"]
        names = [c["name"] for c in self.catalogue["commands"]]
        for n, name in enumerate(names):
            with self.subTest(command=name):
                start = text.index(".TP\nspecdbi %s" % name)
                end = text.find(".TP\nspecdbi %s" % names[n + 1]) if n + 1 < len(names) else -1
                entry = text[start:end]
                statuses = [s["status"] for s in
                            next(c for c in self.catalogue["commands"] if c["name"] == name)
                            ["exit_statuses"]]
                self.assertIn("Exit status: 0 ", entry)
                for status in statuses:
                    self.assertIn("%d " % status, entry.split("Exit status:", 1)[1])


class Completion(unittest.TestCase):
    """What a Tab offers after the words typed."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="specdbi-completion-")
        for name in ("field.capture", "field.capture.old", "notes.txt"):
            open(os.path.join(self.folder, name), "w").close()
        os.mkdir(os.path.join(self.folder, "fieldrun"), 0o700)
        self.listeners = []

    def tearDown(self):
        for listener in self.listeners:
            listener.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def complete(self, *words, env=None):
        """COMPREPLY for the words typed, the last being the one under the cursor."""
        script = ('source "$1" || exit 1; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _specdbi; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        done = subprocess.run(["bash", "-c", script, "bash", ARGS.completion, ARGS.tool] +
                              list(words), cwd=self.folder, capture_output=True, text=True,
                              timeout=60, env=dict(os.environ, **(env or {})))
        self.assertEqual(done.returncode, 0, done.stderr)
        return sorted(line for line in done.stdout.splitlines() if line)

    def serve(self, folder, name):
        """A socket that accepts at FOLDER/NAME, as a live server's does."""
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(os.path.join(folder, name))
        listener.listen(4)
        self.listeners.append(listener)

    def test_offers_what_each_place_takes(self):
        c = catalogue()
        getters = sorted(o["name"] for o in c["operations"]
                         if o["callable"] and o["name"].startswith("getT"))
        cases = [
            (("", ), [cmd["name"] for cmd in c["commands"]] + ["--help", "--version"]),
            (("capture", "field"), ["field.capture", "field.capture.old", "fieldrun"]),
            (("replay", "field.capture."), ["field.capture.old"]),
            (("monitor", "--operation", "getT"), getters),
            (("call", "getTests", "SCOPE_R"), ["SCOPE_RD"]),
        ]
        options = {n for cmd in c["commands"] for o in cmd["options"] for n in o["names"]}
        if "--fields" in options:
            cases += [
                (("call", "getEiItemBySrvcMri", "1.2.9", "", "--fields", "technical_"),
                 ["technical_mri"]),
                (("call", "getEiItemBySrvcMri", "--fields", "id,service_"), ["id,service_mri"]),
                (("call", "getEiItemBySrvcMri", "--fields", "nothing_such"), []),
            ]
        if "--cert" in options:
            cases.append((("call", "--cert", "notes"), ["notes.txt"]))
        if "--runtime-dir" in options:
            cases.append((("list", "--runtime-dir", "field"), ["fieldrun"]))
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), sorted(expected))

    def test_offers_the_servers_that_answer_in_the_folder_named(self):
        run = os.path.join(self.folder, "fieldrun")
        self.serve(run, "SPECDBI")
        self.serve(run, "SPECDBI_TEST")
        # A socket nothing listens on any more is no server to offer.
        dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        dead.bind(os.path.join(run, "SPECDBI_GONE"))
        dead.close()
        env = {"IPC2_RUNTIME_DIR": run}
        self.assertEqual(self.complete("ping", "--server", "SPEC", env=env),
                         ["SPECDBI", "SPECDBI_TEST"])
        empty = os.path.join(self.folder, "empty")
        os.mkdir(empty, 0o700)
        self.assertEqual(self.complete("ping", "--runtime-dir", run, "--server", "", env={
            "IPC2_RUNTIME_DIR": empty}), ["SPECDBI", "SPECDBI_TEST"])
        self.assertEqual(self.complete("ping", "--server", "", env={"IPC2_RUNTIME_DIR": empty}),
                         [])


@unittest.skipUnless(shutil.which("openssl"), "the openssl command is not installed")
class LoopbackCertificates(unittest.TestCase):
    """The README's recipe, run as written, makes certificates the tool and
    the demo server accept over TLS on 127.0.0.1."""

    def test_recipe_serves_the_tool_over_tls(self):
        with open(ARGS.readme, encoding="utf-8") as f:
            readme = f.read()
        part = readme.split("### On one machine: a loopback certificate", 1)[1]
        part = part.split("Then serve", 1)[0]
        recipe = "\n".join(line[4:] for line in part.splitlines() if line.startswith("    "))
        self.assertIn("openssl req", recipe)
        folder = tempfile.mkdtemp(prefix="specdbi-loopback-")
        server = None
        try:
            subprocess.run(["bash", "-euo", "pipefail", "-c", recipe], cwd=folder, check=True,
                           capture_output=True, timeout=60)
            run = os.path.join(folder, "run")
            os.mkdir(run, 0o700)
            env = dict(os.environ, IPC2_RUNTIME_DIR=run, IPC2_LISTEN_SPECDBI="tls://127.0.0.1:0",
                       IPC2_TLS_CERT="server.crt", IPC2_TLS_KEY="server.key",
                       IPC2_TLS_CA="loopback-ca.crt")
            server = subprocess.Popen([ARGS.demo_server], cwd=folder, env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            address = None
            deadline = time.monotonic() + 30
            while address is None and time.monotonic() < deadline:
                line = server.stdout.readline()
                if not line:
                    break
                found = re.search(r"tls://127\.0\.0\.1:\d+", line)
                address = found.group(0) if found else None
            self.assertIsNotNone(address, "the demo server names no TLS address")
            tool_env = dict(os.environ, IPC2_RUNTIME_DIR=os.path.join(folder, "elsewhere"))
            done = subprocess.run([ARGS.tool, "call", "getServiceMri", "99", "--json"],
                                  cwd=folder, env=dict(tool_env, IPC2_CONNECT_SPECDBI=address,
                                                       IPC2_TLS_CERT="tool.crt",
                                                       IPC2_TLS_KEY="tool.key",
                                                       IPC2_TLS_CA="loopback-ca.crt"),
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            options = [o for c in catalogue()["commands"] if c["name"] == "call"
                       for opt in c["options"] for o in opt["names"]]
            if "--connect" in options:
                done = subprocess.run([ARGS.tool, "call", "getServiceMri", "99", "--connect",
                                       address, "--cert", "tool.crt", "--key", "tool.key",
                                       "--ca", "loopback-ca.crt"], cwd=folder, env=tool_env,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
        finally:
            if server is not None:
                server.terminate()
                try:
                    server.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
                server.stdout.close()
            shutil.rmtree(folder, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("--tool", "--demo-server", "--man", "--completion", "--readme"):
        parser.add_argument(name, required=True)
    ARGS, rest = parser.parse_known_args()
    # The completion runs in a folder of its own.
    for name in ("tool", "demo_server", "man", "completion", "readme"):
        setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
