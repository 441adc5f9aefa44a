"""specdbi web in headless Chromium against the demo server: the page loads
without a console error, the tree leads to an item with the database's
fields, a form calls getTests, an outside call appears in the live table, the
latency picture has the server's buckets as bars, the token and Host checks hold, the tab's memory
stays bounded under 1,000 calls a second, and the servers have their page.
Each test saves a screenshot.

Usage: web_browser_test.py TOOL DEMO_SERVER DATABASE SCREENSHOT_DIR [LOAD_SECONDS]
Exits 77 (skipped) without Selenium, Chromium or its driver, or 1 with
SPECDBI_WEB_REQUIRE_BROWSER=1 (CI, where they are installed)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from console import SKIP, Console

# Where the browser must run (CI), a missing piece fails instead of skipping.
MISSING = 1 if os.environ.get("SPECDBI_WEB_REQUIRE_BROWSER") == "1" else SKIP

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select
except ImportError:
    print("skipped: Python's selenium is not installed (python3-selenium)")
    sys.exit(MISSING)

TOOL, SERVER, DATABASE, SHOTS = sys.argv[1:5]
LOAD_SECONDS = int(sys.argv[5]) if len(sys.argv) > 5 else 20
TIMEOUT = 20  # seconds any page state is waited for


def find(names, variable):
    if os.environ.get(variable):
        return os.environ[variable]
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


CHROMIUM = find(["chromium", "chromium-browser", "google-chrome"], "SPECDBI_CHROMIUM")
DRIVER = find(["chromedriver"], "SPECDBI_CHROMEDRIVER")
if not CHROMIUM or not DRIVER:
    print("skipped: chromium or chromedriver not found (SPECDBI_CHROMIUM, SPECDBI_CHROMEDRIVER)")
    sys.exit(MISSING)


def browser(profile, host_rules=None):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--enable-precise-memory-info",
                 "--window-size=1280,900",
                 f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    if host_rules:
        options.add_argument(f"--host-resolver-rules={host_rules}")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def wait_for(condition, what, seconds=TIMEOUT):
    end = time.monotonic() + seconds
    last = None
    while time.monotonic() < end:
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # the page is still changing
            last = error
        time.sleep(0.02)
    raise AssertionError(f"{what} within {seconds} s" + (f" ({last})" if last else ""))


class WebBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.console = Console(TOOL, SERVER, DATABASE)
        cls.profiles = []
        try:
            cls.driver = cls.new_browser()
            cls.driver.get(cls.console.url)
            wait_for(lambda: cls.driver.find_element(By.TAG_NAME, "body")
                     .get_attribute("data-ready") == "true", "the page is ready")
        except BaseException:
            cls.tearDownClass()
            raise
        with open(DATABASE, encoding="utf-8") as f:
            cls.database = json.load(f)

    @classmethod
    def new_browser(cls, host_rules=None):
        profile = tempfile.mkdtemp(prefix="specdbi-web-chromium-")
        cls.profiles.append(profile)
        return browser(profile, host_rules)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None):
            cls.driver.quit()
        cls.console.close()
        for profile in cls.profiles:
            shutil.rmtree(profile, ignore_errors=True)

    def shot(self, name):
        os.makedirs(SHOTS, exist_ok=True)
        self.driver.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def go(self, fragment):
        self.driver.get(self.console.base + "/" + fragment)
        wait_for(lambda: self.driver.find_element(By.TAG_NAME, "body")
                 .get_attribute("data-ready") == "true", "the page is ready")

    def console_errors(self):
        return [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]

    def test_1_the_page_loads_without_a_console_error(self):
        self.go("#/tree")
        wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#tree a.node"), "tree nodes")
        self.assertEqual(self.console_errors(), [])
        self.shot("web-loaded")

    def test_2_the_tree_expands_to_an_item_with_the_databases_fields(self):
        item = next(i for i in self.database["items"] if i["id"] == "FUS_TEMP_SET")
        self.go("#/tree?scope=SCOPE_RD")
        toggle = wait_for(lambda: self.driver.find_element(
            By.CSS_SELECTOR, "button.toggle[data-mri='10.2']"), "the Fuser node")
        link = self.driver.find_element(By.CSS_SELECTOR, f"a.node[data-mri='{item['technical_mri']}']")
        self.assertFalse(link.is_displayed())
        toggle.click()
        wait_for(link.is_displayed, "the item shown once its resource is expanded")
        link.click()
        fields = wait_for(lambda: self.driver.find_element(By.CSS_SELECTOR, "#item-fields table.fields"),
                          "the item's fields")
        for name in ["name", "csn", "long_description", "info_type", "update_policy"]:
            cell = fields.find_element(By.CSS_SELECTOR, f"tr[data-field='{name}'] > td")
            self.assertEqual(cell.text, item[name], name)
        # An optional record is marked and folded.
        edit = fields.find_element(By.CSS_SELECTOR, "tr[data-field='sds_edit_info'] > th")
        self.assertIn("optional", edit.text)
        wait_for(lambda: self.driver.find_element(By.ID, "item-errors"), "the resource's errors")
        self.assertEqual(self.console_errors(), [])
        self.shot("web-tree-item")

    def test_3_a_form_call_of_getTests_gives_the_expected_count(self):
        for scope in ["SCOPE_RD", "SCOPE_SERVICE"]:
            with self.subTest(scope):
                expected = len(json.loads(self.console.call("--json", "getTests", scope).stdout))
                self.go("#/operations?name=getTests")
                form = wait_for(lambda: self.driver.find_element(By.ID, "form-getTests"), "the form")
                Select(form.find_element(By.ID, "arg-getTests-scope")).select_by_value(scope)
                form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
                result = wait_for(lambda: self.driver.find_element(
                    By.CSS_SELECTOR, "#result-getTests[data-count]"), "the answer")
                self.assertEqual(int(result.get_attribute("data-count")), expected)
        self.shot("web-form-call")

    def test_4_an_outside_call_appears_live_and_its_latency_has_bars(self):
        # Made while no page watches (the console's monitor has not started):
        # the histogram has them all the same, as the server counted them.
        for _ in range(3):
            self.assertEqual(self.console.call("getErrorDescription", "CSN-EARLY").returncode, 0)
        self.go("#/live")
        wait_for(lambda: "watching" in self.driver.find_element(By.ID, "monitor-state").text,
                 "the monitor watching")
        marker = "CSN-LIVE-%d" % os.getpid()
        self.assertEqual(self.console.call("getErrorDescription", marker).returncode, 0)
        called = time.monotonic()
        wait_for(lambda: marker in self.driver.find_element(By.ID, "live-body").text,
                 "the outside call in the live table")
        seen = time.monotonic() - called
        print(f"the outside call appeared in the live table after {seen * 1000:.0f} ms",
              file=sys.stderr)
        self.assertLess(seen, 1.0)
        wait_for(lambda: self.driver.find_element(
            By.CSS_SELECTOR, "#picture-operation option[value=getErrorDescription]"),
            "the operation's pictures")
        Select(self.driver.find_element(By.ID, "picture-operation")) \
            .select_by_value("getErrorDescription")
        wait_for(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#histogram rect.bar"),
                 "bars in the latency histogram")
        # The bars are the server's buckets of every call of it, as `stats` tells them.
        stats = subprocess.run([TOOL, "stats", "--json"], env=self.console.env,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(stats.returncode, 0, stats.stderr)
        served = next(op for op in json.loads(stats.stdout)["operations"]
                      if op["operation"] == "getErrorDescription")
        self.assertEqual(served["count"], 4)
        buckets = [(b["bucket"], b["calls"]) for b in served["latency"]]

        def bars():
            return [(int(bar.get_attribute("data-bucket")), int(bar.get_attribute("data-calls")))
                    for bar in self.driver.find_elements(By.CSS_SELECTOR, "#histogram rect.bar")]
        wait_for(lambda: bars() == buckets, f"the server's buckets {buckets} as bars")
        title = self.driver.find_element(By.ID, "picture-title").text
        self.assertIn("4 calls since the server started, 1 seen by the console", title)
        self.assertEqual(self.console_errors(), [])
        self.shot("web-live")

    def test_7_servers_and_connections_have_a_page(self):
        self.go("#/servers")
        servers = wait_for(lambda: self.driver.find_element(By.ID, "servers-table"), "the servers")
        self.assertIn("SPECDBI", servers.text)
        self.assertIn("live", servers.text)
        stats = self.driver.find_element(By.ID, "stats-table")
        self.assertIn("getTests", stats.text)  # called by the form test before
        self.assertEqual(self.console_errors(), [])
        self.shot("web-servers")

    def test_5_token_and_host_checks_hold_from_the_browser(self):
        port = self.console.host.rsplit(":", 1)[1]
        other = self.new_browser(host_rules="MAP rebound.test 127.0.0.1")
        try:
            other.get(self.console.base + "/")
            self.assertIn("no access token", other.find_element(By.TAG_NAME, "body").text)
            other.get(self.console.base + "/?token=" + "0" * 64)
            self.assertIn("wrong access token", other.find_element(By.TAG_NAME, "body").text)
            # A name that resolves to the console (DNS rebinding) is refused even with the token.
            other.get(f"http://rebound.test:{port}/?token={self.console.token}")
            self.assertIn("not the address listened on",
                          other.find_element(By.TAG_NAME, "body").text)
            # The cookie set here is not readable by the page's scripts.
            other.get(self.console.url)
            wait_for(lambda: other.find_element(By.TAG_NAME, "body").get_attribute("data-ready"),
                     "the page with the token")
            self.assertNotIn(self.console.token, other.execute_script("return document.cookie"))
        finally:
            other.quit()

    def test_6_the_live_table_keeps_up_with_load_in_bounded_memory(self):
        self.go("#/live")
        wait_for(lambda: "watching" in self.driver.find_element(By.ID, "monitor-state").text,
                 "the monitor watching")

        def heap():
            # The script's heap and the page's elements, after a collection.
            self.driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
            metrics = self.driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
            values = {m["name"]: m["value"] for m in metrics}
            return values["JSHeapUsedSize"], values["Nodes"]

        self.driver.execute_cdp_cmd("Performance.enable", {})
        samples = []
        calls = 0
        start = time.monotonic()
        for second in range(LOAD_SECONDS):
            # 1,000 round trips, then the rest of the second idle.
            ping = subprocess.run([TOOL, "ping", "--count", "1000"], env=self.console.env,
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(ping.returncode, 0, ping.stderr)
            calls += 1000
            if second == 1 or second == LOAD_SECONDS - 1:
                samples.append(heap())
            left = start + second + 1 - time.monotonic()
            if left > 0:
                time.sleep(left)
        elapsed = time.monotonic() - start
        rows = len(self.driver.find_elements(By.CSS_SELECTOR, "#live-body tr"))
        # Every call reached the console: none lost on the way, however many the page shows.
        figures = wait_for(lambda: self.driver.execute_async_script(
            "fetch('/api/figures').then((r) => r.json()).then(arguments[0])"), "the figures")
        counted = figures["operations"]["isTestImplemented"]["count"]
        print(f"the console counted {counted} of them, the watcher missed "
              f"{figures['missed_by_monitor']}", file=sys.stderr)
        self.assertGreaterEqual(counted, calls * 0.99)
        print(f"live table under load: {calls} calls in {elapsed:.1f} s "
              f"({calls / elapsed:.0f}/s), {rows} rows kept; JS heap and page nodes after "
              f"2 s {samples[0][0] / 1e6:.1f} MB, {samples[0][1]:.0f}, at the end "
              f"{samples[-1][0] / 1e6:.1f} MB, {samples[-1][1]:.0f}", file=sys.stderr)
        self.assertLessEqual(rows, 500)  # the page's bound
        # Bounded: once the table is full, neither grows beyond noise.
        self.assertLess(samples[-1][0], samples[0][0] * 1.5 + 4e6)
        self.assertLess(samples[-1][1], samples[0][1] * 1.2 + 500)
        Select(self.driver.find_element(By.ID, "picture-operation")) \
            .select_by_value("isTestImplemented")
        wait_for(lambda: self.driver.find_element(By.ID, "picture-title").text
                 .startswith("isTestImplemented:"), "its pictures")
        self.shot("web-live-load")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
