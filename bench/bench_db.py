"""Persistence costs: import of the database module, first session (engine, schema,
migration) on a new SQLite file, and the JSON serializer on metric-shaped values.

    PYTHONPATH=build /usr/bin/python3 bench/bench_db.py
Set RUVO_TEST_DSN to measure the first session on that database instead (it must be empty).
"""
import os
import subprocess
import sys
import tempfile
import timeit

import numpy as np


def in_fresh_process(code, env):
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def main():
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=os.path.join(tmp, "data"))
        t_import = in_fresh_process(
            "import time, ruvo_core; t=time.perf_counter(); import ruvo_core.db.models; "
            "print(time.perf_counter()-t)",
            env,
        )
        dsn = os.environ.get("RUVO_TEST_DSN") or "sqlite:///" + os.path.join(tmp, "bench.db")
        code = (
            "import sys, time, ruvo_core.db.models as m; m.set_dsn(%r); t=time.perf_counter(); "
            "m.get_session(); print(time.perf_counter()-t)" % dsn
        )
        t_first = in_fresh_process(code, env)
        t_second = in_fresh_process(code, env)

    from ruvo_core.db.serializer import json_serializer

    protected = {"true_pos_rate": ("privileged", 0.75, "unprivileged", float("nan"))}
    splits = [np.float64(0.6), np.float64(0.2), np.float64(0.2)]
    n = 20000
    per_protected = timeit.timeit(lambda: json_serializer(protected), number=n) / n
    per_splits = timeit.timeit(lambda: json_serializer(splits), number=n) / n

    print(f"import ruvo_core.db.models            {t_import * 1e3:8.1f} ms")
    print(f"first get_session, new database        {t_first * 1e3:8.1f} ms")
    print(f"first get_session, migrated database   {t_second * 1e3:8.1f} ms")
    print(f"json_serializer, protected metric      {per_protected * 1e6:8.1f} us")
    print(f"json_serializer, numpy splits          {per_splits * 1e6:8.1f} us")


if __name__ == "__main__":
    main()
