"""Segmentation work as IdentifyBiasSources does it, on a large synthetic table.

Runs GetGroupLabelStep (10 k-means clusters plus the levels of 3 categorical
columns), FitSegmentStep (train_model_segment False) and RankBiasedSegmentsStep on
one pipeline, and splits the wall time of each step into:

  sklearn fit/predict  KMeans.fit and the model's fit and predict (the package's default
                       logistic regression, or its default random forest with --model forest)
  library              everything else: level masks, segment row selection, the
                       70/30 splits (split_dataset), metrics, store traffic

Target: the library part under 10 % of the steps' time.

Then FitSegmentStep alone on the same segments and the same fitted estimator, once
through the package's wrapper (one predict over all segments' validation rows) and
once through a caller's own Model (one predict per segment); the results must be
identical, and the ratio is per-segment time / wrapper time.

Usage: PYTHONPATH=build /usr/bin/python3 bench/bench_segmentation.py
           [--rows N] [--model logreg|forest] [--repeat R]
"""
import argparse
import logging
import time

import numpy as np

import ruvo_core.pipelines.steps as steps_module
from ruvo_core import (BiasParams, Dataset, DefaultLogisticRegression, DefaultRandomForestClassifier,
                       FitSegmentStep, GetGroupLabelStep, Model, Pipeline, RankBiasedSegmentsStep, Store)

TIMES = {"kmeans": 0.0, "fit": 0.0, "predict": 0.0, "split": 0.0}


def timed(key, f, *args, **kwargs):
    t = time.perf_counter()
    try:
        return f(*args, **kwargs)
    finally:
        TIMES[key] += time.perf_counter() - t


class TimedKMeans(steps_module.KMeans):
    def fit(self, *args, **kwargs):
        return timed("kmeans", super().fit, *args, **kwargs)


class timed_estimator:
    """Times fit and predict of an estimator class (patched on the class, so the
    package's wrappers keep their own type)."""

    def __init__(self, cls):
        self.cls = cls

    def __enter__(self):
        self.saved = self.cls.fit, self.cls.predict
        fit, predict = self.saved
        self.cls.fit = lambda est, x, y: timed("fit", fit, est, x, y)
        self.cls.predict = lambda est, x: timed("predict", predict, est, x)

    def __exit__(self, *exc):
        self.cls.fit, self.cls.predict = self.saved


class BenchPipeline(Pipeline):
    def __init__(self, name, steps, store):
        self.random_seed = 4
        super().__init__(name, steps=steps, store=store)


def table(rows, seed=0):
    rng = np.random.default_rng(seed)
    cats = [rng.integers(0, k, size=rows) for k in (5, 7, 10)]
    cont = rng.normal(size=(rows, 5))
    x = np.column_stack(cats + [cont]).astype(np.float64)
    protected = rng.integers(0, 2, size=rows)
    logits = cont[:, 0] + 0.5 * cats[0] - 1.0 + 0.3 * protected
    y = (rng.random(rows) < 1 / (1 + np.exp(-logits))).astype(np.int64)
    features = np.array(["c5", "c7", "c10"] + ["x%d" % i for i in range(5)])
    col = {"features_col": features, "cat_col": ["c5", "c7", "c10"], "cont_col": list(features[3:])}
    v = slice(0, 1000)
    return Dataset(x_train=x, y_train=y, protected_train=protected, x_valid=x[v].copy(), y_valid=y[v].copy(),
                   protected_valid=protected[v].copy(), col=col)


def estimator(kind):
    if kind == "forest":
        return DefaultRandomForestClassifier()
    return DefaultLogisticRegression()


def run_once(dataset, kind):
    for k in TIMES:
        TIMES[k] = 0.0
    store = Store()
    store.dataset = dataset
    store.bias_params = BiasParams("p", 1, 0, 1, 0)
    model = estimator(kind)
    steps = [GetGroupLabelStep(group_def=["unsupervised", "feature_level"]),
             FitSegmentStep(model, train_model_segment=False), RankBiasedSegmentsStep()]
    pipeline = BenchPipeline("Bench", steps, store)
    log = logging.getLogger("bench")
    per_step = []
    for step in steps:
        before = dict(TIMES)
        t = time.perf_counter()
        step.execute(log, pipeline)
        wall = time.perf_counter() - t
        sk = sum(TIMES[k] - before[k] for k in ("kmeans", "fit", "predict"))
        per_step.append((type(step).__name__, wall, sk))
    return per_step, dict(TIMES), len(store.segment_labels), store, model


def segment_results(store):
    data = {k: (v[0], v[1], v[2].tolist()) for k, v in store.segment_data.items()}
    return repr((data, store.segment_fit_metrics, store.segment_bias_metrics,
                 getattr(store, "failed_fit_segment_labels", None), store.segment_bias_metrics_segment,
                 store.segment_bias_metrics_protected))


def compare_fit_segment(dataset, segments, model, repeat):
    """FitSegmentStep alone: the wrapper against a caller's Model of the same fitted estimator."""
    own = Model(model.model_architecture, model_fitted=model.model_fitted)
    best, results = {}, {}
    for name, m in (("wrapper", model), ("own Model", own)):
        for _ in range(repeat):
            store = Store()
            store.dataset, store.bias_params, store.segment_labels = dataset, BiasParams("p", 1, 0, 1, 0), segments
            t = time.perf_counter()
            FitSegmentStep(m, train_model_segment=False).execute(logging.getLogger("bench"),
                                                                 BenchPipeline("Cmp", [], store))
            best[name] = min(best.get(name, float("inf")), time.perf_counter() - t)
        results[name] = segment_results(store)
    same = results["wrapper"] == results["own Model"]
    print(f"  FitSegmentStep alone: wrapper {best['wrapper']:.3f} s, own Model (a predict per segment) "
          f"{best['own Model']:.3f} s, ratio {best['own Model'] / best['wrapper']:.2f}, identical {same}")
    if not same:
        raise SystemExit("outputs differ")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10**6)
    ap.add_argument("--model", choices=["logreg", "forest"], default="logreg")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args()

    real_kmeans, real_split = steps_module.KMeans, steps_module.split_dataset
    steps_module.KMeans = TimedKMeans
    steps_module.split_dataset = lambda *a, **k: timed("split", real_split, *a, **k)
    try:
        dataset = table(args.rows)
        for r in range(args.repeat):
            with timed_estimator(type(estimator(args.model).model_architecture)):
                per_step, times, segments, store, model = run_once(dataset, args.model)
            total = sum(w for _, w, _ in per_step)
            sk = sum(s for _, _, s in per_step)
            own = total - sk
            print(f"rows {args.rows}, model {args.model}, {segments} segments, "
                  f"{len(getattr(store, 'biased_segment_labels', []))} flagged")
            for name, wall, s in per_step:
                print(f"  {name:24s} {wall:8.3f} s   sklearn fit/predict {s:8.3f} s   library {wall - s:7.3f} s")
            print(f"  kmeans fit {times['kmeans']:.3f} s, model fit {times['fit']:.3f} s, "
                  f"predict {times['predict']:.3f} s, split_dataset {times['split']:.3f} s")
            print(f"  total {total:.3f} s, library {own:.3f} s = {100 * own / total:.2f} % of the steps' time")
        compare_fit_segment(dataset, store.segment_labels, model, max(args.repeat, 3))
    finally:
        steps_module.KMeans, steps_module.split_dataset = real_kmeans, real_split


if __name__ == "__main__":
    main()
