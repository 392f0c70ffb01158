"""The "many" case for Brennoway: 100 files of 1 MiB handed over in one call and waited for.

`brennoway --api add --input list --wait` sends the whole list as one request and returns when every task
has ended; its exit code says whether all finished. The time runs from the call to its exit, the files are
then checked against their SHA-256. The peers (aria2c -i -j3 first) run in bench.py as before.
"""

import os
import shutil
import subprocess
import time

import __main__ as core  # the driver, bench.py


def run(bench):
    if not bench.binary:
        return core.Run(False, error=f"no executable ({bench.missing_binary})")
    out_dir = bench.out_dir("shm")
    lst = out_dir + ".list"
    engine = None
    try:
        engine = core.Engine(bench.binary, bench.scratch, out_dir, bench.ca)
        with open(lst, "w") as f:
            f.write("\n".join(bench.nginx.url("plain", n) for n in bench.small_names()) + "\n")
        mark = bench.nginx.log_mark("plain")
        cpu0 = engine.cpu_s()
        t0 = time.monotonic()
        cp = subprocess.run([bench.binary, "--api", "add", "--input", lst, "--wait", "--no-launch"], env=engine.env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=core.Settings.run_timeout_s)
        wall = time.monotonic() - t0
        if cp.returncode != 0:
            text = (cp.stdout.decode("utf-8", "replace")[-200:] + cp.stderr.decode("utf-8", "replace")[-200:])
            return core.Run(False, error=f"add --input --wait exit {cp.returncode}: {text}")
        run = core.Run(True, wall=wall, rss_kib=engine.hwm_kib(), cpu_s=engine.cpu_s() - cpu0,
                       note="one add --input call with --wait")
        err = bench.check_folder(out_dir)
        if err:
            run = core.Run(False, error=err)
        run.reqs, run.protos = bench.nginx.log_since("plain", mark)
        return run
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
        return core.Run(False, error=f"{type(e).__name__}: {e}")
    finally:
        if engine:
            engine.stop()
        shutil.rmtree(out_dir, ignore_errors=True)
        if os.path.exists(lst):
            os.unlink(lst)
