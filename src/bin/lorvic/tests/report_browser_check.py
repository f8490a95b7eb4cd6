#!/usr/bin/env python3
"""Opens a report in headless Chromium, driven over the DevTools protocol on a
pipe (no port is opened), and looks at it as a reader would:

- every text of every chart lies inside its chart, and no two overlap;
- the page is no wider than the window;
- a full-page screenshot (PNG) and the rendered DOM are kept;
- the trade list's download link, clicked, saves its CSV (the page's content
  security policy lets a data: download through);
- the policy still forbids loads: a data: image added to the page is refused;
- nothing was logged as an error before that probe.

  report_browser_check.py CHROMIUM_ARGS_JSON REPORT.html OUT_DIR WIDTH

Prints a JSON summary; the screenshot is OUT_DIR/shot.png, the DOM
OUT_DIR/dom.html, the download OUT_DIR/download/trades.csv.
"""
import base64
import json
import os
import select
import subprocess
import sys
import time


class Browser:
    """Chromium with --remote-debugging-pipe: commands on fd 3, answers and
    events on fd 4, each a JSON text ended by a NUL byte."""

    def __init__(self, argv):
        cmd_read, self.cmd_write = os.pipe()
        self.res_read, res_write = os.pipe()

        def wire():
            os.dup2(cmd_read, 100)
            os.dup2(res_write, 101)
            os.dup2(100, 3)
            os.dup2(101, 4)

        self.proc = subprocess.Popen(argv + ["--remote-debugging-pipe"], preexec_fn=wire,
                                     pass_fds=(3, 4), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(cmd_read)
        os.close(res_write)
        self.buffer = b""
        self.events = []
        self.next_id = 0

    def _read(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("Chromium did not answer in time")
            ready, _, _ = select.select([self.res_read], [], [], left)
            if ready:
                chunk = os.read(self.res_read, 1 << 20)
                if not chunk:
                    raise EOFError("Chromium closed its pipe")
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, timeout=60):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.cmd_write, data):]
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]
            self.events.append(reply)

    def wait_event(self, matches, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for k, event in enumerate(self.events):
                if matches(event):
                    return self.events.pop(k)
            self.events.append(self._read(deadline))

    def close(self):
        try:
            self.call("Browser.close", timeout=10)
        except (RuntimeError, TimeoutError, EOFError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# Every chart text's box against its chart's and against the other texts'.
LAYOUT = r"""(() => {
  const clipped = [], overlaps = [];
  const svgs = [...document.querySelectorAll('svg')];
  svgs.forEach((svg, n) => {
    const frame = svg.getBoundingClientRect();
    const boxes = [...svg.querySelectorAll('text')].map(t => [t.textContent, t.getBoundingClientRect()]);
    for (const [text, b] of boxes) {
      if (b.left < frame.left - 0.5 || b.right > frame.right + 0.5 ||
          b.top < frame.top - 0.5 || b.bottom > frame.bottom + 0.5) clipped.push(`chart ${n}: ${text}`);
    }
    for (let i = 0; i < boxes.length; ++i) for (let j = i + 1; j < boxes.length; ++j) {
      const [s, a] = boxes[i], [t, b] = boxes[j];
      const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (w > 1 && h > 1) overlaps.push(`chart ${n}: "${s}" and "${t}"`);
    }
  });
  return JSON.stringify({clipped, overlaps, charts: svgs.length,
                         width: document.documentElement.scrollWidth,
                         height: document.documentElement.scrollHeight});
})()"""

# A load the policy must refuse, and what the page says about it.
CSP_PROBE = r"""new Promise(done => {
  document.addEventListener('securitypolicyviolation', e => done('refused: ' + e.violatedDirective));
  const img = new Image();
  img.onload = () => done('loaded');
  img.onerror = () => setTimeout(() => done('failed without a policy violation'), 1000);
  img.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
  document.body.appendChild(img);
})"""


def main():
    flags, report, out, width = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    downloads = os.path.join(out, "download")
    os.makedirs(downloads, exist_ok=True)
    browser = Browser(flags)
    try:
        target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        browser.call("Browser.setDownloadBehavior",
                     {"behavior": "allow", "downloadPath": downloads, "eventsEnabled": True})
        for method in ("Page.enable", "Runtime.enable", "Log.enable"):
            browser.call(method, session=session)
        metrics = {"width": width, "height": 1000, "deviceScaleFactor": 1, "mobile": False}
        browser.call("Emulation.setDeviceMetricsOverride", metrics, session)
        browser.call("Page.navigate", {"url": "file://" + os.path.abspath(report)}, session)
        browser.wait_event(lambda e: e.get("method") == "Page.loadEventFired")

        def evaluate(expression, promise=False):
            result = browser.call("Runtime.evaluate",
                                  {"expression": expression, "returnByValue": True,
                                   "awaitPromise": promise, "userGesture": True}, session)
            if "exceptionDetails" in result:
                raise RuntimeError(f"evaluation failed: {result['exceptionDetails']}")
            return result["result"].get("value")

        summary = json.loads(evaluate(LAYOUT))
        metrics["height"] = summary["height"]
        browser.call("Emulation.setDeviceMetricsOverride", metrics, session)
        shot = browser.call("Page.captureScreenshot", {"format": "png"}, session)
        with open(os.path.join(out, "shot.png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        with open(os.path.join(out, "dom.html"), "w", encoding="utf-8") as f:
            f.write(evaluate("document.documentElement.outerHTML"))

        summary["download"] = None
        if evaluate("document.getElementById('trades-csv') !== null"):
            evaluate("document.getElementById('trades-csv').click()")
            begun = browser.wait_event(lambda e: e.get("method") == "Browser.downloadWillBegin")
            summary["download_name"] = begun["params"]["suggestedFilename"]
            done = browser.wait_event(
                lambda e: e.get("method") == "Browser.downloadProgress"
                and e["params"]["state"] in ("completed", "canceled"))
            summary["download"] = done["params"]["state"]

        summary["errors"] = [
            e["params"]["entry"]["text"] for e in browser.events
            if e.get("method") == "Log.entryAdded" and e["params"]["entry"]["level"] == "error"
        ] + [
            " ".join(str(a.get("value", "")) for a in e["params"]["args"]) for e in browser.events
            if e.get("method") == "Runtime.consoleAPICalled" and e["params"]["type"] == "error"
        ]
        summary["csp_probe"] = evaluate(CSP_PROBE, promise=True)
        print(json.dumps(summary))
    finally:
        browser.close()


if __name__ == "__main__":
    main()
