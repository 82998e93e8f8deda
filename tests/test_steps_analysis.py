"""ProfilerStep, ProtectedStatsStep and the two leakage steps on small hand-made stores.

Most cases run twice: with numpy boolean masks (the native kernels) and with the
same masks as plain lists, which numpy still takes as masks but which make the steps
use the numpy formulation; both must give the same tables.
"""
import json
import logging
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from child_cases import outcomes_fixture
from ruvo_core import BiasParams, Pipeline, PipelineState, Store
from ruvo_core.pipelines import steps
from ruvo_core.pipelines.steps import (DemographicLeakageStep, ProfilerStep, ProtectedStatsStep,
                                       TargetLeakageStep)

# The numpy formulation warns on undefined correlations, as numpy does, and pandas
# 1.5 warns about its own outer merges of empty tables.
pytestmark = [pytest.mark.filterwarnings("ignore::RuntimeWarning"),
              pytest.mark.filterwarnings("ignore:In a future version, the Index constructor:FutureWarning")]

BIAS = BiasParams("p", 1, 0, 1, 0)
LOG = logging.getLogger("ruvo_core.pipeline.analysis-tests")
nan = float("nan")


class FakeDataset:
    def __init__(self, x, y, protected, names=None):
        self.x_train, self.y_train, self.protected_train = np.asarray(x), np.asarray(y), np.asarray(protected)
        self.names = list(names or ["f%d" % i for i in range(self.x_train.shape[1])])

    def get_dataset_column_names(self):
        return list(self.names)


def masks(n, segments, as_lists=False):
    out = {}
    for label, rows in segments.items():
        m = np.zeros(n, bool)
        m[list(rows)] = True
        out[label] = m.tolist() if as_lists else m
    return out


def run(step, store):
    step.execute(LOG, SimpleNamespace(store=store))


def same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def split(text):
    return json.loads(text)


@pytest.fixture(params=["native", "numpy"])
def as_lists(request):
    return request.param == "numpy"


# ---------------------------------------------------------------- the hand-made table
# Four segments over 19 rows, features f0 (= the protected value), f1, f2:
#   0: rows 0-7, all four group x outcome cells of 2 rows
#   1: rows 8-15, 5/1 privileged and 1/1 unprivileged: low unprivileged sample and skewed
#   2: rows 16-18, no unprivileged negative row, and small
#   3: unprivileged rows of 0 and 1 plus two privileged rows of 0: low privileged sample
P = [1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0]
Y = [1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1]
F1 = [5] * 8 + [0, 0, 0, 0, 0, 0, 1, 1] + [2, 3, 4]
F2 = [1, 1, 0, 0, 0, 0, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0]
SEGMENTS = {0: range(0, 8), 1: range(8, 16), 2: range(16, 19), 3: [4, 5, 6, 7, 14, 15, 0, 2]}


def table_store(as_lists=False, bias_metrics=None):
    store = Store()
    x = np.column_stack([np.array(P, float), np.array(F1, float), np.array(F2, float)])
    store.dataset = FakeDataset(x, Y, P)
    store.bias_params = BIAS
    store.segment_labels = masks(len(Y), SEGMENTS, as_lists)
    store.segment_bias_metrics = bias_metrics if bias_metrics is not None else {0: 0.5, 1: 0.2, 2: nan}
    return store


RESULT_KEYS = ["sampling_dataframe_clean", "sampling_json", "proxy_dataframe_clean", "proxy_json",
               "corr_dataframe_clean", "corr_json", "issues_dataframe_final", "issues_json", "issues_summary",
               "issues__summary_json"]


# ---------------------------------------------------------------- ProtectedStatsStep


def test_protected_stats_sampling_table_and_clean_copy(as_lists):
    store = table_store(as_lists)
    run(ProtectedStatsStep(group_threshold=8), store)
    clean = store.sampling_dataframe_clean
    assert list(clean.columns) == ["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg",
                                   "sample_issue1", "sample_issue2", "sample_issue3", "group_volume"]
    # Segment 2 (3 rows) is left out; the others keep their labels.
    assert list(clean.index) == [0, 1, 3]
    assert clean.values.tolist() == [
        [0, 2, 2, 2, 2, "no_issue", "no_issue", "no_issue", 8],
        [1, 5, 1, 1, 1, "no_issue", "low_unpriv_sample", "skewed_unpriv_sample", 8],
        [3, 1, 1, 3, 3, "no_issue", "low_priv_sample", "no_issue", 8],
    ]
    text = split(store.sampling_json)
    assert text["index"] == [0, 1, 3] and text["columns"] == list(clean.columns)
    assert text["data"] == clean.values.tolist()


def test_protected_stats_proxy_values_ranks_and_nan(as_lists):
    store = table_store(as_lists)
    run(ProtectedStatsStep(group_threshold=8), store)
    proxy = store.proxy_dataframe_clean
    seg0 = proxy[proxy.segment == 0]
    # f0 is the protected value itself; f1 is constant in segment 0, so NaN, "no_issue"
    # and an unranked row placed last; f2 is uncorrelated.
    assert seg0.feature_name.tolist() == ["f0", "f2", "f1"]
    assert seg0.correlation.tolist()[:2] == pytest.approx([1.0, 0.0], abs=1e-12)
    assert math.isnan(seg0.correlation.tolist()[2])
    assert seg0.proxy_issue.tolist() == ["proxy_issue", "no_issue", "no_issue"]
    assert seg0.rank_proxy.tolist()[:2] == [1.0, 2.0] and math.isnan(seg0.rank_proxy.tolist()[2])
    seg1 = proxy[proxy.segment == 1]
    # A negative correlation keeps its sign, ranks below the positive ones and is an issue.
    assert seg1.feature_name.tolist() == ["f0", "f2", "f1"]
    assert seg1.correlation.tolist()[2] == pytest.approx(-1.0, abs=1e-12)
    assert seg1.rank_proxy.tolist() == [1.0, 2.0, 3.0]
    assert seg1.proxy_issue.tolist() == ["proxy_issue"] * 3
    x_seg1 = np.array(F2[8:16], float)
    assert abs(seg1.correlation.tolist()[1] - np.corrcoef(x_seg1, P[8:16])[0][1]) <= 1e-12
    assert list(proxy.index) == [0, 2, 1, 3, 5, 4, 9, 10, 11]
    assert split(store.proxy_json)["data"][2][2] is None


def test_protected_stats_correlation_values_and_nan_issues(as_lists):
    store = table_store(as_lists)
    run(ProtectedStatsStep(group_threshold=8), store)
    corr = store.corr_dataframe_clean
    # Descending sort: segment 3 first; within a segment the ranked row, then NaN ranks.
    assert corr.segment.tolist() == [3, 3, 3, 1, 1, 1, 0, 0, 0]
    seg0 = corr[corr.segment == 0].set_index("feature_name")
    # f2 follows the label among privileged rows (+1) and opposes it among unprivileged
    # ones (-1): equal strengths, no issue.
    values = seg0.loc["f2", ["corr_privileged", "corr_unprivileged", "correlation_difference"]].tolist()
    assert values == pytest.approx([1, 1, 0], abs=1e-12)
    assert seg0.loc["f2", "correlation_issue"] == "no_issue"
    # f0 and f1 are constant within each group: NaN all through, which reads as an issue.
    for f in ("f0", "f1"):
        assert math.isnan(seg0.loc[f, "correlation_difference"]) and math.isnan(seg0.loc[f, "rank_corr_diff"])
        assert seg0.loc[f, "correlation_issue"] == "correlation_issue"
    seg1 = corr[corr.segment == 1].set_index("feature_name")
    priv = np.array([i for i in range(8, 16) if P[i] == 1])
    expected = abs(1 - abs(np.corrcoef(np.array(F2, float)[priv], np.array(Y)[priv])[0][1]))
    assert abs(seg1.loc["f2", "correlation_difference"] - expected) <= 1e-12


EXPECTED_ISSUES = [
    (0, "correlation_issue", ["f0", "f1"]), (0, "limited_features_issue", None), (0, "no_volume_issue", None),
    (0, "proxy_issue", ["f0"]), (0, None, None),
    (1, "correlation_issue", ["f2", "f0", "f1"]), (1, "low_unpriv_sample", None), (1, "no_volume_issue", None),
    (1, "proxy_issue", ["f0", "f2", "f1"]), (1, "skewed_unpriv_sample", None),
    (2, "correlation_issue", ["f0", "f1", "f2"]), (2, "low_volume_group", None), (2, "missing_sample", None),
    (2, "proxy_issue", ["f0", "f1"]),
    (3, "correlation_issue", ["f2", "f0", "f1"]), (3, "low_priv_sample", None), (3, "no_volume_issue", None),
    (3, "proxy_issue", ["f0"]),
]

EXPECTED_SUMMARY = [
    ("correlation_issue", "f0", [0, 1, 3]), ("correlation_issue", "f1", [0, 1, 3]),
    ("correlation_issue", "f2", [1, 3]), ("limited_features_issue", "N/A", [0]), ("low_priv_sample", "N/A", [3]),
    ("low_unpriv_sample", "N/A", [1]), ("proxy_issue", "f0", [0, 1, 3]), ("proxy_issue", "f1", [1]),
    ("proxy_issue", "f2", [1]), ("skewed_unpriv_sample", "N/A", [1]),
    ("low_volume_group", None, [2]), ("missing_sample", None, [2]),
]


def _cell(v):
    return None if not isinstance(v, (list, str)) and pd.isna(v) else v


def test_protected_stats_issue_list_and_summary_with_every_kind(as_lists):
    store = table_store(as_lists)
    run(ProtectedStatsStep(group_threshold=8), store)
    issues = store.issues_dataframe_final
    assert list(issues.columns) == ["segment", "issue", "features"]
    assert [tuple(_cell(v) for v in row) for row in issues.itertuples(index=False)] == EXPECTED_ISSUES
    summary = store.issues_summary
    assert list(summary.columns) == ["issue", "features", "segments"]
    assert [tuple(_cell(v) for v in row) for row in summary.itertuples(index=False)] == EXPECTED_SUMMARY
    # Both parts keep their own labels; the ("no_volume_issue", "N/A") row, label 6, is gone.
    assert list(summary.index) == [0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 0, 1]
    text = split(store.issues__summary_json)
    assert text["index"] == list(summary.index)
    assert [tuple(r) for r in text["data"]] == [(i, f, s) for i, f, s in EXPECTED_SUMMARY]
    listed = split(store.issues_json)
    assert listed["index"] == list(issues.index)
    assert [tuple(r) for r in listed["data"]] == EXPECTED_ISSUES


@pytest.mark.parametrize("volumes, other, threshold, skew, expected", [
    # (priv_pos, priv_neg, unpriv_pos, unpriv_neg): unprivileged index exactly 80
    ((30, 30, 20, 20), 0, 80, 0.2, ("no_issue", "no_issue", "no_issue")),
    ((301, 300, 200, 199), 0, 80, 0.2, ("no_issue", "low_unpriv_sample", "no_issue")),
    ((20, 20, 30, 30), 0, 80, 0.2, ("no_issue", "no_issue", "no_issue")),
    ((200, 199, 301, 300), 0, 80, 0.2, ("no_issue", "low_priv_sample", "no_issue")),
    ((5, 5, 5, 5), 0, 101, 0.2, ("no_issue", "low_unpriv_sample", "no_issue")),
    ((7, 3, 9, 1), 0, 80, 0.2, ("no_issue", "no_issue", "skewed_priv_sample")),
    ((5, 5, 7, 3), 0, 80, 0.2, ("no_issue", "no_issue", "no_issue")),
    ((9, 1, 7, 3), 0, 80, 0.2, ("no_issue", "no_issue", "skewed_unpriv_sample")),
    ((5, 5, 3, 7), 0, 80, 0.2, ("no_issue", "no_issue", "no_issue")),  # exactly 0.2 apart
    ((3, 3, 0, 3), 4, 80, 0.2, ("missing_sample",) * 3),
])
def test_sample_issues(as_lists, volumes, other, threshold, skew, expected):
    cells = [(1, 1), (0, 1), (1, 0), (0, 0)]  # (label, protected) of each volume
    y, p = [], []
    for (label, group), count in zip(cells, volumes):
        y += [label] * count
        p += [group] * count
    y += [2] * other  # neither outcome: counted in the group volume only
    p += [1] * other
    n = len(y)
    store = Store()
    store.dataset = FakeDataset(np.arange(n, dtype=float).reshape(n, 1), y, p)
    store.bias_params = BIAS
    store.segment_labels = masks(n, {"all": range(n)}, as_lists)
    store.segment_bias_metrics = {"all": 0.0}
    run(ProtectedStatsStep(sampling_threshold=threshold, skew_threshold=skew, group_threshold=0), store)
    row = store.sampling_dataframe_clean.iloc[0]
    assert tuple(row[["vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg"]]) == volumes
    assert row.group_volume == n
    assert (row.sample_issue1, row.sample_issue2, row.sample_issue3) == expected


def test_protected_stats_without_segments():
    store = Store()
    store.segment_labels = {}
    store.segment_bias_metrics = {"a": 0.5, "b": 0.1}
    run(ProtectedStatsStep(), store)  # reads neither dataset nor bias_params
    assert len(store.sampling_dataframe_clean) == 0 and len(store.proxy_dataframe_clean) == 0
    assert split(store.sampling_json)["index"] == [] and split(store.corr_json)["data"] == []
    issues = store.issues_dataframe_final
    assert [(s, i) for s, i, f in issues.itertuples(index=False)] == [("a", "limited_features_issue")]
    assert [tuple(r) for r in store.issues_summary.itertuples(index=False)] == [
        ("limited_features_issue", "N/A", ["a"])]


def test_protected_stats_thresholds_records_and_parent_list():
    parent = Store()
    parent.thresholds = [("earlier", "x", 1)]
    store = Store(parent)
    store.segment_labels = {}
    store.segment_bias_metrics = {"a": 0.0}
    step = ProtectedStatsStep(1, 2, 3, 4, 5, 6)
    run(step, store)
    run(step, store)
    records = [("ProtectedStatsStep", "group_threshold", 6), ("ProtectedStatsStep", "sampling_threshold", 1),
               ("ProtectedStatsStep", "skew_threshold", 2), ("ProtectedStatsStep", "correlation_threshold", 4),
               ("ProtectedStatsStep", "limited_features_threshold", 3)]
    assert parent.thresholds == [("earlier", "x", 1)] + records * 2
    assert "thresholds" not in store._db


def test_native_and_numpy_paths_agree_on_random_data():
    # Over 8192 rows per segment, so numpy's blocked sums matter.
    rng = np.random.default_rng(7)
    n = 40000
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 5, n), rng.normal(size=n) * 1e3 + 0.1,
                         np.full(n, 0.1)])
    y = rng.integers(0, 2, n)
    p = (rng.random(n) < 0.4).astype(int)
    segments = {k: np.flatnonzero(rng.integers(0, 3, n) == k) for k in range(3)}
    segments["tiny"] = [5]
    results = []
    for lists in (False, True):
        store = Store()
        store.dataset = FakeDataset(x, y, p)
        store.bias_params = BIAS
        store.segment_labels = masks(n, segments, lists)
        store.segment_bias_metrics = {0: 0.3, 1: 0.0}
        run(ProtectedStatsStep(group_threshold=10), store)
        run(ProfilerStep(group_threshold=10), store)
        run(TargetLeakageStep(), store)
        results.append(store)
    native, numpy_path = results
    for key in ("sampling_dataframe_clean", "issues_dataframe_final", "issues_summary", "profiler_dataframe_clean"):
        pd.testing.assert_frame_equal(getattr(native, key), getattr(numpy_path, key), check_exact=True)
    for key in ("proxy_dataframe_clean", "corr_dataframe_clean"):
        pd.testing.assert_frame_equal(getattr(native, key), getattr(numpy_path, key), check_exact=False,
                                      rtol=0, atol=1e-12)
    for a, b in zip(native.target_leakage_data, numpy_path.target_leakage_data):
        assert a[:2] == b[:2] and a[3:] == b[3:]
        assert same(a[2], b[2]) or abs(a[2] - b[2]) <= 1e-12


class ReshapingDataset(FakeDataset):
    """Turns its one-row x_train into a one-column matrix (same buffer, more rows) the
    first time its feature names are asked for."""

    def get_dataset_column_names(self):
        if self.x_train.shape[0] == 1:
            self.x_train.shape = (self.x_train.size, 1)
        return ["f0"]


def test_protected_stats_x_train_reshaped_while_running_fails_as_numpy():
    # The protected values keep one row; the eight-row matrix no longer fits them.
    store = Store()
    store.dataset = ReshapingDataset(np.arange(8.0).reshape(1, 8), [1], [1])
    store.bias_params = BIAS
    store.segment_labels = {0: np.ones(8, bool)}
    store.segment_bias_metrics = {0: 0.0}
    with pytest.raises(IndexError):
        run(ProtectedStatsStep(group_threshold=1), store)


RESIZED_MID_STEP = """
import logging
from types import SimpleNamespace

import numpy as np
from ruvo_core import BiasParams, Store
from ruvo_core.pipelines import steps

rows = 400_000


def run(case):
    step_name, call = case
    rng = np.random.RandomState(0)
    x, y, p = rng.rand(rows, 3), rng.randint(0, 2, rows), rng.randint(0, 2, rows)
    masks = {k: rng.rand(rows) < 0.5 for k in "abc"}
    calls = [0]

    class Dataset:
        x_train, y_train, protected_train = x, y, p

        def get_dataset_column_names(self):
            calls[0] += 1
            if calls[0] == call:
                for a in [x, y, p, *masks.values()]:
                    a.resize((1,) + a.shape[1:], refcheck=False)
            return ["f0", "f1", "f2"]

    store = Store()
    store.dataset = Dataset()
    store.bias_params = BiasParams("p", 1, 0, 1, 0)
    store.segment_labels = masks
    store.segment_bias_metrics = {k: 0.1 for k in masks}
    step = getattr(steps, step_name)()
    try:
        step.execute(logging.getLogger("resize"), SimpleNamespace(store=store))
    except Exception:
        pass
"""

RESIZED_STEPS = ["ProfilerStep", "ProtectedStatsStep", "TargetLeakageStep"]
RESIZED_AT = [2, 3, 4]


resized_mid_step = outcomes_fixture(RESIZED_MID_STEP, [(step, call) for call in RESIZED_AT for step in RESIZED_STEPS])


@pytest.mark.parametrize("step", RESIZED_STEPS)
@pytest.mark.parametrize("call", RESIZED_AT)
def test_arrays_resized_by_a_callback_mid_step_do_not_crash(step, call, resized_mid_step):
    """The dataset's column names resize x_train and the masks in place while the kernels hold views of them."""
    assert resized_mid_step[step, call].done, resized_mid_step[step, call]


# ---------------------------------------------------------------- ProfilerStep


@pytest.mark.parametrize("segment_value, rest_value, index, comparison", [
    (0.799, 1.201, 79, "below_average"),
    (1.2099, 0.7901, 120, "within_avg_interval"),
    (1.21, 0.79, 121, "above_average"),
    (0.79, 1.21, 79, "below_average"),
    (1.2, 0.8, 120, "within_avg_interval"),
    (0.8, 1.2, 80, "within_avg_interval"),
    (0.0, 0.0, 100, "within_avg_interval"),  # whole mean 0: divisor 0.1
    (0.05, -0.05, 150, "above_average"),
    (-0.05, 0.05, 50, "below_average"),
    (0.3, -0.3, 399, "above_average"),
])
@pytest.mark.parametrize("metric", ["numpy-mean", "caller"])
def test_profiler_index_and_comparison(segment_value, rest_value, index, comparison, metric):
    store = Store()
    store.dataset = FakeDataset([[segment_value], [rest_value]], [1, 0], [1, 0])
    store.segment_labels = masks(2, {"s": [0]})
    store.segment_bias_metrics = {"s": 0.1}
    descriptive = np.mean if metric == "numpy-mean" else (lambda v: np.mean(v))
    run(ProfilerStep(descriptive_metric=descriptive, group_threshold=1), store)
    row = store.profiler_dataframe_clean.iloc[0]
    assert (row.feature_segment_index, row.comparison_with_average) == (index, comparison)
    assert row.feature_index_ranking == abs(index - 100)
    assert row.feature_segment_statistic == segment_value


def profiler_store(as_lists=False, bias_metrics=None):
    # Segment "a" (rows 0-3) and "b" (rows 2-5) over seven features; the whole-column
    # means are 1, and the segment means are chosen per feature.
    a_means = [1.0, 1.5, 0.5, 1.25, 1.0, 2.0, 0.5]   # rankings 0, 50, 50, 25, 0, 100, 50
    cols = []
    for m in a_means:
        # rows 0-3 average m, rows 4-7 average 2 - m: whole mean 1
        cols.append([m, m, m, m, 2 - m, 2 - m, 2 - m, 2 - m])
    store = Store()
    store.dataset = FakeDataset(np.array(cols).T, [0] * 8, [0] * 8)
    store.segment_labels = masks(8, {"a": range(0, 4), "b": range(4, 8)}, as_lists)
    store.segment_bias_metrics = bias_metrics if bias_metrics is not None else {"a": 0.2, "b": 0.21, "z": -0.5}
    return store


def test_profiler_masked_array_features_take_numpys_mean():
    # A masked array's mean leaves its masked values out; its raw buffer does not.
    x = np.ma.masked_array([[1.0], [2.0], [3.0], [100.0]], mask=[[False], [False], [False], [True]])
    store = Store()
    store.dataset = FakeDataset([[0.0]], [1], [1], names=["f0"])
    store.dataset.x_train = x
    store.segment_labels = {0: np.array([True, True, False, True])}
    store.segment_bias_metrics = {0: 0.0}
    run(ProfilerStep(group_threshold=1), store)
    row = store.profiler_dataframe_clean.iloc[0]
    assert (row["feature_segment_statistic"], row["feature_all_statistic"]) == (1.5, 2.0)


def test_profiler_ranking_order_and_top5(as_lists):
    store = profiler_store(as_lists)
    run(ProfilerStep(group_threshold=4), store)
    clean = store.profiler_dataframe_clean
    assert list(clean.columns) == [
        "segment", "feature_name", "feature_all_statistic", "feature_segment_statistic", "feature_segment_index",
        "feature_index_ranking", "comparison_with_average", "group_volume", "rank_index", "equal_opp_diff",
        "limited_features_issue"]
    # Segments descending; within a segment the highest rank number first, ties in
    # feature order. "z" has only a bias entry and no rows, so it is not in the table.
    a = clean[clean.segment == "a"]
    assert clean.segment.tolist()[:7] == ["b"] * 7 and set(clean.segment) == {"a", "b"}
    assert a.feature_name.tolist() == ["f0", "f4", "f3", "f1", "f2", "f6", "f5"]
    assert a.rank_index.tolist() == [6.5, 6.5, 5.0, 3.0, 3.0, 3.0, 1.0]
    assert a.equal_opp_diff.tolist() == [0.2] * 7 and set(a.limited_features_issue) == {"no_issue"}
    assert set(clean[clean.segment == "b"].limited_features_issue) == {"limited_features_issue"}
    assert a.comparison_with_average.tolist() == ["within_avg_interval", "within_avg_interval", "above_average",
                                                  "above_average", "below_average", "below_average",
                                                  "above_average"]
    top5 = store.profiler_dataframe_top5
    assert list(top5.columns) == ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                                  "comparison_with_average", "group_volume"]
    assert top5.segment.tolist() == ["a"] * 5 + ["b"] * 5
    assert top5[top5.segment == "a"].feature_name.tolist() == ["f5", "f1", "f2", "f6", "f3"]
    # Row labels of the merged table travel with the rows into both tables and texts.
    for table, key in ((clean, "profiler_json"), (None, "profiler_json_top5")):
        text = split(getattr(store, key))
        if table is not None:
            assert text["index"] == list(table.index) and text["columns"] == list(table.columns)
    top5_text = split(store.profiler_json_top5)
    assert len(top5_text["columns"]) == 11 and top5_text["index"] == list(top5.index)
    assert "entropy_segment_failed" not in store._db and "relative_entropy_segment_failed" not in store._db


def test_profiler_group_threshold_and_missing_bias_entry():
    store = profiler_store(bias_metrics={"b": 0.5})
    store.segment_labels = masks(8, {"a": range(0, 4), "b": range(4, 7)})
    run(ProfilerStep(group_threshold=4), store)
    clean = store.profiler_dataframe_clean
    assert set(clean.segment) == {"a"}  # "b" has 3 rows
    # "a" has no bias entry: missing difference, no issue.
    assert clean.equal_opp_diff.isna().all() and set(clean.limited_features_issue) == {"no_issue"}


def test_profiler_entropy_failures_recorded():
    # Under numpy's "raise" mode a zero column sum makes entropy raise: the whole
    # column [1, -1] fails, the segment [1] does not.
    store = Store()
    store.dataset = FakeDataset([[1.0], [-1.0]], [0, 0], [0, 0])
    store.segment_labels = masks(2, {"s": [0]})
    store.segment_bias_metrics = {"s": 0.0}
    with np.errstate(all="raise"):
        run(ProfilerStep(group_threshold=1), store)
    assert store.relative_entropy_segment_failed == [("s", "f0")]
    assert "entropy_segment_failed" not in store._db
    # Text values: both entropy checks fail; a caller's metric still profiles them.
    store.dataset = FakeDataset(np.array([["u"], ["v"]], dtype=object), [0, 0], [0, 0])
    run(ProfilerStep(descriptive_metric=lambda v: 1.0, group_threshold=1), store)
    assert store.entropy_segment_failed == [("s", "f0")]
    assert store.relative_entropy_segment_failed == [("s", "f0")]
    assert store.profiler_dataframe_clean.feature_segment_index.tolist() == [100]


@pytest.mark.parametrize("rows, error", [([], ValueError), ([0], None)])
def test_profiler_nan_statistic_fails(rows, error):
    store = Store()
    store.dataset = FakeDataset([[1.0], [2.0]], [0, 0], [0, 0])
    store.segment_labels = masks(2, {"s": rows})
    store.segment_bias_metrics = {"s": 0.0}
    if error is None:
        run(ProfilerStep(group_threshold=1), store)
    else:
        with pytest.raises(error, match="NaN"):
            run(ProfilerStep(group_threshold=1), store)


def test_profiler_thresholds_records():
    store = Store()
    store.segment_labels = {}
    store.segment_bias_metrics = {"a": 0.0}
    metric = np.median
    run(ProfilerStep(metric, 5, 0.3, 7), store)
    assert store.thresholds == [("ProfilerStep", "descriptive_metric", metric), ("ProfilerStep", "index_threshold", 5),
                                ("ProfilerStep", "limited_features_threshold", 0.3),
                                ("ProfilerStep", "group_threshold", 7)]


# ---------------------------------------------------------------- leakage steps


def leakage_store(as_lists=False):
    # Segment "small" (3 rows) and "large" (4 rows): f0 follows the label in "large",
    # f1 follows the protected value everywhere, f2 is constant.
    store = Store()
    y = [1, 0, 1, 1, 0, 1, 0]
    p = [1, 1, 0, 0, 1, 1, 0]
    f0 = [5, 3, 4, 2, 0, 2, 0]
    f1 = [2 * v for v in p]
    store.dataset = FakeDataset(np.column_stack([f0, f1, [4] * 7]), y, p)
    store.segment_labels = masks(7, {"small": [0, 1, 2], "large": [3, 4, 5, 6]}, as_lists)
    return store


def test_leakage_entries_flags_and_summary(as_lists):
    store = leakage_store(as_lists)
    run(TargetLeakageStep(group_threshold=3), store)
    run(DemographicLeakageStep(group_threshold=3), store)
    target = store.target_leakage_data
    assert [e[:2] for e in target] == [("small", "f0"), ("small", "f1"), ("small", "f2"), ("large", "f0"),
                                       ("large", "f1"), ("large", "f2")]
    # Exactly the threshold is a low-volume group; one row more is not.
    assert [e[4:] for e in target] == [(3, "low_volume_group")] * 3 + [(4, "no_issue")] * 3
    assert target[3][2] == pytest.approx(1.0, abs=1e-12) and target[3][3] == "target_leakage_issue"
    assert math.isnan(target[2][2]) and target[2][3] == "no_issue"  # constant feature
    assert isinstance(target[3][2], np.float64)
    demographic = store.demographic_leakage_data
    assert [e[3] for e in demographic] == ["no_issue", "demograhic_leakage_issue", "no_issue"] * 2
    assert store.target_leakage_issues == [target[3]]
    assert store.demographic_leakage_issues == [demographic[1], demographic[4]]
    assert store.issues_summary == [target[3], demographic[1], demographic[4]]
    for entry, feature in zip(target[:2], ([5, 3, 4], [2, 2, 0])):
        assert abs(entry[2] - np.corrcoef(feature, [1, 0, 1])[0][1]) <= 1e-12


@pytest.mark.parametrize("value, issue", [(0.9, "no_issue"), (-0.95, "target_leakage_issue"),
                                          (0.91, "target_leakage_issue"), (nan, "no_issue")])
def test_leakage_threshold_with_caller_metric(value, issue):
    store = leakage_store()
    seen = []

    def metric(a, b):
        seen.append((list(a), list(b)))
        return [[None, value, None]]  # only [0][1] is read

    run(TargetLeakageStep(issue_metric=metric), store)
    assert same(store.target_leakage_data[0][2], value) and store.target_leakage_data[0][3] == issue
    assert seen[0] == ([5, 3, 4], [1, 0, 1])
    assert store.thresholds == [("TargetLeakageStep", "group_threshold", 1000),
                                ("TargetLeakageStep", "issue_threshold", 0.9),
                                ("TargetLeakageStep", "issue_metric", metric)]


def test_demographic_records_spelling_and_missing_target_issues():
    parent = Store()
    parent.thresholds = []
    store = Store(parent)
    store.dataset = leakage_store().dataset
    store.segment_labels = {}
    store.issues_summary = "before"
    with pytest.raises(AttributeError, match="^target_leakage_issues$"):
        run(DemographicLeakageStep(), store)
    assert [r[:2] for r in parent.thresholds] == [("DemographicLeakageStep", "group_threshold"),
                                                  ("DemographiLeakageStep", "issue_threshold"),
                                                  ("DemographiLeakageStep", "issue_metric")]
    assert store.demographic_leakage_data == [] and store.demographic_leakage_issues == []
    assert store.issues_summary == "before"
    store.target_leakage_issues = [("t",)]
    run(DemographicLeakageStep(), store)
    assert store.issues_summary == [("t",)] and store.issues_summary is not store.target_leakage_issues


# ---------------------------------------------------------------- correlations at a threshold
# Pearson coefficients that are exactly 0.5 in real numbers: the rows of one example
# in many orders and shifts. The native sums round differently from numpy's BLAS, so
# each side of 0.5 turns up; the labels must be those of numpy's own coefficient.
TIE_X = np.array([0.9, 0.9, 0.1, 0.9, 0.3, 0.6, 0.4, 0.3])
TIE_P = np.array([0, 1, 1, 0, 1, 0, 0, 1])
# A feature and labels whose coefficient is exactly 0, in floating point too.
ZERO_X = np.array([0.5, 1.5, 1.5, 0.5, 0.5, 1.5, 1.5, 0.5])
ZERO_Y = np.array([1, 1, 0, 0, 1, 1, 0, 0])


def numpy_corr(a, b):
    return np.corrcoef(a, b)[0][1]


def tie_groups(count, seed=11):
    rng = np.random.default_rng(seed)
    for k in range(count):
        order = rng.permutation(8)
        yield TIE_X[order] + rng.integers(0, 40) / 10, (TIE_P if k % 2 else 1 - TIE_P)[order]


def test_example_at_the_proxy_threshold_is_no_issue(as_lists):
    store = Store()
    store.dataset = FakeDataset(TIE_X[:, None], TIE_P, TIE_P)
    store.bias_params = BIAS
    store.segment_labels = masks(8, {"s": range(8)}, as_lists)
    store.segment_bias_metrics = {"s": 0.0}
    run(ProtectedStatsStep(group_threshold=1), store)
    row = store.proxy_dataframe_clean.iloc[0]
    assert (row["correlation"], row["proxy_issue"]) == (-0.5, "no_issue")
    for step in (TargetLeakageStep(issue_threshold=0.5), DemographicLeakageStep(issue_threshold=0.5)):
        run(step, store)
    for entries in (store.target_leakage_data, store.demographic_leakage_data):
        assert (entries[0][2], entries[0][3]) == (-0.5, "no_issue")


def test_labels_at_exact_thresholds_are_numpys(as_lists):
    groups = list(tie_groups(300))
    x = np.concatenate([g[0] for g in groups])
    p = np.concatenate([g[1] for g in groups])
    segments = {k: range(8 * k, 8 * k + 8) for k in range(len(groups))}
    store = Store()
    store.dataset = FakeDataset(x[:, None], p, p)
    store.bias_params = BIAS
    store.segment_labels = masks(len(p), segments, as_lists)
    store.segment_bias_metrics = {k: 0.0 for k in segments}
    run(ProtectedStatsStep(group_threshold=1), store)
    run(TargetLeakageStep(issue_threshold=0.5), store)
    run(DemographicLeakageStep(issue_threshold=0.5), store)
    proxy = store.proxy_dataframe_clean.set_index("segment")
    for k, (gx, gp) in enumerate(groups):
        want = numpy_corr(gx, gp)
        label = "proxy_issue" if abs(want) > 0.5 else "no_issue"
        assert proxy.loc[k, "proxy_issue"] == label
        assert abs(proxy.loc[k, "correlation"] - want) <= 1e-12
        for entries, word in ((store.target_leakage_data, "target_leakage_issue"),
                              (store.demographic_leakage_data, "demograhic_leakage_issue")):
            assert entries[k][3] == (word if abs(want) > 0.5 else "no_issue")
            assert abs(entries[k][2] - want) <= 1e-12
    # Both sides of the threshold occur, so the labels are not all alike by chance.
    assert set(proxy["proxy_issue"]) == {"proxy_issue", "no_issue"}


def test_correlation_differences_at_the_threshold_are_numpys(as_lists):
    # Each segment: a privileged group whose coefficient with the label is 0.5 in real
    # numbers, and an unprivileged group whose coefficient is 0: the difference is 0.5
    # in real numbers, and numpy's privileged coefficient in floating point.
    groups = list(tie_groups(300, seed=5))
    x, y, p = [], [], []
    for gx, gy in groups:
        x += [gx, ZERO_X]
        y += [gy, ZERO_Y]
        p += [np.ones(8, int), np.zeros(8, int)]
    x, y, p = np.concatenate(x), np.concatenate(y), np.concatenate(p)
    store = Store()
    store.dataset = FakeDataset(x[:, None], y, p)
    store.bias_params = BIAS
    store.segment_labels = masks(len(y), {k: range(16 * k, 16 * k + 16) for k in range(len(groups))}, as_lists)
    store.segment_bias_metrics = {k: 0.0 for k in range(len(groups))}
    run(ProtectedStatsStep(group_threshold=1, correlation_threshold=0.5), store)
    corr = store.corr_dataframe_clean.set_index("segment")
    for k, (gx, gy) in enumerate(groups):
        cp, cu = np.absolute(numpy_corr(gx, gy)), np.absolute(numpy_corr(ZERO_X, ZERO_Y))
        diff = np.absolute(cu - cp)
        assert corr.loc[k, "correlation_issue"] == ("no_issue" if diff < 0.5 else "correlation_issue")
        assert abs(corr.loc[k, "correlation_difference"] - diff) <= 1e-12
    assert set(corr["correlation_issue"]) == {"correlation_issue", "no_issue"}


# ---------------------------------------------------------------- worker threads


def threads_store(layout):
    # An odd row count, segments of 1 and 2 rows and across numpy's 8192-value buffers,
    # constant and NaN-giving columns, and an extra matrix column beyond the names.
    rng = np.random.default_rng(23)
    n = 20011
    x = np.column_stack([rng.normal(size=n), rng.integers(0, 7, n), np.full(n, 0.1), rng.normal(size=n) * 1e3,
                         rng.integers(0, 2, n), rng.normal(size=n)])
    if layout == "fortran":
        x = np.asfortranarray(x)
    elif layout == "strided":
        wide = np.zeros((n, 12))
        wide[:, ::2] = x
        x = wide[:, ::2]
    y = rng.integers(0, 2, n)
    p = (rng.random(n) < 0.4).astype(np.int8)
    segments = {k: np.flatnonzero(rng.integers(0, 3, n) == k) for k in range(3)}
    segments.update({"one": [7], "two": [3, 9000], "big": range(0, 17000)})
    store = Store()
    store.dataset = FakeDataset(x, y, p, names=["f%d" % i for i in range(5)])
    store.bias_params = BIAS
    labels = masks(n, segments)
    if layout == "strided":
        labels = {k: np.repeat(m, 2)[::2] for k, m in labels.items()}  # non-contiguous masks
    store.segment_labels = labels
    store.segment_bias_metrics = {0: 0.3, 1: 0.0, "big": 0.1}
    return store


THREAD_KEYS = ["sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final",
               "issues_summary", "profiler_dataframe_clean"]


def run_all(store):
    for step in (TargetLeakageStep(), DemographicLeakageStep(), ProtectedStatsStep(group_threshold=0),
                 ProfilerStep(group_threshold=1)):
        run(step, store)
    return store


@pytest.mark.parametrize("layout", ["c", "fortran", "strided"])
def test_results_identical_whatever_the_thread_count(monkeypatch, layout):
    results = []
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("OMP_NUM_THREADS", threads)
        results.append(run_all(threads_store(layout)))
    monkeypatch.delenv("OMP_NUM_THREADS")
    reference = run_all(threads_store("c"))
    for store in results:
        for key in THREAD_KEYS:
            pd.testing.assert_frame_equal(getattr(store, key), getattr(reference, key), check_exact=True)
        for key in ("target_leakage_data", "demographic_leakage_data"):
            for a, b in zip(getattr(store, key), getattr(reference, key)):
                assert a[:2] == b[:2] and a[3:] == b[3:] and same(a[2], b[2])
    # ... and they are numpy's.
    store = threads_store("c")
    store.segment_labels = {k: v.tolist() for k, v in store.segment_labels.items()}
    numpy_path = run_all(store)
    for key in ("proxy_dataframe_clean", "corr_dataframe_clean"):
        pd.testing.assert_frame_equal(getattr(reference, key), getattr(numpy_path, key), check_exact=False,
                                      rtol=0, atol=1e-12)
    for key in ("sampling_dataframe_clean", "profiler_dataframe_clean", "issues_dataframe_final"):
        pd.testing.assert_frame_equal(getattr(reference, key), getattr(numpy_path, key), check_exact=True)
    for a, b in zip(reference.target_leakage_data, numpy_path.target_leakage_data):
        assert a[:2] == b[:2] and a[3:] == b[3:] and (same(a[2], b[2]) or abs(a[2] - b[2]) <= 1e-12)


# ---------------------------------------------------------------- failures inside a pipeline


def _missing(store, key):
    delattr(store, key)
    return store


@pytest.mark.parametrize("step, key, written", [
    (ProfilerStep(group_threshold=1), "segment_labels", ["profiler_dataframe_clean", "profiler_json"]),
    (ProfilerStep(group_threshold=1), "dataset", ["profiler_dataframe_clean"]),
    (ProfilerStep(group_threshold=1), "segment_bias_metrics", ["profiler_dataframe_clean", "profiler_json_top5"]),
    (ProtectedStatsStep(), "segment_labels", RESULT_KEYS),
    (ProtectedStatsStep(), "bias_params", RESULT_KEYS),
    (ProtectedStatsStep(), "segment_bias_metrics", RESULT_KEYS),
    (TargetLeakageStep(), "dataset", ["target_leakage_data", "target_leakage_issues"]),
    (DemographicLeakageStep(), "segment_labels", ["demographic_leakage_data", "issues_summary"]),
])
def test_missing_store_key_fails_the_pipeline(events_table, caplog, step, key, written):
    store = _missing(table_store(), key)
    pipeline = Pipeline("analysis", steps=[step], store=store)
    pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    assert "Execution failed." in [r.getMessage() for r in caplog.records]
    failure = [r for r in caplog.records if r.exc_info and isinstance(r.exc_info[1], AttributeError)]
    assert failure and str(failure[0].exc_info[1]) == key
    assert not any(k in store._db for k in written)
    assert store.thresholds[0][0] == type(step).__name__


def test_steps_are_published():
    import ruvo_core.pipelines as pipelines

    for name in ("ProfilerStep", "ProtectedStatsStep", "TargetLeakageStep", "DemographicLeakageStep"):
        assert getattr(pipelines, name) is getattr(steps, name)
        assert issubclass(getattr(steps, name), steps.Step)
    assert ProfilerStep().descriptive_metric is np.mean and TargetLeakageStep().issue_metric is np.corrcoef
    assert ProfilerStep.__doc__.startswith(" Calculate entropy for every group * feature combination")
    with pytest.raises(TypeError):
        ProfilerStep().execute(LOG, SimpleNamespace(store=Store()), extra=1)
