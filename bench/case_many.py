"""The many-files cases for Brennoway: "many" (100 files of 1 MiB) and "small-j3"/"small-j10" (1,000 of
64 KiB), each list handed over in one call and waited for.

`brennoway --api add --input list --wait` sends the whole list as one request and returns when every task
has ended; its exit code says whether all finished. The time runs from the call to its exit, the files are
then checked against their SHA-256. The engine's downloads at once are set before (`config set
--max-active N`) where the case names them; "many" keeps the engine's default of 3. The peers (aria2c -i -jN
first) run in bench.py.
"""

import os
import shutil
import subprocess
import time

import __main__ as core  # the driver, bench.py


def run(bench, names, max_active=None, binary=None):
    binary = binary or bench.binary
    if not binary:
        return core.Run(False, error=f"no executable ({bench.missing_binary})")
    out_dir = bench.out_dir("shm")
    lst = out_dir + ".list"
    engine = None
    try:
        engine = core.Engine(binary, bench.scratch, out_dir, bench.ca)
        if max_active:
            rc, resp = engine.api("config", "set", "--max-active", str(max_active))
            if rc != 0 or not resp.get("ok"):
                return core.Run(False, error="config set: " + core.api_error(resp))
        with open(lst, "w") as f:
            f.write("\n".join(bench.nginx.url("plain", n) for n in names) + "\n")
        mark = bench.nginx.log_mark("plain")
        cpu0 = engine.cpu_s()
        t0 = time.monotonic()
        cp = subprocess.run([binary, "--api", "add", "--input", lst, "--wait", "--no-launch"], env=engine.env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=core.Settings.run_timeout_s)
        wall = time.monotonic() - t0
        if cp.returncode != 0:
            text = (cp.stdout.decode("utf-8", "replace")[-200:] + cp.stderr.decode("utf-8", "replace")[-200:])
            return core.Run(False, error=f"add --input --wait exit {cp.returncode}: {text}")
        run = core.Run(True, wall=wall, rss_kib=engine.hwm_kib(), cpu_s=engine.cpu_s() - cpu0,
                       note="one add --input call with --wait")
        err = bench.check_folder(out_dir, names)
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
