"""The "hammer" case: the local API under 200 clients at once.

One engine; 200 clients (4 worker processes of 50 threads) send status, list and add in turn over the
socket for BENCH_HAMMER_S seconds (30), each starting its next exchange as soon as the last one ended. Their
adds name a closed loopback port, so those tasks fail at once and nothing is downloaded. Beside them 20
clients connect and stall mid-frame, reconnecting whenever the server closes them. Meanwhile a script runs the
real `brennoway --api status --no-launch` again and again, each time followed by the same request sent
straight over the socket; the case reports both times (median, p99), how often the call found the server
busy or failed, and the hammering clients' throughput.
Targets: p99 under 100 ms, never busy.
"""

import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

import __main__ as core  # the driver, bench.py
import api_socket

CLIENTS = 200
WORKERS = 4
STALLED = 20


def exchange(path, body):
    """The size of the answer, in bytes."""
    return len(api_socket.exchange(path, body))


def worker(path, seconds, threads, dead_url):
    """One process of hammering clients; prints its counts as one JSON line."""
    stop = time.monotonic() + seconds
    counts = {"requests": 0, "errors": 0, "bytes": 0}
    lock = threading.Lock()
    bodies = [{"cmd": "status"}, {"cmd": "list"}, {"cmd": "add", "url": dead_url}]

    def client(k):
        i = k
        done = errors = size = 0
        while time.monotonic() < stop:
            try:
                size += exchange(path, bodies[i % 3])
                done += 1
            except OSError:
                errors += 1
                time.sleep(0.01)
            i += 1
        with lock:
            counts["requests"] += done
            counts["errors"] += errors
            counts["bytes"] += size

    pool = [threading.Thread(target=client, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    print(json.dumps(counts), flush=True)


def stall(path, stop):
    """Clients that connect and send half a length prefix, then nothing."""
    held = []
    while not stop.is_set():
        while len(held) < STALLED:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                s.sendall(b"\x10\x00")
                held.append(s)
            except OSError:
                break
        time.sleep(0.2)
        for s in list(held):
            try:
                s.setblocking(False)
                if s.recv(1) == b"":  # closed by the server's deadline
                    held.remove(s)
                    s.close()
            except BlockingIOError:
                pass
            except OSError:
                held.remove(s)
                s.close()
    for s in held:
        s.close()


def run(bench):
    if not bench.binary:
        return {"error": f"no executable ({bench.missing_binary})"}
    seconds = core.env_int("BENCH_HAMMER_S", 30)
    out_dir = bench.out_dir("shm")
    engine = None
    procs = []
    try:
        engine = core.Engine(bench.binary, bench.scratch, out_dir, bench.ca)
        path = os.path.join(engine.env["XDG_RUNTIME_DIR"], f"Brennoway.Api.v1.{os.getuid()}")
        dead_url = f"http://127.0.0.1:{core.free_ports(1)[0]}/never.bin"
        for _ in range(WORKERS):
            procs.append(core.start("hammer", [sys.executable, os.path.abspath(__file__), "--worker", path,
                                               str(seconds), str(CLIENTS // WORKERS), dead_url],
                                    stdout=subprocess.PIPE, env=engine.env))
        stop = threading.Event()
        staller = threading.Thread(target=stall, args=(path, stop))
        staller.start()
        time.sleep(1.0)  # let the hammer get going

        times, raw, busy, failed = [], [], 0, []
        end = time.monotonic() + seconds - 2.0
        while time.monotonic() < end:
            t0 = time.monotonic()
            cp = subprocess.run([bench.binary, "--api", "status", "--no-launch"], env=engine.env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            wall = time.monotonic() - t0
            if cp.returncode == 0:
                times.append(wall)
            elif b"busy" in cp.stderr:
                busy += 1
            else:
                failed.append(f"exit {cp.returncode}: {cp.stderr.decode('utf-8', 'replace').strip()[-120:]}")
            # The same question straight over the socket: the server's share without a process start.
            t0 = time.monotonic()
            try:
                exchange(path, {"cmd": "status"})
                raw.append(time.monotonic() - t0)
            except OSError as e:
                failed.append(f"socket: {e}")
            time.sleep(0.02)
        stop.set()
        staller.join()
        counts = {"requests": 0, "errors": 0, "bytes": 0}
        for p in procs:
            out, _ = p.communicate(timeout=seconds + 60)
            core.forget(p)
            line = out.decode().strip().splitlines()
            for k, v in (json.loads(line[-1]) if line else {}).items():
                counts[k] += v
        rc, status = engine.api("status")
        tasks = status.get("data", {}).get("taskCount") if rc == 0 else None
        times.sort()
        raw.sort()
        result = {"seconds": seconds, "calls": len(times), "busy": busy, "failed": len(failed),
                  "failures": sorted(set(failed))[:5], "hammer": counts, "tasks_at_end": tasks}
        if times:
            result.update(median=statistics.median(times), p99=times[min(len(times) - 1, int(len(times) * 0.99))],
                          max=times[-1])
        if raw:
            result.update(socket_median=statistics.median(raw), socket_p99=raw[min(len(raw) - 1, int(len(raw) * 0.99))])
        return result
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        return {"error": f"{type(e).__name__}: {e}"}
    finally:
        for p in procs:
            core.stop_process(p)
            core.forget(p)
        if engine:
            engine.stop()


def report(result):
    """Prints the case's table and target lines; returns the target checks."""
    print()
    print(f"== hammer: {CLIENTS} clients on status/list/add plus {STALLED} stalled ones, "
          f"`brennoway --api status` timed beside them")
    if "error" in result:
        print(f"   failed: {result['error']}")
        return [("hammer: --api status p99 < 100 ms, never busy", "-", "n/a")]
    h = result["hammer"]
    print(f"   {result['calls']} status calls in {result['seconds']} s: median {result.get('median', 0) * 1000:.1f} ms, "
          f"p99 {result.get('p99', 0) * 1000:.1f} ms, max {result.get('max', 0) * 1000:.1f} ms; "
          f"busy {result['busy']}, failed {result['failed']}")
    print(f"   the same over the socket from the driver (no process start): median "
          f"{result.get('socket_median', 0) * 1000:.1f} ms, p99 {result.get('socket_p99', 0) * 1000:.1f} ms")
    print(f"   hammering clients: {h['requests']} exchanges ({h['requests'] / result['seconds']:.0f}/s), "
          f"{h['errors']} errors, {h['bytes'] / 2**20:.0f} MiB of answers; {result['tasks_at_end']} tasks at the end")
    for f in result["failures"]:
        print(f"   failure: {f}")
    p99 = result.get("p99")
    ok = p99 is not None and p99 < 0.100 and result["busy"] == 0 and result["failed"] == 0
    return [("hammer: --api status p99 < 100 ms, never busy",
             f"{core.fmt(p99 * 1000 if p99 is not None else None, '.1f')} ms, busy {result['busy']}",
             "MET" if ok else "MISSED")]


if __name__ == "__main__" and len(sys.argv) == 6 and sys.argv[1] == "--worker":
    worker(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
