"""Window case: from exec of `brennoway` to its first revealed frame, and the memory of the whole
window (the program and its web processes), under Xvfb with openbox.

The reveal is seen from outside, as a user sees it: the splash (440 px wide) goes away at the same
moment as the cover, leaving the main window alone on the screen. Runs share one home folder, so
every measured run starts with a warm web cache. Memory is the PSS of the program's process tree
(shared pages counted once across it), also given as RSS summed.
"""

import os
import shutil
import statistics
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


def one_run(binary, env):
    t0 = time.perf_counter()
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    revealed = None
    deadline = t0 + 30
    while time.perf_counter() < deadline:
        if visible_widths(env) == [WIDTH]:
            revealed = time.perf_counter() - t0
            break
    time.sleep(1.5)  # let the page settle before memory is read
    pids = tree(proc.pid)
    pss, rss = memory_kib(pids)
    # The window first (its engine ends with it), then any engine that stays.
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    subprocess.run([binary, "--api", "quit"], env=env, capture_output=True, timeout=20)
    return revealed, pss / 1024, rss / 1024, len(pids)


def run(binary, runs, warmup=1):
    if not binary or binary == "none" or not shutil.which("Xvfb") or not shutil.which("xdotool"):
        print("\n== window: not measured (needs the program, Xvfb, openbox and xdotool)")
        return []
    scratch = tempfile.mkdtemp(prefix="bench-window-")
    runtime = os.path.join(scratch, "run")
    os.mkdir(runtime, 0o700)
    display, servers = start_x(scratch)
    env = {"PATH": os.environ["PATH"], "DISPLAY": display, "HOME": scratch, "XDG_RUNTIME_DIR": runtime,
           "XDG_DATA_HOME": os.path.join(scratch, "data"), "XDG_CACHE_HOME": os.path.join(scratch, "cache"),
           "XDG_CONFIG_HOME": os.path.join(scratch, "config"),
           "BRENNOWAY_DOWNLOAD_DIR": os.path.join(scratch, "downloads"), "NO_AT_BRIDGE": "1"}
    results = []
    try:
        log(f"bench: window ({warmup} warm-up + {runs} runs)")
        for i in range(warmup + runs):
            revealed, pss, rss, count = one_run(binary, env)
            tag = "warm-up" if i < warmup else f"run {i - warmup + 1}"
            log(f"   window     {tag:8} reveal {revealed if revealed is None else round(revealed, 3)} s, "
                f"PSS {pss:.1f} MiB, RSS {rss:.1f} MiB over {count} processes")
            if i >= warmup:
                results.append((revealed, pss, rss, count))
    finally:
        for p in servers:
            p.terminate()
            p.wait()
        shutil.rmtree(scratch, ignore_errors=True)
    shown = [r[0] for r in results if r[0] is not None]
    reveal = statistics.median(shown) if shown else None
    pss = statistics.median(r[1] for r in results)
    rss = statistics.median(r[2] for r in results)
    print()
    print("== window: exec to the first revealed frame, and memory of the window's process tree (Xvfb + openbox,"
          " warm cache, empty task list)")
    print(f"   reveal median {reveal * 1000 if reveal else float('nan'):.0f} ms over {len(shown)} of {len(results)} runs;"
          f" PSS median {pss:.1f} MiB, RSS summed {rss:.1f} MiB over {results[0][3]} processes")
    checks = [("window: revealed in < 0.5 s (warm cache)", f"{reveal * 1000:.0f} ms" if reveal else "-",
               "n/a" if reveal is None else ("MET" if reveal < 0.5 else "MISSED")),
              ("window: whole tree < 150 MiB (PSS)", f"{pss:.1f} MiB", "MET" if pss < 150 else "MISSED")]
    for text, measured, verdict in checks:
        print(f"   {verdict:7} {text:45} {measured}")
    return checks
