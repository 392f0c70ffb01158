"""Window case: from exec of `brennoway` to its first revealed frame, and the memory of the whole
window (the program, its engine and its web processes), under Xvfb with openbox.

The reveal is seen from outside, as a user sees it: the splash (440 px wide) goes away at the same
moment as the cover, leaving the main window alone on the screen. Each program and table size has
one home folder, so every warm run starts with a warm web cache. Memory is the PSS of the program's
process tree (shared pages counted once across it), also given as RSS summed. Two tables: empty, and
1,200 paused tasks restored from resume records. Cold runs drop the page cache first (root only).
With BENCH_BEFORE_BIN the earlier program runs as "before", taking turns with this one.
"""

import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

WIDTH = 980  # the main window's default width; the splash is 440


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def start_x(scratch):
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    display = ":" + number.decode().strip()
    wm = subprocess.Popen(["openbox"], env={"PATH": os.environ["PATH"], "DISPLAY": display, "HOME": scratch},
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(200):
        out = subprocess.run(["xprop", "-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"],
                             capture_output=True, text=True).stdout
        if "window id" in out:
            break
        time.sleep(0.05)
    return display, [wm, xvfb]


def visible_widths(env):
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^brennoway$"],
                         capture_output=True, text=True, env=env).stdout.split()
    widths = []
    for wid in ids:
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True, text=True,
                             env=env).stdout
        for line in geo.splitlines():
            if line.startswith("WIDTH="):
                widths.append(int(line[6:]))
    return widths


def tree(pid):
    """The process and all its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def memory_kib(pids):
    pss = rss = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
                    elif line.startswith("Rss:"):
                        rss += int(line.split()[1])
        except OSError:
            pass
    return pss, rss


def unique_kib(pids):
    """Resident pages of the tree counted once, whoever else maps them (root only: page frame numbers
    from /proc/<pid>/pagemap). Unlike PSS this does not shrink when another WebKit program runs beside."""
    frames = set()
    for p in pids:
        try:
            spans, span = [], None
            with open(f"/proc/{p}/smaps") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 5 and "-" in parts[0] and ":" in parts[3]:
                        lo, hi = parts[0].split("-")
                        span = [int(lo, 16), int(hi, 16), 0]
                        spans.append(span)
                    elif parts and parts[0] == "Rss:" and span is not None:
                        span[2] = int(parts[1])
            with open(f"/proc/{p}/pagemap", "rb") as f:
                for lo, hi, rss in spans:
                    if rss == 0:
                        continue
                    f.seek(lo // 4096 * 8)
                    for (entry,) in struct.iter_unpack("<Q", f.read((hi - lo) // 4096 * 8)):
                        if entry >> 63:
                            frames.add(entry & ((1 << 55) - 1))
        except (OSError, ValueError):
            pass
    if frames == {0} or not frames:
        return None  # frame numbers are hidden without root
    return len(frames) * 4


MAPPED_GL = re.compile(r"libLLVM|libgallium|_dri\.so|libEGL_mesa|libGLX_mesa")


def gl_mapped(pids):
    """Names of the processes that map LLVM or a Mesa driver."""
    names = []
    for p in pids:
        try:
            with open(f"/proc/{p}/maps") as f:
                if MAPPED_GL.search(f.read()):
                    with open(f"/proc/{p}/comm") as c:
                        names.append(c.read().strip())
        except OSError:
            pass
    return names


def one_run(binary, env, settle_s=1.5):
    t0 = time.perf_counter()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    revealed = None
    deadline = t0 + 30
    while time.perf_counter() < deadline:
        if visible_widths(env) == [WIDTH]:
            revealed = time.perf_counter() - t0
            break
    time.sleep(settle_s)  # let the page settle before memory is read
    pids = tree(proc.pid)
    pss, rss = memory_kib(pids)
    unique = unique_kib(pids)
    gl = gl_mapped(pids)
    # The window first (its engine ends with it), then any engine that stays.
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    subprocess.run([binary, "--api", "quit"], env=env, capture_output=True, timeout=20)
    return {"reveal": revealed, "pss": pss / 1024, "rss": rss / 1024, "procs": len(pids), "gl": gl,
            "unique": unique / 1024 if unique else float("nan")}


def drop_caches():
    try:
        subprocess.run(["sync"], check=False)
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


def true_start_ms(runs=30, cold=False):
    """Spawn to exit of /bin/true: what starting any program costs here."""
    times = []
    for _ in range(runs):
        if cold and not drop_caches():
            return None
        t0 = time.perf_counter()
        subprocess.run(["/bin/true"])
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000


def home(scratch, display, tag):
    root = os.path.join(scratch, tag)
    runtime = os.path.join(root, "run")
    os.makedirs(runtime, 0o700)
    downloads = os.path.join(root, "downloads")
    os.makedirs(downloads)
    return {"PATH": os.environ["PATH"], "DISPLAY": display, "HOME": root, "XDG_RUNTIME_DIR": runtime,
            "XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CACHE_HOME": os.path.join(root, "cache"),
            "XDG_CONFIG_HOME": os.path.join(root, "config"), "BRENNOWAY_DOWNLOAD_DIR": downloads,
            "NO_AT_BRIDGE": "1"}


def write_records(folder, n):
    """N paused tasks for the engine to restore: a part file and its resume record each."""
    for i in range(n):
        name = f"r{i}.bin"
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x" * 10)
        with open(os.path.join(folder, name + ".bnw"), "w") as f:
            f.write(f"BRENNOWAY/1\nurl=http://127.0.0.1:9/{name}\netag=\nlastModified=\nsize=100\nrange=1\n"
                    f"segments=1\nseg.0=0-99,10\ndone=10\n")


def fmt_ms(seconds):
    return f"{seconds * 1000:.0f}" if seconds is not None else "-"


def summary(rows):
    shown = [r["reveal"] for r in rows if r["reveal"] is not None]
    return {"reveal": statistics.median(shown) if shown else None, "shown": len(shown), "runs": len(rows),
            "pss": statistics.median(r["pss"] for r in rows) if rows else float("nan"),
            "rss": statistics.median(r["rss"] for r in rows) if rows else float("nan"),
            "unique": statistics.median(r["unique"] for r in rows) if rows else float("nan"),
            "procs": rows[-1]["procs"] if rows else 0, "gl": rows[-1]["gl"] if rows else []}


def run(binary, runs, warmup=1, before=None):
    if not binary or binary == "none" or not shutil.which("Xvfb") or not shutil.which("xdotool"):
        print("\n== window: not measured (needs the program, Xvfb, openbox and xdotool)")
        return []
    programs = [("after", binary)] + ([("before", before)] if before else [])
    tables = [("empty", 0), ("1,200 tasks", 1200)]
    cold_runs = int(os.environ.get("BENCH_WINDOW_COLD", "3"))
    scratch = tempfile.mkdtemp(prefix="bench-window-")
    display, servers = start_x(scratch)
    results = {}
    cold = {}
    try:
        envs = {}
        for tag, _ in programs:
            for table, n in tables:
                envs[(tag, table)] = home(scratch, display, f"{tag}-{n}")
                write_records(envs[(tag, table)]["BRENNOWAY_DOWNLOAD_DIR"], n)
        log(f"bench: window ({warmup} warm-up + {runs} runs per program and table, {cold_runs} cold)")
        for table, _ in tables:
            for i in range(warmup + runs):
                for tag, program in programs:
                    r = one_run(program, envs[(tag, table)])
                    kind = "warm-up" if i < warmup else f"run {i - warmup + 1}"
                    log(f"   window {tag:6} {table:11} {kind:8} reveal {fmt_ms(r['reveal'])} ms, PSS {r['pss']:.1f} MiB,"
                        f" RSS {r['rss']:.1f}, own {r['unique']:.1f} MiB over {r['procs']} processes; LLVM/Mesa in {r['gl'] or 'none'}")
                    if i >= warmup:
                        results.setdefault((tag, table), []).append(r)
        for i in range(cold_runs):
            for tag, program in programs:
                if not drop_caches():
                    log("   window: cold runs skipped (the page cache cannot be dropped here)")
                    break
                r = one_run(program, envs[(tag, "empty")])
                log(f"   window {tag:6} cold        run {i + 1}    reveal {fmt_ms(r['reveal'])} ms")
                cold.setdefault(tag, []).append(r)
        true_warm = true_start_ms()
        true_cold = true_start_ms(runs=3, cold=True) if cold else None
    finally:
        for p in servers:
            p.terminate()
            p.wait()
        shutil.rmtree(scratch, ignore_errors=True)

    print()
    print("== window: exec to the revealed window with its table drawn, and memory of the whole process tree"
          " (program, engine, web processes; Xvfb + openbox)")
    print("   PSS splits a shared page among every process that maps it, also WebKit programs outside the tree;"
          " own: the tree's resident pages counted once")
    print(f"   /bin/true start: {true_warm:.2f} ms warm" +
          (f", {true_cold:.1f} ms cold" if true_cold is not None else ""))
    print(f"   {'program':8} {'table':12} {'reveal warm':>11} {'PSS MiB':>8} {'RSS MiB':>8} {'own MiB':>8} {'procs':>5}  LLVM/Mesa mapped in")
    for tag, _ in programs:
        for table, _ in tables:
            s = summary(results.get((tag, table), []))
            print(f"   {tag:8} {table:12} {fmt_ms(s['reveal']):>8} ms {s['pss']:8.1f} {s['rss']:8.1f} {s['unique']:8.1f} {s['procs']:5}  "
                  f"{', '.join(sorted(set(s['gl']))) or 'none'}")
    for tag, _ in programs:
        if tag in cold:
            s = summary(cold[tag])
            print(f"   {tag:8} {'empty, cold':12} {fmt_ms(s['reveal']):>8} ms (median of {s['shown']})")
    after_empty = summary(results.get(("after", "empty"), []))
    after_full = summary(results.get(("after", "1,200 tasks"), []))
    after_cold = summary(cold.get("after", []))
    checks = [("window: revealed in < 300 ms (warm)", f"{fmt_ms(after_empty['reveal'])} ms",
               "n/a" if after_empty["reveal"] is None else ("MET" if after_empty["reveal"] < 0.3 else "MISSED")),
              ("window: revealed in < 1 s (cold)", f"{fmt_ms(after_cold['reveal'])} ms",
               "n/a" if after_cold["reveal"] is None else ("MET" if after_cold["reveal"] < 1.0 else "MISSED")),
              ("window: whole tree < 150 MiB (PSS, empty)", f"{after_empty['pss']:.1f} MiB",
               "MET" if after_empty["pss"] < 150 else "MISSED"),
              ("window: whole tree < 170 MiB (PSS, 1,200 tasks)", f"{after_full['pss']:.1f} MiB",
               "MET" if after_full["pss"] < 170 else "MISSED")]
    for text, measured, verdict in checks:
        print(f"   {verdict:7} {text:50} {measured}")
    return checks
