"""The interactive report in a real browser: Debian's Chromium, headless,
driven over the DevTools protocol. A simulated recording with tags, an
off-wrist minute and lost packets is decoded and reported; the page must
load without a console error, every plot must draw every series it lists,
a drag across one plot must zoom every plot to the same stretch, and a
screenshot is kept (TAVRIC_SCRATCH/report-browser/marked.png and rest.png)
for a person to look at.

Environment: TAVRIC_SIMULATE, TAVRIC_DECODE, TAVRIC_REPORT, TAVRIC_SCRATCH.
TAVRIC_REPORT_PAGE=FILE checks an existing page instead (a day's report,
say) and prints its size and time to first paint.
Exits 77 (skipped) without chromium or python3-websockets.
"""

import asyncio
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

try:
    import websockets
except ImportError:
    websockets = None

ENV = os.environ
SCRATCH = os.path.join(ENV.get("TAVRIC_SCRATCH", tempfile.gettempdir()), "report-browser")
START = 1700000000
WIDTH, HEIGHT = 1300, 900


def chromium_command(profile):
    command = [shutil.which("chromium"), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--hide-scrollbars", f"--user-data-dir={profile}", "--remote-debugging-port=0",
               f"--window-size={WIDTH},{HEIGHT}", "about:blank"]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")  # Chromium refuses root without it
    return command


class Browser:
    """One Chromium and one page, spoken to over the DevTools protocol."""

    def __init__(self, profile):
        self.process = subprocess.Popen(chromium_command(profile), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("chromium did not start: " + (self.process.stderr.read() or ""))
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.readline())
        self.next_id = 0
        self.errors = []
        self.events = []

    async def connect(self):
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/json/list") as r:
            page = next(t for t in json.load(r) if t["type"] == "page")
        self.ws = await websockets.connect(page["webSocketDebuggerUrl"], max_size=None)
        for domain in ("Runtime", "Log", "Page"):
            await self.call(f"{domain}.enable")

    async def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        await self.ws.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            message = json.loads(await self.ws.recv())
            if message.get("id") == mine:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})
            self.note(message)

    def note(self, message):
        method, params = message.get("method"), message.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            self.errors.append(" ".join(str(a.get("value", a.get("description"))) for a in params["args"]))
        elif method == "Runtime.exceptionThrown":
            self.errors.append(json.dumps(params["exceptionDetails"])[:2000])
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            self.errors.append(params["entry"]["text"])
        self.events.append(method)

    async def evaluate(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expression}: {r['exceptionDetails']}")
        return r["result"].get("value")

    async def wait_for(self, expression, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if await self.evaluate(expression):
                return True
            await asyncio.sleep(0.05)
        return False

    async def drag(self, x0, x1, y):
        await self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x0, y=y)
        await self.call("Input.dispatchMouseEvent", type="mousePressed", x=x0, y=y, button="left", clickCount=1)
        for k in range(1, 11):
            await self.call("Input.dispatchMouseEvent", type="mouseMoved", x=x0 + (x1 - x0) * k / 10, y=y,
                            button="left", buttons=1)
        await self.call("Input.dispatchMouseEvent", type="mouseReleased", x=x1, y=y, button="left", clickCount=1)

    async def close(self):
        try:
            await self.ws.close()
        finally:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def run(args, **kw):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300, **kw)


# The recordings shown: a demo-like one, decoded as it comes, with
# everything the plots mark (two tags, an off-wrist stretch, lost packets,
# band shifts; the truth of responses, tonic level and breathing), and a
# quiet minute at rest with none of it (a cadence of 0 throughout must still
# show).
RECORDINGS = {
    "marked": (["--scenario", "mixed", "--duration", 360, "--seed", 3, "--loss-rate", 0.005,
                "--off-wrist", "40:20", "--tag", 30, "--tag", 200, "--eda-truth", "--eda-band-shifts", 0.5,
                "--breathing-truth"], True),
    "rest": (["--scenario", "rest", "--duration", 60, "--seed", 4], False),
}


def make_report(folder, name):
    options, _ = RECORDINGS[name]
    os.makedirs(folder)
    truth = os.path.join(folder, "truth.csv")
    log = os.path.join(folder, f"7C2A04_{name}.log")
    r = run([ENV["TAVRIC_SIMULATE"], "--generation", 4, *options, "--start-time", START, "--truth", truth,
             "--raw-log", log])
    assert r.returncode == 0, r.stderr
    decoded = os.path.join(folder, "decoded")
    r = run([ENV["TAVRIC_DECODE"], log, "--output", decoded, "--start", START, "--quiet"])
    assert r.returncode == 0, r.stderr
    page = os.path.join(folder, "report.html")
    r = run(["/usr/bin/python3", ENV["TAVRIC_REPORT"], decoded, "--truth", truth, "--output", page])
    assert r.returncode == 0, r.stderr
    return page


async def check(test, page, screenshot, newer):
    profile = tempfile.mkdtemp(prefix="chromium-", dir=SCRATCH)
    browser = Browser(profile)
    try:
        await browser.connect()
        await browser.call("Emulation.setDeviceMetricsOverride", width=WIDTH, height=HEIGHT, deviceScaleFactor=1,
                           mobile=False)
        await browser.call("Page.navigate", url="file://" + os.path.abspath(page))
        test.assertTrue(await browser.wait_for("window.tavricReport && window.tavricReport.ready === true", 60),
                        f"the page never finished drawing; console: {browser.errors}")
        paint_ms = await browser.evaluate("window.tavricReport.firstPaintMs")
        plots = await browser.evaluate(
            "window.tavricReport.plots.map(p => ({id: p.id, labels: p.labels, drawn: p.drawn(), ink: p.ink(),"
            " range: p.range()}))")
        for p in plots:
            with test.subTest(plot=p["id"]):
                test.assertTrue(p["labels"])
                for label, points, ink in zip(p["labels"], p["drawn"], p["ink"]):
                    test.assertGreater(points, 0, f"{p['id']}: {label} has nothing to draw")
                # Each plot shows at least one of its series in its own colour.
                test.assertGreater(max(p["ink"]), 20, f"{p['id']}: no series visible ({p['ink']})")
        if newer:
            # The decoder's conductance, respiration and optical-quality
            # outputs, each beside the truth the simulator wrote.
            ids = {p["id"]: p["labels"] for p in plots}
            for plot, labels in (("conductance", ("tonic level", "true tonic level", "response amplitude",
                                                  "true response")),
                                 ("responses", ("responses", "truth")), ("respiration", ("robust path", "truth"))):
                with test.subTest(plot=plot):
                    test.assertIn(plot, ids)
                    for label in labels:
                        test.assertIn(label, ids[plot])

            async def marks(plot):
                return await browser.evaluate(
                    f"[...document.querySelectorAll('[data-plot={plot}] .marks span')].map(s => s.textContent)")
            test.assertIn("optical quality unusable", await marks("optical"))
            # Off the wrist the tonic level is not known: no line is drawn
            # across the stretch (a gap is a gap, between other series' times too).
            off = (START + 41, START + 59)
            ink = await browser.evaluate(
                f"(() => {{ const p = window.tavricReport.plots.find(p => p.id === 'conductance');"
                f" return [p.labels, p.ink({off[0]}, {off[1]}), p.ink()]; }})()")
            tonic = ink[0].index("tonic level")
            test.assertGreater(ink[2][tonic], 100)
            test.assertEqual(ink[1][tonic], 0, "the tonic level is drawn across the off-wrist stretch")
            no_rate = [m for m in await marks("respiration") if m.startswith("no rate")]
            test.assertEqual(len(no_rate), 1, await marks("respiration"))
            test.assertRegex(no_rate[0], r"off wrist \d+")
            # Under the pointer, a window without a rate says why.
            why = await browser.evaluate(
                "(() => { const box = document.querySelector('[data-plot=respiration]');"
                " const o = box.querySelector('.u-over'); const r = o.getBoundingClientRect();"
                " const p = window.tavricReport.plots.find(p => p.id === 'respiration');"
                " const x = (p.noRate()[0][0] + p.noRate()[0][1]) / 2;"
                " const at = r.left + p.toPixels(x);"
                " o.dispatchEvent(new MouseEvent('mousemove', {clientX: at, clientY: r.top + r.height / 2,"
                " bubbles: true}));"
                " return [...box.querySelectorAll('.u-legend .u-value')].map(v => v.textContent); })()")
            test.assertTrue(any(v.startswith("none: ") for v in why), why)
            partial = await browser.evaluate(
                "[...document.querySelectorAll('#hrv tr.partial')].map(r => r.title)")
            test.assertTrue(partial and all(p == "partial window" for p in partial), partial)
        full = plots[0]["range"]

        # A drag across the middle fifth of the heart-rate plot zooms all.
        box = await browser.evaluate(
            "(() => { const o = document.querySelector('[data-plot=heart_rate] .u-over');"
            " o.scrollIntoView({block: 'center'}); const r = o.getBoundingClientRect();"
            " return [r.left, r.top, r.width, r.height]; })()")
        left, top, width, height = box
        await browser.drag(left + 0.4 * width, left + 0.6 * width, top + height / 2)
        test.assertTrue(await browser.wait_for(
            f"window.tavricReport.plots.every(p => p.range()[1] - p.range()[0] < {0.5 * (full[1] - full[0])})", 10),
            "the plots did not zoom")
        zoomed = await browser.evaluate("window.tavricReport.plots.map(p => p.range())")
        span = full[1] - full[0]
        test.assertAlmostEqual(zoomed[0][0], full[0] + 0.4 * span, delta=0.02 * span)
        test.assertAlmostEqual(zoomed[0][1], full[0] + 0.6 * span, delta=0.02 * span)
        for r in zoomed[1:]:
            test.assertAlmostEqual(r[0], zoomed[0][0], places=3)
            test.assertAlmostEqual(r[1], zoomed[0][1], places=3)

        # One minute of a long recording: timed, and every plot redrawn.
        t0 = time.monotonic()
        middle = (full[0] + full[1]) / 2
        await browser.evaluate(f"window.tavricReport.setRange({middle - 30}, {middle + 30})")
        minute_ms = 1000 * (time.monotonic() - t0)
        # A minute of 64 Hz samples is more than two per pixel column: the
        # optical plot keeps the extremes of each column.
        width = await browser.evaluate("document.querySelector('[data-plot=optical] .u-over').clientWidth")
        bvp = await browser.evaluate("window.tavricReport.plots[0].drawn()[0]")
        test.assertGreater(bvp, 1.6 * width)
        test.assertLessEqual(bvp, 2 * width + 4)
        # Ten seconds show the samples themselves (and one beyond each edge).
        await browser.evaluate(f"window.tavricReport.setRange({middle}, {middle + 10})")
        bvp = await browser.evaluate("window.tavricReport.plots[0].drawn()[0]")
        test.assertTrue(640 <= bvp <= 642, bvp)
        await browser.evaluate(f"window.tavricReport.setRange({full[0]}, {full[1]})")
        await browser.evaluate("window.scrollTo(0, 0)")

        height = await browser.evaluate("document.documentElement.scrollHeight")
        await browser.call("Emulation.setDeviceMetricsOverride", width=WIDTH, height=height, deviceScaleFactor=1,
                           mobile=False)
        await asyncio.sleep(0.2)
        shot = await browser.call("Page.captureScreenshot", format="png")
        with open(screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        test.assertEqual(browser.errors, [], "console errors")
        return {"first_paint_ms": paint_ms, "one_minute_ms": minute_ms, "plots": len(plots)}
    finally:
        await browser.close()
        shutil.rmtree(profile, ignore_errors=True)


class ReportInChromium(unittest.TestCase):
    def test_the_page_draws_every_plot_and_zooms_them_together(self):
        shutil.rmtree(SCRATCH, ignore_errors=True)
        os.makedirs(SCRATCH)
        if ENV.get("TAVRIC_REPORT_PAGE"):
            pages = {"given": (ENV["TAVRIC_REPORT_PAGE"], False)}
        else:
            pages = {name: (make_report(os.path.join(SCRATCH, name), name), newer)
                     for name, (_, newer) in RECORDINGS.items()}
        for name, (page, newer) in pages.items():
            with self.subTest(recording=name):
                screenshot = os.path.join(SCRATCH, f"{name}.png")
                result = asyncio.run(check(self, page, screenshot, newer))
                print(f"{page}: {os.path.getsize(page) / 1e6:.1f} MB, first paint {result['first_paint_ms']:.0f} "
                      f"ms, one minute drawn in {result['one_minute_ms']:.0f} ms, {result['plots']} plots; "
                      f"screenshot {screenshot}", file=sys.stderr)


if __name__ == "__main__":
    if shutil.which("chromium") is None or websockets is None:
        print("skipped: needs chromium and python3-websockets (scripts/setup test installs them)")
        sys.exit(77)
    unittest.main()
