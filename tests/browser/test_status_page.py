#!/usr/bin/env python3
"""The status page of a real running miner in headless Chromium: the page loads under its own
Content-Security-Policy, draws the hashrate chart from the API's history, shows the same numbers as
the API's JSON records, and leaves a screenshot. The miner is vek_xpu on one fake GPU (our fake
CUDA driver) plus one CPU thread when the build has the kernel images, else vek_cpu with two CPU
threads. Usage:
  test_status_page.py BUILD_DIR   (vek_cpu and vek_testpool in it; screenshot in BUILD_DIR/test-artifacts)
Fails (never skips) when Chromium is missing: scripts/setup.sh installs it."""
import base64
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cdp_pipe import Chromium, find_chromium  # noqa: E402

LIMIT_S = 40  # the whole test, start to end


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_json(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as reply:
        assert reply.status == 200, (path, reply.status)
        assert reply.headers["Cache-Control"] == "no-store", reply.headers
        return json.loads(reply.read())


def wait_for(what, condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            value = condition()
            if value:
                return value
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


# Everything the page shows, read in one go.
READ_PAGE = r"""JSON.stringify((() => {
  const cards = {};
  for (const id of ["ver", "algo", "pool", "uptime", "khs", "gkhs", "acc", "rej", "solv", "accmn",
                    "diff", "temp"]) {
    const e = document.getElementById(id);
    cards[id] = {text: e.textContent, value: e.dataset.value};
  }
  const rows = (id) => [...document.getElementById(id).tBodies[0].rows].map(
      (tr) => [...tr.cells].map((td) => td.textContent));
  const canvas = document.getElementById("chart");
  const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  let painted = 0, colored = 0, gpuColored = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    if (pixels[i + 3] === 0) continue;
    painted++;
    // The series' colours (#58a6ff CPU, #f0883e GPU 0): the lines themselves, not only the grid.
    if (Math.abs(pixels[i] - 0x58) < 8 && Math.abs(pixels[i + 1] - 0xa6) < 8 && Math.abs(pixels[i + 2] - 0xff) < 8) colored++;
    if (Math.abs(pixels[i] - 0xf0) < 8 && Math.abs(pixels[i + 1] - 0x88) < 8 && Math.abs(pixels[i + 2] - 0x3e) < 8) gpuColored++;
  }
  const root = document.documentElement;
  return {ready: root.dataset.ready || "", points: Number(root.dataset.points || 0), title: document.title,
          error: document.getElementById("err").hidden ? "" : document.getElementById("err").textContent,
          legend: document.getElementById("legend").textContent, cards, threads: rows("threads"),
          devices: rows("devices"), painted, colored, gpuColored};
})())"""


def check_gpus(shown, gpus_before, gpus_after):
    """One device row per GPU after the CPU row, with the API's readings."""
    rows = shown["devices"][1:]
    assert len(rows) == len(gpus_after) == len(gpus_before), (rows, gpus_after)
    for row, before, after in zip(rows, gpus_before, gpus_after):
        assert row[0] == "GPU %d (%s)" % (after["gpu"], after["busid"]), row
        assert before["acc"] <= int(row[2]) <= after["acc"], (row, before, after)
        assert row[3:] == [str(after["temp"]), str(after["fan"]), "%.2f" % after["pow"]], (row, after)
        assert after["temp"] > 0 and after["pow"] > 0, after  # the fake NVML's readings
    if gpus_after:
        assert shown["gpuColored"] > 50, shown
        assert shown["legend"] == "CPU" + "".join("GPU %d" % g["gpu"] for g in gpus_after), shown["legend"]


def check_page(shown, before, after, threads_before, threads_after, history_before, history_after):
    cards = shown["cards"]
    assert shown["error"] == "", shown["error"]
    # Words: exactly what the API says.
    assert cards["algo"]["text"] == after["algo"], (cards["algo"], after["algo"])
    assert cards["ver"]["text"] == after["ver"]
    assert cards["pool"]["text"] == after["pool"] and after["pool"].startswith("stratum+tcp://127.0.0.1:")
    # Counters only grow: the page's snapshot lies between the two API reads around it.
    for key in ("acc", "rej", "solv"):
        value = int(cards[key]["text"])
        assert before[key] <= value <= after[key], (key, before[key], value, after[key])
    assert after["acc"] > 0, "no accepted share reached the page"
    uptime = float(cards["uptime"]["text"].split()[0])
    assert before["uptime"] <= uptime <= after["uptime"], (before["uptime"], uptime, after["uptime"])
    # Rates are shown with two decimals of what the API said at the page's moment.
    for key in ("khs", "gkhs"):
        value = float(cards[key]["text"].split()[0])
        assert abs(value - float(cards[key]["value"])) <= 0.005 + 1e-9, (key, cards[key])
        low = min(before[key], after[key]) * 0.5
        high = max(before[key], after[key]) * 1.5 + 0.01
        assert low <= value <= high, (key, before[key], value, after[key])
    assert cards["diff"]["text"] == "%.6f" % float(cards["diff"]["value"])
    # One row per miner thread, numbered as the API numbers them; the GPU control threads first.
    gpus = after["gpus"]
    assert [row[0] for row in shown["threads"]] == [
        str(t["cpu"]) + (" (GPU control)" if t["cpu"] < gpus else "") for t in threads_after]
    assert len(shown["threads"]) == len(threads_before) == after["cpus"]
    cpu_rows = shown["threads"][gpus:]
    assert shown["devices"][0][0] == "CPU (%d %s)" % (len(cpu_rows), "thread" if len(cpu_rows) == 1 else "threads"), \
        shown["devices"]
    assert abs(float(shown["devices"][0][1]) - sum(float(row[1]) for row in cpu_rows)) <= 0.01 * len(cpu_rows) + 1e-9, shown
    # The chart: every sample the API held when the page asked (a sample may come between the
    # reads), drawn in the CPU colour.
    samples_before, samples_after = len(history_before["samples"]), len(history_after["samples"])
    assert shown["ready"] == "1" and 2 <= samples_before <= shown["points"] <= samples_after, \
        (shown["points"], samples_before, samples_after)
    assert shown["colored"] > 50 and shown["painted"] > shown["colored"], shown
    if after["gpus"] == 0:
        assert shown["legend"] == "CPU", shown["legend"]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")
    started = time.monotonic()
    chromium = find_chromium()
    if chromium is None:
        print("FAIL: chromium is not installed (scripts/setup.sh installs the Debian package)")
        return 1
    artifacts = os.path.join(build, "test-artifacts")
    os.makedirs(artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vek_status_page_")
    processes = []
    browser = None
    try:
        pool = subprocess.Popen(
            [os.path.join(build, "vek_testpool"), "--difficulty", "0.0000001", "--job-interval-ms", "500",
             "--record", os.path.join(work, "record.jsonl"), "--exit-after-ms", str((LIMIT_S + 20) * 1000)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        processes.append(pool)
        line = pool.stdout.readline()
        match = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
        assert match, "test pool did not start: " + line
        api_port = free_port()
        log = open(os.path.join(work, "miner.log"), "w")
        common = ["-o", "stratum+tcp://127.0.0.1:" + match.group(1), "-u", "hoosattest:qtestwallet.page",
                  "-p", "x", "-b", "127.0.0.1:%d" % api_port, "--time-limit", str(LIMIT_S + 10)]
        env = dict(os.environ)
        with_gpu = os.path.exists(os.path.join(build, "fatbins", "vek_gpu_sm86.cubin"))
        if with_gpu:
            env.update({"LD_LIBRARY_PATH": os.path.join(build, "fake_driver"), "VEK_FAKE_GPUS": "sms=2",
                        "VEK_CUBIN_DIR": os.path.join(build, "fatbins"), "VEK_DISABLE_AUTOTUNE": "1"})
            command = [os.path.join(build, "vek_xpu"), "--gpu-cpu-threads", "1"] + common
        else:
            print("no kernel images in this build: CPU threads only")
            command = [os.path.join(build, "vek_cpu"), "-t", "2"] + common
        miner = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, cwd=work, env=env)
        processes.append(miner)

        # Two history samples (one at the API's start, the next 5 s later) with every device
        # hashing, and a share, first.
        def warmed_up():
            samples = get_json(api_port, "/json/history")["samples"]
            return len(samples) >= 2 and min(samples[-1]["khs"]) > 0 and \
                get_json(api_port, "/json/summary")["acc"] > 0
        wait_for("the miner's history and a share", warmed_up, 25)
        before = get_json(api_port, "/json/summary")
        threads_before = get_json(api_port, "/json/threads")
        gpus_before = get_json(api_port, "/json/gpus")
        history_before = get_json(api_port, "/json/history")
        assert len(gpus_before) == (1 if with_gpu else 0), gpus_before

        browser = Chromium(chromium)
        session = browser.open_page(1100, 1500)
        browser.call("Page.navigate", {"url": "http://127.0.0.1:%d/" % api_port}, session=session)
        wait_for("the chart to be drawn",
                 lambda: browser.evaluate(
                     session, "document.documentElement ? document.documentElement.dataset.ready : null") == "1", 15)
        shown = json.loads(browser.evaluate(session, READ_PAGE))
        after = get_json(api_port, "/json/summary")
        threads_after = get_json(api_port, "/json/threads")
        gpus_after = get_json(api_port, "/json/gpus")
        history_after = get_json(api_port, "/json/history")
        shot = browser.call("Page.captureScreenshot", {"format": "png"}, session=session)
        path = os.path.join(artifacts, "status_page.png")
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        print("screenshot:", path)

        # Nothing on the page was refused by its policy, and no script failed.
        refused = []
        while not browser.events.empty():
            event = browser.events.get()
            params = event.get("params", {})
            if event.get("method") == "Runtime.exceptionThrown":
                refused.append(json.dumps(params)[:300])
            text = params.get("entry", {}).get("text", "")
            if "Content Security Policy" in text or "Refused to" in text:
                refused.append(text)
        assert not refused, refused
        check_page(shown, before, after, threads_before, threads_after, history_before, history_after)
        check_gpus(shown, gpus_before, gpus_after)
        print("page: %s acc=%s khs=%s points=%d in %.1f s" % (
            shown["title"], shown["cards"]["acc"]["text"], shown["cards"]["khs"]["text"], shown["points"],
            time.monotonic() - started))
        return 0
    except AssertionError:
        print("FAIL:", traceback.format_exc())
        log_path = os.path.join(work, "miner.log")
        if os.path.exists(log_path):
            print("miner log tail:\n" + "".join(open(log_path, errors="replace").readlines()[-30:]))
        return 1
    finally:
        if browser is not None:
            browser.close()
        for process in processes:
            process.kill()
            process.wait(timeout=10)
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    sys.exit(main())
