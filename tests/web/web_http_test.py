"""specdbi web against real HTTP requests: what it refuses and with which
status, the headers every answer carries, and that the token stays out of its
log. Usage: web_http_test.py TOOL DEMO_SERVER DATABASE"""

import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

from console import Console

ARGS = sys.argv[1:4]


class WebHttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.console = Console(*ARGS)

    @classmethod
    def tearDownClass(cls):
        cls.console.close()

    def request(self, method, path, headers=None, body=None, host=None, cookie=True):
        # `self` is the test, or a console of its own.
        console = getattr(self, "console", self)
        host_port = console.host
        connection = http.client.HTTPConnection(*host_port.rsplit(":", 1), timeout=60)
        sent = {"Host": host or host_port}
        if cookie:
            sent["Cookie"] = "specdbi_token=" + console.token
        sent.update(headers or {})
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in sent.items():
            connection.putheader(name, value)
        if body is not None:
            connection.putheader("Content-Length", str(len(body)))
        connection.endheaders(body)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response, data

    def test_refusals_have_their_status(self):
        token = self.console.token
        wrong = ("0" if token[0] != "0" else "1") + token[1:]
        cases = [
            # (what, method, path, headers, host, cookie, body, status)
            ("no token", "GET", "/", {}, None, False, None, 401),
            ("a wrong token in the cookie", "GET", "/", {"Cookie": "specdbi_token=" + wrong},
             None, False, None, 401),
            ("a wrong token in the address", "GET", "/?token=" + wrong, {}, None, False, None, 401),
            ("a foreign Host", "GET", "/", {}, "evil.example:80", True, None, 421),
            ("a Host of another port", "GET", "/", {}, "127.0.0.1:1", True, None, 421),
            ("a foreign Origin", "POST", "/api/call",
             {"Origin": "http://evil.example", "Content-Type": "application/json"}, None, True,
             b'{"operation":"getErrors","arguments":[]}', 403),
            ("a path outside the assets", "GET", "/../etc/passwd", {}, None, True, None, 404),
            ("an encoded climb", "GET", "/%2e%2e/etc/passwd", {}, None, True, None, 404),
            ("an unknown asset", "GET", "/secret.txt", {}, None, True, None, 404),
            ("an oversized body", "POST", "/api/call", {"Content-Type": "application/json"}, None,
             True, b"[" + b" " * (65 * 1024) + b"]", 413),
            ("an oversized URL", "GET", "/?q=" + "a" * 9000, {}, None, True, None, 414),
            ("a call that is not JSON", "POST", "/api/call", {"Content-Type": "text/plain"}, None,
             True, b"x", 415),
        ]
        for what, method, path, headers, host, cookie, body, status in cases:
            with self.subTest(what):
                response, _ = self.request(method, path, headers, body, host, cookie)
                self.assertEqual(response.status, status)

    def test_at_most_four_browsers_stream_at_once(self):
        streams = []
        try:
            for n in range(5):
                connection = http.client.HTTPConnection(*self.console.host.rsplit(":", 1),
                                                        timeout=60)
                connection.request("GET", "/api/live", headers={
                    "Cookie": "specdbi_token=" + self.console.token})
                response = connection.getresponse()
                streams.append(connection)
                with self.subTest(stream=n + 1):
                    self.assertEqual(response.status, 200 if n < 4 else 503)
                    if n < 4:
                        self.assertEqual(response.getheader("Content-Type"), "text/event-stream")
        finally:
            for connection in streams:
                connection.close()

    def test_the_token_in_the_address_becomes_a_strict_cookie(self):
        response, _ = self.request("GET", "/?token=" + self.console.token, cookie=False)
        self.assertEqual(response.status, 303)
        self.assertEqual(response.getheader("Location"), "/")
        cookie = response.getheader("Set-Cookie")
        self.assertIn("specdbi_token=" + self.console.token, cookie)
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)

    def test_answers_allow_only_the_consoles_own_scripts(self):
        for path in ["/", "/app.js", "/nothing-here.js"]:
            with self.subTest(path):
                response, _ = self.request("GET", path)
                policy = response.getheader("Content-Security-Policy")
                self.assertIn("default-src 'none'", policy)
                self.assertIn("script-src 'self'", policy)
                self.assertNotIn("unsafe-inline", policy)
                self.assertEqual(response.getheader("X-Content-Type-Options"), "nosniff")
                self.assertEqual(response.getheader("Referrer-Policy"), "no-referrer")

    def test_a_same_origin_call_is_checked_as_specdbi_call_checks_it(self):
        origin = {"Origin": "http://" + self.console.host, "Content-Type": "application/json"}
        response, data = self.request("POST", "/api/call", origin,
                                      b'{"operation":"getTests","arguments":["SCOPE_RD"]}')
        self.assertEqual(response.status, 200)
        answer = json.loads(data)
        self.assertEqual(answer["status"], 0)
        self.assertEqual(len(answer["output"]), 4)
        response, data = self.request("POST", "/api/call", origin,
                                      b'{"operation":"getTests","arguments":["SCOPE_XX"]}')
        answer = json.loads(data)
        self.assertEqual(answer["status"], 2)
        expected = self.console.call("getTests", "SCOPE_XX").stderr.strip()
        self.assertEqual(answer["error"], expected)

    def test_the_token_never_appears_in_the_log(self):
        self.request("GET", "/?token=" + self.console.token, cookie=False)
        self.request("GET", "/api/catalogue")
        self.request("GET", "/?token=wrong", cookie=False)
        log = ""
        for _ in range(100):  # the line is written after the answer
            log = self.console.log()
            if "GET /api/catalogue" in log:
                break
            time.sleep(0.05)
        self.assertIn("GET /api/catalogue 200", log)
        self.assertNotIn(self.console.token, log)


class WebServerGoneTest(unittest.TestCase):
    """A form call once the server is gone fails as `specdbi call` would, and
    the console connects again for the next one."""

    def test_calls_after_the_server_went_away(self):
        console = Console(*ARGS)
        try:
            body = b'{"operation":"getErrors","arguments":[]}'
            headers = {"Content-Type": "application/json"}
            answer = json.loads(WebHttpTest.request(console, "POST", "/api/call", headers, body)[1])
            self.assertEqual(answer["status"], 0)
            console.server.terminate()
            console.server.wait(timeout=60)
            statuses = []
            for _ in range(2):
                answer = json.loads(
                    WebHttpTest.request(console, "POST", "/api/call", headers, body)[1])
                statuses.append(answer["status"])
            # The kept session's connection is lost (4), then nothing answers (3).
            self.assertIn(statuses[0], (3, 4))
            self.assertEqual(statuses[1], 3)
            self.assertEqual(answer["error"], console.call("getErrors").stderr.strip())
        finally:
            console.close()


class WebListenTest(unittest.TestCase):
    """Where the console serves: loopback over HTTP, anywhere else only over
    HTTPS with a certificate and a key that is its owner's secret."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="specdbi-web-tls-")
        self.cert = os.path.join(self.folder, "console.pem")
        self.key = os.path.join(self.folder, "console.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                        "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True, timeout=60)
        os.chmod(self.key, 0o600)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def web(self, *args):
        return subprocess.run([ARGS[0], "web", "--server", "NOBODY", *args],
                              capture_output=True, text=True, timeout=60)

    def test_refused_listening(self):
        cases = [
            ("another address without HTTPS", ["--listen", "192.0.2.1:0"],
             "is served over HTTPS only"),
            ("every address", ["--listen", "0.0.0.0:0", "--https-cert", self.cert,
                               "--https-key", self.key], "not 0.0.0.0 (every address)"),
            ("a certificate without its key", ["--https-cert", self.cert], "go together"),
            ("no port", ["--listen", "127.0.0.1"], "takes HOST:PORT"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                result = self.web(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1)

    def test_a_key_others_may_read_is_refused(self):
        os.chmod(self.key, 0o644)
        result = self.web("--https-cert", self.cert, "--https-key", self.key)
        self.assertEqual(result.returncode, 2)
        self.assertIn("may be read by others (mode 0644)", result.stderr)

    def test_open_hands_the_browser_a_private_page_not_the_token(self):
        # xdg-open as a script that keeps what it was given.
        bin_dir = os.path.join(self.folder, "bin")
        os.mkdir(bin_dir)
        seen = os.path.join(self.folder, "seen")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nstat -c %a "$(dirname "$1")" >{seen}.tmp\n'
                    f'echo "$1" >>{seen}.tmp\ncat "$1" >>{seen}.tmp\nmv {seen}.tmp {seen}\n')
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        console = Console(ARGS[0], ARGS[1], ARGS[2], extra=["--open"],
                          env={"PATH": bin_dir + os.pathsep + os.environ["PATH"]})
        try:
            end = time.monotonic() + 60
            while not os.path.exists(seen) and time.monotonic() < end:
                time.sleep(0.05)
            with open(seen) as f:
                mode, page, *content = f.read().splitlines()
            self.assertEqual(mode, "700")
            self.assertNotIn(console.token, page)  # xdg-open's command line
            self.assertIn(console.url, "\n".join(content))
        finally:
            console.close()
        self.assertFalse(os.path.exists(page))  # removed at the end

    def test_https_on_loopback_keeps_the_token_in_a_secure_cookie(self):
        console = Console(ARGS[0], ARGS[1], ARGS[2],
                          extra=["--https-cert", self.cert, "--https-key", self.key])
        try:
            self.assertTrue(console.url.startswith("https://127.0.0.1:"))
            context = ssl.create_default_context(cafile=self.cert)
            connection = http.client.HTTPSConnection(*console.host.rsplit(":", 1), timeout=60,
                                                     context=context)
            connection.request("GET", "/?token=" + console.token)
            response = connection.getresponse()
            response.read()
            self.assertEqual(response.status, 303)
            self.assertIn("; Secure", response.getheader("Set-Cookie"))
            connection.request("GET", "/app.js", headers={"Origin": "http://" + console.host})
            response = connection.getresponse()
            response.read()
            self.assertEqual(response.status, 403)  # an http:// origin is another site
            connection.close()
        finally:
            console.close()


def database_of_100_nodes(example, path):
    """The example database grown to 100 tree nodes: a root resource, 9 below it,
    and 10 items below each of those."""
    with open(example, encoding="utf-8") as f:
        database = json.load(f)
    root = dict(database["resources"][0])
    item = database["items"][0]
    database["resources"] = [root]
    database["items"] = []
    for r in range(1, 10):
        resource = f"RES_{r}"
        database["resources"].append({"technical_mri": f"{root['technical_mri']}.{r}",
                                      "service_mri": f"{root['service_mri']}.{r}",
                                      "id": resource, "service_name": f"Resource {r}"})
        for i in range(1, 11):
            technical = f"{root['technical_mri']}.{r}.{i}"
            service = f"{root['service_mri']}.{r}.{i}"
            database["items"].append(dict(
                item, technical_mri=technical, service_mri=service, id=f"ITEM_{r}_{i}",
                name=f"Item {i} of resource {r}", resource_type=resource, csn=f"CSN-{r}-{i}",
                possible_mris=[{"technical_mri": technical, "service_mri": service}]))
    database["tests"] = []
    database["errors"] = []
    with open(path, "w", encoding="utf-8") as f:
        json.dump(database, f)


class WebTimingTest(unittest.TestCase):
    """A tree page of 100 nodes and an item answer, timed through the console.
    Printed, not asserted: timing belongs to a measurement's report."""

    def test_a_tree_page_and_an_item_answer(self):
        folder = tempfile.mkdtemp(prefix="specdbi-web-db-")
        try:
            path = os.path.join(folder, "database.json")
            database_of_100_nodes(ARGS[2], path)
            console = Console(ARGS[0], ARGS[1], path)
            try:
                self.measure(console)
            finally:
                console.close()
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def measure(self, console):
        catalogue = json.loads(WebHttpTest.request(console, "GET", "/api/catalogue")[1])
        mask = ",".join(e["name"] for t in catalogue["types"] if t["name"] == "SpecdbType"
                        for e in t["enumerators"])
        for what, body, check in [
            ("tree page (getTreePart)", {"operation": "getTreePart",
                                         "arguments": ["", mask, "SCOPE_RD"]},
             lambda output: self.assertEqual(len(output), 100)),
            ("item answer (getEiItemByTechMri)", {"operation": "getEiItemByTechMri",
                                                  "arguments": ["10.5.5", "1.5.5"]},
             lambda output: self.assertEqual(output["id"], "ITEM_5_5")),
        ]:
            times = []
            for _ in range(20):
                start = time.monotonic()
                response, data = WebHttpTest.request(console, "POST", "/api/call",
                                                     {"Content-Type": "application/json"},
                                                     json.dumps(body).encode())
                times.append((time.monotonic() - start) * 1000)
                self.assertEqual(response.status, 200)
                check(json.loads(data)["output"])
            times.sort()
            print(f"web console {what}: median {times[len(times) // 2]:.1f} ms, "
                  f"max {times[-1]:.1f} ms over {len(times)} requests on loopback",
                  file=sys.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
