import logging
import math
import pickle

import numpy as np
import pytest

import ruvo_core
import ruvo_core.pipelines
from ruvo_core import BiasParams, Pipeline, PipelineState, Store
from ruvo_core.dataset import Dataset
from ruvo_core.pipelines.steps import (ResampleBiasedSegmentsStep, ResampleCustomSegmentsStep,
                                       ResampleUnbiasedSegmentsStep, make_repaired_dataset, resample_group)

# protected "sex": privileged 1, unprivileged 0; positive label 1, negative 0
BIAS = BiasParams("sex", 1, 0, 1, 0)
GROUPS = ((0, 1), (1, 1), (0, 0), (1, 0))  # (protected, label) of the four groups, in result order


def numpy_resample_group(data, label, protected, pos, neg, priv, unpriv, ratio, seed):
    """The same algorithm with numpy masks and rng.choice: the oracle for the draws."""
    masks = [(protected == unpriv) & (label == pos), (protected == priv) & (label == pos),
             (protected == unpriv) & (label == neg), (protected == priv) & (label == neg)]
    counts = [sum(m) for m in masks]
    targets = [int(min(counts[i:i + 2]) * (1 - ratio) + max(counts[i:i + 2]) * ratio) for i in (0, 2)]
    rng = np.random.default_rng(seed=seed)
    samples = [m.nonzero()[0] for m in masks]
    for side, target in enumerate(targets):
        if target > 0 and counts[2 * side] > 0 and counts[2 * side + 1] > 0:
            for i in (2 * side, 2 * side + 1):
                samples[i] = rng.choice(samples[i], size=target, replace=True)
    parts = lambda a: np.concatenate([a[(s,)] for s in samples], axis=0)
    return parts(data), parts(label), parts(protected), tuple(samples)


def make_rows(counts, extra=0, seed=0, columns=3):
    """Shuffled rows with `counts` rows in each of the four groups, plus `extra` rows of other groups."""
    protected = np.concatenate([np.full(n, g[0]) for n, g in zip(counts, GROUPS)] + [np.full(extra, 2)])
    label = np.concatenate([np.full(n, g[1]) for n, g in zip(counts, GROUPS)] + [np.full(extra, 1)])
    order = np.random.default_rng(seed).permutation(len(label))
    protected, label = protected[order], label[order]
    data = np.arange(len(label) * columns, dtype=float).reshape(len(label), columns)
    return data, label, protected


def call(data, label, protected, ratio=1, seed=4):
    return resample_group(data, label, protected, 1, 0, 1, 0, ratio, seed)


def assert_same_result(got, expected):
    for g, e in zip(got[:3], expected[:3]):
        assert type(g) is type(e) and g.dtype == e.dtype and g.shape == e.shape
        assert np.array_equal(g, e)
    assert len(got[3]) == 4
    for g, e in zip(got[3], expected[3]):
        assert g.dtype == e.dtype and np.array_equal(g, e)


# ------------------------------------------------------------------ resample_group

def test_ratio_one_balances_both_outcomes_in_group_order():
    data, label, protected = make_rows((3, 7, 10, 4))
    x, y, p, indices = call(data, label, protected)
    assert [len(s) for s in indices] == [7, 7, 10, 10] and len(x) == 34
    bounds = np.cumsum([0, 7, 7, 10, 10])
    for (g_protected, g_label), start, stop, sample in zip(GROUPS, bounds, bounds[1:], indices):
        assert (p[start:stop] == g_protected).all() and (y[start:stop] == g_label).all()
        assert np.array_equal(x[start:stop], data[sample])
    for g in (0, 1):  # same positive share in both groups
        assert ((p == g) & (y == 1)).sum() == 7 and ((p == g) & (y == 0)).sum() == 10


@pytest.mark.parametrize("lo, hi, ratio, target", [
    (3, 7, 1, 7), (3, 7, 0, 3), (3, 7, 0.5, 5), (3, 7, 0.3, 4), (2, 12, 0.7, 8), (4, 10, 0.25, 5),
    (5, 5, 0.9, 5), (3, 5, 2, 7), (3, 5, -1, 1),
])
@pytest.mark.parametrize("unprivileged_larger", [False, True])
def test_worked_targets(lo, hi, ratio, target, unprivileged_larger):
    counts = (hi, lo, lo, hi) if unprivileged_larger else (lo, hi, hi, lo)
    data, label, protected = make_rows(counts)
    indices = call(data, label, protected, ratio=ratio)[3]
    assert [len(s) for s in indices] == [target] * 4
    assert_same_result(call(data, label, protected, ratio=ratio),
                       numpy_resample_group(data, label, protected, 1, 0, 1, 0, ratio, 4))


@pytest.mark.parametrize("counts, ratio", [((1, 5, 2, 2), -1), ((1, 3, 2, 2), -0.25), ((0, 6, 2, 4), 1)])
def test_side_without_draws_keeps_its_rows_and_shifts_the_stream(counts, ratio):
    data, label, protected = make_rows(counts)
    x, y, p, indices = call(data, label, protected, ratio=ratio)
    pos_positions = [((protected == g) & (label == 1)).nonzero()[0] for g in (0, 1)]
    assert all(np.array_equal(s, e) for s, e in zip(indices[:2], pos_positions))
    # the negative side then takes the generator's first draws
    negative_target = int(min(counts[2:]) * (1 - ratio) + max(counts[2:]) * ratio)
    rng = np.random.default_rng(4)
    neg_positions = [((protected == g) & (label == 0)).nonzero()[0] for g in (0, 1)]
    if negative_target > 0:
        expected = [rng.choice(pos, size=negative_target, replace=True) for pos in neg_positions]
    else:
        expected = neg_positions
    assert all(np.array_equal(s, e) for s, e in zip(indices[2:], expected))


def test_unmatched_rows_are_left_out_and_no_match_gives_empty_parts():
    data, label, protected = make_rows((2, 3, 1, 1), extra=4)
    x, y, p, _ = call(data, label, protected)
    assert len(x) == 3 + 3 + 1 + 1 and not (p == 2).any()
    x, y, p, indices = call(data[:0], label[:0], protected[:0])
    assert x.shape == (0, 3) and y.shape == p.shape == (0,)
    assert all(s.size == 0 and s.dtype == np.intp for s in indices)
    x, y, p, indices = call(data, np.full(len(label), 5), protected)
    assert x.shape == (0, 3) and all(s.size == 0 for s in indices)


def fortran(a):
    return np.asfortranarray(a)


@pytest.mark.parametrize("make_data", [
    pytest.param(lambda d: d, id="float-rows"),
    pytest.param(fortran, id="column-major"),
    pytest.param(lambda d: d[:, 0].copy(), id="one-dimensional"),
    pytest.param(lambda d: d.astype(np.int8), id="int8"),
    pytest.param(lambda d: d.reshape(len(d), 3, 1), id="three-dimensional"),
    pytest.param(lambda d: np.repeat(d, 2, axis=1)[:, ::2], id="strided-columns"),
    pytest.param(lambda d: d.reshape(len(d), 3, 1).transpose(0, 2, 1).copy(order="F"), id="non-contiguous-3d"),
    pytest.param(lambda d: d.astype(str), id="unicode"),
    pytest.param(lambda d: d.astype(object), id="object"),
    pytest.param(lambda d: np.ma.masked_less(d, 5), id="masked-subclass"),
    pytest.param(lambda d: d[:, :0], id="no-columns"),
])
@pytest.mark.parametrize("ratio, seed", [(1, 4), (0.7, 0), (2, 123), (-1, 7), (0.3, 2**40)])
def test_matches_numpy_formulation(make_data, ratio, seed):
    data, label, protected = make_rows((5, 11, 13, 4), extra=3, seed=seed % 97)
    data = make_data(data)
    assert_same_result(call(data, label, protected, ratio=ratio, seed=seed),
                       numpy_resample_group(data, label, protected, 1, 0, 1, 0, ratio, seed))


@pytest.mark.parametrize("outcomes, groups", [
    ((1.0, 0.0), (1.0, 0.0)), (("yes", "no"), ("male", "female")), ((True, False), (True, False)),
])
def test_other_label_and_group_types(outcomes, groups):
    data, label, protected = make_rows((4, 9, 6, 2))
    label = np.array([outcomes[0] if v == 1 else outcomes[1] for v in label], dtype=object)
    protected = np.array([groups[0] if v == 1 else groups[1] for v in protected], dtype=object)
    args = (data, label, protected, *outcomes, *groups, 0.5, 11)
    assert_same_result(resample_group(*args), numpy_resample_group(*args))


COLUMN_KINDS = {
    "int8": lambda a: a.astype(np.int8),
    "uint64": lambda a: a.astype(np.uint64),
    "bool": lambda a: a == 1,
    "float64": lambda a: a.astype(np.float64),
    "float32": lambda a: a.astype(np.float32),
    "big-endian": lambda a: a.astype(">i8"),
    "strided": lambda a: np.repeat(a, 3)[::3],
    "reversed": lambda a: a[::-1].copy()[::-1],
}


@pytest.mark.parametrize("kinds", [("int8", "int8"), ("uint64", "bool"), ("bool", "float64"),
                                   ("float64", "float32"), ("big-endian", "strided"), ("strided", "reversed")])
@pytest.mark.parametrize("values", [
    (1, 0, 1, 0), (True, False, 1.0, 0.0), (1, -1, 1, 0), (1, 0, 2**70, 0), (np.int64(1), 0, 1, np.uint8(0)),
    (1, 0, 1, 1), (1, 1, 1, 0), (1.0, math.nan, 1, 0), (0.5, 0, 1, 0),
], ids=["ints", "bools-floats", "negative", "huge", "numpy-scalars", "same-groups", "same-outcomes", "nan", "half"])
def test_label_and_group_dtypes_and_values_match_numpy(kinds, values, counts=(5, 11, 13, 4)):
    data, label, protected = make_rows(counts, extra=counts[0] // 5, seed=3, columns=2)
    label, protected = COLUMN_KINDS[kinds[0]](label), COLUMN_KINDS[kinds[1]](protected)
    args = (data, label, protected, *values, 0.7, 5)
    with np.errstate(all="ignore"):
        expected = numpy_resample_group(*args)
    assert_same_result(resample_group(*args), expected)


@pytest.mark.parametrize("kinds, values", [
    (("int8", "int8"), (1, 0, 1, 0)), (("bool", "float64"), (True, False, 1.0, 0.0)),
    (("strided", "uint64"), (1, 0, 1, 1)),
])
def test_large_inputs_split_over_threads_match_numpy(kinds, values):
    test_label_and_group_dtypes_and_values_match_numpy(kinds, values, counts=(300_000, 450_000, 350_000, 200_000))


def test_reversed_and_read_only_inputs_are_not_modified():
    data, label, protected = make_rows((3, 6, 5, 2))
    data, label, protected = data[::-1], label[::-1], protected[::-1]
    for a in (data, label, protected):
        a.flags.writeable = False
    copies = [a.copy() for a in (data, label, protected)]
    got = call(data, label, protected, ratio=0.5, seed=1)
    assert all(np.array_equal(a, c) for a, c in zip((data, label, protected), copies))
    assert not any(np.shares_memory(r, a) for r in got[:3] for a in (data, label, protected))
    assert_same_result(got, numpy_resample_group(data, label, protected, 1, 0, 1, 0, 0.5, 1))


def test_mask_rewritten_during_the_call_is_read_as_it_is_then():
    """An operand may hand back a mask the caller keeps and rewrites from Python code that
    the call runs (here the ratio's arithmetic): positions follow the mask as it is then."""
    n = 100_000
    shared = np.zeros(n, dtype=bool)
    shared[0] = True

    class Column(np.ndarray):
        def __and__(self, other):
            return shared

    class Ratio(float):
        def __rsub__(self, other):
            shared[:] = True
            return -1.0  # both targets end up below 1: nothing is drawn

    column = np.zeros(n).view(Column)
    got = resample_group(np.zeros((n, 2)), column, column, 1, 0, 1, 0, Ratio(0.5), 4)
    assert all(np.array_equal(s, np.arange(n)) for s in got[3])
    assert got[0].shape == (4 * n, 2)


def test_same_seed_same_rows_and_fresh_generator_per_call():
    data, label, protected = make_rows((3, 8, 9, 5))
    first, second = call(data, label, protected, seed=9), call(data, label, protected, seed=9)
    assert_same_result(first, second)
    other = call(data, label, protected, seed=10)
    assert not all(np.array_equal(a, b) for a, b in zip(first[3], other[3]))
    assert len(call(data, label, protected, seed=None)[0]) == 16 + 18


@pytest.mark.parametrize("args, error", [
    (dict(label=np.array([1, 0, 1])), ValueError),  # label and protected of different lengths
    (dict(data=np.zeros((2, 3))), IndexError),  # fewer data rows than labels
    (dict(ratio="1"), TypeError),
    (dict(ratio=math.nan), ValueError),
    (dict(ratio=math.inf), ValueError),
    (dict(random_seed=-1), ValueError),
])
@pytest.mark.filterwarnings("ignore:invalid value encountered")
def test_errors_reach_the_caller(args, error):
    data, label, protected = make_rows((2, 3, 2, 3))
    kwargs = dict(data=data, label=label, protected=protected, positive_outcome=1, negative_outcome=0,
                  privileged=1, unprivileged=0, ratio=1, random_seed=4)
    kwargs.update(args)
    with pytest.raises(error):
        resample_group(**kwargs)
    with pytest.raises(error):
        numpy_resample_group(*kwargs.values())


def test_module_functions_are_public_and_pickle_by_reference():
    for f in (resample_group, make_repaired_dataset):
        assert pickle.loads(pickle.dumps(f)) is f
        assert getattr(ruvo_core.pipelines, f.__name__) is f is getattr(ruvo_core, f.__name__)
        assert f.__name__ in ruvo_core.__all__
    with pytest.raises(TypeError):
        resample_group(np.zeros((1, 1)), np.zeros(1), np.zeros(1), 1, 0, 1, 0, 1)


# ------------------------------------------------------------------ make_repaired_dataset

def parent_dataset(rows=40, seed=0):
    data, label, protected = make_rows((rows // 8, rows // 4, rows // 2, rows // 8), seed=seed)
    col = {"features_col": np.array(["a", "b", "c"]), "cat_col": ["a"], "cont_col": ["b", "c"]}
    return Dataset(x_train=data, y_train=label, protected_train=protected, x_valid=data[:6].copy(),
                   y_valid=label[:6].copy(), protected_valid=protected[:6].copy(), col=col, name="base")


def test_repaired_dataset_continues_the_history():
    parent = parent_dataset()
    grand = make_repaired_dataset(parent, parent.x_train[:3].copy(), parent.y_train[:3].copy(),
                                  parent.protected_train[:3].copy(), parent.x_valid, parent.y_valid,
                                  parent.protected_valid, parent.col, "first")
    history_before = list(grand.history)
    x = np.ones((2, 3))
    child = make_repaired_dataset(grand, x, np.array([1, 0]), np.array([0, 1]), grand.x_valid, grand.y_valid,
                                  grand.protected_valid, grand.col, "second")
    assert grand.history == history_before and len(history_before) == 2
    assert child.history[:2] == history_before
    assert child.history[2] == (child.id, "second", child.checksum) and child.name == "second"
    assert child.x_train is x and not x.flags.writeable
    assert child.x_valid is parent.x_valid and child.col is parent.col
    assert child.distances_train is None and child.indices_valid is None and child.id != grand.id


# ------------------------------------------------------------------ the steps

class SeededPipeline(Pipeline):
    def __init__(self, steps, store=None, inherit_store=None, random_seed=4):
        self.random_seed = random_seed
        super().__init__("Repair", steps=steps, store=store, inherit_store=inherit_store)


def segmented_store(parent=None, **entries):
    store = Store(parent_store=parent) if parent is not None else Store()
    dataset = parent_dataset(80)
    n = len(dataset.y_train)
    masks = {"c0": np.arange(n) % 2 == 0, "c1": np.arange(n) % 2 == 1, "low": np.arange(n) < 30}
    values = dict(dataset=dataset, bias_params=BIAS, segment_labels=masks,
                  all_segment_labels=["c0", "c1", "low", "c0"], biased_segment_labels=["c1"])
    values.update(entries)
    for key, value in values.items():
        setattr(store, key, value)
    return store


def expected_blocks(store, labels, ratio=1, seed=4):
    ds = store.dataset
    parts = [numpy_resample_group(ds.x_train[m], ds.y_train[m], ds.protected_train[m], 1, 0, 1, 0, ratio, seed)
             for m in (store.segment_labels[s] for s in labels)]
    return [np.concatenate([p[i] for p in parts]) for i in range(3)], [p[3] for p in parts]


def errors(caplog):
    return [r for r in caplog.records if r.levelno >= logging.WARNING and r.name.startswith("ruvo_core.pipeline.")]


@pytest.mark.parametrize("step, labels", [
    (ResampleUnbiasedSegmentsStep(), ["c0", "low"]),
    (ResampleBiasedSegmentsStep(ratio_resample=0.5), ["c1"]),
    (ResampleUnbiasedSegmentsStep(feature_list=["low", "c1"]), ["low", "c1"]),
])
def test_listed_steps_build_and_file_the_repaired_dataset(step, labels):
    store = segmented_store(repaired_datasets=["older"])
    p = SeededPipeline([step], store=store, random_seed=3)
    p.run()
    assert p.state is PipelineState.COMPLETE and step.feature_list == labels
    name = type(step).__name__
    assert store.thresholds == [(name, "ratio_resample", step.ratio_resample)]
    older, repaired = store.repaired_datasets
    assert older == "older" and repaired.name == name
    (x, y, protected), indices = expected_blocks(store, labels, step.ratio_resample, 3)
    assert np.array_equal(repaired.x_train, x) and np.array_equal(repaired.y_train, y)
    assert np.array_equal(repaired.protected_train, protected)
    parent = store.dataset
    assert (repaired.x_valid is parent.x_valid and repaired.y_valid is parent.y_valid
            and repaired.protected_valid is parent.protected_valid and repaired.col is parent.col)
    assert repaired.history[:-1] == parent.history
    assert list(store.resampling_indx) == labels
    for got, want in zip(store.resampling_indx.values(), indices):
        assert all(np.array_equal(g, w) for g, w in zip(got, want))


def test_repaired_training_set_keeps_only_the_two_named_groups():
    data, label, protected = make_rows((8, 10, 20, 6), extra=9)  # nine rows of a third group, 2
    col = {"features_col": np.array(["a", "b", "c"]), "cat_col": [], "cont_col": ["a", "b", "c"]}
    dataset = Dataset(x_train=data, y_train=label, protected_train=protected, x_valid=data[:6], y_valid=label[:6],
                      protected_valid=protected[:6], col=col, name="three groups")
    store = segmented_store(dataset=dataset, segment_labels={"all": np.ones(len(label), bool)},
                            all_segment_labels=["all"], biased_segment_labels=["none"])
    SeededPipeline([ResampleUnbiasedSegmentsStep()], store=store).run()
    [repaired] = store.repaired_datasets
    assert set(repaired.protected_train) == {0, 1} and 2 in set(protected)
    assert set(repaired.protected_valid) == set(protected[:6])


def test_biased_step_keeps_the_store_list_and_later_runs_reuse_the_derived_lists():
    store = segmented_store()
    biased, unbiased = ResampleBiasedSegmentsStep(), ResampleUnbiasedSegmentsStep()
    p = SeededPipeline([biased, unbiased], store=store)
    p.run()
    assert biased.feature_list is store.biased_segment_labels and unbiased.feature_list == ["c0", "low"]
    first = store.resampling_indx
    store.biased_segment_labels = ["low"]
    store.all_segment_labels = ["low"]
    p.run()
    assert biased.feature_list == ["c1"] and unbiased.feature_list == ["c0", "low"]
    assert len(store.repaired_datasets) == 4 and store.resampling_indx is not first
    assert [r[0] for r in store.thresholds] == ["ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep"] * 2


def test_repaired_datasets_go_to_the_ancestor_list_or_a_new_own_list():
    ancestor = segmented_store(repaired_datasets=[])
    child = Store(parent_store=ancestor)
    SeededPipeline([ResampleUnbiasedSegmentsStep()], store=child).run()
    assert len(ancestor.repaired_datasets) == 1 and "repaired_datasets" not in child._db
    assert "resampling_indx" in child._db and "resampling_indx" not in ancestor._db

    lone = segmented_store()
    SeededPipeline([ResampleUnbiasedSegmentsStep()], store=lone).run()
    assert len(lone.repaired_datasets) == 1


E1 = ("failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
      "ResampleBiasedSegmentsStep")
E2 = ("failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of "
      "biased segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep")
E3 = ("Failed to resample segment during" + " " * 20 + "ResampleBiasedSegmentsStep because there is no mask"
      + " " * 20 + "to define it in pipeline.store.segment_labels[seg]")
E4 = ("Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
      "pipeline.store.segment_labels[seg]")


@pytest.mark.parametrize("step, missing, message, state", [
    (ResampleBiasedSegmentsStep(), "biased_segment_labels", E1, PipelineState.COMPLETE),
    (ResampleUnbiasedSegmentsStep(), "biased_segment_labels", E2, PipelineState.COMPLETE),
    (ResampleUnbiasedSegmentsStep(), "all_segment_labels", E2, PipelineState.COMPLETE),
    # every segment skipped: the join of no blocks then fails the step
    (ResampleBiasedSegmentsStep(feature_list=["c0", "c1"]), "segment_labels", E3, PipelineState.FAILED),
    (ResampleUnbiasedSegmentsStep(feature_list=["c0", "c1"]), "segment_labels", E4, PipelineState.FAILED),
])
def test_missing_inputs_log_exact_messages(caplog, step, missing, message, state):
    store = segmented_store()
    delattr(store, missing)
    feature_list = step.feature_list
    p = SeededPipeline([step], store=store)
    p.run()
    assert p.state is state
    logged = [r for r in errors(caplog) if r.getMessage() != "Execution failed."]
    expected = 2 if feature_list else 1
    assert [r.getMessage() for r in logged[:expected]] == [message] * expected
    assert all(r.levelno == logging.ERROR and r.exc_info[0] is AttributeError for r in logged[:expected])
    assert step.feature_list is feature_list
    assert len(store.thresholds) == 1
    assert "repaired_datasets" not in store._db and "resampling_indx" not in store._db


@pytest.mark.parametrize("step", [ResampleBiasedSegmentsStep(), ResampleUnbiasedSegmentsStep()],
                         ids=["biased", "unbiased"])
@pytest.mark.parametrize("bias_values, counted", [
    ({"c0": float("nan"), "c1": -0.5, "low": np.float64("nan")}, "; the values of 1 of the 3 segments scored are not NaN."),
    (None, "; no segment was scored (see the error of RankBiasedSegmentsStep)."),
], ids=["scored", "unscored"])
def test_no_flagged_segment_is_explained_after_the_error(caplog, step, bias_values, counted):
    store = segmented_store()
    delattr(store, "biased_segment_labels")
    if bias_values is not None:
        store.segment_bias_metrics = bias_values
    p = SeededPipeline([step], store=store)
    p.run()
    assert p.state is PipelineState.COMPLETE and step.feature_list is None
    error, why = errors(caplog)
    assert error.getMessage() == (E1 if isinstance(step, ResampleBiasedSegmentsStep) else E2)
    assert why.levelno == logging.WARNING
    text = why.getMessage()
    assert text.startswith(f"No segment was flagged as biased, so {type(step).__name__} has nothing to resample")
    for name in ("RankBiasedSegmentsStep", "above 0", "cutoff", counted, "validation rows", "nr_groups", "group_def"):
        assert name in text


@pytest.mark.parametrize("step, store_change, error", [
    (ResampleUnbiasedSegmentsStep(), dict(biased_segment_labels=["c0", "c1", "low"]), ValueError),
    (ResampleBiasedSegmentsStep(feature_list=[]), {}, ValueError),
    (ResampleBiasedSegmentsStep(feature_list=["nope"]), {}, KeyError),
    (ResampleBiasedSegmentsStep(feature_list=["c0"]), dict(segment_labels={"c0": np.ones(3, bool)}), IndexError),
    (ResampleCustomSegmentsStep(), {}, AttributeError),
])
def test_failures_leave_only_the_thresholds_record(caplog, step, store_change, error):
    store = segmented_store(**store_change)
    p = SeededPipeline([step], store=store)
    p.run()
    assert p.state is PipelineState.FAILED
    failure = [r for r in caplog.records if r.getMessage() == "Execution failed."]
    assert failure and any(r.exc_info and r.exc_info[0] is error for r in caplog.records)
    assert len(store.thresholds) == 1
    assert "repaired_datasets" not in store._db and "resampling_indx" not in store._db


def test_pipeline_without_random_seed_fails_at_the_first_segment():
    store = segmented_store()
    p = Pipeline("Plain", steps=[ResampleUnbiasedSegmentsStep()], store=store)
    p.run()
    assert p.state is PipelineState.FAILED and len(store.thresholds) == 1


W1 = "Length of mask for segment is shorter than the length of the training dataset"


def test_custom_step_skips_masks_of_the_wrong_length(caplog):
    store = segmented_store()
    n = len(store.dataset.x_train)
    step = ResampleCustomSegmentsStep(segment_masks={"short": np.ones(n - 1, bool), "long": np.ones(n + 1, bool)})
    p = SeededPipeline([step], store=store)
    p.run()
    assert p.state is PipelineState.COMPLETE
    assert [(r.levelno, r.getMessage()) for r in errors(caplog)] == [(logging.WARNING, W1)] * 2
    assert store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 1)]
    assert "repaired_datasets" not in store._db and "resampling_indx" not in store._db


# Masks of the right length that are no boolean row mask: numpy would read integers as
# row positions (rows 0 and 1 drawn over and over).
NOT_BOOLEAN = {
    "0/1 integers": (lambda m: m.astype(np.int64), "int64", "(N,)"),
    "0/1 list": (lambda m: m.astype(int).tolist(), "int64", "(N,)"),
    "floats": (lambda m: m.astype(np.float32), "float32", "(N,)"),
    "texts": (lambda m: m.astype(str), "<U5", "(N,)"),
    "column": (lambda m: m[:, None], "bool", "(N, 1)"),
    "nullable boolean": (lambda m: __import__("pandas").array(m, dtype="boolean"), "boolean", "(N,)"),
    # Without a length: one value for every row, or none.
    "0-d array": (lambda m: np.array(True), "bool", "()"),
    "numpy bool": (lambda m: np.bool_(True), "bool", "()"),
    "True": (lambda m: True, "bool", "()"),
    "None": (lambda m: None, "object", "()"),
}


@pytest.mark.parametrize("kind", NOT_BOOLEAN)
def test_custom_step_leaves_out_a_mask_that_is_not_boolean(caplog, kind):
    store = segmented_store()
    n = len(store.dataset.x_train)
    odd = np.arange(n) % 2 == 1
    make, dtype, shape = NOT_BOOLEAN[kind]
    step = ResampleCustomSegmentsStep(segment_masks={"first_half": make(np.arange(n) < n // 2), "odd": odd})
    SeededPipeline([step], store=store).run()
    assert [(r.levelno, r.getMessage()) for r in errors(caplog)] == [(
        logging.WARNING, "Mask for segment 'first_half' is not a boolean mask over the training rows (dtype %s, "
        "shape %s): the segment is left out" % (dtype, shape.replace("N", str(n))))]
    repaired, = store.repaired_datasets
    assert list(store.resampling_indx) == ["odd"]
    ds = store.dataset
    alone = resample_group(ds.x_train[odd], ds.y_train[odd], ds.protected_train[odd], 1, 0, 1, 0, 1, 4)
    assert np.array_equal(repaired.x_train, alone[0])


@pytest.mark.parametrize("form", [list, tuple, __import__("pandas").Series])
def test_custom_step_reads_boolean_masks_of_any_form_alike(form):
    results = []
    for wrap in (np.asarray, form):
        store = segmented_store()
        odd = np.arange(len(store.dataset.x_train)) % 2 == 1
        SeededPipeline([ResampleCustomSegmentsStep(segment_masks={"odd": wrap(odd.tolist())})], store=store).run()
        results.append(store.repaired_datasets[0].x_train)
    assert np.array_equal(*results)


@pytest.mark.parametrize("names", [["odd"], ["odd", "bad", 7]])
def test_custom_step_resamples_the_given_masks(names):
    store = segmented_store()
    n = len(store.dataset.x_train)
    all_masks = {"odd": np.arange(n) % 2 == 1, "bad": np.ones(2, bool), 7: np.arange(n) > 50}
    step = ResampleCustomSegmentsStep(ratio_resample=0.7, segment_masks={k: all_masks[k] for k in names})
    SeededPipeline([step], store=store).run()
    repaired, = store.repaired_datasets
    used = [k for k in names if k != "bad"]
    ds = store.dataset
    parts = [resample_group(ds.x_train[all_masks[k]], ds.y_train[all_masks[k]], ds.protected_train[all_masks[k]],
                            1, 0, 1, 0, 0.7, 4) for k in used]
    assert np.array_equal(repaired.x_train, np.concatenate([q[0] for q in parts]))
    assert np.array_equal(repaired.y_train, np.concatenate([q[1] for q in parts]))
    assert repaired.name == "ResampleCustomSegmentsStep" and list(store.resampling_indx) == used


def test_constructors_and_extra_keywords():
    for cls, second in ((ResampleBiasedSegmentsStep, "feature_list"), (ResampleUnbiasedSegmentsStep, "feature_list"),
                        (ResampleCustomSegmentsStep, "segment_masks")):
        step = cls()
        assert vars(step) == {"ratio_resample": 1, second: None} and repr(step) == "<Step: %s>" % cls.__name__
        assert vars(cls(0.5, [1])) == {"ratio_resample": 0.5, second: [1]}
        assert getattr(ruvo_core.pipelines, cls.__name__) is cls is getattr(ruvo_core, cls.__name__)
    store = segmented_store()
    step = ResampleUnbiasedSegmentsStep()
    assert step.execute(logging.getLogger("ruvo_core.pipeline.x"), SeededPipeline([], store=store), extra=1) is None
    assert len(store.repaired_datasets) == 1
