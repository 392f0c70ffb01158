"""Bench cases for uneven and dropping connections and for high rate limits.

"uneven": one file over six connections from our own loopback server that paces every connection
at the same rate, except the third connection a client opens, which gets a tenth of it. Brennoway
is timed against itself on six even connections (the same bytes), and against aria2c.
"drops": every connection is cut after 8 MiB; the download must complete by itself. Timed against
the same file uncut; curl (with its own retries and resume) and aria2c in the same table.
"highlimit": 100, 200 and 500 MiB/s limits over nginx; the average rate must land within 2 %.

Standard library only; the server is a thread per connection with sendfile, pacing in slices.
"""

import hashlib
import http.server
import os
import socket
import socketserver
import statistics
import threading
import time

MiB = 1 << 20
NET_FILE = "net.bin"
NET_MIB = int(os.environ.get("BENCH_NET_MIB", "384"))
EVEN_RATE = int(os.environ.get("BENCH_NET_RATE_MIB", "24")) * MiB  # per connection
CUT_AFTER = 8 * MiB
SLICE = 256 * 1024


class PacedServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, path, size, etag):
        super().__init__(("127.0.0.1", 0), PacedHandler)
        self.file_path, self.size, self.etag = path, size, etag
        self.lock = threading.Lock()
        self.connections = {}  # run path -> connections opened so far


class PacedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        srv = self.server
        # /<mode>/<run>/net.bin: the run part keeps each run's connection count apart.
        parts = self.path.split("/")
        mode, run = (parts[1], parts[2]) if len(parts) >= 4 else ("plain", "")
        with srv.lock:
            n = srv.connections.get(run, 0) + 1
            srv.connections[run] = n
        first, last = 0, srv.size - 1
        rng = self.headers.get("Range", "")
        partial = False
        if rng.startswith("bytes=") and "," not in rng:
            a, _, b = rng[6:].partition("-")
            if a.isdigit():
                first = int(a)
                last = min(int(b), srv.size - 1) if b.isdigit() else srv.size - 1
                partial = first < srv.size
        if rng and not partial and first >= srv.size:
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{srv.size}")
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            return
        self.send_response(206 if partial else 200)
        if partial:
            self.send_header("Content-Range", f"bytes {first}-{last}/{srv.size}")
        self.send_header("Content-Length", str(last - first + 1))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", srv.etag)
        self.send_header("Connection", "close")
        self.end_headers()
        rate = 0
        if mode in ("even", "uneven"):
            rate = EVEN_RATE // 10 if mode == "uneven" and n == 3 else EVEN_RATE
        limit = CUT_AFTER if mode == "drops" else None
        self.send_body(first, last - first + 1, rate, limit)
        self.close_connection = True

    def send_body(self, offset, count, rate, limit):
        sent = 0
        if limit is not None:
            count = min(count, limit)
        t0 = time.monotonic()
        with open(self.server.file_path, "rb") as f:
            try:
                while sent < count:
                    n = os.sendfile(self.connection.fileno(), f.fileno(), offset + sent, min(SLICE, count - sent))
                    if n <= 0:
                        return
                    sent += n
                    if rate:
                        due = t0 + sent / rate
                        delay = due - time.monotonic()
                        if delay > 0:
                            time.sleep(delay)
            except OSError:
                return
        if limit is not None and sent >= limit:
            # A cut, not a clean end: reset the connection with the response unfinished.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")


class Front:
    """Stands in for the bench's nginx object, so the bench's own runners fetch from our server."""

    def __init__(self, server, prefix):
        self.server, self.prefix = server, prefix
        self.count = 0

    def url(self, _server, name):
        self.count += 1
        return f"http://127.0.0.1:{self.server.server_address[1]}/{self.prefix}/r{self.count}/{name}"

    def log_mark(self, _server):
        return 0

    def log_since(self, _server, _mark):
        return 0, ["HTTP/1.1"]


def timed_runs(bench, mod, front, clients, runs, warmup, extra_argv=None):
    """Runs each client through the bench's own runners against `front`; returns client -> [Run]."""
    saved = bench.nginx
    bench.nginx = front
    out = {c: [] for c in clients}
    try:
        for i in range(warmup + runs):
            for client in clients:
                if client == "brennoway":
                    run = bench.run_brennoway("plain", NET_FILE, "shm")
                else:
                    original = bench.peer_argv

                    def argv_with_extra(c, url, out_dir, name, rate_limit=None):
                        argv, path = original(c, url, out_dir, name, rate_limit)
                        return argv[:-1] + (extra_argv or {}).get(c, []) + argv[-1:], path

                    bench.peer_argv = argv_with_extra
                    try:
                        run = bench.run_peer(client, "plain", NET_FILE, "shm")
                    finally:
                        bench.peer_argv = original
                tag = "warm-up" if i < warmup else f"run {i - warmup + 1}"
                mod.log(f"   {front.prefix:7} {client:10} {tag:8} " +
                        (f"{run.wall:.3f} s" if run.ok else "FAILED " + run.error))
                if i >= warmup:
                    out[client].append(run)
    finally:
        bench.nginx = saved
    return out


def median(runs):
    good = [r.wall for r in runs if r.ok]
    return statistics.median(good) if good else None


def line(label, runs, ref=None):
    m = median(runs)
    ok = sum(1 for r in runs if r.ok)
    text = f"   {label:24} {ok}/{len(runs)}"
    if m is not None:
        text += f" {m:9.3f} s {NET_MIB / m:8.1f} MiB/s"
        if ref:
            text += f" {m / ref:6.2f} x"
    for e in sorted({r.error for r in runs if not r.ok}):
        text += f"\n{'':28}failed: {e}"
    return text


def run_all(bench, mod):
    """The three cases; returns (printable result dicts, [(target, measured, verdict)])."""
    want = mod.Settings.cases
    if want and not {"uneven", "drops", "highlimit"} & set(want):
        return [], []
    path = os.path.join(bench.scratch, NET_FILE)
    bench.hashes[NET_FILE] = mod.make_random_file(path, NET_MIB * MiB)
    etag = '"' + hashlib.sha256(bench.hashes[NET_FILE].encode()).hexdigest()[:16] + '"'
    server = PacedServer(path, NET_MIB * MiB, etag)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    runs, warmup = mod.Settings.slow_runs, mod.Settings.slow_warmup
    checks, results = [], []

    def add(text, measured, ok):
        checks.append((text, measured, "n/a" if ok is None else ("MET" if ok else "MISSED")))

    try:
        if not want or "uneven" in want:
            mod.log("bench: uneven")
            even = timed_runs(bench, mod, Front(server, "even"), ["brennoway"], runs, warmup)
            uneven = timed_runs(bench, mod, Front(server, "uneven"), ["aria2c", "brennoway"], runs, warmup)
            ref = median(even["brennoway"])
            print(f"\n== uneven: {NET_MIB} MiB, six connections at {EVEN_RATE // MiB} MiB/s each, "
                  f"the third a tenth of that ({runs} runs)")
            print(line("brennoway, even", even["brennoway"]))
            print(line("brennoway, uneven", uneven["brennoway"], ref))
            print(line("aria2c, uneven", uneven["aria2c"], ref))
            b, a = median(uneven["brennoway"]), median(uneven["aria2c"])
            add("uneven: time <= 1.2 x even", f"{b / ref:.2f} x" if b and ref else "-",
                None if not (b and ref) else b <= 1.2 * ref)
            add("uneven: ahead of aria2c", f"{b:.2f} vs {a:.2f} s" if b and a else "-",
                None if not (b and a) else b < a)
            results.append({"case": "uneven", "even": ref, "brennoway": b, "aria2c": a})
        if not want or "drops" in want:
            mod.log("bench: drops")
            plain = timed_runs(bench, mod, Front(server, "plain"), ["brennoway"], runs, warmup)
            # Both peers get their retries: curl its shortest fixed delay (0 would mean growing waits).
            extra = {"curl": ["--retry", "100", "--retry-delay", "1", "--retry-all-errors", "-C", "-"],
                     "aria2c": ["--max-tries=0", "--retry-wait=1"]}
            drops = timed_runs(bench, mod, Front(server, "drops"), ["curl", "aria2c", "brennoway"], runs, warmup,
                               extra)
            ref = median(plain["brennoway"])
            print(f"\n== drops: {NET_MIB} MiB, every connection cut after {CUT_AFTER // MiB} MiB ({runs} runs)")
            print(line("brennoway, uncut", plain["brennoway"]))
            for client in ("brennoway", "curl", "aria2c"):
                print(line(f"{client}, cut", drops[client], ref))
            b = median(drops["brennoway"])
            add("drops: completes unattended, <= 1.3 x uncut", f"{b / ref:.2f} x" if b and ref else "-",
                None if not (b and ref) else b <= 1.3 * ref)
            results.append({"case": "drops", "uncut": ref, "brennoway": b, "curl": median(drops["curl"]),
                            "aria2c": median(drops["aria2c"])})
    finally:
        server.shutdown()
        server.server_close()

    if not want or "highlimit" in want:
        for limit in (100, 200, 500):
            case = mod.Case(f"highlimit-{limit}", f"big file with the client's rate limit at {limit} MiB/s",
                            ["curl", "brennoway"] + (["brennoway-before"] if mod.Settings.before_bin else []),
                            "curl", slow=True, name="big.bin", rate=limit * MiB)
            r = mod.run_case(bench, case)
            results.append(r)
            row = next((x for x in r["rows"] if x["client"] == "brennoway"), {})
            dev = row.get("rate_dev_pct")
            add(f"highlimit: {limit} MiB/s within 2 %", f"{dev:+.2f} %" if dev is not None else "-",
                None if dev is None else abs(dev) <= 2.0)
    return results, checks
