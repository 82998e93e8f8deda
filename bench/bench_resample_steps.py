"""The three resampling steps, one-shot, each run in a fresh process (fresh pages are a
large part of the cost): the library's path against the per-segment reference, which
the steps take when `resample_group` is replaced by a Python wrapper around itself
(segment copy, resample_group on it, the blocks joined with np.concatenate). Both must
give identical repaired arrays (values, dtype, shape, layout), resampling_indx and
thresholds. Prints reference time / library time, best of several runs (the garbage
collector is run before each timed step).

Inputs:
  synthetic  1e5 rows -> 60000 training rows, 9 float64 features, each binned into
             ~20 levels: 184 overlapping segments (every row lies in 9)
  pipeline   with --pipeline: the store of a real DebiasPipeline at 1e5 rows (built as
             bench_pipelines_end_to_end.py builds it; takes a minute), its
             ResampleUnbiasedSegmentsStep re-run on it

    PYTHONPATH=build /usr/bin/python3 bench/bench_resample_steps.py [--repeats 7] [--pipeline]
"""
import argparse
import gc
import logging
import os
import pickle
import subprocess
import sys
import tempfile
import time
import types

import numpy as np

STEPS = ("ResampleUnbiasedSegmentsStep", "ResampleBiasedSegmentsStep", "ResampleCustomSegmentsStep")


def synthetic_pipeline(step_name, rows=60_000, features=9, segments=184, seed=0):
    from ruvo_core import BiasParams, Store
    from ruvo_core.dataset import Dataset
    from ruvo_core.pipelines import steps

    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, features))
    protected = (rng.random(rows) < 0.33).astype(np.float64)
    y = (rng.random(rows) < np.where(protected == 1, 0.3, 0.15)).astype(np.float64)
    masks = {}
    for f in range(features):
        levels = segments // features + (f < segments % features)
        binned = np.digitize(x[:, f], np.quantile(x[:, f], np.linspace(0, 1, levels + 1)[1:-1]))
        for b in range(levels):
            masks["f%d_%d" % (f, b)] = binned == b
    labels = list(masks)
    col = {"features_col": np.array(["f%d" % f for f in range(features)]), "cat_col": [],
           "cont_col": ["f%d" % f for f in range(features)]}
    store = Store()
    store.dataset = Dataset(x_train=x, y_train=y, protected_train=protected, x_valid=x[:100].copy(),
                            y_valid=y[:100].copy(), protected_valid=protected[:100].copy(), col=col, name="base")
    store.bias_params = BiasParams("sex", 1.0, 0.0, 1.0, 0.0)
    store.segment_labels = masks
    store.all_segment_labels = labels
    store.biased_segment_labels = labels[::10]
    if step_name == "ResampleCustomSegmentsStep":
        step = steps.ResampleCustomSegmentsStep(ratio_resample=0.7, segment_masks=masks)
    elif step_name == "ResampleBiasedSegmentsStep":
        step = steps.ResampleBiasedSegmentsStep(ratio_resample=0.7, feature_list=labels)
    else:
        step = steps.ResampleUnbiasedSegmentsStep(ratio_resample=1)
    return step, types.SimpleNamespace(store=store, random_seed=7)  # what the step reads of its pipeline


def state_pipeline(path):
    with open(path, "rb") as f:
        repair = pickle.load(f)
    repair.store.repaired_datasets = []
    return repair.steps[0], repair


def child(source, step_name, reference, out):
    """One timed execution in this fresh process; the step's outputs pickled to `out`."""
    from ruvo_core.pipelines import steps
    if reference:
        original = steps.resample_group
        steps.resample_group = lambda *args, **kwargs: original(*args, **kwargs)
    step, pipeline = synthetic_pipeline(step_name) if source == "synthetic" else state_pipeline(source)
    log = logging.getLogger("ruvo_core.pipeline.bench")
    # A full collection of everything imported so far would otherwise land in the timed
    # step at random (it costs more than the step's own work).
    gc.collect()
    start = time.perf_counter()
    step.execute(log, pipeline)
    seconds = time.perf_counter() - start
    store = pipeline.store
    repaired = store.repaired_datasets[-1]
    arrays = [(a, a.dtype.str, a.shape, a.flags.c_contiguous, a.flags.f_contiguous)
              for a in (repaired.x_train, repaired.y_train, repaired.protected_train)]
    with open(out, "wb") as f:
        pickle.dump((seconds, arrays, dict(store.resampling_indx), list(store.thresholds)), f)


def same(a, b):
    (_, arrays_a, indx_a, thresholds_a), (_, arrays_b, indx_b, thresholds_b) = a, b
    if thresholds_a != thresholds_b or list(indx_a) != list(indx_b):
        return False
    for (x, *layout_x), (y, *layout_y) in zip(arrays_a, arrays_b):
        if layout_x != layout_y or not np.array_equal(x, y):
            return False
    return all(len(indx_a[k]) == len(indx_b[k]) == 4 and
               all(p.dtype == q.dtype and np.array_equal(p, q) for p, q in zip(indx_a[k], indx_b[k]))
               for k in indx_a)


def run(source, step_name, reference, scratch):
    out = os.path.join(scratch, "out.pkl")
    subprocess.run([sys.executable, __file__, "--child", source, step_name, str(int(reference)), out], check=True)
    with open(out, "rb") as f:
        return pickle.load(f)


def compare(label, source, step_name, repeats, scratch):
    best = [float("inf"), float("inf")]
    results = [None, None]
    for _ in range(repeats):  # in turns: both see the same machine load
        for i, reference in enumerate((True, False)):
            results[i] = run(source, step_name, reference, scratch)
            best[i] = min(best[i], results[i][0])
    identical = same(*results)
    rows = results[1][1][0][2]
    print("%-40s %12s %10.4f %10.4f %7.2f  %s" % (label, "x".join(map(str, rows)), best[0], best[1],
                                                  best[0] / best[1], identical))
    if not identical:
        raise SystemExit("outputs differ")


def build_state(path):
    """A DebiasPipeline run at 1e5 rows as bench_pipelines_end_to_end.py runs it; its repair pipeline pickled."""
    sys.argv[1:] = ["1e5"]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_pipelines_end_to_end as e2e
    from ruvo_core.db.models import set_dsn
    set_dsn("sqlite:///" + os.path.join(os.path.dirname(path), "bench.db"))
    from ruvo_core import (BiasParams, DataPipeline, DebiasPipeline, Dropna, EncodeLabels, IdentifyBiasSources,
                           RepairResamplePipeline, accuracy, dataset_loader_from_pandas, true_pos_rate)
    logging.getLogger("ruvo_core").setLevel(logging.WARNING)
    bias = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    loader = dataset_loader_from_pandas(e2e.make_table(ROWS_E2E), label="income", bias_params=bias,
                                        transforms=[Dropna, EncodeLabels])
    baseline = DataPipeline(dataset_loader=loader, metrics=[accuracy, true_pos_rate], name="Baseline")
    baseline.run()
    debias = DebiasPipeline(baseline, metrics=[accuracy, true_pos_rate], identify_pipeline=IdentifyBiasSources(baseline),
                            repair_pipeline=RepairResamplePipeline(baseline), name="Debias")
    debias.run()
    with open(path, "wb") as f:
        pickle.dump(debias.repair_pipeline, f)


ROWS_E2E = 10**5


def main():
    if sys.argv[1:2] == ["--child"]:
        child(sys.argv[2], sys.argv[3], sys.argv[4] == "1", sys.argv[5])
        return
    if sys.argv[1:2] == ["--build-state"]:
        build_state(sys.argv[2])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--pipeline", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        print("%-40s %12s %10s %10s %7s  %s" % ("step", "repaired x", "ref s", "library s", "ratio", "identical"))
        for name in STEPS:
            compare("synthetic " + name, "synthetic", name, args.repeats, scratch)
        if args.pipeline:
            state = os.path.join(scratch, "repair.pkl")
            subprocess.run([sys.executable, __file__, "--build-state", state], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            compare("DebiasPipeline state, unbiased step", state, "ResampleUnbiasedSegmentsStep", args.repeats,
                    scratch)


if __name__ == "__main__":
    main()
