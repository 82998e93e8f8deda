import logging
import math
import pickle
import warnings

import numpy as np
import pytest

import ruvo_core.pipelines.steps as steps_module
from child_cases import outcomes_fixture
from ruvo_core import (BiasParams, BinningStep, Dataset, FitSegmentStep, GetGroupLabelStep, NearestNeighborsStep,
                       Pipeline, PipelineState, RankBiasedSegmentsStep, Store, accuracy, make_binned_dataset,
                       metric_diff, metric_protected, true_pos_rate)
from ruvo_core.model import DefaultLogisticRegression, DefaultRandomForestClassifier, DefaultXGBoostClassifier, Model
from ruvo_core.pipelines.steps import generate_cluster_labels
from sklearn.linear_model import LogisticRegression

BIAS = BiasParams("sex", 1, 0, 1, 0)


class SeededPipeline(Pipeline):
    """A plain pipeline with the seed the identify pipelines carry."""

    def __init__(self, name, steps, store=None, inherit_store=None, random_seed=4):
        self.random_seed = random_seed
        super().__init__(name, steps=steps, store=store, inherit_store=inherit_store)


class FakeModel:
    """Predicts `rule(x)`; records fits; `fail_fit(x, y)` may raise."""

    def __init__(self, rule=lambda x: (np.asarray(x)[:, 0] > 0).astype(int), fitted=None, fail_fit=None):
        self.rule, self.model_fitted, self.fail_fit, self.fits = rule, fitted, fail_fit, []

    def fit(self, x, y):
        if self.fail_fit:
            self.fail_fit(x, y)
        self.fits.append((np.array(x), np.array(y)))
        self.model_fitted = "fitted-%d" % len(self.fits)

    def predict(self, x):
        return self.rule(x)


def make_dataset(x_train, y_train=None, protected_train=None, x_valid=None, features=None, cat=(), cont=None):
    x_train = np.asarray(x_train)
    n, m = x_train.shape
    y_train = np.zeros(n, dtype=int) if y_train is None else np.asarray(y_train)
    protected_train = np.zeros(n, dtype=int) if protected_train is None else np.asarray(protected_train)
    x_valid = x_train.copy() if x_valid is None else np.asarray(x_valid)
    features = np.array(features if features is not None else ["f%d" % i for i in range(m)])
    col = {"features_col": features, "cat_col": list(cat), "cont_col": cont}
    return Dataset(x_train=x_train, y_train=y_train, protected_train=protected_train, x_valid=x_valid,
                   y_valid=np.zeros(len(x_valid), dtype=int), protected_valid=np.zeros(len(x_valid), dtype=int),
                   col=col)


def store_with(**entries):
    store = Store()
    for key, value in entries.items():
        setattr(store, key, value)
    return store


def run(step, store, **kw):
    p = SeededPipeline("Seg", [step], store=store, **kw)
    p.run()
    return p


def records(caplog, level=logging.ERROR):
    return [r for r in caplog.records if r.name.startswith("ruvo_core.pipeline.") and r.levelno == level]


# ------------------------------------------------------------------ constructors

def test_constructor_defaults_and_falsy_replacements():
    a, b = BinningStep(), BinningStep()
    assert a.binning_quantiles == [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    assert type(a.binning_quantiles[0]) is int and a.binning_quantiles is not b.binning_quantiles
    given = [0.5]
    assert BinningStep(given).binning_quantiles is given and BinningStep([]).binning_quantiles == a.binning_quantiles

    model = FakeModel()
    s1, s2 = FitSegmentStep(model), FitSegmentStep(model, fit_metrics=[])
    assert s1.fit_metrics == [accuracy] and s1.fit_metrics is not s2.fit_metrics and s2.fit_metrics == [accuracy]
    assert s1.model is model and s1.bias_metric is true_pos_rate and s1.train_model_segment is False
    with pytest.raises(TypeError):
        FitSegmentStep()

    g = GetGroupLabelStep(3, "labels", ["unsupervised"])
    assert (g.nr_groups, g.cluster_labels, g.group_def) == (3, "labels", ["unsupervised"])
    nn = NearestNeighborsStep(n_neighbors=5)
    assert nn.nr_neighbors == 5 and nn.scale_data is True and not hasattr(nn, "n_neighbors")
    assert RankBiasedSegmentsStep().cutoff == 0.4
    assert repr(RankBiasedSegmentsStep()) == "<Step: RankBiasedSegmentsStep>"


def test_definition_order_and_pickling():
    mine = ["GetGroupLabelStep", "generate_cluster_labels", "FitSegmentStep", "RankBiasedSegmentsStep",
            "BinningStep", "make_binned_dataset", "NearestNeighborsStep"]
    order = [n for n in vars(steps_module) if n in mine + ["CalculateMetricsStep", "ProfilerStep"]]
    assert order[0] == "CalculateMetricsStep" and [n for n in order if n in mine] == mine
    assert "generate_cluster_labels" not in vars(__import__("ruvo_core"))
    assert pickle.loads(pickle.dumps(generate_cluster_labels)) is generate_cluster_labels
    step = pickle.loads(pickle.dumps(NearestNeighborsStep(3, False)))
    assert type(step) is NearestNeighborsStep and vars(step) == {"nr_neighbors": 3, "scale_data": False}


def test_execute_keyword_forms():
    store = store_with(segment_bias_metrics={"a": 1.0})
    RankBiasedSegmentsStep(cutoff=1).execute(logging.getLogger("x"), SeededPipeline("K", [], store=store), extra=1)
    assert store.biased_segment_labels == ["a"]
    for step in (GetGroupLabelStep(group_def=[]), FitSegmentStep(FakeModel()), BinningStep(), NearestNeighborsStep()):
        with pytest.raises(TypeError):
            step.execute(logging.getLogger("x"), SeededPipeline("K", [], store=Store()), extra=1)


# ------------------------------------------------------------------ GetGroupLabelStep

def test_caller_labels_sorted_with_masks():
    store = Store()
    run(GetGroupLabelStep(nr_groups=7, cluster_labels=["b", "a", "b"], group_def=["unsupervised"]), store)
    assert store.segmentation_function == "user_provided"
    assert list(store.segment_labels) == ["a", "b"] and store.all_segment_labels == ["a", "b"]
    assert store.segment_labels["a"].tolist() == [False, True, False]
    assert store.segment_labels["b"].tolist() == [True, False, True]


def test_levels_named_and_ordered_after_clusters():
    x = np.array([[3.0, 0.5, 2.0], [-1.0, 0.7, 2.0], [3.0, 0.2, 5.0], [0.0, 0.9, 2.0]])
    store = store_with(dataset=make_dataset(x, features=["colour", "size", "kind"], cat=["kind", "colour"]))
    run(GetGroupLabelStep(cluster_labels=[1, 0, 1, 0], group_def=["feature_level", "unsupervised"]), store)
    expected = [0, 1, "2__kind", "5__kind", "-1__colour", "0__colour", "3__colour"]
    assert list(store.segment_labels) == expected and store.all_segment_labels == expected
    assert store.segment_labels["3__colour"].tolist() == [True, False, True, False]
    assert store.segment_labels["-1__colour"].tolist() == [False, True, False, False]
    assert store.segment_labels[1].tolist() == [True, False, True, False]
    assert all(m.dtype == bool and m.shape == (4,) for m in store.segment_labels.values())


def test_truncated_level_names_collide_and_later_mask_wins():
    x = np.array([[1.2], [1.7], [0.0], [1.7]])
    store = store_with(dataset=make_dataset(x, features=["c"], cat=["c"]))
    run(GetGroupLabelStep(group_def=["cluster_level", "feature_level"]), store)
    assert list(store.segment_labels) == ["0__c", "1__c"]
    assert store.all_segment_labels == ["0__c", "1__c", "1__c"]
    assert store.segment_labels["1__c"].tolist() == [False, True, False, True]
    assert "segmentation_function" not in store._db


@pytest.mark.parametrize("values, names", [
    (np.array([["3"], ["x"]], dtype=object), None),
    (np.array([[np.nan], [1.0]]), None),
    (np.array([["3"], ["-2"]], dtype=object), ["-2__c", "3__c"]),
    (np.array([[True], [False]]), ["0__c", "1__c"]),
    (np.array([[True], [False], [True]], dtype=object), ["0__c", "1__c"]),  # Python bools, named as int() does
])
def test_level_name_conversion(values, names):
    store = store_with(dataset=make_dataset(values, features=["c"], cat=["c"]))
    step = GetGroupLabelStep(group_def=["feature_level"])
    if names is None:
        with pytest.raises(ValueError):
            step.execute(logging.getLogger("x"), SeededPipeline("L", [], store=store))
        assert "segment_labels" not in store._db
    else:
        run(step, store)
        assert list(store.segment_labels) == names


@pytest.mark.parametrize("column", [
    np.array([5, -2, 5, 9, -2, 0], dtype=np.int8),
    np.array([2**63 + 5, 3, 2**63 + 5], dtype=np.uint64),
    np.array([2.0, np.nan, -0.0, 0.0, 2.0, -3.5, np.nan], dtype=np.float32),
    np.array([True, False, True]),
    np.array(["b", "a", "b", "c"], dtype=object),
    np.arange(12.0).reshape(3, 4)[:, 1],  # a strided view
])
def test_cluster_segments_equal_numpys_unique_and_masks(column):
    store = Store()
    run(GetGroupLabelStep(cluster_labels=column, group_def=["unsupervised"]), store)
    want = np.unique(column)
    got = list(store.segment_labels)
    assert len(got) == len(want) and store.all_segment_labels == got
    for g, w in zip(got, want):
        assert (g == w) or (g != g and w != w)
        assert type(g) is type(w)
        np.testing.assert_array_equal(store.segment_labels[g], column == w)


def test_kmeans_segments_seeded_and_nr_groups():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 2))
    outcomes = []
    for nr_groups, seed in [(None, 4), (None, 4), (0, 4), (3, 4)]:
        store = store_with(dataset=make_dataset(x))
        run(GetGroupLabelStep(nr_groups=nr_groups, group_def=["unsupervised"]), store, random_seed=seed)
        assert store.segmentation_function == "kmeans"
        outcomes.append({k: v.tolist() for k, v in store.segment_labels.items()})
    assert outcomes[0] == outcomes[1] == outcomes[2] and list(outcomes[0]) == list(range(10))
    assert list(outcomes[3]) == [0, 1, 2]
    labels = generate_cluster_labels(x, seed=4)
    assert labels.tolist() == steps_module.KMeans(n_clusters=10, random_state=4).fit(x).labels_.tolist()
    assert generate_cluster_labels(x, nr_groups=None, other=1).tolist() == \
        steps_module.KMeans(n_clusters=10, random_state=2).fit(x).labels_.tolist()


def test_kmeans_raises_no_future_warning():
    x = np.random.default_rng(1).normal(size=(30, 2))
    store = store_with(dataset=make_dataset(x))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run(GetGroupLabelStep(nr_groups=3, group_def=["unsupervised"]), store)
        generate_cluster_labels(x, seed=4)
    assert store.segmentation_function == "kmeans"
    assert [w for w in caught if issubclass(w.category, FutureWarning)] == []


def test_nothing_selected_leaves_earlier_values():
    store = store_with(dataset=make_dataset(np.ones((3, 1))), segment_labels="old", all_segment_labels="old")
    run(GetGroupLabelStep(group_def=[]), store)
    run(GetGroupLabelStep(group_def=["feature_level"]), store)  # no categorical columns
    assert store.segment_labels == "old" and store.all_segment_labels == "old"
    p = run(GetGroupLabelStep(), store)  # group_def None
    assert p.state is PipelineState.FAILED


# ------------------------------------------------------------------ FitSegmentStep

@pytest.fixture
def segment_table():
    """40 rows: feature 0 drives the prediction; the label and group alternate."""
    n = 40
    x = np.column_stack([np.sin(np.arange(n) * 1.7), np.arange(n) % 3])
    y = (np.arange(n) % 2).astype(int)
    prot = (np.arange(n) // 2 % 2).astype(int)
    return make_dataset(x, y_train=y, protected_train=prot)


def test_fit_segment_scores_each_segment(segment_table, caplog):
    ds = segment_table
    masks = {"all": np.ones(40, bool), 7: np.arange(40) < 20, "tiny": np.arange(40) < 2, "none": np.zeros(40, bool)}
    model = FakeModel()
    store = store_with(dataset=ds, bias_params=BIAS, segment_labels=masks)
    p = run(FitSegmentStep(model, fit_metrics=[accuracy, true_pos_rate]), store)
    assert p.state is PipelineState.COMPLETE and records(caplog) == []
    assert len(model.fits) == 1 and model.fits[0][0].shape == (40, 2)  # whole-set fit once

    assert store.failed_fit_segment_labels == ["tiny", "none"]
    assert list(store.segment_data) == ["all", 7] == list(store.segment_bias_metrics)
    for label, mask in [("all", masks["all"]), (7, masks[7])]:
        train_pos, valid_pos, pred = store.segment_data[label]
        n = int(mask.sum())
        assert sorted(train_pos + valid_pos) == list(range(n - 1)) and len(valid_pos) == math.ceil(0.3 * (n - 1))
        xs, ys, ps = ds.x_train[mask][list(valid_pos)], ds.y_train[mask][list(valid_pos)], \
            ds.protected_train[mask][list(valid_pos)]
        assert pred.tolist() == model.rule(xs).tolist()
        kw = dict(pred=pred, label=ys, protected=ps, positive_outcome_label=1, negative_outcome_label=0,
                  privileged=1, unprivileged=0)
        tpr_p = true_pos_rate(pred=pred[ps == 1], label=ys[ps == 1], positive_outcome_label=1)["true_pos_rate"]
        tpr_u = true_pos_rate(pred=pred[ps == 0], label=ys[ps == 0], positive_outcome_label=1)["true_pos_rate"]
        want = float("nan") if tpr_u == 0 else tpr_p - tpr_u
        got = store.segment_bias_metrics[label]
        assert got == pytest.approx(want, nan_ok=True)
        assert store.segment_bias_metrics_protected[label] == metric_protected(metric=true_pos_rate, **kw)[
            "true_pos_rate"]
        assert store.segment_bias_metrics_segment[label] == true_pos_rate(**kw)["true_pos_rate"]
        fits = store.segment_fit_metrics[label]
        assert list(fits) == ["accuracy", "true_pos_rate"]
        assert fits["accuracy"] == (accuracy(**kw)["accuracy"], metric_protected(metric=accuracy, **kw)["accuracy"])
    assert store.segment_data[7][0] == FitSegmentStep_split(20)[0]  # the split depends on the size only


def FitSegmentStep_split(n):
    from ruvo_core.utils import split_dataset
    return split_dataset(np.zeros((n, 1)), [0.7, 0.3, 0.0], 4)


@pytest.mark.parametrize("layout", [np.asfortranarray, lambda a: a.astype(object), lambda a: a.astype(np.float32)])
def test_fit_segment_same_results_for_other_array_layouts(segment_table, layout):
    masks = {"a": np.arange(40) % 3 > 0, "b": np.arange(40) > 5}
    results = []
    for x in (segment_table.x_train, layout(np.array(segment_table.x_train))):
        ds = make_dataset(x, y_train=segment_table.y_train, protected_train=segment_table.protected_train)
        store = store_with(dataset=ds, bias_params=BIAS, segment_labels=masks)
        run(FitSegmentStep(FakeModel(fitted="yes")), store)
        results.append(({k: (v[0], v[1], v[2].tolist()) for k, v in store.segment_data.items()},
                        store.segment_fit_metrics, store.segment_bias_metrics_protected))
    assert results[0] == results[1]


def test_positions_count_segment_rows_and_nan_bias(segment_table):
    mask = np.zeros(40, bool)
    mask[[10, 20, 30, 38]] = True
    store = store_with(dataset=segment_table, bias_params=BIAS, segment_labels={"s": mask})
    run(FitSegmentStep(FakeModel(fitted="yes")), store)
    train_pos, valid_pos, _ = store.segment_data["s"]
    assert all(0 <= p <= 2 for p in train_pos + valid_pos) and len(valid_pos) == 1
    # one validation row: an absent group gives NaN, as metric_diff's rules say
    assert math.isnan(store.segment_bias_metrics["s"])
    assert "failed_fit_segment_labels" not in store._db


def test_per_segment_fit_failure_is_not_scored(segment_table):
    def one_class(x, y):
        if len(set(np.asarray(y).tolist())) < 2:
            raise ValueError("needs both classes")

    masks = {"mixed": np.ones(40, bool), "ones": segment_table.y_train == 1}
    model = FakeModel(fitted="yes", fail_fit=one_class)
    store = store_with(dataset=segment_table, bias_params=BIAS, segment_labels=masks)
    run(FitSegmentStep(model, train_model_segment=True), store)
    assert store.failed_fit_segment_labels == ["ones"]
    assert list(store.segment_data) == ["mixed"] and list(store.segment_bias_metrics) == ["mixed"]
    train_pos = store.segment_data["mixed"][0]
    np.testing.assert_array_equal(model.fits[-1][0], segment_table.x_train[list(train_pos)])


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupt_in_segment_fit_stops_the_step(segment_table, interrupt):
    def stop(x, y):
        raise interrupt()

    store = store_with(dataset=segment_table, bias_params=BIAS, segment_labels={"a": np.ones(40, bool)})
    step = FitSegmentStep(FakeModel(fitted="yes", fail_fit=stop), train_model_segment=True)
    with pytest.raises(interrupt):
        step.execute(logging.getLogger("x"), SeededPipeline("I", [], store=store))
    assert "failed_fit_segment_labels" not in store._db


def test_scoring_failures_logged_and_partial_results_kept(segment_table, caplog):
    store = store_with(dataset=segment_table, segment_labels={"a": np.ones(40, bool), "b": np.arange(40) < 30})
    run(FitSegmentStep(FakeModel(fitted="yes")), store)  # no bias_params
    errors = records(caplog)
    assert [r.getMessage() for r in errors] == ["Failed to calculate failed_fit_segment_labels"] * 2
    assert all(r.exc_info and r.exc_info[0] is AttributeError for r in errors)
    assert store.failed_fit_segment_labels == ["a", "b"] and store.segment_fit_metrics == {"a": {}, "b": {}}
    assert list(store.segment_data) == ["a", "b"]
    for key in ("segment_bias_metrics", "segment_bias_metrics_segment", "segment_bias_metrics_protected"):
        assert key not in store._db

    # a later clean run keeps the earlier failure list
    store.bias_params = BIAS
    run(FitSegmentStep(FakeModel(fitted="yes")), store)
    assert store.failed_fit_segment_labels == ["a", "b"] and list(store.segment_bias_metrics) == ["a", "b"]


WRAPPERS = [DefaultRandomForestClassifier, DefaultXGBoostClassifier, DefaultLogisticRegression]


def fit_segment_results(model, ds, masks, caplog):
    caplog.clear()
    store = store_with(dataset=ds, bias_params=BIAS, segment_labels=masks)
    assert run(FitSegmentStep(model, fit_metrics=[accuracy, true_pos_rate]), store).state is PipelineState.COMPLETE
    data = {k: (v[0], v[1], v[2].dtype, v[2].tolist()) for k, v in store.segment_data.items()}
    errors = [(r.getMessage(), r.exc_info[0]) for r in records(caplog)]
    return (data, store.segment_fit_metrics, store.segment_bias_metrics, store.failed_fit_segment_labels,
            store.segment_bias_metrics_segment, store.segment_bias_metrics_protected, errors)


@pytest.mark.parametrize("wrapper", WRAPPERS)
@pytest.mark.parametrize("nan_rows", [False, True])
def test_fit_segment_wrappers_predict_once_with_per_segment_results(wrapper, nan_rows, monkeypatch, caplog):
    rng = np.random.default_rng(3)
    n = 90
    x = rng.normal(size=(n, 3))
    y = ((x[:, 0] + 0.5 * rng.normal(size=n)) > 0).astype(int)
    prot = (np.arange(n) % 3 == 0).astype(int)
    wrapped = wrapper()
    wrapped.fit(x, y)
    if nan_rows:  # rows the estimator refuses: only the segment holding them fails
        x = x.copy()
        x[60:75, 0] = np.nan
    ds = make_dataset(x, y_train=y, protected_train=prot)
    idx = np.arange(n)
    masks = {"low": idx < 40, "tiny": idx < 2, "nan": (idx >= 60) & (idx < 75), 3: idx % 2 == 0,
             "mid": (idx >= 20) & (idx < 60)}
    if nan_rows:
        masks[3] = idx < 60

    estimator = type(wrapped.model_fitted)
    calls = []
    original = estimator.predict
    monkeypatch.setattr(estimator, "predict", lambda self, xs: calls.append(len(xs)) or original(self, xs))

    results = []
    for model in (wrapped, Model(wrapped.model_architecture, model_fitted=wrapped.model_fitted)):
        calls.clear()
        results.append(fit_segment_results(model, ds, masks, caplog))
        results[-1] += (list(calls),)
    batched, per_segment = results
    assert repr(batched[:-1]) == repr(per_segment[:-1])  # NaN values included
    assert len(per_segment[-1]) == 4  # the caller's own Model: one call per scored segment
    fails = nan_rows and wrapper is not DefaultXGBoostClassifier  # XGBoost takes NaN as missing
    assert batched[3] == (["tiny", "nan"] if fails else ["tiny"])
    assert per_segment[6] == [("Failed to calculate failed_fit_segment_labels", ValueError)] * fails
    # the wrapper: one call over the union of the validation rows (then, after a failing batch, one per segment)
    union = set()
    for mask in masks.values():
        if mask.sum() > 2:
            union |= set(np.flatnonzero(mask)[list(FitSegmentStep_split(mask.sum())[1])].tolist())
    assert batched[-1] == [len(union)] + per_segment[-1] * fails


def test_fit_segment_subclassed_wrapper_predicts_per_segment(segment_table, monkeypatch):
    class Mine(DefaultLogisticRegression):
        pass

    model = Mine()
    model.fit(segment_table.x_train, segment_table.y_train)
    calls = []
    original = LogisticRegression.predict
    monkeypatch.setattr(LogisticRegression, "predict", lambda self, xs: calls.append(len(xs)) or original(self, xs))
    store = store_with(dataset=segment_table, bias_params=BIAS,
                       segment_labels={"a": np.arange(40) < 20, "b": np.arange(40) >= 10})
    run(FitSegmentStep(model), store)
    assert calls == [6, 9] and list(store.segment_data) == ["a", "b"]


def test_missing_inputs_fail_the_pipeline(segment_table):
    store = store_with(dataset=segment_table, bias_params=BIAS)
    model = FakeModel()
    assert run(FitSegmentStep(model), store).state is PipelineState.FAILED
    assert len(model.fits) == 1  # the whole-set fit came first
    store.segment_labels = {"short": np.ones(39, bool)}
    assert run(FitSegmentStep(model), store).state is PipelineState.FAILED
    assert "segment_data" not in store._db


# ------------------------------------------------------------------ RankBiasedSegmentsStep

NAN = float("nan")


@pytest.mark.parametrize("metrics, cutoff, flagged", [
    ({i: float(i) for i in range(10)}, 0.4, [9, 8, 7, 6]),
    ({**{i: float(i + 1) for i in range(5)}, **{i: NAN for i in range(5, 10)}}, 0.4, [4, 3]),
    ({"a": 3.0, "b": 2.0}, 0.4, None),
    ({"a": -1.0, "b": 0.0, "c": 2.0, "d": -3.0, "e": 0.5}, 0.8, ["c", "e"]),
    ({"a": 0.0, "b": -1.0, "c": -2.0}, 1, None),
    ({"x": 1.0, "y": 2.0, "z": 1.0, "w": 1.0}, 1, ["y", "x", "z", "w"]),
    ({"a": 1.0, "b": 2.0}, 0, None),
])
def test_rank_biased_segments(metrics, cutoff, flagged):
    store = store_with(segment_bias_metrics=metrics, biased_segment_labels="old")
    run(RankBiasedSegmentsStep(cutoff=cutoff), store)
    assert store.biased_segment_labels == (flagged if flagged is not None else "old")
    assert store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]


@pytest.mark.parametrize("cutoff", ["3", b"0.4", [0.4], None, True])
def test_rank_step_refuses_a_cutoff_that_is_not_a_number(cutoff):
    with pytest.raises(TypeError, match="^cutoff must be a number .* not " + type(cutoff).__name__):
        RankBiasedSegmentsStep(cutoff=cutoff)


def test_rank_step_refuses_a_cutoff_set_after_it_was_made(caplog):
    step = RankBiasedSegmentsStep()
    step.cutoff = "3"
    store = store_with(segment_bias_metrics={i: float(i) for i in range(10)})
    assert run(step, store).state is PipelineState.FAILED
    assert "biased_segment_labels" not in store._db
    assert any(r.exc_info and "cutoff must be a number" in str(r.exc_info[1]) for r in caplog.records)


def test_rank_thresholds_in_parent_and_missing_input(caplog):
    parent = store_with(thresholds=[("X", "y", 1)])
    p = SeededPipeline("Child", [RankBiasedSegmentsStep(), RankBiasedSegmentsStep(0.5)], inherit_store=parent)
    p.run()
    assert p.state is PipelineState.COMPLETE and "thresholds" not in p.store._db
    assert parent.thresholds == [("X", "y", 1), ("RankBiasedSegmentsStep", "cutoff", 0.4),
                                 ("RankBiasedSegmentsStep", "cutoff", 0.5)]
    errors = records(caplog)
    assert [r.getMessage() for r in errors] == [
        "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"] * 2
    assert errors[0].exc_info[0] is AttributeError and "biased_segment_labels" not in p.store._db


# ------------------------------------------------------------------ BinningStep

def numpy_binning(x_train, x_valid, cont_positions, levels):
    want_train = np.asarray(x_train, dtype=float).copy()
    want_valid = np.asarray(x_valid, dtype=float).copy()
    thresholds = []
    for i in cont_positions:
        t = np.quantile(x_train[:, i], levels, axis=0)
        thresholds.append(t)
        want_train[:, i] = np.digitize(x_train[:, i], t, right=True)
        want_valid[:, i] = np.digitize(x_valid[:, i], t, right=True)
    return want_train, want_valid, thresholds


rng = np.random.default_rng(7)
BIN_CASES = {
    "floats": (rng.normal(size=(50, 3)), rng.normal(size=(20, 3)) * 2, None),
    "ints": (rng.integers(-5, 6, size=(40, 3)), rng.integers(-9, 9, size=(15, 3)), None),
    "int8 wrap": (np.array([[-100], [100], [7], [-120]] * 3, dtype=np.int8), np.array([[0], [127]], np.int8), None),
    "uint": (rng.integers(0, 4, size=(30, 3)).astype(np.uint16), np.array([[0, 9, 2]], np.uint16), None),
    "float32": (rng.random((25, 3), dtype=np.float32), rng.random((9, 3), dtype=np.float32), None),
    "constant": (np.full((10, 2), 3.0), np.array([[2.0, 3.0], [3.0, 4.0]]), None),
    "nan in train": (np.array([[1.0], [np.nan], [3.0], [2.0]]), np.array([[0.0], [5.0], [np.nan]]), None),
    "nan in valid": (np.array([[1.0], [4.0], [3.0], [2.0]]), np.array([[0.0], [5.0], [np.nan], [2.5]]), None),
    "infinities": (np.array([[1.0], [np.inf], [2.0], [3.0], [-np.inf]]), np.array([[3.0], [np.inf]]), None),
    "infinities out of order": (np.array([[1.0], [np.inf], [2.0], [np.inf], [-np.inf]]), np.array([[3.0]]), None),
    "median only": (rng.normal(size=(11, 2)), rng.normal(size=(6, 2)), [0.5]),
    "descending": (rng.normal(size=(30, 2)), rng.normal(size=(8, 2)), [0.9, 0.5, 0.1]),
    "whole-number levels": (rng.normal(size=(12, 2)), rng.normal(size=(4, 2)), [0, 1]),
    "fortran order": (np.asfortranarray(rng.normal(size=(30, 3))), rng.normal(size=(5, 3)), None),
    "one row": (np.array([[2.0, 1.0]]), np.array([[1.0, 2.0], [3.0, 2.0]]), None),
    "many tied rows": (np.round(rng.normal(size=(1001, 3)), 1), np.round(rng.normal(size=(300, 3)), 1), None),
}


@pytest.mark.parametrize("case", list(BIN_CASES))
def test_binning_equals_numpy(case):
    x_train, x_valid, levels = BIN_CASES[case]
    m = x_train.shape[1]
    cont_positions = [i for i in range(m) if i != 1] if m > 1 else [0]
    features = ["f%d" % i for i in range(m)]
    ds = make_dataset(x_train.copy(order="K"), x_valid=x_valid.copy(), features=features,
                      cont=[features[i] for i in cont_positions])
    store = store_with(dataset=ds)
    with np.errstate(all="ignore"):
        try:
            want_train, want_valid, thresholds = numpy_binning(x_train, x_valid, cont_positions,
                                                               levels or BinningStep().binning_quantiles)
        except ValueError as e:  # numpy refuses the thresholds it made
            with pytest.raises(ValueError, match=str(e)):
                BinningStep(levels).execute(logging.getLogger("x"), SeededPipeline("B", [], store=store))
            return
        run(BinningStep(levels), store)
    b = store.binned_dataset
    assert list(store.feature_thresholds) == [features[i] for i in cont_positions]
    for got, want in zip(store.feature_thresholds.values(), thresholds):
        np.testing.assert_array_equal(got, want)
        assert got.dtype == want.dtype
    np.testing.assert_array_equal(b.x_train, want_train)
    np.testing.assert_array_equal(b.x_valid, want_valid)
    assert b.x_train.dtype == np.float64 and b.x_valid.dtype == np.float64


def test_binned_dataset_continues_history_and_shares_arrays():
    ds = make_dataset(rng.normal(size=(20, 3)), features=["a", "b", "c"], cont=["c", "zz"])
    parent_history = list(ds.history)
    store = store_with(dataset=ds)
    run(BinningStep(), store)
    b = store.binned_dataset
    assert b.history[:-1] == parent_history and ds.history == parent_history and len(b.history) == 2
    assert b.history[-1] == (b.id, None, b.checksum) and b.name is None and b.id != ds.id
    assert b.y_train is ds.y_train and b.protected_valid is ds.protected_valid and b.col is ds.col
    assert not b.x_train.flags.writeable and not b.x_valid.flags.writeable
    assert list(store.feature_thresholds) == ["c"] and len(store.feature_thresholds["c"]) == 10
    np.testing.assert_array_equal(b.x_train[:, :2], ds.x_train[:, :2])


def test_binning_unnamed_columns_nan_and_empty_cont():
    ds = make_dataset(np.arange(12.0).reshape(4, 3), features=["a", "b"], cont=[])
    store = store_with(dataset=ds)
    run(BinningStep(), store)
    assert store.feature_thresholds == {}
    np.testing.assert_array_equal(store.binned_dataset.x_train[:, :2], ds.x_train[:, :2])
    assert np.isnan(store.binned_dataset.x_train[:, 2]).all() and np.isnan(store.binned_dataset.x_valid[:, 2]).all()


def test_binning_without_cont_col_logs_and_writes_nothing(caplog):
    caplog.set_level(logging.INFO)
    store = store_with(dataset=make_dataset(np.ones((3, 2)), cont=None), binned_dataset="old")
    p = run(BinningStep(), store)
    assert p.state is PipelineState.COMPLETE and store.binned_dataset == "old"
    assert "feature_thresholds" not in store._db
    assert len(records(caplog, logging.INFO)) == 3  # start, the notice, completion


@pytest.mark.parametrize("levels", [[0.2, 1.5], [0.5, 0.1, 0.9], [float("nan"), 0.5]])
def test_binning_bad_levels_fail_and_store_nothing(levels):
    store = store_with(dataset=make_dataset(rng.normal(size=(10, 2)), cont=["f0", "f1"]))
    with pytest.raises(ValueError):
        BinningStep(levels).execute(logging.getLogger("x"), SeededPipeline("B", [], store=store))
    assert "binned_dataset" not in store._db and "feature_thresholds" not in store._db


def test_binning_text_in_copied_column_fails():
    x = np.array([[1.0, "a"], [2.0, "b"]], dtype=object)
    store = store_with(dataset=make_dataset(x, cont=[]))
    with pytest.raises(ValueError, match="could not convert"):
        BinningStep().execute(logging.getLogger("x"), SeededPipeline("B", [], store=store))


def test_make_binned_dataset_passes_everything_on():
    parent = make_dataset(np.ones((3, 1)))
    arrays = [np.zeros((2, 1)), np.zeros(2), np.zeros(2), np.zeros((1, 1)), np.zeros(1), np.zeros(1)]
    col = {"features_col": np.array(["f0"]), "cat_col": [], "cont_col": []}
    d = make_binned_dataset(parent, *arrays, col, "binned")
    assert d.x_train is arrays[0] and d.col is col and d.name == "binned"
    assert d.history[0] == parent.history[0] and d.distances_train is None


# ------------------------------------------------------------------ NearestNeighborsStep

def test_nearest_neighbors_scaled_and_raw():
    x = np.column_stack([np.arange(8.0), np.arange(8.0) ** 3 * 100])
    results = {}
    for scale in (True, False):
        store = store_with(dataset=make_dataset(x))
        run(NearestNeighborsStep(n_neighbors=3, scale_data=scale), store)
        nn = store.nearest_neighbors
        assert list(nn) == ["indxs", "distances"] and nn["indxs"].shape == (8, 3) == nn["distances"].shape
        assert nn["indxs"][:, 0].tolist() == list(range(8)) and (nn["distances"][:, 0] == 0).all()
        assert (np.diff(nn["distances"], axis=1) >= 0).all()
        assert store.thresholds == [("NearestNeighborsStep", "scale_data", scale)]
        results[scale] = nn["indxs"]
    assert results[True].tolist() != results[False].tolist()


def test_nearest_neighbors_missing_dataset_and_too_few_rows(caplog):
    parent = store_with(thresholds=[])
    p = SeededPipeline("NN", [NearestNeighborsStep()], inherit_store=parent)
    p.run()
    assert p.state is PipelineState.COMPLETE and "nearest_neighbors" not in p.store._db
    assert [r.getMessage() for r in records(caplog)] == [
        "No dataset available at pipeline.store.dataset                for NearestNeighborsStep"]
    assert parent.thresholds == [("NearestNeighborsStep", "scale_data", True)] and "thresholds" not in p.store._db

    store = store_with(dataset=make_dataset(np.arange(10.0).reshape(5, 2)))
    assert run(NearestNeighborsStep(), store).state is PipelineState.FAILED
    assert store.thresholds == [("NearestNeighborsStep", "scale_data", True)]


RESIZED_MID_FIT = """
import numpy as np
from ruvo_core import BiasParams, FitSegmentStep, Pipeline, Store
from ruvo_core.model import DefaultLogisticRegression

rows = 300_000


def run(read):
    rng = np.random.RandomState(0)
    x = rng.rand(rows, 4)
    y, p = rng.randint(0, 2, rows), rng.randint(0, 2, rows)
    reads = [0]

    class Dataset:
        x_train, protected_train = x, p

        @property
        def y_train(self):
            reads[0] += 1
            if reads[0] == read:
                x.resize((1, 4), refcheck=False)
            return y

    model = DefaultLogisticRegression()
    model.fit(x[:200], y[:200])
    store = Store()
    store.dataset = Dataset()
    store.bias_params = BiasParams("p", 1, 0, 1, 0)
    store.segment_labels = {k: rng.rand(rows) < 0.5 for k in "ab"}
    pipeline = Pipeline("seg", steps=[FitSegmentStep(model)], store=store)
    pipeline.random_seed = 4
    try:
        pipeline.run()
    except Exception:
        pass
"""

RESIZED_AT_READ = [1, 2, 3]


resized_mid_fit = outcomes_fixture(RESIZED_MID_FIT, RESIZED_AT_READ)


@pytest.mark.parametrize("read", RESIZED_AT_READ)
def test_x_train_resized_while_segments_are_split_does_not_crash(read, resized_mid_fit):
    """y_train's property resizes x_train in place while the one-predict batch still holds its layout."""
    assert resized_mid_fit[read].done, resized_mid_fit[read]
