"""Persistence costs per pipeline: recording its creation (pickle, insert, project
update) for a custom pipeline holding a fitted forest and for a DataPipeline built
from the adult sample loader, recording a run with its metric rows, and loading back
through the restricted unpickler against plain pickle.loads (also for a pipeline
holding a fitted XGBoost model, whose model bytes the loader decodes, checks and
re-encodes). Then recording one run of a
pipeline whose row holds a 100 MB serialized pipeline, against what a competent
SQLAlchemy user writes for the same rows (one UPDATE of the run columns, the metric rows
inserted), as a ratio reference time / library time (best of several repeats).

    PYTHONPATH=build /usr/bin/python3 bench/bench_persistence.py
Runs in a temporary data directory on a new SQLite file; set RUVO_TEST_DSN to use that
(empty) database instead.
"""
import os
import pickle
import shutil
import statistics
import sys
import tempfile
import time

tmp = tempfile.mkdtemp()
os.environ["HOME"] = tmp
os.environ["XDG_DATA_HOME"] = os.path.join(tmp, "data")

import numpy as np  # noqa: E402

import ruvo_core  # noqa: E402
from ruvo_core.db import handlers, models  # noqa: E402


class Scored(ruvo_core.Pipeline):
    """A pipeline that holds a fitted forest and reports a few metrics per run."""

    def __init__(self, name, model):
        self.model = model
        super().__init__(name, steps=[Noop()])

    def get_metrics_for_pipeline(self):
        return [{"accuracy": 0.8}, {"true_pos_rate": 0.7}]

    def get_diff_metrics(self):
        return [{"true_pos_rate": 0.1}]

    def get_protected_metrics(self):
        return [{"true_pos_rate": ("privileged", 0.75, "unprivileged", 0.65)}]


class Noop(ruvo_core.Step):
    def execute(self, log, pipeline):
        pass


def per_call(fn, n, summary=statistics.median):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return summary(times)


def run_recording(big_mb=100, repeats=5):
    """Seconds per recorded run (library, reference) for a pipeline with a big blob."""
    import datetime

    import sqlalchemy as sa

    big = Scored("Big", np.random.default_rng(1).random(big_mb * 2**20 // 8))
    big.run()
    table, metrics = models.PipelineRecord.__table__, models.MetricsRecord.__table__
    engine = models.get_engine()

    def reference():
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        rows = [{"pipeline_id": big.id, "kind": kind, "result": result}
                for kind, results in (("computed", big.get_metrics_for_pipeline()), ("diff", big.get_diff_metrics()),
                                      ("protected", big.get_protected_metrics()))
                for result in results]
        with engine.begin() as conn:
            conn.execute(table.update().where(table.c.id == big.id).values(
                start_date=big.start_date, last_modified_date=now, state=big.state))
            conn.execute(metrics.insert(), rows)

    def recorded():
        with engine.connect() as conn:
            row = conn.execute(sa.select(table.c.state, table.c.start_date).where(table.c.id == big.id)).one()
            last = conn.execute(sa.select(metrics.c.kind, metrics.c.result).where(metrics.c.pipeline_id == big.id)
                                .order_by(metrics.c.id.desc()).limit(4)).all()
        return tuple(row), last

    t_library = per_call(lambda: handlers.record_pipeline_run(big), repeats, min)
    after_library = recorded()
    t_reference = per_call(reference, repeats, min)
    assert recorded() == after_library, "the reference must write the same rows"
    return t_library, t_reference


def main():
    import logging

    logging.getLogger("ruvo_core").setLevel(logging.WARNING)
    models.set_dsn(os.environ.get("RUVO_TEST_DSN") or "sqlite:///" + os.path.join(tmp, "bench.db"))
    models.TRUSTED_MODULES.append(__name__)
    models.get_session()

    rng = np.random.default_rng(0)
    x = rng.normal(size=(2000, 10))
    y = (x[:, 0] + rng.normal(size=2000) > 0).astype(int)
    model = ruvo_core.DefaultRandomForestClassifier()
    model.fit(x, y)

    made = []
    t_create = per_call(lambda: made.append(Scored(f"P{len(made)}", model)), 30)
    t_run = per_call(lambda: made[-1].run(), 30)
    blob = pickle.dumps(made[0])
    t_plain = per_call(lambda: pickle.loads(blob), 20)
    t_restricted = per_call(lambda: models.restricted_loads(blob), 20)
    boosted = ruvo_core.DefaultXGBoostClassifier()
    boosted.fit(x, y)
    xgb_blob = pickle.dumps(Scored("XGB", boosted))
    t_xgb_plain = per_call(lambda: pickle.loads(xgb_blob), 20)
    t_xgb_restricted = per_call(lambda: models.restricted_loads(xgb_blob), 20)
    project = ruvo_core.get_current_project()
    t_lookup = per_call(lambda: project.get_data_pipeline(made[0].id), 20)

    table = ruvo_core.load_sample("adult")
    bias = ruvo_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    loader = ruvo_core.dataset_loader_from_pandas(table, "income", bias_params=bias,
                                                  transforms=[ruvo_core.Dropna, ruvo_core.EncodeLabels])
    data_pipes = []
    t_data = per_call(lambda: data_pipes.append(ruvo_core.DataPipeline(loader)), 10)
    data_blob = pickle.dumps(data_pipes[0])
    t_data_load = per_call(lambda: models.restricted_loads(data_blob), 10)

    print(f"DataPipeline blob (adult loader)           {len(data_blob) / 1e6:8.2f} MB")
    print(f"create + record DataPipeline (adult)       {t_data * 1e3:8.2f} ms")
    print(f"restricted_loads of that blob              {t_data_load * 1e3:8.2f} ms")
    print(f"pipeline blob (fitted forest, 100 trees)   {len(blob) / 1e6:8.2f} MB")
    print(f"create + record pipeline                   {t_create * 1e3:8.2f} ms")
    print(f"record run, 4 metric rows                  {t_run * 1e3:8.2f} ms")
    print(f"pickle.loads                               {t_plain * 1e3:8.2f} ms")
    print(f"restricted_loads                           {t_restricted * 1e3:8.2f} ms")
    print(f"get_data_pipeline by id                    {t_lookup * 1e3:8.2f} ms")
    print(f"pipeline blob (fitted XGBoost, 100 trees)  {len(xgb_blob) / 1e6:8.2f} MB")
    print(f"pickle.loads                               {t_xgb_plain * 1e3:8.2f} ms")
    print(f"restricted_loads                           {t_xgb_restricted * 1e3:8.2f} ms  "
          f"(ratio {t_xgb_restricted / t_xgb_plain:.2f})")
    t_library, t_reference = run_recording()
    print(f"record one run, 100 MB blob                 {t_library * 1e3:8.2f} ms  "
          f"(reference {t_reference * 1e3:.2f} ms, ratio {t_reference / t_library:.2f})")


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        models.get_engine().dispose()
        shutil.rmtree(tmp, ignore_errors=True)
