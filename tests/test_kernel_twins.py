"""Every native kernel against the numpy (or CPython) formulation it stands in for,
on generated inputs, through the public function that uses it. The examples are
derived from the test itself (derandomized), so a failure reproduces; when numpy,
pandas or CPython change the behaviour a kernel mirrors, these fail first."""
import logging
import math
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from ruvo_core import BiasParams, Dataset, Store, guess_cont_cat_col, metric_diff, metrics, predictions_changed
from ruvo_core.pipelines.steps import (BinningStep, GetGroupLabelStep, ProfilerStep, ProtectedStatsStep,
                                       TargetLeakageStep, resample_group)

twin = settings(max_examples=40, derandomize=True, database=None, deadline=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
LOG = logging.getLogger("ruvo_core.pipeline.kernel-twins")
seeds = st.integers(0, 2**32 - 1)


def quietly(fn, *args, **kwargs):
    """fn's result, or the type of what it raised; numpy's warnings silenced."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        try:
            return "ok", fn(*args, **kwargs)
        except Exception as e:
            return "raised", type(e)


def same_value(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def same_dict(a, b):
    return list(a) == list(b) and all(same_value(a[k], b[k]) for k in a)


def execute(step, store):
    step.execute(LOG, SimpleNamespace(store=store, random_seed=4))


class Features:
    """The dataset view the analysis steps read."""

    def __init__(self, x, y=None, protected=None):
        self.x_train, self.y_train, self.protected_train = x, y, protected

    def get_dataset_column_names(self):
        return ["f%d" % i for i in range(self.x_train.shape[1])]


def matrix(rng, rows, dtype, order):
    """Columns of different scales, a small-integer one and two constants that do not sum exactly."""
    x = np.column_stack([rng.normal(size=rows), rng.normal(size=rows) * 1e3 + 0.1, rng.integers(0, 4, rows),
                         np.full(rows, 0.1), np.full(rows, 1 / 3)])
    return np.asarray(x.astype(dtype), order=order)


# ---------------------------------------------------------------- metrics_kernels: counts

NUMBERS = [np.bool_, np.int8, np.uint8, np.int32, np.int64, np.uint64, np.float32, np.float64]
OUTCOMES = st.sampled_from([0, 1, 2, -1, 0.5, 1.0, True, np.int8(1), np.uint8(0), np.float32(1), np.float64(2),
                            2**63, float("nan")])


def numpy_rate(pred, label, outcome):
    hit = label == outcome
    total = np.count_nonzero(hit)
    return np.count_nonzero(hit & (pred == label)) / total if total else np.nan


def numpy_metric(name, pred, label, pos, neg):
    if name == "accuracy":
        return round(np.mean(pred == label), 2)
    if name == "demographic_parity":
        return np.count_nonzero(pred == pos) / len(pred) if len(pred) else np.nan
    return numpy_rate(pred, label, neg if name.endswith("neg_rate") or name.endswith("tnr") else pos)


@twin
@given(seed=seeds, rows=st.integers(0, 300), dtypes=st.tuples(*[st.sampled_from(NUMBERS)] * 4),
       values=st.tuples(*[OUTCOMES] * 4))
def test_metric_counts_equal_numpy_masks(seed, rows, dtypes, values):
    rng = np.random.default_rng(seed)
    pred, label, protected, final = (rng.integers(0, 3, rows).astype(t) for t in dtypes)
    pos, neg, priv, unpriv = values
    for name in ("accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tnr"):
        ours = quietly(getattr(metrics, name), pred=pred, label=label, positive_outcome_label=pos,
                       negative_outcome_label=neg)
        theirs = quietly(numpy_metric, name, pred, label, pos, neg)
        assert ours[0] == theirs[0] and (ours[0] != "ok" or same_value(ours[1][name], theirs[1])), name

        def numpy_diff():
            a, b = (numpy_metric(name, pred[protected == g], label[protected == g], pos, neg) for g in (priv, unpriv))
            return {name: np.nan if b == 0 else a - b}

        ours = quietly(metric_diff, getattr(metrics, name), pred, label, protected, priv, unpriv, pos, neg)
        theirs = quietly(numpy_diff)
        assert ours[0] == theirs[0] and (ours[0] != "ok" or same_dict(ours[1], theirs[1])), name

    def numpy_changes():
        counts = [np.count_nonzero(a) for a in ((pred == pos) & (final == neg), (pred == neg) & (final == pos))]
        return {"pos_outcome_changed": counts[0], "neg_outcome_changed": counts[1],
                "all_outcome_changed": sum(counts),
                "count_all_pos_changed": np.count_nonzero(final == pos) - np.count_nonzero(pred == pos),
                "count_all_neg_changed": np.count_nonzero(final == neg) - np.count_nonzero(pred == neg)}

    ours, theirs = quietly(predictions_changed, pred, final, pos, neg), quietly(numpy_changes)
    assert ours[0] == theirs[0] and (ours[0] != "ok" or same_dict(ours[1], theirs[1]))


# ---------------------------------------------------------------- analysis_kernels: blocked sums


@twin
@given(seed=seeds, rows=st.integers(1, 30000) | st.sampled_from([8192, 8193, 16384, 16385, 24577]),
       dtype=st.sampled_from([np.float64, np.int64, np.bool_]),
       order=st.sampled_from("CF"), bufsize=st.sampled_from([16, 8192, 4096, 16384, 8192 + 16 * 7]))
def test_profiler_means_equal_np_mean_bit_for_bit(seed, rows, dtype, order, bufsize):
    rng = np.random.default_rng(seed)
    x = matrix(rng, rows, dtype, order)
    mask = rng.random(rows) < rng.random()
    mask[rng.integers(rows)] = True
    store = Store()
    store.dataset = Features(x)
    store.segment_labels = {"s": mask}
    store.segment_bias_metrics = {"s": 0.1}
    saved = np.getbufsize()
    np.setbufsize(bufsize)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            execute(ProfilerStep(group_threshold=0), store)
        table = store.profiler_dataframe_clean.set_index("feature_name")
        for i, name in enumerate(store.dataset.get_dataset_column_names()):
            assert table.at[name, "feature_segment_statistic"] == np.mean(x[mask][:, i]), name
            assert table.at[name, "feature_all_statistic"] == np.mean(x[:, i]), name
    finally:
        np.setbufsize(saved)


# ---------------------------------------------------------------- analysis_kernels: correlations


@twin
@given(seed=seeds, rows=st.integers(1, 20000), label_dtype=st.sampled_from([np.int64, np.float64, np.bool_]),
       order=st.sampled_from("CF"))
def test_leakage_correlations_follow_np_corrcoef(seed, rows, label_dtype, order):
    rng = np.random.default_rng(seed)
    x = matrix(rng, rows, np.float64, order)
    y = (rng.random(rows) < rng.random()).astype(label_dtype)
    segments = {"all": np.ones(rows, bool), "part": rng.random(rows) < 0.3, "one": np.arange(rows) == 0}
    store = Store()
    store.dataset = Features(x, y)
    store.segment_labels = segments
    execute(TargetLeakageStep(group_threshold=0), store)
    entries = iter(store.target_leakage_data)
    for label, mask in segments.items():
        for i in range(x.shape[1]):
            _, feature, value, _, volume, _ = next(entries)
            _, theirs = quietly(lambda: np.corrcoef(x[mask][:, i], y[mask])[0][1])
            assert volume == np.count_nonzero(mask)
            assert math.isnan(value) == math.isnan(theirs), (label, feature)
            assert math.isnan(value) or abs(value - theirs) <= 1e-12, (label, feature)


# ---------------------------------------------------------------- analysis_kernels: group volumes


@twin
@given(seed=seeds, rows=st.integers(1, 3000), groups=st.tuples(*[st.sampled_from([0, 1, 2, 1.0])] * 4))
def test_sampling_volumes_equal_numpy_mask_counts(seed, rows, groups):
    rng = np.random.default_rng(seed)
    y, protected = rng.integers(0, 3, rows), rng.integers(0, 3, rows)
    bias = BiasParams("p", *groups)
    segments = {k: rng.random(rows) < rng.random() for k in range(3)}
    store = Store()
    store.dataset = Features(rng.normal(size=(rows, 2)), y, protected)
    store.bias_params = bias
    store.segment_labels = segments
    store.segment_bias_metrics = {k: 0.1 for k in segments}
    execute(ProtectedStatsStep(group_threshold=0), store)
    table = store.sampling_dataframe_clean.set_index("segment")
    for k, mask in segments.items():
        for column, outcome, group in [("vol_priv_pos", bias.positive_outcome_label, bias.privileged),
                                       ("vol_priv_neg", bias.negative_outcome_label, bias.privileged),
                                       ("vol_unpriv_pos", bias.positive_outcome_label, bias.unprivileged),
                                       ("vol_unpriv_neg", bias.negative_outcome_label, bias.unprivileged)]:
            assert table.at[k, column] == np.count_nonzero(mask & (y == outcome) & (protected == group)), column
        assert table.at[k, "group_volume"] == np.count_nonzero(mask)


# ---------------------------------------------------------------- checksum: CPython's keyed hash of bytes

VIEWS = {
    "as is": lambda a: a,
    "transposed": lambda a: a.T,
    "reversed": lambda a: a[::-1],
    "every other": lambda a: a[::2],
    "last axis reversed in steps": lambda a: a[..., ::-2],
}


@twin
@given(array=hnp.arrays(st.sampled_from(["u1", "<i2", ">i4", "f4", "f8", "c16", "?", "S3"]),
                        hnp.array_shapes(min_dims=1, max_dims=2, min_side=0, max_side=9)),
       view=st.sampled_from(list(VIEWS)))
def test_dataset_checksums_equal_hash_of_tobytes(array, view):
    a = VIEWS[view](array)
    # A dataset holds a matrix of features and columns of their rows.
    field = "x_train" if a.ndim == 2 else "y_train"
    width = a.shape[1] if a.ndim == 2 else 1
    column = np.zeros(len(a))
    parts = dict(x_train=np.zeros((len(a), width)), y_train=column, protected_train=column,
                 x_valid=np.zeros((1, width)), y_valid=np.zeros(1), protected_valid=np.zeros(1))
    parts[field] = a
    dataset = Dataset(**parts, col={"features_col": np.array(["f"]), "cat_col": [], "cont_col": ["f"]})
    assert dataset.checksum[field] == hash(a.tobytes())


# ---------------------------------------------------------------- distinct: unique counts


@twin
@given(seed=seeds, rows=st.integers(1, 6000) | st.sampled_from([1000, 1001, 2000, 2001, 3000]), dtype=st.sampled_from(["i2", "i4", "i8", "f4", "f8", "u1", "?"]),
       levels=st.lists(st.sampled_from([0.0, -0.0, 1.0, 7.0, -3.0, float("nan"), 2.0**40]), min_size=1, max_size=8),
       as_frame=st.booleans())
def test_categorical_guess_equals_unique_count_ratio(seed, rows, dtype, levels, as_frame):
    rng = np.random.default_rng(seed)
    pool = np.array(levels)
    if np.dtype(dtype).kind != "f":
        pool = np.nan_to_num(pool)
    with np.errstate(all="ignore"):
        x = np.column_stack([pool[rng.integers(0, len(pool), rows)], rng.normal(size=rows),
                             pool[rng.integers(0, min(2, len(pool)), rows)]]).astype(dtype)
    names = np.array(["a", "b", "c"])
    data = pd.DataFrame(x, columns=names) if as_frame else x
    cat, cont = guess_cont_cat_col(data, names)

    def unique_count(i):
        return len(data[names[i]].unique()) if as_frame else len(np.unique(x[:, i]))

    numeric = np.dtype(dtype).name in ("int16", "int32", "int64", "float16", "float32", "float64")
    want = {names[i] for i in range(3) if unique_count(i) / rows < 0.001 or not numeric}
    assert set(cat) == want and set(cont) == set(names) - want


# ---------------------------------------------------------------- resampling_kernels: draws and gathers


def numpy_resample(data, label, protected, pos, neg, priv, unpriv, ratio, seed):
    masks = [(protected == g) & (label == o) for o, g in ((pos, unpriv), (pos, priv), (neg, unpriv), (neg, priv))]
    counts = [sum(m) for m in masks]
    targets = [int(min(a, b) * (1 - ratio) + max(a, b) * ratio) for a, b in (counts[:2], counts[2:])]
    rng = np.random.default_rng(seed=seed)
    samples = [m.nonzero()[0] for m in masks]
    for first, target in zip((0, 2), targets):
        if target > 0 and counts[first] > 0 and counts[first + 1] > 0:
            for i in (first, first + 1):
                samples[i] = rng.choice(samples[i], size=target, replace=True)
    gathered = [np.concatenate([a[s] for s in samples], axis=0) for a in (data, label, protected)]
    return gathered, samples


@twin
@given(seed=seeds, rows=st.integers(0, 400), ratio=st.sampled_from([0.0, 0.25, 0.5, 1.0, 1 / 3, 0.9]),
       layout=st.sampled_from(["matrix", "fortran", "column view", "vector"]), draw_seed=seeds)
def test_resample_group_equals_numpy_choice(seed, rows, ratio, layout, draw_seed):
    rng = np.random.default_rng(seed)
    label, protected = rng.integers(0, 2, rows), rng.integers(0, 3, rows)
    data = {"matrix": lambda: rng.normal(size=(rows, 3)),
            "fortran": lambda: np.asfortranarray(rng.normal(size=(rows, 3))),
            "column view": lambda: rng.normal(size=(rows, 4))[:, 1:3],
            "vector": lambda: rng.integers(-9, 9, rows).astype(np.int16)}[layout]()
    args = (data, label, protected, 1, 0, 1, 0, ratio, draw_seed)
    x, y, p, samples = resample_group(*args)
    want, want_samples = numpy_resample(*args)
    for got, expected in zip((x, y, p), want):
        np.testing.assert_array_equal(got, expected)
        assert got.dtype == expected.dtype and got.shape == expected.shape
    for got, expected in zip(samples, want_samples):
        np.testing.assert_array_equal(got, expected)


# ---------------------------------------------------------------- segmentation_kernels: levels

LEVEL_VALUES = {
    "i1": st.integers(-3, 3), "u8": st.sampled_from([0, 1, 2**63 + 5, 2**64 - 1]), "?": st.booleans(),
    "f4": st.sampled_from([0.0, -0.0, 1.5, -2.0, float("nan"), float("inf")]),
    "f8": st.sampled_from([0.0, -0.0, 0.1, -7.0, float("nan"), float("-inf")]),
}


@twin
@given(st.sampled_from(list(LEVEL_VALUES)).flatmap(
    lambda t: hnp.arrays(t, st.integers(1, 60), elements=LEVEL_VALUES[t])), st.booleans())
def test_cluster_levels_equal_np_unique(column, strided):
    if strided:
        column = np.repeat(column, 2)[::-2]
    store = Store()
    execute(GetGroupLabelStep(cluster_labels=column, group_def=["unsupervised"]), store)
    want = np.unique(column)
    got = store.all_segment_labels
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert type(g) is type(w) and (g == w or (g != g and w != w))
        np.testing.assert_array_equal(store.segment_labels[g], column == w)


# ---------------------------------------------------------------- segmentation_kernels: binning

BIN_DTYPES = ["i1", "i4", "u2", "f4", "f8"]


def numpy_bins(x_train, x_valid, levels):
    thresholds = [np.quantile(x_train[:, i], levels, axis=0) for i in range(x_train.shape[1])]
    binned = [np.column_stack([np.digitize(x[:, i], t, right=True) for i, t in enumerate(thresholds)]).astype(float)
              for x in (x_train, x_valid)]
    return thresholds, binned


def binning_data(dtype, seed, rows):
    rng = np.random.default_rng(seed)
    with np.errstate(all="ignore"):
        raw = [rng.normal(scale=100, size=(n, 2)) for n in (rows, max(1, rows // 3))]
        if np.dtype(dtype).kind == "f":
            for part in raw:
                part[rng.random(part.shape) < 0.02] = rng.choice([np.nan, np.inf, -np.inf])
        return [np.round(part).astype(dtype) if np.dtype(dtype).kind != "f" else part.astype(dtype) for part in raw]


@twin
@given(dtype=st.sampled_from(BIN_DTYPES), seed=seeds, rows=st.integers(1, 300),
       levels=st.lists(st.floats(0, 1), min_size=1, max_size=10))
def test_binning_equals_np_quantile_and_digitize(dtype, seed, rows, levels):
    x_train, x_valid = binning_data(dtype, seed, rows)
    names = ["f0", "f1"]
    y = np.zeros(len(x_train), int)
    dataset = Dataset(x_train=x_train, y_train=y, protected_train=y, x_valid=x_valid,
                      y_valid=np.zeros(len(x_valid), int), protected_valid=np.zeros(len(x_valid), int),
                      col={"features_col": np.array(names), "cat_col": [], "cont_col": names})
    store = Store()
    store.dataset = dataset
    ours = quietly(execute, BinningStep(levels), store)
    theirs = quietly(numpy_bins, x_train, x_valid, levels)
    assert ours[0] == theirs[0]
    if ours[0] != "ok":
        assert ours[1] is theirs[1]
        return
    thresholds, (binned_train, binned_valid) = theirs[1]
    for got, want in zip(store.feature_thresholds.values(), thresholds):
        np.testing.assert_array_equal(got, want)
        assert got.dtype == want.dtype
    np.testing.assert_array_equal(store.binned_dataset.x_train, binned_train)
    np.testing.assert_array_equal(store.binned_dataset.x_valid, binned_valid)
