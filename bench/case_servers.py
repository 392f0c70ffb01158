#!/usr/bin/env python3
"""The "servers" case: the program against real web servers and forward proxies from Debian.

Not a timing: every row is one server (or a proxy in front of nginx), every column one kind of download,
and a cell says "ok" or what went wrong. Every finished file is compared with its source (SHA-256), its
resume record must be gone, and a proxy row also checks that its proxy logged the traffic.

Rows: nginx (gzip on), apache2 (prefork, CGI), lighttpd, caddy, python3 -m http.server (no Range),
a small Python origin that refuses HEAD and answers chunked, busybox httpd, mini_httpd, webfsd, haproxy and
varnish in front of nginx, tinyproxy and squid as forward proxies for http:// and for https:// (CONNECT,
certificate checked against a test CA through BRENNOWAY_CA_BUNDLE), and tinyproxy reached over TLS (socat in
front) as an https:// proxy.

Columns: an empty file, a 1-byte file, 6 MiB (four connections where the server has ranges; the cell says
how many), a name with spaces and UTF-8 ("sp ace 名字 ü.bin", the saved name must match), a
Content-Disposition naming the file in RFC 5987 form beside a plain fallback (saved as "报告 ü.bin"), a redirect
(302 where the server can be told, else the slash a folder link gets), a body without Content-Length
(chunked or ended by closing: fetched as one stream), pause/resume in the middle of a rate-limited 6 MiB
download, and the same pause followed by a restart of the engine process before the resume (the task comes
back from its resume record and continues; a server without ranges starts over, "ok (restarts)"), and a
pause during which the file is replaced on the server (same size, new content and date): the result must be
the new file, or the old one whole where a cache still serves it, never a mix.

Run alone: bench/case_servers.py [brennoway]   (default build/debug/entry/brennoway), or
BENCH_CASES=servers bench/run. Servers that are not installed show "missing"; `apt-get install apache2
lighttpd caddy busybox mini-httpd webfs haproxy varnish tinyproxy squid socat nginx-light` brings them all.
"""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

MiB = 1 << 20
DONE, PAUSED, ERROR, CANCELED = 4, 3, 5, 6
UTF8_NAME = "sp ace 名字 ü.bin"
DISPOSED_NAME = "报告 ü.bin"
# As the configuration files quote it: with \" inside a double-quoted value.
DISPOSITION = r'attachment; filename=\"fallback.bin\"; filename*=UTF-8' + "''%E6%8A%A5%E5%91%8A%20%C3%BC.bin"
COLUMNS = ["0 B", "1 B", "6 MiB", "UTF-8 name", "disposition", "redirect", "no length", "pause/resume", "restart",
           "replaced"]
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
              "NO_PROXY")

STARTED = []


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what, err_path, seconds=15):
    deadline = time.monotonic() + seconds
    while True:
        if proc.poll() is not None:
            raise RuntimeError(f"{what} exited with {proc.returncode}: {tail(err_path)}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not listen within {seconds} s: {tail(err_path)}")
        time.sleep(0.05)


def tail(path, n=300):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").strip()[-n:]
    except OSError:
        return ""


def launch(what, argv, folder, port, env=None):
    err = os.path.join(folder, f"{what}.stderr")
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=open(err, "wb"), stderr=subprocess.STDOUT,
                            env=env, start_new_session=True)
    STARTED.append(proc)
    wait_listening(port, proc, what, err)
    return proc


def stop_all():
    for proc in reversed(STARTED):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=5)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
    STARTED.clear()


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(4 * MiB), b""):
            h.update(block)
    return h.hexdigest()


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


# ---------------------------------------------------------------------------------------------
# Served files


class Site:
    """The folder every server serves, world-readable (servers started as root serve as nobody)."""

    def __init__(self, scratch):
        self.root = os.path.join(scratch, "www")
        os.makedirs(os.path.join(self.root, "d"))
        os.makedirs(os.path.join(self.root, "cgi-bin"))
        self.files = {"empty.bin": b"", "one.bin": b"\x5a", "mid.bin": os.urandom(6 * MiB),
                      UTF8_NAME: os.urandom(300 * 1024), "d/index.html": os.urandom(200 * 1024),
                      "cd.bin": os.urandom(100 * 1024)}
        for name, data in self.files.items():
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(data)
        self.sha = {name: hashlib.sha256(data).hexdigest() for name, data in self.files.items()}
        self.put("swap.bin", b"")
        # A body without Content-Length: servers pass a CGI's output on chunked (HTTP/1.1) or close-ended.
        write(os.path.join(self.root, "cgi-bin", "stream.cgi"),
              "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\r\\n\\r\\n'\n"
              f"exec cat {os.path.join(self.root, 'mid.bin')}\n", 0o755)
        for folder, _, names in os.walk(self.root):
            os.chmod(folder, 0o755)
            for n in names:
                if not n.endswith(".cgi"):
                    os.chmod(os.path.join(folder, n), 0o644)

    def put(self, name, data, age_s=0):
        """Replaces a served file at once (a new file renamed over the old); its SHA-256."""
        path = os.path.join(self.root, name)
        with open(path + ".new", "wb") as f:
            f.write(data)
        os.chmod(path + ".new", 0o644)
        if age_s:
            then = time.time() - age_s
            os.utime(path + ".new", (then, then))
        os.rename(path + ".new", path)
        return hashlib.sha256(data).hexdigest()


ODD_SERVER = r'''
import email.utils, http.server, os, re, sys
ROOT = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_HEAD(self):
        self.send_response(405); self.send_header("Allow", "GET"); self.send_header("Content-Length", "0")
        self.end_headers()
    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/r":
            self.send_response(302); self.send_header("Location", "/mid.bin")
            self.send_header("Content-Length", "0"); self.end_headers(); return
        from urllib.parse import unquote
        if path == "/stream":
            data = open(os.path.join(ROOT, "mid.bin"), "rb").read()
            self.send_response(200); self.send_header("Transfer-Encoding", "chunked"); self.end_headers()
            for i in range(0, len(data), 50000):
                part = data[i:i + 50000]
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.wfile.write(b"0\r\n\r\n"); return
        full = os.path.join(ROOT, unquote(path).lstrip("/"))
        extra = [("Content-Disposition", DISPOSITION)] if path == "/cd.bin" else []
        if not os.path.isfile(full):
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        data = open(full, "rb").read()
        stamp = email.utils.formatdate(os.path.getmtime(full), usegmt=True)
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if m and data and int(m.group(1)) < len(data):
            a = int(m.group(1)); b = min(int(m.group(2) or len(data) - 1), len(data) - 1)
            self.send_response(206); self.send_header("Content-Range", f"bytes {a}-{b}/{len(data)}")
            data = data[a:b + 1]
        else:
            self.send_response(200)
        self.send_header("Last-Modified", stamp)  # but If-Range is not looked at
        for k, v in extra: self.send_header(k, v)
        self.send_header("Content-Length", str(len(data))); self.end_headers(); self.wfile.write(data)
DISPOSITION = sys.argv[3]
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
'''


# ---------------------------------------------------------------------------------------------
# Servers. Each starter returns (base URL, paths by column, proxy info or None).

RUN_AS = ["nobody", "nogroup"] if os.getuid() == 0 else None
DIR_REDIRECT = "/d"  # every server sends a folder link on to "/d/", which serves d/index.html


def columns(redirect=DIR_REDIRECT, stream=None):
    return {"0 B": "/empty.bin", "1 B": "/one.bin", "6 MiB": "/mid.bin",
            "UTF-8 name": "/" + urllib.parse.quote(UTF8_NAME), "redirect": redirect, "no length": stream,
            "disposition": "/cd.bin" if redirect == "/r" else None,
            "pause/resume": "/mid.bin", "restart": "/mid.bin", "replaced": "/swap.bin"}


class Servers:
    def __init__(self, scratch, site):
        self.scratch, self.site = scratch, site
        self.nginx_ports = None
        self.ca = None

    def folder(self, name):
        path = os.path.join(self.scratch, name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, 0o777)  # servers that drop root write their logs here
        return path

    def certificates(self):
        if self.ca:
            return self.ca
        d = self.folder("tls")

        def ossl(*args):
            subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
             "-days", "2", "-subj", "/CN=Brennoway servers CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr",
             "-subj", "/CN=127.0.0.1")
        write(f"{d}/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                 "extendedKeyUsage=serverAuth\n")
        ossl("x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
             "-CAcreateserial", "-out", f"{d}/server.pem", "-days", "2", "-extfile", f"{d}/server.ext")
        for n in ("ca.pem", "server.pem", "server.key"):
            os.chmod(f"{d}/{n}", 0o644)
        self.ca = f"{d}/ca.pem"
        return self.ca

    def nginx_origin(self):
        """nginx with gzip on (plain and TLS): its own row, and the origin behind every proxy."""
        if self.nginx_ports:
            return self.nginx_ports
        d = self.folder("nginx")
        self.certificates()
        tls = os.path.dirname(self.ca)
        plain, secure = free_port(), free_port()
        user = "user nobody nogroup;\n" if os.getuid() == 0 else ""
        temps = "".join(f"    {k}_temp_path {d}/{k};\n" for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        write(f"{d}/nginx.conf",
              f"{user}worker_processes 2;\ndaemon off;\npid {d}/nginx.pid;\nerror_log {d}/error.log warn;\n"
              "events { worker_connections 256; }\nhttp {\n    default_type application/octet-stream;\n"
              "    gzip on;\n    gzip_types *;\n    gzip_min_length 1;\n    gzip_proxied any;\n"
              f"    access_log {d}/access.log;\n{temps}"
              f"    server {{\n        listen 127.0.0.1:{plain};\n        root {self.site.root};\n"
              "        location = /r { return 302 /mid.bin; }\n"
              f"        location = /cd.bin {{ add_header Content-Disposition \"{DISPOSITION}\"; }}\n    }}\n"
              f"    server {{\n        listen 127.0.0.1:{secure} ssl;\n        root {self.site.root};\n"
              f"        ssl_certificate {tls}/server.pem;\n        ssl_certificate_key {tls}/server.key;\n"
              "        location = /r { return 302 /mid.bin; }\n"
              f"        location = /cd.bin {{ add_header Content-Disposition \"{DISPOSITION}\"; }}\n    }}\n}}\n")
        proc = launch("nginx", ["nginx", "-p", d, "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log"], d, plain)
        wait_listening(secure, proc, "nginx", f"{d}/nginx.stderr")
        self.nginx_ports = (plain, secure)
        return self.nginx_ports

    def nginx(self):
        plain, _ = self.nginx_origin()
        return f"http://127.0.0.1:{plain}", columns("/r"), None

    def apache2(self):
        d, port, mods = self.folder("apache2"), free_port(), "/usr/lib/apache2/modules"
        load = "".join(f"LoadModule {m}_module {mods}/mod_{m}.so\n"
                       for m in ("mpm_prefork", "authz_core", "mime", "dir", "alias", "cgi", "headers"))
        user = "User nobody\nGroup nogroup\n" if os.getuid() == 0 else ""
        write(f"{d}/apache2.conf",
              f"{load}{user}ServerName 127.0.0.1\nListen 127.0.0.1:{port}\nPidFile {d}/apache2.pid\n"
              f"DefaultRuntimeDir {d}\nMutex file:{d} default\nErrorLog {d}/error.log\n"
              f"TypesConfig /etc/mime.types\nDocumentRoot {self.site.root}\nDirectoryIndex index.html\n"
              "Redirect 302 /r /mid.bin\n"
              f"<Files cd.bin>\n  Header set Content-Disposition \"{DISPOSITION.replace('%', '%%')}\"\n</Files>\n"
              f"<Directory {self.site.root}>\n  Require all granted\n  Options +ExecCGI\n"
              "  AddHandler cgi-script .cgi\n</Directory>\n")
        launch("apache2", ["apache2", "-DFOREGROUND", "-f", f"{d}/apache2.conf"], d, port,
               env=dict(os.environ, APACHE_RUN_DIR=d, APACHE_LOCK_DIR=d, APACHE_LOG_DIR=d))
        return f"http://127.0.0.1:{port}", columns("/r", "/cgi-bin/stream.cgi"), None

    def lighttpd(self):
        d, port = self.folder("lighttpd"), free_port()
        user = 'server.username = "nobody"\nserver.groupname = "nogroup"\n' if os.getuid() == 0 else ""
        write(f"{d}/lighttpd.conf",
              f'{user}server.document-root = "{self.site.root}"\nserver.port = {port}\n'
              f'server.bind = "127.0.0.1"\nserver.errorlog = "{d}/error.log"\n'
              'server.modules = ("mod_redirect", "mod_cgi", "mod_setenv")\nindex-file.names = ("index.html")\n'
              f'$HTTP["url"] == "/cd.bin" {{\n  setenv.add-response-header = (\n'
              f'    "Content-Disposition" => "{DISPOSITION}")\n}}\n'
              'cgi.assign = (".cgi" => "")\nurl.redirect = ("^/r$" => "/mid.bin")\n'
              'url.redirect-code = 302\nmimetype.assign = ("" => "application/octet-stream")\n')
        launch("lighttpd", ["lighttpd", "-D", "-f", f"{d}/lighttpd.conf"], d, port)
        return f"http://127.0.0.1:{port}", columns("/r", "/cgi-bin/stream.cgi"), None

    def caddy(self):
        d, port = self.folder("caddy"), free_port()
        write(f"{d}/Caddyfile", "{\n\tadmin off\n\tauto_https off\n}\n"
                                f"http://127.0.0.1:{port} {{\n\troot * {self.site.root}\n"
                                "\tredir /r /mid.bin 302\n"
                                f"\theader /cd.bin Content-Disposition \"{DISPOSITION}\"\n\tfile_server\n}}\n")
        env = dict(os.environ, HOME=d, XDG_DATA_HOME=d, XDG_CONFIG_HOME=d)
        launch("caddy", ["caddy", "run", "--config", f"{d}/Caddyfile", "--adapter", "caddyfile"], d, port, env)
        return f"http://127.0.0.1:{port}", columns("/r"), None

    def python_http_server(self):
        d, port = self.folder("python"), free_port()
        launch("python3", ["/usr/bin/python3", "-m", "http.server", "-b", "127.0.0.1", str(port), "-d",
                           self.site.root], d, port)
        return f"http://127.0.0.1:{port}", columns(), None

    def python_no_head(self):
        d, port = self.folder("odd"), free_port()
        write(f"{d}/odd.py", ODD_SERVER)
        launch("odd", ["/usr/bin/python3", f"{d}/odd.py", str(port), self.site.root,
                      DISPOSITION.replace('\\"', '"')], d, port)
        return f"http://127.0.0.1:{port}", columns("/r", "/stream"), None

    def busybox(self):
        d, port = self.folder("busybox"), free_port()
        argv = ["busybox", "httpd", "-f", "-p", f"127.0.0.1:{port}", "-h", self.site.root]
        launch("busybox", argv + (["-u", ":".join(RUN_AS)] if RUN_AS else []), d, port)
        return f"http://127.0.0.1:{port}", columns(stream="/cgi-bin/stream.cgi"), None

    def mini_httpd(self):
        d, port = self.folder("mini_httpd"), free_port()
        argv = ["mini_httpd", "-D", "-h", "127.0.0.1", "-p", str(port), "-d", self.site.root,
                "-l", f"{d}/access.log", "-c", "cgi-bin/*"]
        launch("mini_httpd", argv + (["-u", RUN_AS[0]] if RUN_AS else []), d, port)
        return f"http://127.0.0.1:{port}", columns(stream="/cgi-bin/stream.cgi"), None

    def webfsd(self):
        d, port = self.folder("webfsd"), free_port()
        argv = ["webfsd", "-F", "-4", "-i", "127.0.0.1", "-p", str(port), "-r", self.site.root, "-f",
                "index.html"]
        launch("webfsd", argv + (["-u", RUN_AS[0], "-g", RUN_AS[1]] if RUN_AS else []), d, port)
        return f"http://127.0.0.1:{port}", columns(), None

    def haproxy(self):
        plain, _ = self.nginx_origin()
        d, port = self.folder("haproxy"), free_port()
        write(f"{d}/haproxy.cfg",
              "global\n  maxconn 256\ndefaults\n  mode http\n  timeout connect 5s\n  timeout client 60s\n"
              f"  timeout server 60s\nfrontend f\n  bind 127.0.0.1:{port}\n  default_backend b\n"
              f"backend b\n  server origin 127.0.0.1:{plain}\n")
        launch("haproxy", ["haproxy", "-db", "-f", f"{d}/haproxy.cfg"], d, port)
        return f"http://127.0.0.1:{port}", columns("/r"), None

    def varnish(self):
        plain, _ = self.nginx_origin()
        d, port = self.folder("varnish"), free_port()
        launch("varnishd", ["varnishd", "-F", "-a", f"127.0.0.1:{port}", "-b", f"127.0.0.1:{plain}", "-n",
                            f"{d}/work", "-s", "malloc,128m", "-T", "none"], d, port)
        return f"http://127.0.0.1:{port}", columns("/r"), None

    def tinyproxy(self, secure, over_tls=False):
        plain, tls = self.nginx_origin()
        name = "tinyproxy-" + ("https" if secure else "http") + ("-tls" if over_tls else "")
        d, port = self.folder(name), free_port()
        user = "User nobody\nGroup nogroup\n" if os.getuid() == 0 else ""
        write(f"{d}/tinyproxy.conf", f"{user}Port {port}\nListen 127.0.0.1\nTimeout 120\nMaxClients 64\n"
                                     f"Allow 127.0.0.1\nLogFile \"{d}/tinyproxy.log\"\nLogLevel Connect\n")
        launch("tinyproxy", ["tinyproxy", "-d", "-c", f"{d}/tinyproxy.conf"], d, port)
        base = f"https://127.0.0.1:{tls}" if secure else f"http://127.0.0.1:{plain}"
        proxy = f"http://127.0.0.1:{port}"
        if over_tls:
            # An https:// proxy: socat's TLS, with the test CA's certificate, in front of tinyproxy.
            front, certs = free_port(), os.path.dirname(self.ca)
            launch("socat", ["socat", f"OPENSSL-LISTEN:{front},bind=127.0.0.1,reuseaddr,fork,verify=0,"
                                      f"cert={certs}/server.pem,key={certs}/server.key", f"TCP:127.0.0.1:{port}"],
                   d, front)
            proxy = f"https://127.0.0.1:{front}"
        return base, columns("/r"), (proxy, f"{d}/tinyproxy.log")

    def squid(self, secure):
        plain, tls = self.nginx_origin()
        d, port = self.folder("squid-" + ("https" if secure else "http")), free_port()
        write(f"{d}/squid.conf",
              f"http_port 127.0.0.1:{port}\nhttp_access allow localhost\nhttp_access deny all\n"
              f"access_log stdio:{d}/access.log\ncache_log {d}/cache.log\npid_filename {d}/squid.pid\n"
              f"coredump_dir {d}\nshutdown_lifetime 1 seconds\ncache_mem 64 MB\n"
              "maximum_object_size_in_memory 16 MB\n")
        launch("squid", ["squid", "-N", "-f", f"{d}/squid.conf"], d, port)
        base = f"https://127.0.0.1:{tls}" if secure else f"http://127.0.0.1:{plain}"
        return base, columns("/r"), (f"http://127.0.0.1:{port}", f"{d}/access.log")


ROWS = [
    ("nginx (gzip on)", "nginx", lambda s: s.nginx()),
    ("apache2", "apache2", lambda s: s.apache2()),
    ("lighttpd", "lighttpd", lambda s: s.lighttpd()),
    ("caddy", "caddy", lambda s: s.caddy()),
    ("python3 http.server", "/usr/bin/python3", lambda s: s.python_http_server()),
    ("python, no HEAD", "/usr/bin/python3", lambda s: s.python_no_head()),
    ("busybox httpd", "busybox", lambda s: s.busybox()),
    ("mini_httpd", "mini_httpd", lambda s: s.mini_httpd()),
    ("webfsd", "webfsd", lambda s: s.webfsd()),
    ("haproxy > nginx", "haproxy", lambda s: s.haproxy()),
    ("varnish > nginx", "varnishd", lambda s: s.varnish()),
    ("tinyproxy, http", "tinyproxy", lambda s: s.tinyproxy(False)),
    ("tinyproxy, https", "tinyproxy", lambda s: s.tinyproxy(True)),
    ("https proxy, https", "socat", lambda s: s.tinyproxy(True, over_tls=True)),
    ("squid, http", "squid", lambda s: s.squid(False)),
    ("squid, https", "squid", lambda s: s.squid(True)),
]


# ---------------------------------------------------------------------------------------------
# The program


class Engine:
    def __init__(self, binary, scratch, ca, proxy):
        self.binary = binary
        base = tempfile.mkdtemp(prefix="engine-", dir=scratch)
        os.chmod(base, 0o700)
        self.downloads = os.path.join(base, "downloads")
        run_dir = os.path.join(base, "run")
        os.mkdir(run_dir, 0o700)
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARS + ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(BRENNOWAY_DOWNLOAD_DIR=self.downloads, XDG_RUNTIME_DIR=run_dir, HOME=base,
                   XDG_CONFIG_HOME=f"{base}/config", XDG_DATA_HOME=f"{base}/data", XDG_CACHE_HOME=f"{base}/cache",
                   BRENNOWAY_CA_BUNDLE=ca)
        if proxy:
            env.update(http_proxy=proxy, https_proxy=proxy)
        self.env = env
        self.log_path = os.path.join(base, "engine.log")
        self.start()

    def start(self):
        self.proc = subprocess.Popen([self.binary, "--headless"], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=open(self.log_path, "ab"), stderr=subprocess.STDOUT,
                                     start_new_session=True)
        STARTED.append(self.proc)
        deadline = time.monotonic() + 15
        while self.api("status", timeout_ms=500)[0] != 0:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("engine did not start: " + tail(self.log_path))
            time.sleep(0.05)

    def api(self, *args, timeout_ms=8000):
        argv = [self.binary, "--api", *args, "--no-launch", "--timeout", str(timeout_ms)]
        try:
            cp = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=timeout_ms / 1000 + 30)
        except subprocess.TimeoutExpired:
            return 124, {}
        try:
            return cp.returncode, json.loads(cp.stdout.decode("utf-8", "replace") or "{}")
        except json.JSONDecodeError:
            return cp.returncode, {}

    def task(self, task_id):
        rc, resp = self.api("get", "--id", str(task_id))
        if rc != 0 or not resp.get("ok"):
            raise RuntimeError(f"get failed ({rc})")
        return resp["data"]["task"]

    def add(self, url):
        rc, resp = self.api("add", "--url", url)
        if rc != 0 or not resp.get("ok"):
            raise RuntimeError(f"add refused ({rc}): {json.dumps(resp, ensure_ascii=False)[:120]}")
        return resp["data"]["id"]

    def wait(self, task_id, until, seconds=90):
        deadline = time.monotonic() + seconds
        while True:
            task = self.task(task_id)
            if until(task) or task["state"] in (DONE, ERROR, CANCELED):
                return task
            if self.proc.poll() is not None:
                raise RuntimeError(f"engine died ({self.proc.returncode}): {tail(self.log_path, 200)}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"hangs: {task['stateName']} {task['done']}/{task['size']} after {seconds} s")
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.api("quit", timeout_ms=2000)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def finished(task, site, source, name=None):
    """'' when the task is done with the source's bytes (and name), else what is wrong."""
    if task["state"] != DONE:
        return f"{task['stateName']}: {task['error']} {task.get('errorDetail', '')}".strip()
    path = task["path"]
    if not os.path.isfile(path):
        return "no file at " + path
    if sha256(path) != site.sha[source]:
        return f"wrong bytes ({os.path.getsize(path)} of {len(site.files[source])})"
    if os.path.exists(path + ".bnw"):
        return "resume record left behind"
    if name and os.path.basename(path) != name:
        return f"saved as {os.path.basename(path)!r}"
    return ""


def pause_midway(engine, url):
    """Adds url under a 1 MiB/s limit and pauses it half-way through its first MiB: (task id, '') or
    (None, what went wrong)."""
    engine.api("limit", "--bytes-per-sec", str(MiB))
    try:
        task_id = engine.add(url)
        task = engine.wait(task_id, lambda t: t["done"] >= MiB // 2)
        if task["state"] != 2:
            return None, f"did not get under way: {task['stateName']} {task['error']}"
        engine.api("pause", "--id", str(task_id))
        task = engine.wait(task_id, lambda t: t["state"] == PAUSED, 30)
        if task["state"] != PAUSED:
            return None, "not paused: " + task["stateName"]
        # Blocks already read when the pause came are still written; after that nothing moves.
        held, paused_at = task["done"], time.monotonic()
        still_since = paused_at
        while time.monotonic() - still_since < 1.0:
            if time.monotonic() - paused_at > 5:
                return None, "bytes still counted 5 s after the pause"
            time.sleep(0.1)
            now = engine.task(task_id)["done"]
            if now != held:
                held, still_since = now, time.monotonic()
        return task_id, ""
    finally:
        engine.api("limit", "--bytes-per-sec", "0")


def replaced_midway(engine, site, url):
    """Pauses a download of swap.bin, replaces the file on the server, resumes: the result must be the
    new file, or (from a cache that still holds it) the old one, never a mix."""
    old = site.put("swap.bin", os.urandom(6 * MiB), age_s=60)
    task_id, wrong = pause_midway(engine, url)
    if wrong:
        return wrong
    new = site.put("swap.bin", os.urandom(6 * MiB))
    engine.api("resume", "--id", str(task_id))
    task = engine.wait(task_id, lambda t: False)
    if task["state"] != DONE:
        return f"{task['stateName']}: {task['error']} {task.get('errorDetail', '')}".strip()
    got = sha256(task["path"])
    return "ok" if got == new else ("ok (old copy, cached)" if got == old else "mixed old and new bytes")


def run_cell(engine, site, column, url):
    if column == "replaced":
        return replaced_midway(engine, site, url)
    source = {"0 B": "empty.bin", "1 B": "one.bin", "UTF-8 name": UTF8_NAME, "disposition": "cd.bin"}.get(column,
                                                                                                       "mid.bin")
    if column == "redirect" and url.endswith(DIR_REDIRECT):
        source = "d/index.html"
    if column in ("pause/resume", "restart"):
        task_id, wrong = pause_midway(engine, url)
        if wrong:
            return wrong
        if column == "restart":
            # A new engine process finds the paused task in its record and continues it.
            engine.stop()
            engine.start()
            rc, resp = engine.api("list")
            tasks = [t for t in resp.get("data", {}).get("tasks", []) if t["url"] == url and t["state"] == PAUSED]
            if not tasks:
                return "not restored after the restart"
            task_id = tasks[0]["id"]
        engine.api("resume", "--id", str(task_id))
        task = engine.wait(task_id, lambda t: False)
        return finished(task, site, source) or ("ok" if task["range"] else "ok (restarts)")
    task = engine.wait(engine.add(url), lambda t: False)
    if column == "no length":
        return finished(task, site, source) or "ok"
    wrong = finished(task, site, source, {"UTF-8 name": UTF8_NAME, "disposition": DISPOSED_NAME}.get(column))
    if wrong:
        return wrong
    return f"ok ×{task['segments']}" if column == "6 MiB" else "ok"


def run_row(binary, scratch, site, servers, title, starter):
    base, paths, proxy = starter(servers)
    engine = Engine(binary, scratch, servers.certificates(), proxy[0] if proxy else None)
    cells = {}
    try:
        for column in COLUMNS:
            path = paths.get(column)
            if path is None:
                cells[column] = "n/a"
                continue
            mark = os.path.getsize(proxy[1]) if proxy and os.path.exists(proxy[1]) else 0
            try:
                cells[column] = run_cell(engine, site, column, base + path)
            except RuntimeError as e:
                cells[column] = str(e)
            if proxy and cells[column].startswith("ok"):
                time.sleep(0.2)  # squid writes its access log line as the connection ends
                if not os.path.exists(proxy[1]) or os.path.getsize(proxy[1]) <= mark:
                    cells[column] = "bypassed the proxy"
            log(f"   {title:22} {column:13} {cells[column]}")
    finally:
        engine.stop()
    return cells


def render(results):
    """A Markdown table; a failure shows as "FAIL n" with its text in a numbered note below."""
    notes = []
    rows = []
    for title, cells in results:
        values = [title]
        for c in COLUMNS:
            cell = cells.get(c, "")
            if not good(cell) and cell:
                notes.append(f"{len(notes) + 1}. {title}, {c}: {cell}")
                cell = f"FAIL {len(notes)}"
            values.append(cell)
        rows.append(values)
    widths = [max(len(row[i]) for row in rows + [["server"] + COLUMNS]) for i in range(len(COLUMNS) + 1)]
    lines = ["| " + " | ".join(t.ljust(w) for t, w in zip(["server"] + COLUMNS, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(v.ljust(w) for v, w in zip(row, widths)) + " |" for row in rows]
    return "\n".join(lines + ([""] + notes if notes else []))


def good(cell):
    return cell.startswith("ok") or cell in ("n/a", "missing")


def run(bench=None, binary=None):
    binary = binary or (bench.binary if bench else None)
    if not binary:
        print("\n== servers: no executable")
        return []
    scratch = tempfile.mkdtemp(prefix="brennoway-servers-", dir="/dev/shm")
    os.chmod(scratch, 0o711)
    results = []
    try:
        site = Site(scratch)
        servers = Servers(scratch, site)
        for title, program, starter in ROWS:
            if not shutil.which(program):
                results.append((title, {c: "missing" for c in COLUMNS}))
                continue
            try:
                results.append((title, run_row(binary, scratch, site, servers, title, starter)))
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                results.append((title, {COLUMNS[0]: f"could not start: {e}"[:200]}))
    finally:
        stop_all()
        shutil.rmtree(scratch, ignore_errors=True)
    print("\n== servers: each cell is one download through the command-line client, checked byte for byte")
    print(render(results))
    faults = sum(1 for _, cells in results for c in COLUMNS if not good(cells.get(c, "")))
    return [("servers: every server and proxy downloads correctly", f"{faults} faulty cells", faults == 0)]


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(os.path.dirname(here), "build", "debug", "entry", "brennoway")
    checks = run(binary=os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else default)
    sys.exit(0 if all(ok for _, _, ok in checks) else 1)
