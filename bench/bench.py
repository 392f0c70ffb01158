#!/usr/bin/env python3
"""Benchmark driver: Brennoway and its peers against a private nginx on loopback.

Started by bench/run. Standard library only. Every output is checked against the SHA-256 of its
source; a wrong or missing file makes the run a failure and it is never counted as a time.
"""

import argparse
import atexit
import dataclasses
import hashlib
import json
import select
import os
import shlex
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import case_hammer  # bench/ is this script's folder, so its case files import by name
import case_many
import case_table

MiB = 1 << 20
CLK_TCK = os.sysconf("SC_CLK_TCK")
STATE_DONE = 4
STATE_ERROR = 5
STATE_CANCELED = 6


def env_int(name, default):
    text = os.environ.get(name, "")
    return int(text) if text.strip() else default


def env_list(name):
    text = os.environ.get(name, "").strip()
    return [item.strip() for item in text.split(",") if item.strip()] if text else None


TINY_BYTES = 64 * 1024


class Settings:
    runs = env_int("BENCH_RUNS", 5)
    warmup = env_int("BENCH_WARMUP", 1)
    slow_runs = env_int("BENCH_SLOW_RUNS", 3)
    slow_warmup = env_int("BENCH_SLOW_WARMUP", 0)
    big_mib = env_int("BENCH_BIG_MIB", 1024)
    poll_s = env_int("BENCH_POLL_MS", 20) / 1000.0
    cases = env_list("BENCH_CASES")
    clients = env_list("BENCH_CLIENTS")
    keep = os.environ.get("BENCH_KEEP", "") not in ("", "0")
    json_out = os.environ.get("BENCH_JSON", "")
    before_bin = os.environ.get("BENCH_BEFORE_BIN", "")
    run_timeout_s = 300.0
    tiny_count = env_int("BENCH_SMALL_FILES", 1000)


TINY_COUNT = Settings.tiny_count


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Everything started here is stopped at exit, also on SIGINT/SIGTERM.

STARTED = []  # (name, Popen)
SCRATCH = []  # folders to remove


def stop_process(proc, grace_s=3.0):
    if proc.poll() is not None:
        return
    try:
        proc.terminate()
        proc.wait(timeout=grace_s)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace_s)
    except ProcessLookupError:
        pass


def cleanup():
    for _, proc in reversed(STARTED):
        try:
            stop_process(proc)
        except Exception:  # noqa: BLE001 - cleanup goes on whatever happens
            pass
    STARTED.clear()
    if not Settings.keep:
        for path in SCRATCH:
            shutil.rmtree(path, ignore_errors=True)
    elif SCRATCH:
        log("bench: scratch kept in " + " ".join(SCRATCH))


def on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def start(name, argv, **kw):
    proc = subprocess.Popen(argv, **kw)
    STARTED.append((name, proc))
    return proc


def forget(proc):
    for i, (_, p) in enumerate(STARTED):
        if p is proc:
            del STARTED[i]
            return


# ---------------------------------------------------------------------------------------------
# Test files, certificates, nginx


def free_ports(n):
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def make_random_file(path, size):
    digest = hashlib.sha256()
    chunk = 16 * MiB
    with open(path, "wb") as f:
        left = size
        while left:
            block = os.urandom(min(chunk, left))
            digest.update(block)
            f.write(block)
            left -= len(block)
    os.chmod(path, 0o644)
    return digest.hexdigest()


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            block = f.read(4 * MiB)
            if not block:
                break
            digest.update(block)
    return digest.hexdigest()


def make_certificates(folder):
    def ossl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2",
         "-subj", "/CN=Brennoway bench CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        # axel checks the host as a DNS name even when it is an address, hence DNS:127.0.0.1 too.
        f.write("subjectAltName=IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    ossl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
         "-days", "2", "-extfile", ext)
    for p in (ca, cert, key):
        os.chmod(p, 0o644)
    return ca, cert, key


class Nginx:
    SERVERS = ("plain", "limited", "tls", "h2")

    def __init__(self, folder, www, cert, key):
        self.folder = folder
        self.ports = dict(zip(self.SERVERS, free_ports(len(self.SERVERS))))
        self.logs = {name: os.path.join(folder, f"{name}.access.log") for name in self.SERVERS}
        conf = os.path.join(folder, "nginx.conf")
        user = "user nobody nogroup;\n" if os.getuid() == 0 else ""
        servers = []
        for name in self.SERVERS:
            port = self.ports[name]
            listen = {"plain": f"{port}", "limited": f"{port}", "tls": f"{port} ssl",
                      "h2": f"{port} ssl http2"}[name]
            extra = "        limit_rate 2m;\n" if name == "limited" else ""
            if name in ("tls", "h2"):
                extra += f"        ssl_certificate {cert};\n        ssl_certificate_key {key};\n"
            servers.append(
                f"    server {{\n        listen 127.0.0.1:{listen};\n        root {www};\n"
                f"        access_log {self.logs[name]} bench;\n{extra}    }}\n")
        temp = os.path.join(folder, "temp")
        os.makedirs(temp, exist_ok=True)
        with open(conf, "w") as f:
            f.write(
                f"{user}worker_processes auto;\ndaemon off;\npid {folder}/nginx.pid;\n"
                f"error_log {folder}/error.log warn;\n"
                "events { worker_connections 1024; }\n"
                "http {\n"
                "    default_type application/octet-stream;\n"
                "    sendfile on;\n    tcp_nopush on;\n    keepalive_timeout 30;\n"
                "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                "    log_format bench '$server_protocol $status $body_bytes_sent';\n"
                f"    client_body_temp_path {temp}/body;\n    proxy_temp_path {temp}/proxy;\n"
                f"    fastcgi_temp_path {temp}/fastcgi;\n    uwsgi_temp_path {temp}/uwsgi;\n"
                f"    scgi_temp_path {temp}/scgi;\n"
                + "".join(servers) + "}\n")
        self.proc = start("nginx", ["nginx", "-p", folder, "-c", conf, "-e", f"{folder}/error.log"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=open(os.path.join(folder, "stderr.log"), "wb"))
        deadline = time.monotonic() + 10
        pending = set(self.SERVERS)
        while pending:
            if self.proc.poll() is not None:
                with open(os.path.join(folder, "stderr.log")) as f:
                    raise RuntimeError("nginx did not start: " + f.read().strip())
            if time.monotonic() > deadline:
                raise RuntimeError("nginx did not listen within 10 s")
            for name in list(pending):
                try:
                    socket.create_connection(("127.0.0.1", self.ports[name]), timeout=0.5).close()
                    pending.discard(name)
                except OSError:
                    pass
            time.sleep(0.05)

    def url(self, server, path):
        scheme = "https" if server in ("tls", "h2") else "http"
        return f"{scheme}://127.0.0.1:{self.ports[server]}/{path}"

    def log_mark(self, server):
        try:
            return os.path.getsize(self.logs[server])
        except OSError:
            return 0

    def log_since(self, server, mark):
        """Requests logged since mark: (count, protocols seen)."""
        time.sleep(0.02)  # nginx logs when it finalises the request, just after the last byte
        try:
            with open(self.logs[server], "rb") as f:
                f.seek(mark)
                lines = f.read().decode("ascii", "replace").splitlines()
        except OSError:
            return 0, []
        protos = sorted({line.split()[0] for line in lines if line.split()})
        return len(lines), protos


# ---------------------------------------------------------------------------------------------
# Runs


@dataclasses.dataclass
class Run:
    ok: bool
    wall: float = 0.0
    rss_kib: int = 0
    cpu_s: float = 0.0
    error: str = ""
    reqs: int = 0
    protos: list = dataclasses.field(default_factory=list)
    samples: list = dataclasses.field(default_factory=list)  # (seconds since start, bytes)
    note: str = ""


def read_wchar(pid):
    """Bytes the process has written so far; for a downloader, the bytes it has stored."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def run_process(argv, env=None, cwd=None, sample=False, timeout=None):
    """Runs a peer to its end under GNU time, which reports the peer's own peak RSS and CPU.

    wait4() from here would not do: Linux carries the parent's peak RSS over fork/vfork and exec,
    so every child of this (large) Python process would inherit its figure.
    """
    timeout = timeout or Settings.run_timeout_s
    errf = tempfile.TemporaryFile()
    fd, usage_path = tempfile.mkstemp(prefix="usage-", dir=cwd)
    os.close(fd)
    t0 = time.monotonic()
    # Own process group: GNU time does not pass signals on, so an interrupted run ends the group.
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M %U %S", "-o", usage_path, *argv], env=env, cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errf,
                            start_new_session=True)
    STARTED.append(("peer", proc))
    # Popen.wait(timeout) sleeps in growing steps; a pidfd wakes us the moment the peer ends.
    pidfd = os.pidfd_open(proc.pid)
    poller = select.poll()
    poller.register(pidfd, select.POLLIN)
    samples = []
    worker = None
    try:
        while True:
            now = time.monotonic()
            if now - t0 > timeout:
                return Run(False, error=f"timed out after {timeout:.0f} s")
            if sample:
                if worker is None:
                    worker = child_of(proc.pid)
                wchar = read_wchar(worker) if worker else None
                if wchar is not None:
                    samples.append((now - t0, wchar))
            if poller.poll(Settings.poll_s * 1000 if sample else 500):
                break
        t1 = time.monotonic()
        code = proc.wait()
    finally:
        os.close(pidfd)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        forget(proc)
    with open(usage_path) as f:
        usage = f.read().split()
    os.unlink(usage_path)
    if code != 0:
        errf.seek(0)
        text = [line for line in errf.read().decode("utf-8", "replace").strip().splitlines()
                if not line.startswith("Command exited with")]
        return Run(False, error=f"exit {code}: " + (text[-1] if text else ""))
    return Run(True, wall=t1 - t0, rss_kib=int(usage[-3]), cpu_s=float(usage[-2]) + float(usage[-1]),
               samples=samples)


def child_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
        return int(kids[0]) if kids else None
    except OSError:
        return None


class Engine:
    """One headless Brennoway engine with a private download folder and runtime directory."""

    def __init__(self, binary, scratch, download_dir, ca):
        self.binary = binary
        base = tempfile.mkdtemp(prefix="engine-", dir=scratch)
        os.chmod(base, 0o700)
        run_dir = os.path.join(base, "run")
        os.mkdir(run_dir, 0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(BRENNOWAY_DOWNLOAD_DIR=download_dir, XDG_RUNTIME_DIR=run_dir, HOME=base,
                   XDG_CONFIG_HOME=os.path.join(base, "config"), XDG_DATA_HOME=os.path.join(base, "data"),
                   XDG_CACHE_HOME=os.path.join(base, "cache"), BRENNOWAY_CA_BUNDLE=ca)
        self.env = env
        self.log_path = os.path.join(base, "engine.log")
        self.proc = start("brennoway", [binary, "--headless"], env=env, stdin=subprocess.DEVNULL,
                          stdout=open(self.log_path, "wb"), stderr=subprocess.STDOUT,
                          start_new_session=True)
        deadline = time.monotonic() + 15
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"engine exited with {self.proc.returncode}: {self.log_tail()}")
            rc, resp = self.api("status", timeout_ms=500)
            if rc == 0 and resp.get("ok"):
                break
            if time.monotonic() > deadline:
                raise RuntimeError(f"engine API did not answer within 15 s: {self.log_tail()}")
            time.sleep(0.05)

    def log_tail(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace").strip()[-300:]
        except OSError:
            return ""

    def api(self, *args, timeout_ms=8000):
        argv = [self.binary, "--api", *args, "--no-launch", "--timeout", str(timeout_ms)]
        try:
            cp = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=timeout_ms / 1000 + 30)
        except subprocess.TimeoutExpired:
            return 124, {"error": {"message": "client did not return"}}
        text = (cp.stdout or cp.stderr).decode("utf-8", "replace").strip()
        try:
            return cp.returncode, json.loads(text) if text else {}
        except json.JSONDecodeError:
            return cp.returncode, {"error": {"message": "not JSON: " + text[:200]}}

    def cpu_s(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime of the whole process

    def hwm_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.api("quit", timeout_ms=2000)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                stop_process(self.proc)
        forget(self.proc)


def api_error(resp):
    err = resp.get("error") or {}
    return f"{err.get('code', '')} {err.get('message', '')}".strip() or json.dumps(resp)[:200]


# ---------------------------------------------------------------------------------------------
# The clients


class Bench:
    def __init__(self, binary):
        self.binary = binary if binary and binary != "none" and os.access(binary, os.X_OK) else None
        self.missing_binary = binary
        self.scratch = tempfile.mkdtemp(prefix="brennoway-bench-", dir="/dev/shm")
        SCRATCH.append(self.scratch)
        os.chmod(self.scratch, 0o711)  # nginx workers run as nobody and must reach www/
        self.disk = tempfile.mkdtemp(prefix="brennoway-bench-", dir="/var/tmp")
        SCRATCH.append(self.disk)
        self.www = os.path.join(self.scratch, "www")
        os.makedirs(os.path.join(self.www, "small"))
        os.chmod(self.www, 0o755)
        os.chmod(os.path.join(self.www, "small"), 0o755)
        self.out_shm = os.path.join(self.scratch, "out")
        os.mkdir(self.out_shm)
        self.hashes = {}
        self.results = []

    def setup(self):
        log(f"bench: making test files in {self.www}")
        big = Settings.big_mib * MiB
        self.hashes["big.bin"] = make_random_file(os.path.join(self.www, "big.bin"), big)
        self.hashes["mid.bin"] = make_random_file(os.path.join(self.www, "mid.bin"), 64 * MiB)
        for name in self.small_names():
            self.hashes[name] = make_random_file(os.path.join(self.www, name), MiB)
        if any(c.file_set == "tiny" for c in selected_cases()):
            os.makedirs(os.path.join(self.www, "tiny"))
            os.chmod(os.path.join(self.www, "tiny"), 0o755)
            for name in self.tiny_names():
                self.hashes[name] = make_random_file(os.path.join(self.www, name), TINY_BYTES)
        tls = os.path.join(self.scratch, "tls")
        os.mkdir(tls)
        os.chmod(tls, 0o755)
        self.ca, cert, key = make_certificates(tls)
        os.mkdir(os.path.join(self.scratch, "nginx"))
        self.nginx = Nginx(os.path.join(self.scratch, "nginx"), self.www, cert, key)
        log("bench: nginx on ports " + ", ".join(f"{k} {v}" for k, v in self.nginx.ports.items()))

    # --- fresh, empty output folder per run
    def out_dir(self, dest):
        parent = self.out_shm if dest == "shm" else self.disk
        path = tempfile.mkdtemp(prefix="run-", dir=parent)
        return path

    def check(self, path, name):
        if not os.path.isfile(path):
            return f"no output file {os.path.basename(path)}"
        if sha256_file(path) != self.hashes[name]:
            return f"SHA-256 of {os.path.basename(path)} differs from the source"
        return ""

    def tls_env(self):
        env = dict(os.environ)
        env["SSL_CERT_FILE"] = self.ca  # axel verifies against OpenSSL's default paths
        return env

    def peer_argv(self, client, url, out_dir, name, rate_limit=None):
        out = os.path.join(out_dir, os.path.basename(name))
        tls = url.startswith("https:")
        if client == "curl":
            argv = ["curl", "-sS", "--fail", "-o", out]
            if tls:
                argv += ["--cacert", self.ca]
            if rate_limit:
                argv += ["--limit-rate", rate_limit]
        elif client == "curl-h1":
            argv = ["curl", "-sS", "--fail", "--http1.1", "-o", out, "--cacert", self.ca]
        elif client == "wget":
            argv = ["wget", "-q", "-O", out]
            if tls:
                argv += ["--ca-certificate", self.ca]
        elif client == "aria2c":
            # -k1M: the default 20 MiB minimum piece would leave a 64 MiB file on two connections.
            argv = ["aria2c", "-q", "-x6", "-s6", "-k1M", "-d", out_dir, "-o", os.path.basename(name),
                    "--allow-overwrite=true", "--auto-file-renaming=false"]
            if tls:
                argv += ["--ca-certificate", self.ca]
            if rate_limit:
                # Without its write cache, aria2c's written bytes follow its received bytes.
                argv += [f"--max-overall-download-limit={rate_limit}", "--disk-cache=0"]
        elif client == "axel":
            argv = ["axel", "-q", "-n", "6", "-o", out]
        else:
            raise ValueError(client)
        return argv + [url], out

    def run_peer(self, client, server, name, dest, rate_limit=None, sample=False):
        out_dir = self.out_dir(dest)
        try:
            url = self.nginx.url(server, name)
            argv, out = self.peer_argv(client, url, out_dir, name, rate_limit)
            mark = self.nginx.log_mark(server)
            run = run_process(argv, env=self.tls_env(), cwd=out_dir, sample=sample)
            if run.ok:
                err = self.check(out, name)
                if err:
                    run = Run(False, error=err)
            run.reqs, run.protos = self.nginx.log_since(server, mark)
            return run
        finally:
            shutil.rmtree(out_dir, ignore_errors=True)
            if dest == "disk":
                os.sync()

    def run_wire(self, server, name, streams=6):
        """The wire limit: `streams` curl range requests of the file at once into /dev/null, split as the
        engine splits a fresh download (even ranges), timed from the spawn to the last exit."""
        size = os.path.getsize(os.path.join(self.www, name))
        part = size // streams
        url = self.nginx.url(server, name)
        lines = ["pids=()"]
        for i in range(streams):
            first, last = i * part, (size - 1 if i == streams - 1 else (i + 1) * part - 1)
            lines.append(f"curl -sS --fail -r {first}-{last} -o /dev/null {shlex.quote(url)} & pids+=($!)")
        lines.append('rc=0; for p in "${pids[@]}"; do wait "$p" || rc=$?; done; exit $rc')
        mark = self.nginx.log_mark(server)
        run = run_process(["bash", "-c", "\n".join(lines)], cwd=self.scratch)
        run.reqs, run.protos = self.nginx.log_since(server, mark)
        run.note = f"{streams} x curl -r, /dev/null"
        return run

    def run_brennoway(self, server, name, dest, limit=None, sample=False, verify=False, binary=None):
        binary = binary or self.binary
        if not binary:
            return Run(False, error=f"no executable ({self.missing_binary})")
        out_dir = self.out_dir(dest)
        engine = None
        try:
            engine = Engine(binary, self.scratch, out_dir, self.ca)
            if limit:
                rc, resp = engine.api("limit", "--bytes-per-sec", str(limit))
                if rc != 0:
                    return Run(False, error="limit: " + api_error(resp))
            url = self.nginx.url(server, name)
            mark = self.nginx.log_mark(server)
            cpu0 = engine.cpu_s()
            t0 = time.monotonic()
            # With verify, the file's SHA-256 is given as the expected digest: the run then ends only
            # after the engine has checked the whole file.
            extra = ["--checksum", "sha-256=" + self.hashes[name]] if verify else []
            rc, resp = engine.api("add", "--url", url, *extra)
            if rc != 0 or not resp.get("ok"):
                return Run(False, error="add: " + api_error(resp))
            task_id = resp["data"]["id"]
            samples = []
            while True:
                rc, resp = engine.api("get", "--id", str(task_id))
                now = time.monotonic()
                if rc != 0 or not resp.get("ok"):
                    return Run(False, error="get: " + api_error(resp))
                task = resp["data"]["task"]
                samples.append((now - t0, task["done"]))
                if task["state"] == STATE_DONE:
                    if verify and not task.get("verified"):
                        return Run(False, error="done but not verified")
                    break
                if task["state"] in (STATE_ERROR, STATE_CANCELED):
                    return Run(False, error=f"task {task['stateName']}: {task['error']}")
                if now - t0 > Settings.run_timeout_s:
                    return Run(False, error=f"not done after {Settings.run_timeout_s:.0f} s "
                                            f"({task['stateName']}, {task['done']} bytes)")
                time.sleep(Settings.poll_s)
            wall = now - t0
            run = Run(True, wall=wall, rss_kib=engine.hwm_kib(), cpu_s=engine.cpu_s() - cpu0,
                      samples=samples if sample else [], note=f"{task['segments']} segments")
            err = self.check(task["path"], name)
            if err:
                run = Run(False, error=err)
            run.reqs, run.protos = self.nginx.log_since(server, mark)
            return run
        except (RuntimeError, OSError, KeyError, TypeError) as e:
            return Run(False, error=f"{type(e).__name__}: {e}")
        finally:
            if engine:
                engine.stop()
            shutil.rmtree(out_dir, ignore_errors=True)
            if dest == "disk":
                os.sync()

    # --- many files: 100 of 1 MiB ("many"), 1,000 of 64 KiB ("small")
    def small_names(self):
        return [f"small/f{i:03d}.bin" for i in range(100)]

    def tiny_names(self):
        return [f"tiny/t{i:04d}.bin" for i in range(TINY_COUNT)]

    def names_of(self, file_set):
        return self.tiny_names() if file_set == "tiny" else self.small_names()

    def check_folder(self, folder, names=None):
        for name in names or self.small_names():
            err = self.check(os.path.join(folder, os.path.basename(name)), name)
            if err:
                return err
        return ""

    def run_many_peer(self, client, names=None, jobs=3):
        names = names or self.small_names()
        out_dir = self.out_dir("shm")
        try:
            urls = [self.nginx.url("plain", n) for n in names]
            if client == "aria2c":
                lst = out_dir + ".list"
                with open(lst, "w") as f:
                    f.write("\n".join(urls) + "\n")
                argv = ["aria2c", "-q", f"-j{jobs}", "-d", out_dir, "-i", lst]
            elif client == "curl":
                argv = ["curl", "-sS", "--fail", "--parallel", "--parallel-max", str(jobs), "--output-dir", out_dir,
                        "--remote-name-all", *urls]
            elif client == "wget":
                lst = out_dir + ".list"
                with open(lst, "w") as f:
                    f.write("\n".join(urls) + "\n")
                argv = ["wget", "-q", "-P", out_dir, "-i", lst]
            else:
                raise ValueError(client)
            mark = self.nginx.log_mark("plain")
            run = run_process(argv, cwd=out_dir)
            if run.ok:
                err = self.check_folder(out_dir, names)
                if err:
                    run = Run(False, error=err)
            run.reqs, run.protos = self.nginx.log_since("plain", mark)
            return run
        finally:
            shutil.rmtree(out_dir, ignore_errors=True)
            if os.path.exists(out_dir + ".list"):
                os.unlink(out_dir + ".list")

    # --- command-line round trip
    def run_round_trip(self):
        if not self.binary:
            return {"error": f"no executable ({self.missing_binary})"}
        engine = None
        try:
            out_dir = self.out_dir("shm")
            engine = Engine(self.binary, self.scratch, out_dir, self.ca)
            export = os.path.join(self.scratch, "hyperfine.json")
            cmd = " ".join(shlex.quote(a) for a in (self.binary, "--api", "status", "--no-launch"))
            # /bin/true shows what merely starting a process costs on this machine.
            cp = subprocess.run(["hyperfine", "-N", "--warmup", "20", "--runs", "300", "--export-json", export,
                                 "--style", "none", cmd, "/bin/true"], env=engine.env, capture_output=True)
            if cp.returncode != 0:
                return {"error": "hyperfine: " + cp.stderr.decode()[-300:]}
            with open(export) as f:
                r, floor = json.load(f)["results"][:2]
            return {"median": r["median"], "mean": r["mean"], "min": r["min"], "max": r["max"],
                    "stddev": r["stddev"], "runs": len(r["times"]), "true_median": floor["median"]}
        except (RuntimeError, OSError) as e:
            return {"error": f"{type(e).__name__}: {e}"}
        finally:
            if engine:
                engine.stop()


# ---------------------------------------------------------------------------------------------
# Cases and tables


@dataclasses.dataclass
class Case:
    key: str
    title: str
    clients: list
    ref: str
    slow: bool = False
    server: str = "plain"
    name: str = "mid.bin"
    dest: str = "shm"
    rate: int = 0  # client-side limit in bytes per second
    group: str = ""  # BENCH_CASES may name the group for all its cases
    jobs: int = 3  # downloads at once in the many-files cases
    file_set: str = ""  # many-files cases: "small" (100 x 1 MiB) or "tiny" (TINY_COUNT x 64 KiB)


def case_list():
    big = f"{Settings.big_mib} MiB" if Settings.big_mib % 1024 else f"{Settings.big_mib // 1024} GiB"
    all5 = ["curl", "wget", "aria2c", "axel", "brennoway"]
    # wire: the wire limit (six curl range streams into /dev/null); brennoway-before: BENCH_BEFORE_BIN.
    before = ["brennoway-before"] if Settings.before_bin else []
    # brennoway-verify: the same download with its SHA-256 given (--checksum), timed until verified.
    return [
        Case("big-shm", f"{big}, unlimited loopback HTTP, written to tmpfs (/dev/shm)",
             ["wire"] + all5 + before + ["brennoway-verify"],
             "curl", name="big.bin"),
        Case("big-disk", f"{big}, unlimited loopback HTTP, written to disk (/var/tmp)",
             ["wire"] + all5 + before + ["brennoway-verify"],
             "curl", name="big.bin", dest="disk"),
        Case("limited", "64 MiB from a server limiting each connection to 2 MiB/s (limit_rate 2m)",
             ["curl", "aria2c", "axel", "brennoway"], "curl", slow=True, server="limited"),
        Case("tls", "64 MiB over HTTPS, server offers HTTP/1.1 only", all5, "curl", server="tls"),
        Case("tls-h2", "64 MiB over HTTPS, server also offers HTTP/2",
             ["curl", "curl-h1", "wget", "aria2c", "brennoway"], "curl", server="h2"),
        Case("ratelimit", "64 MiB with the client's rate limit at 4 MiB/s",
             ["curl", "aria2c", "brennoway"], "curl", slow=True, rate=4 * MiB),
        Case("many", "100 files of 1 MiB, at most 3 at a time; first add to last done",
             ["aria2c", "curl", "wget", "brennoway"] + before, "aria2c", file_set="small"),
    ] + [
        Case(f"small-j{jobs}", f"{TINY_COUNT} files of 64 KiB, at most {jobs} at a time; one add call to its exit",
             ["aria2c", "curl", "brennoway"] + before, "aria2c", group="small", jobs=jobs, file_set="tiny")
        for jobs in (3, 10)
    ]


def selected_cases():
    return [c for c in case_list() if not Settings.cases or c.key in Settings.cases or c.group in Settings.cases]


def window_rates(samples):
    """Lowest and highest rate over any 1 s window between the first and the last sample."""
    rates = []
    j = 0
    for i in range(len(samples)):
        while j < len(samples) and samples[j][0] - samples[i][0] < 1.0:
            j += 1
        if j >= len(samples):
            break
        dt = samples[j][0] - samples[i][0]
        rates.append((samples[j][1] - samples[i][1]) / dt)
    return (min(rates), max(rates)) if rates else (None, None)


def fmt(v, pattern, none="-"):
    return none if v is None else format(v, pattern)


def summarise(case, client, runs):
    good = [r for r in runs if r.ok]
    s = {"client": client, "ok": len(good), "total": len(runs),
         "errors": sorted({r.error for r in runs if not r.ok})}
    if good:
        walls = [r.wall for r in good]
        size = 100 * MiB if case.file_set == "small" else TINY_COUNT * TINY_BYTES if case.file_set == "tiny" else \
            (Settings.big_mib * MiB if case.name == "big.bin" else 64 * MiB)
        s.update(median=statistics.median(walls), min=min(walls), max=max(walls),
                 mibps=size / MiB / statistics.median(walls),
                 rss_mib=max(r.rss_kib for r in good) / 1024,
                 cpu=statistics.median(r.cpu_s for r in good),
                 reqs=statistics.median(r.reqs for r in good),
                 protos=sorted({p for r in good for p in r.protos}),
                 note=good[0].note)
        if case.rate:
            lows, highs = [], []
            for r in good:
                lo, hi = window_rates(r.samples)
                if lo is not None:
                    lows.append(lo)
                    highs.append(hi)
            s["avg_rate_mibps"] = statistics.median(size / r.wall for r in good) / MiB
            s["rate_dev_pct"] = (s["avg_rate_mibps"] * MiB / case.rate - 1) * 100
            s["worst_window_mibps"] = min(lows) / MiB if lows else None
            s["best_window_mibps"] = max(highs) / MiB if highs else None
    return s


def print_table(case, rows, runs, warmup):
    print()
    print(f"== {case.key}: {case.title}")
    print(f"   {runs} runs after {warmup} warm-up; reference: {case.ref}; RSS = peak of the working process "
          f"(Brennoway: its engine)")
    ref = next((r for r in rows if r["client"] == case.ref and r.get("median")), None)
    head = f"   {'client':10} {'ok':>5} {'median s':>9} {'min-max s':>15} {'MiB/s':>8} {'t/ref':>6} " \
           f"{'RSS MiB':>8} {'CPU s':>6} {'reqs':>5}  proto"
    if case.rate:
        head += "      avg MiB/s  dev %  worst 1s  best 1s"
    print(head)
    for r in rows:
        line = f"   {r['client']:10} {str(r['ok']) + '/' + str(r['total']):>5}"
        if r.get("median") is not None:
            ratio = r["median"] / ref["median"] if ref else None
            line += (f" {r['median']:9.3f} {r['min']:7.3f}-{r['max']:<7.3f} {r['mibps']:8.1f} {fmt(ratio, '6.2f'):>6}"
                     f" {r['rss_mib']:8.1f} {r['cpu']:6.2f} {r['reqs']:5.0f}  {','.join(r['protos'])}")
            if case.rate:
                line += (f"  {r['avg_rate_mibps']:9.3f} {r['rate_dev_pct']:+6.2f}"
                         f" {fmt(r['worst_window_mibps'], '9.2f')} {fmt(r['best_window_mibps'], '8.2f')}")
            if r.get("note"):
                line += f"  ({r['note']})"
        for e in r["errors"]:
            line += f"\n{'':14}failed: {e}"
        print(line, flush=True)


def run_case(bench, case):
    runs = Settings.slow_runs if case.slow else Settings.runs
    warmup = Settings.slow_warmup if case.slow else Settings.warmup
    clients = [c for c in case.clients if not Settings.clients or c in Settings.clients]
    collected = {c: [] for c in clients}
    log(f"bench: {case.key} ({warmup} warm-up + {runs} runs x {len(clients)} clients)")
    for i in range(warmup + runs):
        # Clients take turns within each round, so drift of the machine hits them alike.
        for client in clients:
            if case.file_set:
                names = bench.names_of(case.file_set)
                if client in ("brennoway", "brennoway-before"):
                    binary = os.path.abspath(Settings.before_bin) if client == "brennoway-before" else None
                    run = case_many.run(bench, names, case.jobs if case.group else None, binary)
                else:
                    run = bench.run_many_peer(client, names, case.jobs)
            elif client == "wire":
                run = bench.run_wire(case.server, case.name)
            elif client in ("brennoway", "brennoway-verify", "brennoway-before"):
                run = bench.run_brennoway(case.server, case.name, case.dest, limit=case.rate or None,
                                          sample=bool(case.rate), verify=client == "brennoway-verify",
                                          binary=os.path.abspath(Settings.before_bin)
                                          if client == "brennoway-before" else None)
            else:
                rate = f"{case.rate // MiB}M" if case.rate else None
                run = bench.run_peer(client, case.server, case.name, case.dest, rate_limit=rate,
                                     sample=bool(case.rate))
            tag = "warm-up" if i < warmup else f"run {i - warmup + 1}"
            log(f"   {client:10} {tag:8} " + (f"{run.wall:.3f} s" if run.ok else "FAILED " + run.error))
            if i >= warmup:
                collected[client].append(run)
    rows = [summarise(case, c, collected[c]) for c in clients]
    print_table(case, rows, runs, warmup)
    return {"case": case.key, "title": case.title, "ref": case.ref, "runs": runs, "warmup": warmup,
            "rows": rows,
            "raw": {c: [dataclasses.asdict(r) for r in collected[c]] for c in clients}}


def targets(results, rtt, extra=()):
    by = {r["case"]: {row["client"]: row for row in r["rows"]} for r in results}

    def med(case, client):
        return by.get(case, {}).get(client, {}).get("median")

    checks = []

    def add(text, measured, ok):
        checks.append((text, measured, "n/a" if ok is None else ("MET" if ok else "MISSED")))

    for case in ("big-shm", "big-disk"):
        b, c, a = med(case, "brennoway"), med(case, "curl"), med(case, "aria2c")
        add(f"{case}: time <= 0.8 x curl", fmt(b / c if b and c else None, ".2f") + " x",
            None if not (b and c) else b <= 0.8 * c)
        add(f"{case}: time <= 0.5 x aria2c", fmt(b / a if b and a else None, ".2f") + " x",
            None if not (b and a) else b <= 0.5 * a)
    b, w = med("big-shm", "brennoway"), med("big-shm", "wire")
    add("big-shm: time <= 1.15 x the wire limit", fmt(b / w if b and w else None, ".2f") + " x",
        None if not (b and w) else b <= 1.15 * w)
    b, s_ = med("big-disk", "brennoway"), med("big-shm", "brennoway")
    add("big-disk: time <= 1.2 x big-shm's", fmt(b / s_ if b and s_ else None, ".2f") + " x",
        None if not (b and s_) else b <= 1.2 * s_)
    for case in ("big-shm", "big-disk"):
        b, v = med(case, "brennoway"), med(case, "brennoway-verify")
        add(f"{case}: verifying adds <= 15 %", fmt((v / b - 1) * 100 if b and v else None, "+.1f") + " %",
            None if not (b and v) else v <= 1.15 * b)
    b, c = med("limited", "brennoway"), med("limited", "curl")
    add("limited: speed >= 5.5 x curl", fmt(c / b if b and c else None, ".2f") + " x",
        None if not (b and c) else c / b >= 5.5)
    for case in ("tls", "tls-h2"):
        b, c = med(case, "brennoway"), med(case, "curl")
        add(f"{case}: no slower than curl", fmt(b / c if b and c else None, ".2f") + " x time",
            None if not (b and c) else b <= c)
    row = by.get("ratelimit", {}).get("brennoway", {})
    dev = row.get("rate_dev_pct")
    add("ratelimit: average within 3 % of 4 MiB/s", fmt(dev, "+.2f") + " %",
        None if dev is None else abs(dev) <= 3.0)
    for case, jobs in (("many", 3), ("small-j3", 3), ("small-j10", 10)):
        b, a = med(case, "brennoway"), med(case, "aria2c")
        add(f"{case}: time <= 1.0 x aria2c -j{jobs}", fmt(b / a if b and a else None, ".2f") + " x",
            None if not (b and a) else b <= a)
    rb = by.get("big-shm", {}).get("brennoway", {}).get("rss_mib")
    ra = by.get("big-shm", {}).get("aria2c", {}).get("rss_mib")
    add("big-shm: engine peak RSS <= aria2c's", f"{fmt(rb, '.1f')} vs {fmt(ra, '.1f')} MiB",
        None if not (rb and ra) else rb <= ra)
    m = rtt.get("median") if rtt else None
    add("round trip: --api status median < 10 ms", fmt(m * 1000 if m else None, ".2f") + " ms",
        None if m is None else m < 0.010)
    checks.extend(extra)
    print()
    print("== targets")
    for text, measured, verdict in checks:
        print(f"   {verdict:7} {text:45} {measured}")
    return checks


def tool_versions():
    out = {}
    for name, argv in (("curl", ["curl", "--version"]), ("wget", ["wget", "--version"]),
                       ("aria2c", ["aria2c", "--version"]), ("axel", ["axel", "--version"]),
                       ("nginx", ["nginx", "-v"]), ("hyperfine", ["hyperfine", "--version"])):
        try:
            cp = subprocess.run(argv, capture_output=True, timeout=10)
            text = (cp.stdout or cp.stderr).decode("utf-8", "replace").strip().splitlines()
            out[name] = text[0] if text else "?"
        except OSError:
            out[name] = "missing"
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--brennoway", default="none", help="path of the brennoway executable, or none")
    args = parser.parse_args()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    atexit.register(cleanup)

    bench = Bench(os.path.abspath(args.brennoway) if args.brennoway != "none" else "none")
    versions = tool_versions()
    print(f"Brennoway benchmark on {os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), "
          f"{time.strftime('%Y-%m-%d %H:%M')}")
    print("   " + "; ".join(versions.values()))
    if not bench.binary:
        print(f"   Brennoway: not measured ({args.brennoway})")
    bench.setup()
    results = []
    for case in selected_cases():
        results.append(run_case(bench, case))
    if Settings.cases and "killsoak" in Settings.cases:  # a soak for faults, not a timing: only on request
        results.append(__import__("case_killsoak").run(bench))
    rtt = None
    if (not Settings.cases or "rtt" in Settings.cases) and \
            (not Settings.clients or "brennoway" in Settings.clients):
        log("bench: rtt (hyperfine)")
        rtt = bench.run_round_trip()
        print()
        print("== rtt: `brennoway --api status` against a running engine, process start included (hyperfine -N)")
        if "error" in rtt:
            print(f"   failed: {rtt['error']}")
        else:
            print(f"   median {rtt['median'] * 1000:.2f} ms, mean {rtt['mean'] * 1000:.2f} ms, "
                  f"min {rtt['min'] * 1000:.2f} ms, max {rtt['max'] * 1000:.2f} ms over {rtt['runs']} runs;\n"
                  f"   /bin/true (process start alone) median {rtt['true_median'] * 1000:.2f} ms")
    import case_net  # uneven, drops, highlimit: their own tables and targets
    net_results, net_checks = case_net.run_all(bench, sys.modules[__name__])
    hammer = case_hammer.run(bench) if not Settings.cases or "hammer" in Settings.cases else None
    checks = targets(results, rtt, list(case_hammer.report(hammer) if hammer else ()) + net_checks)
    results += net_results
    table = case_table.run(bench) if not Settings.cases or "table" in Settings.cases else None
    checks += case_table.report(table) if table else []
    checks += __import__("case_servers").run(bench) if Settings.cases and "servers" in Settings.cases else []
    if not Settings.cases or "burst" in Settings.cases:
        checks += __import__("case_burst").run(bench)
    if not Settings.cases or "window" in Settings.cases:
        import case_window
        checks += case_window.run(bench.binary, Settings.runs, Settings.warmup,
                                  os.path.abspath(Settings.before_bin) if Settings.before_bin else None)
    if not Settings.cases or "page" in Settings.cases:
        checks += __import__("case_page").run(bench.binary)
    if Settings.json_out:
        with open(Settings.json_out, "w") as f:
            json.dump({"nproc": len(os.sched_getaffinity(0)), "versions": versions, "results": results,
                       "rtt": rtt, "hammer": hammer, "table": table, "targets": checks}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
