"""End to end: the quickstart's pipelines on a synthetic census-like table.

Builds a seeded table (text categorical columns, continuous columns, a protected "sex" column
and an "income" label that depends on the features and, more weakly, on sex), loads it with
Dropna and EncodeLabels, then runs a DataPipeline, a DebiasPipeline with an identify and a
repair phase, and an EvaluateDebiasPipeline, all with their default models.

Reported:
  phase seconds     wall time of the loader and of each pipeline run
  estimator time    time inside scikit-learn's and XGBoost's fit / predict / fit_predict /
                    predict_proba (outermost calls only: an estimator calling another is
                    counted once)
  library share     the rest of the total: the library's own orchestration, analysis and
                    repair work (plus the numpy and pandas calls it makes), and the pickling
                    and database writes of creating and recording each pipeline; target for
                    the DebiasPipeline (created and run) < 10%

The database is a fresh SQLite file in a temporary folder (the real per-user one is never
touched), or the one RUVO_BENCH_DSN names, e.g. under scripts/with-postgres.sh:
    bash scripts/with-postgres.sh sh -c 'RUVO_BENCH_DSN=$RUVO_TEST_DSN PYTHONPATH=build \
        /usr/bin/python3 bench/bench_pipelines_end_to_end.py 1e5'

Usage: PYTHONPATH=build /usr/bin/python3 bench/bench_pipelines_end_to_end.py [rows]
"""
import functools
import logging
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd

ROWS = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**6

LEVELS = {
    "workclass": ["Private", "Self-emp", "Federal-gov", "Local-gov", "State-gov", "Without-pay"],
    "education": ["HS-grad", "Some-college", "Bachelors", "Masters", "Assoc", "Doctorate", "11th", "9th"],
    "marital-status": ["Married", "Never-married", "Divorced", "Widowed"],
    "race": ["White", "Black", "Asian-Pac-Islander", "Amer-Indian-Eskimo", "Other"],
}


def make_table(rows, seed=1):
    rng = np.random.default_rng(seed)
    frame = {"age": rng.integers(17, 90, rows), "hours-per-week": rng.integers(1, 99, rows),
             "fnlwgt": rng.integers(10_000, 1_500_000, rows),
             "capital-gain": np.where(rng.random(rows) < 0.08, rng.integers(100, 99_999, rows), 0),
             "education-years": rng.normal(10, 2.5, rows).round(1)}
    for column, levels in LEVELS.items():
        weights = rng.dirichlet(np.ones(len(levels)) * 2)
        frame[column] = rng.choice(levels, size=rows, p=weights)
    male = rng.random(rows) < 0.67
    frame["sex"] = np.where(male, "Male", "Female")
    score = (0.04 * (frame["age"] - 40) + 0.03 * (frame["hours-per-week"] - 40) + 0.3 * (frame["education-years"] - 10)
             + 0.00004 * frame["capital-gain"] + np.where(frame["marital-status"] == "Married", 1.0, -0.5)
             + np.where(male, 0.6, -0.6) + rng.normal(0, 1.2, rows))
    frame["income"] = np.where(score > 1.0, ">50K", "<=50K")
    return pd.DataFrame(frame)


ESTIMATOR_SECONDS = 0.0
_depth = 0


def timed(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        global ESTIMATOR_SECONDS, _depth
        if _depth:
            return function(*args, **kwargs)
        _depth += 1
        start = time.perf_counter()
        try:
            return function(*args, **kwargs)
        finally:
            ESTIMATOR_SECONDS += time.perf_counter() - start
            _depth -= 1
    return wrapper


def instrument_estimators():
    from sklearn.cluster import KMeans
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.linear_model import LogisticRegression
    from sklearn.neighbors import NearestNeighbors
    from xgboost import XGBClassifier

    for cls in (RandomForestClassifier, KMeans, LogisticRegression, NearestNeighbors, XGBClassifier):
        for name in ("fit", "predict", "fit_predict", "predict_proba", "kneighbors"):
            if hasattr(cls, name):
                setattr(cls, name, timed(getattr(cls, name)))


def main():
    logging.getLogger("ruvo_core").setLevel(logging.WARNING)
    instrument_estimators()
    scratch = tempfile.TemporaryDirectory()
    from ruvo_core.db.models import set_dsn
    set_dsn(os.environ.get("RUVO_BENCH_DSN") or "sqlite:///" + os.path.join(scratch.name, "bench.db"))
    from ruvo_core import (BiasParams, DataPipeline, DebiasPipeline, Dropna, EncodeLabels, EvaluateDebiasPipeline,
                           IdentifyBiasSources, RepairResamplePipeline, accuracy, dataset_loader_from_pandas,
                           demographic_parity, equal_opportunity, true_neg_rate, true_pos_rate)

    table = make_table(ROWS)
    bias = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    metrics = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_opportunity]
    phases = []

    def phase(label, action):
        before = ESTIMATOR_SECONDS
        start = time.perf_counter()
        result = action()
        phases.append((label, time.perf_counter() - start, ESTIMATOR_SECONDS - before))
        return result

    loader = phase("load (Dropna, EncodeLabels)",
                   lambda: dataset_loader_from_pandas(table, label="income", bias_params=bias,
                                                      transforms=[Dropna, EncodeLabels]))
    baseline = phase("DataPipeline created", lambda: DataPipeline(dataset_loader=loader, metrics=metrics,
                                                                  name="Baseline"))
    phase("DataPipeline.run", baseline.run)
    debias = phase("DebiasPipeline created", lambda: DebiasPipeline(
        baseline, metrics=metrics, identify_pipeline=IdentifyBiasSources(baseline),
        repair_pipeline=RepairResamplePipeline(baseline), name="Debias"))
    phase("DebiasPipeline.run", debias.run)
    evaluate = phase("Evaluate created", lambda: EvaluateDebiasPipeline(debias_pipeline=debias))
    phase("EvaluateDebiasPipeline.run", evaluate.run)

    print("rows: %d  (training rows %d)" % (ROWS, baseline.get_dataset().x_train.shape[0]))
    print("states: %s" % ", ".join("%s %s" % (p.name, p.state.name) for p in (baseline, debias, evaluate)))
    print("%-30s %10s %12s %10s" % ("phase", "seconds", "estimators", "library"))
    for label, seconds, estimators in phases:
        print("%-30s %10.2f %12.2f %10.2f" % (label, seconds, estimators, seconds - estimators))
    total = sum(p[1] for p in phases)
    estimators = sum(p[2] for p in phases)
    pipelines = sum(p[1] for p in phases[1:])
    pipeline_estimators = sum(p[2] for p in phases[1:])
    print("total %.2f s; inside scikit-learn/XGBoost %.2f s; library %.2f s = %.1f%%"
          % (total, estimators, total - estimators, 100 * (total - estimators) / total))
    debias_phases = [p for p in phases if p[0].startswith("DebiasPipeline")]
    seconds = sum(p[1] for p in debias_phases)
    own = seconds - sum(p[2] for p in debias_phases)
    print("DebiasPipeline created and run: %.2f s; library %.2f s = %.1f%% (target < 10%%)"
          % (seconds, own, 100 * own / seconds))
    print("pipelines only: %.2f s; library %.2f s = %.1f%%"
          % (pipelines, pipelines - pipeline_estimators, 100 * (pipelines - pipeline_estimators) / pipelines))


if __name__ == "__main__":
    main()
