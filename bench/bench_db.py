"""Persistence costs: import of the database module, first session (engine, schema,
migration) on a new SQLite file, the JSON serializer on metric-shaped values, and the
database round trips of a DataPipeline and a DebiasPipeline on the adult sample: the
statements each creation and run sends, how many of them load a serialized pipeline or
rewrite a pipeline row (on SQLite an UPDATE of a row rewrites its blob), and the time
spent in the persistence handlers.

    PYTHONPATH=build /usr/bin/python3 bench/bench_db.py [--no-runs]
Set RUVO_TEST_DSN to use that database instead (it must be empty).
"""
import os
import re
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
    if "--no-runs" not in sys.argv:
        round_trips()


def round_trips():
    """Statements and handler time per creation and run, counted through SQLAlchemy's
    cursor events and by timing each registered persistence handler."""
    import logging
    import time

    import sqlalchemy as sa

    import ruvo_core
    from ruvo_core.db import events, models

    logging.getLogger().setLevel(logging.ERROR)
    tmp = tempfile.mkdtemp()
    models.set_dsn(os.environ.get("RUVO_TEST_DSN") or "sqlite:///" + os.path.join(tmp, "rounds.db"))
    models.get_session()
    statements, handler_seconds = [], [0.0]

    def timed(handler):
        def run(*args):
            start = time.perf_counter()
            try:
                return handler(*args)
            finally:
                handler_seconds[0] += time.perf_counter() - start
        return run

    for event, handlers in events.EVENT_HANDLERS.items():
        handlers[:] = [timed(h) for h in handlers]
    sa.event.listen(models.get_engine(), "before_cursor_execute",
                    lambda conn, cursor, statement, *rest: statements.append(" ".join(statement.split())))

    bias = ruvo_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    loader = ruvo_core.dataset_loader_from_pandas(ruvo_core.load_sample("adult"), "income", bias_params=bias,
                                                  transforms=[ruvo_core.Dropna, ruvo_core.EncodeLabels])
    made = {}
    phases = [
        ("DataPipeline created", lambda: made.setdefault("data", ruvo_core.DataPipeline(loader))),
        ("DataPipeline run", lambda: made["data"].run()),
        ("DebiasPipeline created", lambda: made.setdefault("debias", ruvo_core.DebiasPipeline(
            made["data"], identify_pipeline=ruvo_core.IdentifyBiasSources(made["data"]),
            repair_pipeline=ruvo_core.RepairResamplePipeline(made["data"])))),
        ("DebiasPipeline run", lambda: made["debias"].run()),
    ]
    print(f"{'round trips':24s} {'statements':>10s} {'blob SELECTs':>12s} {'row UPDATEs':>11s} {'handlers s':>10s}")
    for label, phase in phases:
        statements.clear()
        handler_seconds[0] = 0.0
        phase()
        blob_reads = sum(1 for st in statements if st.startswith("SELECT") and "raw_pipeline" in st)
        row_updates = sum(1 for st in statements if re.match(r"UPDATE pipeline\b", st))
        print(f"{label:24s} {len(statements):10d} {blob_reads:12d} {row_updates:11d} {handler_seconds[0]:10.3f}")
    assert made["debias"].state.name == "COMPLETE"
    models.get_engine().dispose()


if __name__ == "__main__":
    main()
