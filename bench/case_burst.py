"""The "burst" case: does the rate limit hold in every second, not only on average?

Per limit of BENCH_BURST_LIMITS (KiB/s; default 16, 256, 1024, 8192, 65536, 1048576), a fresh headless engine
gets the limit, then three downloads of the 64 MiB file (six segments each) and goes through four phases of
BENCH_BURST_PHASE_S seconds (3): the start, a resume after a pause of everything, a storm of pauses and resumes
every 0.3 s, and the limit changed mid-download (to a quarter; the lowest limit is raised four times instead).
The sum of the tasks' "done" is sampled over the socket every 20 ms; every one-second window between two samples
that lies within one limit gives a rate, and the worst is reported against the limit in force.

Target: no one-second window above 110 % of the limit. Run alone as `bench/case_burst.py [brennoway]` (default:
the debug build), or through bench.py with BENCH_CASES=burst.
"""

import json
import os
import sys
import time

import api_socket

KiB = 1024


def _limits():
    text = os.environ.get("BENCH_BURST_LIMITS", "").strip()
    if text:
        return [int(x) * KiB for x in text.split(",") if x.strip()]
    return [16 * KiB, 256 * KiB, 1024 * KiB, 8192 * KiB, 65536 * KiB, 1048576 * KiB]


PHASE_S = float(os.environ.get("BENCH_BURST_PHASE_S", "3"))
POLL_S = 0.02


class Driver:
    def __init__(self, engine):
        run_dir = engine.env["XDG_RUNTIME_DIR"]
        self.path = os.path.join(run_dir, f"Brennoway.Api.v1.{os.getuid()}")
        self.samples = []  # (time, done, limit in force)
        self.limit = 0

    def call(self, body):
        reply = json.loads(api_socket.exchange(self.path, body))
        if not reply.get("ok"):
            raise RuntimeError(f"{body.get('cmd')}: {reply.get('error')}")
        return reply.get("data") or {}

    def set_limit(self, limit):
        self.call({"cmd": "limit", "bytesPerSec": limit})
        self.sample()
        self.limit = limit
        self.sample()

    def sample(self):
        tasks = self.call({"cmd": "list", "limit": 50}).get("tasks", [])
        self.samples.append((time.monotonic(), sum(t.get("done", 0) for t in tasks), self.limit))

    def run_for(self, seconds, every=None, action=None):
        end = time.monotonic() + seconds
        next_action = time.monotonic() + every if every else None
        while time.monotonic() < end:
            self.sample()
            if next_action and time.monotonic() >= next_action:
                action()
                next_action += every
            time.sleep(POLL_S)


def worst_windows(samples):
    """Per limit: the highest rate over any 1 s window that lies within that limit, as a fraction of it."""
    worst = {}
    for i, (t0, d0, limit) in enumerate(samples):
        if limit == 0:
            continue
        for j in range(i + 1, len(samples)):
            t1, d1, l1 = samples[j]
            if l1 != limit:
                break
            if t1 - t0 >= 1.0:
                # The window is at least a second: its rate over its own length, which is conservative
                # only when the samples come close together (20 ms apart).
                rate = (d1 - d0) / (t1 - t0)
                worst[limit] = max(worst.get(limit, 0.0), rate / limit)
                break
    return worst


def run_one(core, bench, limit):
    out_dir = bench.out_dir("shm")
    engine = None
    try:
        engine = core.Engine(bench.binary, bench.scratch, out_dir, bench.ca)
        d = Driver(engine)
        d.set_limit(limit)
        paused = [False]

        def toggle():
            d.call({"cmd": "resumeAll" if paused[0] else "pauseAll"})
            paused[0] = not paused[0]

        for _ in range(3):
            d.call({"cmd": "add", "url": bench.nginx.url("plain", "mid.bin")})
        d.run_for(PHASE_S)  # start
        d.call({"cmd": "pauseAll"})
        d.run_for(0.5)
        d.call({"cmd": "resumeAll"})
        d.run_for(PHASE_S)  # resume
        d.run_for(PHASE_S, every=0.3, action=toggle)  # storm
        if paused[0]:
            toggle()
        d.set_limit(limit * 4 if limit == min(_limits()) else limit // 4)
        d.run_for(PHASE_S)  # changed mid-download
        return worst_windows(d.samples), ""
    except (RuntimeError, OSError) as e:
        return {}, f"{type(e).__name__}: {e}"
    finally:
        if engine:
            engine.stop()
        import shutil
        shutil.rmtree(out_dir, ignore_errors=True)


def run(bench, core=None):
    core = core or sys.modules["__main__"]
    if not bench.binary:
        return [("burst: no 1 s window above 110 % of the limit", "-", "n/a")]
    print(f"\n== burst: three downloads of 64 MiB under a limit, through a start, a resume, a pause storm and a "
          f"limit changed mid-download ({PHASE_S:g} s each); worst one-second window")
    print("   limit KiB/s   worst window, % of the limit in force")
    overall = 0.0
    failures = []
    for limit in _limits():
        core.log(f"bench: burst at {limit // KiB} KiB/s")
        worst, error = run_one(core, bench, limit)
        if error:
            failures.append(error)
            print(f"   {limit // KiB:>11}   failed: {error}")
            continue
        text = ", ".join(f"{lim // KiB} KiB/s: {100 * r:.0f} %" for lim, r in sorted(worst.items()))
        print(f"   {limit // KiB:>11}   {text}")
        overall = max([overall] + list(worst.values()))
    ok = not failures and overall <= 1.10
    return [("burst: no 1 s window above 110 % of the limit", f"worst {100 * overall:.0f} %",
             "MET" if ok else "MISSED")]


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    import bench as core  # noqa: E402  (the driver, for its Engine, nginx and files)

    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "debug", "brennoway")
    b = core.Bench(os.path.abspath(binary))
    import atexit
    atexit.register(core.cleanup)
    b.setup()
    for check in run(b, core):
        print("   " + " | ".join(check))
