"""The "table" case: what a large task table costs the engine.

For each size N (BENCH_TABLE_SIZES, default 1000,10000,50000) one fresh engine starts on a download folder
holding N resume records (N paused tasks), then N links to a closed loopback port are added in one
`brennoway --api add --input` call (one API connection); they fail at once. With the table at 2N tasks:

- add: wall time of that one call (target for 50,000 links: under 2 s);
- drain: from the add until every added task shows error, and the engine's CPU seconds meanwhile;
- status, list500: one API exchange on a raw socket (`status`; `list` with limit 500, the page's poll size),
  median of 30 (target: under 5 ms each);
- idle: the engine's CPU over 5 s with nothing to do (target: under 1 % of a core) and how many record files
  changed meanwhile (target: none);
- first request: from an API `add` of a link to a listening loopback socket until that socket accepts the
  engine's connection, median of 5; it includes one launcher pass (target: under 10 ms);
- rss/task: resident memory above the empty engine's, per task (target: under 1 KiB);
- quit: from `quit` to the process's exit (target: under 1 s).

A launcher pass is not timed on its own: it is part of the first-request time.
"""

import json
import os
import shutil
import socket
import statistics
import subprocess
import threading
import time

import __main__ as core  # the driver, bench.py
import api_socket

SIZES = [int(s) for s in os.environ.get("BENCH_TABLE_SIZES", "1000,10000,50000").split(",") if s.strip()]


def exchange(path, body):
    return json.loads(api_socket.exchange(path, body))


def timed(path, body, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        exchange(path, body)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def write_records(folder, n):
    for i in range(n):
        name = f"r{i}.bin"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x" * 10)
        with open(os.path.join(folder, name + ".bnw"), "w") as f:
            f.write(f"BRENNOWAY/1\nurl=http://127.0.0.1:9/{name}\netag=\nlastModified=\nsize=100\nrange=1\n"
                    f"segments=1\nseg.0=0-99,10\ndone=10\n")


def record_mtimes(folder):
    with os.scandir(folder) as it:
        return {e.name: e.stat().st_mtime_ns for e in it if e.name.endswith(".bnw")}


def first_request_ms(path):
    """Adds a link to a socket that listens here and times until the engine connects to it."""
    times = []
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as server:
        server.bind(("127.0.0.1", 0))
        server.listen(16)
        url = f"http://127.0.0.1:{server.getsockname()[1]}/first.bin"
        for _ in range(5):
            accepted = {}

            def accept():
                conn, _ = server.accept()
                accepted["t"] = time.perf_counter()
                conn.close()  # the probe fails, and its slot is free again

            t = threading.Thread(target=accept)
            t.start()
            t0 = time.perf_counter()
            exchange(path, {"cmd": "add", "url": url})
            t.join(timeout=30)
            if "t" in accepted:
                times.append(accepted["t"] - t0)
            time.sleep(0.2)
    return statistics.median(times) if times else None


def one_size(bench, n, empty_rss):
    out_dir = bench.out_dir("shm")
    write_records(out_dir, n)
    engine = None
    lst = out_dir + ".list"
    try:
        engine = core.Engine(bench.binary, bench.scratch, out_dir, bench.ca)
        path = os.path.join(engine.env["XDG_RUNTIME_DIR"], f"Brennoway.Api.v1.{os.getuid()}")
        dead = core.free_ports(1)[0]
        with open(lst, "w") as f:
            f.write("\n".join(f"http://127.0.0.1:{dead}/d{i}.bin" for i in range(n)) + "\n")
        cpu0 = engine.cpu_s()
        t0 = time.monotonic()
        cp = subprocess.run([bench.binary, "--api", "add", "--input", lst, "--no-launch", "--timeout", "60000"],
                            env=engine.env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        add_s = time.monotonic() - t0
        if cp.returncode != 0:
            return {"n": n, "error": f"add exit {cp.returncode}: {cp.stderr.decode('utf-8', 'replace')[-200:]}"}
        deadline = time.monotonic() + 300
        while True:
            status = exchange(path, {"cmd": "status"})["data"]
            if status["error"] >= n or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        drain_s = time.monotonic() - t0
        drain_cpu = engine.cpu_s() - cpu0
        result = {"n": n, "tasks": status["taskCount"], "add_s": add_s, "drain_s": drain_s, "drain_cpu_s": drain_cpu,
                  "drained": status["error"] >= n}
        result["status_ms"] = timed(path, {"cmd": "status"}, 30) * 1000
        result["list500_ms"] = timed(path, {"cmd": "list", "limit": 500}, 30) * 1000

        time.sleep(2.0)
        before = record_mtimes(out_dir)
        cpu1 = engine.cpu_s()
        time.sleep(5.0)
        result["idle_cpu_pct"] = (engine.cpu_s() - cpu1) / 5.0 * 100
        after = record_mtimes(out_dir)
        result["idle_writes"] = sum(1 for k, v in after.items() if before.get(k) != v)

        first = first_request_ms(path)
        result["first_request_ms"] = first * 1000 if first is not None else None
        result["rss_per_task_b"] = max(0, rss_kib(engine.proc.pid) - empty_rss) * 1024 / max(1, result["tasks"])

        t1 = time.monotonic()
        exchange(path, {"cmd": "quit"})
        engine.proc.wait(timeout=60)
        result["quit_s"] = time.monotonic() - t1
        return result
    except (RuntimeError, OSError, subprocess.TimeoutExpired, KeyError, ValueError) as e:
        return {"n": n, "error": f"{type(e).__name__}: {e}"}
    finally:
        if engine:
            engine.stop()
        shutil.rmtree(out_dir, ignore_errors=True)
        if os.path.exists(lst):
            os.unlink(lst)


def run(bench):
    if not bench.binary:
        return {"error": f"no executable ({bench.missing_binary})"}
    out_dir = bench.out_dir("shm")
    try:
        engine = core.Engine(bench.binary, bench.scratch, out_dir, bench.ca)
        time.sleep(0.5)
        empty_rss = rss_kib(engine.proc.pid)
        engine.stop()
    except (RuntimeError, OSError) as e:
        return {"error": f"{type(e).__name__}: {e}"}
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)
    rows = []
    for n in SIZES:
        core.log(f"bench: table at {n} records + {n} failing adds")
        rows.append(one_size(bench, n, empty_rss))
    return {"empty_rss_kib": empty_rss, "rows": rows}


def report(result):
    """Prints the case's table and target lines; returns the target checks."""
    print()
    print("== table: N paused tasks with records, then N failing links added in one call (2N tasks)")
    if "error" in result:
        print(f"   failed: {result['error']}")
        return [("table: targets at 50,000", "-", "n/a")]
    print(f"   {'N':>7} {'add s':>7} {'drain s':>8} {'drain cpu':>9} {'status ms':>9} {'list500 ms':>10} "
          f"{'idle cpu%':>9} {'idle writes':>11} {'1st req ms':>10} {'B/task':>7} {'quit s':>7}")
    for r in result["rows"]:
        if "error" in r:
            print(f"   {r['n']:>7} failed: {r['error']}")
            continue
        print(f"   {r['n']:>7} {r['add_s']:>7.2f} {r['drain_s']:>8.2f} {r['drain_cpu_s']:>9.2f} {r['status_ms']:>9.2f} "
              f"{r['list500_ms']:>10.2f} {r['idle_cpu_pct']:>9.2f} {r['idle_writes']:>11} "
              f"{core.fmt(r['first_request_ms'], '.2f'):>10} {r['rss_per_task_b']:>7.0f} {r['quit_s']:>7.2f}")
    ok_rows = [r for r in result["rows"] if "error" not in r]
    checks = []
    if ok_rows:
        top = max(ok_rows, key=lambda r: r["n"])
        tgt = [
            ("add of N links in one call < 2 s", top["add_s"] < 2.0, f"{top['add_s']:.2f} s"),
            ("status < 5 ms", top["status_ms"] < 5, f"{top['status_ms']:.2f} ms"),
            ("list of 500 < 5 ms", top["list500_ms"] < 5, f"{top['list500_ms']:.2f} ms"),
            ("idle CPU < 1 % and no record writes", top["idle_cpu_pct"] < 1 and top["idle_writes"] == 0,
             f"{top['idle_cpu_pct']:.2f} %, {top['idle_writes']} writes"),
            ("add to first request < 10 ms", top["first_request_ms"] is not None and top["first_request_ms"] < 10,
             f"{core.fmt(top['first_request_ms'], '.2f')} ms"),
            ("RSS < 1 KiB per task", top["rss_per_task_b"] < 1024, f"{top['rss_per_task_b']:.0f} B"),
            ("quit < 1 s", top["quit_s"] < 1.0, f"{top['quit_s']:.2f} s"),
        ]
        for label, met, value in tgt:
            checks.append((f"table at {top['n']}: {label}", value, "MET" if met else "MISSED"))
    return checks
