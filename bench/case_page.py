"""Page case: the downloader page with 1,200 tasks.

1. Poll cycle: the page's own pull (three requests of at most 500 tasks, the render included), timed
   inside the window's engine (WebKitGTK, under Xvfb) with performance.now(), with the bridge script
   and a stand-in host that answers each request as the window does: the JSON text the engine writes
   (parsed by the page), or only its tag when the page holds that text already; every fourth cycle
   changes three tasks, as downloads do. The host side of
   a request (the engine's reply, its trip into the web view) is not in this figure.
2. Idle CPU: the real window (Xvfb + openbox), first with an empty table, then holding 1,200 paused
   tasks, its process tree's CPU time over twenty seconds each while the table does not change, with
   each process's share. The page waits for the engine's change number instead of polling, so both
   figures should be near nothing.
"""

import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import case_window

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "..", "web")
TASKS = 1200
CYCLES = 40
IDLE_S = 20
# After a full render of the table the web process collects its garbage for a few seconds.
SETTLE_S = 10

# Installed before the bridge script: a message port whose replies come from a table of TASKS
# task objects shaped as the engine writes them.
HOST = """
(function () {
  // The driver runs the pulls itself; the page's own poll timer would collide with them.
  var setIntervalReal = window.setInterval;
  window.setInterval = function (f, ms) { return ms === 500 ? 0 : setIntervalReal.apply(window, arguments); };
  var listeners = [];
  var tasks = [];
  for (var i = 1; i <= %(n)d; i++) {
    tasks.push({id: i, url: "http://127.0.0.1:8080/files/file-" + i + ".bin", name: "file-" + i + ".bin",
      path: "/home/user/下载/Brennoway/file-" + i + ".bin", size: 104857600, done: i * 1000, percent: 0,
      speed: i %% 3 === 0 ? 262144 : 0, segments: 4, range: true, state: i %% 3 === 0 ? 2 : 3,
      stateName: i %% 3 === 0 ? "downloading" : "paused", error: ""});
  }
  window.__benchTasks = tasks;
  function reply(args) {
    var w = args.split(" ");
    var off = +w[w.indexOf("--offset") + 1] || 0, max = +w[w.indexOf("--max") + 1] || 300;
    var page = tasks.slice(off, off + max);
    return {ok: true, state: {downloadDir: "/home/user/下载/Brennoway", speedLimit: 0, taskCount: tasks.length,
      queued: 0, active: 400, paused: 800, done: 0, error: 0}, tasks: page, count: tasks.length, offset: off,
      shown: page.length, more: off + page.length < tasks.length};
  }
  // As the window does: a query naming the tag of the text it holds gets the tag alone when the
  // new text is the same.
  var kept = {}, lastTag = 0;
  var port = {
    addEventListener: function (t, f) { if (t === "message") listeners.push(f); },
    removeEventListener: function () {},
    postMessage: function (m) {
      if (typeof m !== "string" || m.charAt(0) !== "{") return;
      var req = JSON.parse(m);
      if (req.type !== "run") return;
      var out = JSON.stringify(reply(req.args)), result = {type: "result", id: req.id, code: 0, out: out};
      if (req.lane === "query" && typeof req.cached === "string") {
        var k = kept[req.args];
        if (k && req.cached && k.tag === req.cached && k.out === out) {
          result = {type: "result", id: req.id, code: 0, unchanged: true, tag: k.tag};
        } else {
          if (!k || k.out !== out) k = kept[req.args] = {tag: String(++lastTag), out: out};
          result.tag = k.tag;
        }
      }
      // The host sends text; the page's side parses it, as the window's message port does.
      var text = JSON.stringify(result);
      setTimeout(function () { var d = JSON.parse(text); listeners.forEach(function (f) { f({data: d}); }); }, 0);
    }
  };
  // The window's message port, under the name the bridge looks for.
  window.brennoway = port;
  window.__toolExeName = "brennoway";
})();
"""

DRIVER = """
<pre id="bench-result"></pre>
<script>
window.addEventListener("load", async function () {
  var page = window.__page, times = [];
  // The page's first pull builds every row; the cycles start once it is done.
  while (document.getElementById("rows").rows.length < %(n)d) await new Promise(function (r) { setTimeout(r, 50); });
  await new Promise(function (r) { setTimeout(r, 300); });
  for (var c = 0; c < %(cycles)d; c++) {
    if (c %% 4 === 3) for (var k = 0; k < 3; k++) window.__benchTasks[k * 3 + 2].done += 65536;
    var t0 = performance.now();
    await page.pull();
    document.body.offsetHeight; // the layout the render caused belongs to the cycle
    times.push(performance.now() - t0);
    await new Promise(function (r) { setTimeout(r, 20); });
  }
  // Last: a cycle that builds all rows anew, as the first poll of a window does.
  page.render([], null);
  var f0 = performance.now();
  await page.pull();
  document.body.offsetHeight;
  times.push(performance.now() - f0);
  document.getElementById("bench-result").textContent = "BENCH " + JSON.stringify(times);
});
</script>
"""


def log(msg):
    case_window.log(msg)


def poll_cycle():
    python = "/usr/bin/python3"  # the system one, with PyGObject and WebKitGTK's bindings
    if not os.path.exists(python) or subprocess.run([python, "-c", "import gi"], capture_output=True).returncode:
        return None, "needs python3-gi and gir1.2-webkit2-4.1"
    scratch = tempfile.mkdtemp(prefix="bench-page-")
    display, servers = case_window.start_x(scratch)
    try:
        with open(os.path.join(WEB, "index.html"), encoding="utf-8") as f:
            html = f.read()
        with open(os.path.join(WEB, "app.js"), encoding="utf-8") as f:
            bridge = f.read()
        shutil.copy(os.path.join(WEB, "app.css"), scratch)
        head = "<script>" + HOST % {"n": TASKS} + "</script><script>" + bridge + "</script>"
        html = html.replace("<head>", "<head>" + head, 1).replace("</body>", DRIVER % {"cycles": CYCLES, "n": TASKS} + "</body>")
        page = os.path.join(scratch, "page.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write(html)
        env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", HOME=scratch,
                   XDG_DATA_HOME=os.path.join(scratch, "data"), XDG_CACHE_HOME=os.path.join(scratch, "cache"))
        out = subprocess.run([python, os.path.join(HERE, "page_webkit.py"), page], capture_output=True, text=True,
                             timeout=150, env=env).stdout
        marker = out.find("BENCH [")
        if marker < 0:
            return None, "the page did not finish its cycles"
        return json.loads(out[marker + 6:out.index("]", marker) + 1]), None
    finally:
        for p in servers:
            p.terminate()
            p.wait()
        shutil.rmtree(scratch, ignore_errors=True)


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def measure(root):
    """The CPU share of each process of the tree under `root` over IDLE_S seconds: (sum, [(name, share)])."""
    pids = case_window.tree(root)
    t0, c0 = time.time(), [cpu_ticks([p]) for p in pids]
    time.sleep(IDLE_S)
    c1, t1 = [cpu_ticks([p]) for p in pids], time.time()
    shares = [(b - a) / os.sysconf("SC_CLK_TCK") / (t1 - t0) * 100 for a, b in zip(c0, c1)]
    names = []
    for p in pids:
        try:
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            names.append(str(p))
    return sum(shares), list(zip(names, shares))


def idle_cpu(binary):
    if not binary or not shutil.which("Xvfb") or not shutil.which("xdotool"):
        return None, "needs the program, Xvfb, openbox and xdotool"
    scratch = tempfile.mkdtemp(prefix="bench-page-idle-")
    runtime = os.path.join(scratch, "run")
    os.mkdir(runtime, 0o700)
    display, servers = case_window.start_x(scratch)
    env = {"PATH": os.environ["PATH"], "DISPLAY": display, "HOME": scratch, "XDG_RUNTIME_DIR": runtime,
           "XDG_DATA_HOME": os.path.join(scratch, "data"), "XDG_CACHE_HOME": os.path.join(scratch, "cache"),
           "XDG_CONFIG_HOME": os.path.join(scratch, "config"),
           "BRENNOWAY_DOWNLOAD_DIR": os.path.join(scratch, "downloads"), "NO_AT_BRIDGE": "1"}
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 30
        while time.time() < deadline and case_window.visible_widths(env) != [case_window.WIDTH]:
            time.sleep(0.05)
        subprocess.run([binary, "--api", "pauseAll"], env=env, capture_output=True, timeout=20)
        time.sleep(SETTLE_S)
        figures = {"empty": measure(proc.pid)}
        # Links to a closed port: whatever starts fails at once, and pausing stops the rest.
        urls = []
        for i in range(TASKS):
            urls += ["--url", f"http://127.0.0.1:9/idle-{i}.bin"]
        subprocess.run([binary, "--api", "add", *urls], env=env, capture_output=True, timeout=60)
        subprocess.run([binary, "--api", "pauseAll"], env=env, capture_output=True, timeout=20)
        time.sleep(SETTLE_S)
        figures["1,200 tasks"] = measure(proc.pid)
        return figures, None
    finally:
        # The window first (its engine ends with it), then any engine that stays.
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        subprocess.run([binary, "--api", "quit"], env=env, capture_output=True, timeout=20)
        for p in servers:
            p.terminate()
            p.wait()
        shutil.rmtree(scratch, ignore_errors=True)


def run(binary):
    log("bench: page (poll cycle in WebKitGTK, idle CPU of the window)")
    times, why = poll_cycle()
    cpu, why_cpu = idle_cpu(binary)
    print()
    print(f"== page: {TASKS} tasks; poll cycle (three requests and the render) in the page, idle CPU of the window")
    checks = []
    if times:
        full = times.pop()
        median = statistics.median(times)
        worst = max(times)
        changed = statistics.median(times[3::4])
        print(f"   poll cycle median {median:.1f} ms, worst {worst:.1f} ms over {len(times)} cycles "
              f"(median of those with changed tasks {changed:.1f} ms); a cycle that builds all {TASKS} rows {full:.1f} ms")
        checks.append(("page: poll cycle < 50 ms (1,200 tasks)", f"{median:.1f} ms", "MET" if median < 50 else "MISSED"))
    else:
        print(f"   poll cycle: not measured ({why})")
    if cpu is not None:
        for label, target in (("empty", 0.2), ("1,200 tasks", 0.5)):
            total, split = cpu[label]
            parts = ", ".join(f"{name} {share:.2f}" for name, share in split)
            print(f"   idle CPU of the window's process tree, {label}: {total:.2f} % of one core over {IDLE_S} s "
                  f"(table unchanged): {parts}")
            checks.append((f"page: idle window CPU < {target} % ({label})", f"{total:.2f} %",
                           "MET" if total < target else "MISSED"))
    else:
        print(f"   idle CPU: not measured ({why_cpu})")
    for text, measured, verdict in checks:
        print(f"   {verdict:7} {text:45} {measured}")
    return checks
