"""Kill soak: kill -9 the headless engine at random moments across 1-256 MiB downloads (one to six
segments) from the bench's nginx, restart it on the same folder each time, and in the end resume
everything. Counts tasks lost (probed before a kill, missing after the restart), files that differ
from their source, and what is left in the folder. Run with BENCH_CASES=killsoak;
BENCH_KILL_TRIALS (default 50) and BENCH_KILL_SEED repeat or lengthen it.
"""

import os
import random
import shutil
import signal
import sys
import time

B = None  # the driver's module (bench.py runs as __main__), set by run()

SIZES_MIB = [1, 3, 5, 12, 40, 100, 256]
PROBED = (2, 3, 4, 5)  # downloading, paused, done, error: past the probe


def _tasks(engine):
    rc, resp = engine.api("list", "--count", "1000", timeout_ms=3000)
    if rc != 0 or not resp.get("ok"):
        return None
    return resp["data"]["tasks"]


def _trial(bench, rnd, stats):
    out_dir = bench.out_dir("shm")
    names = [f"soak/s{rnd.choice(SIZES_MIB)}.bin" for _ in range(rnd.randint(1, 3))]
    engine = B.Engine(bench.binary, bench.scratch, out_dir, bench.ca)
    for name in names:
        engine.api("add", "--url", bench.nginx.url("plain", name))
    stats["tasks"] += len(names)
    for _ in range(rnd.randint(1, 3)):
        probed, deadline = set(), time.monotonic() + rnd.uniform(0.0, 1.5)
        while time.monotonic() < deadline:
            for t in _tasks(engine) or []:
                if t["state"] in PROBED and t["path"]:
                    probed.add(t["path"])
            time.sleep(0.01)
        os.killpg(engine.proc.pid, signal.SIGKILL)
        engine.proc.wait()
        B.forget(engine.proc)
        stats["kills"] += 1
        engine = B.Engine(bench.binary, bench.scratch, out_dir, bench.ca)
        listed = _tasks(engine)
        if listed is None:
            raise RuntimeError("the restarted engine did not list its tasks")
        present = {t["path"] for t in listed}
        # A task finished before the kill has no record and is not restored; its file must be whole.
        stats["lost"] += sum(1 for p in probed - present if not os.path.isfile(p) or bench.check(p, _source(p)))
        engine.api("resume_all")
    deadline = time.monotonic() + B.Settings.run_timeout_s
    while time.monotonic() < deadline:
        tasks = _tasks(engine)
        if tasks is not None and all(t["state"] in (B.STATE_DONE, B.STATE_ERROR) for t in tasks):
            break
        time.sleep(0.05)
    final = _tasks(engine) or []
    for t in final:
        if t["state"] != B.STATE_DONE or bench.check(t["path"], _source(t["path"])):
            stats["wrong"] += 1
            B.log(f"   wrong: {t['path']} {t['stateName']} {t['error']}")
    engine.stop()
    kept = {t["path"] for t in final}
    for entry in os.listdir(out_dir):
        path = os.path.join(out_dir, entry)
        if entry == ".brennoway.lock" or path in kept:
            continue
        record = entry.endswith((".bnw", ".tmp"))
        if not record and os.path.getsize(path) == 0:
            stats["empty_names"] += 1  # a probe killed between naming its file and its first record
        elif not record and not bench.check(path, _source(path)):
            pass  # finished before a kill, so not restored; whole
        else:
            stats["leftovers"] += 1
            B.log(f"   left: {entry}")
    shutil.rmtree(out_dir, ignore_errors=True)


def _source(path):
    base = os.path.basename(path)
    return "soak/" + (base.split(" (")[0] + ".bin" if " (" in base else base)


def run(bench):
    global B
    B = sys.modules[type(bench).__module__]
    trials = B.env_int("BENCH_KILL_TRIALS", 50)
    seed = B.env_int("BENCH_KILL_SEED", random.randrange(1 << 30))
    if not bench.binary:
        print(f"\n== killsoak: not run (no executable)")
        return {"case": "killsoak", "rows": []}
    os.makedirs(os.path.join(bench.www, "soak"), mode=0o755, exist_ok=True)
    for mib in SIZES_MIB:
        name = f"soak/s{mib}.bin"
        bench.hashes[name] = B.make_random_file(os.path.join(bench.www, name), mib * B.MiB)
    rnd = random.Random(seed)
    stats = dict(trials=trials, kills=0, tasks=0, lost=0, wrong=0, leftovers=0, empty_names=0, seed=seed)
    B.log(f"bench: killsoak ({trials} trials, seed {seed})")
    t0 = time.monotonic()
    for i in range(trials):
        _trial(bench, rnd, stats)
        B.log(f"   trial {i + 1}/{trials}: {stats}")
    stats["seconds"] = round(time.monotonic() - t0, 1)
    ok = stats["lost"] == 0 and stats["wrong"] == 0 and stats["leftovers"] == 0
    print(f"\n== killsoak: kill -9 at random moments, restart, resume; seed {seed}")
    print(f"   {stats['trials']} trials, {stats['kills']} kills, {stats['tasks']} tasks: {stats['lost']} lost, "
          f"{stats['wrong']} wrong files, {stats['leftovers']} leftovers, {stats['empty_names']} empty names "
          f"({stats['seconds']} s)")
    print(f"   {'MET' if ok else 'MISSED'}  zero tasks lost, zero files wrong, nothing left behind")
    return {"case": "killsoak", "title": "kill soak", "rows": [dict(client="brennoway", **stats)]}
