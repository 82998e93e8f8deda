"""The resampling steps gather every segment's drawn rows from the training arrays in one
pass; replacing resample_group (here by a wrapper around itself) makes them copy, resample
and join each segment instead. Both must give the same repaired arrays, bit for bit and in
layout, the same resampling_indx and the same thresholds record."""
import logging
import os
import pickle
import textwrap
import tracemalloc
import types

import numpy as np
import pytest

import ruvo_core.pipelines.steps as steps_module
from child_cases import outcomes_fixture
from ruvo_core import BiasParams, Store
from ruvo_core.dataset import Dataset
from ruvo_core.pipelines.steps import (ResampleBiasedSegmentsStep, ResampleCustomSegmentsStep,
                                       ResampleUnbiasedSegmentsStep)

LOG = logging.getLogger("ruvo_core.pipeline.paths")


def per_segment(monkeypatch):
    original = steps_module.resample_group
    monkeypatch.setattr(steps_module, "resample_group", lambda *args, **kwargs: original(*args, **kwargs))


COLUMNS = {
    "int64": lambda a: a.astype(np.int64),
    "int8": lambda a: a.astype(np.int8),
    "bool": lambda a: a == 1,
    "float64": lambda a: a.astype(np.float64),
    "float32": lambda a: a.astype(np.float32),  # groups found by numpy's masks
    "unpickled": lambda a: pickle.loads(pickle.dumps(a.astype(np.float64))),  # a dtype equal to float64's, not it
}

X_KINDS = {
    "float64": lambda x: x,
    "unpickled": lambda x: pickle.loads(pickle.dumps(x)),
    "float32": lambda x: x.astype(np.float32),
    "int64": lambda x: (x * 10).astype(np.int64),
    "int8": lambda x: (x * 10).astype(np.int8),
    "bool": lambda x: x > 0,
    "complex": lambda x: x + 1j,
    "fortran": np.asfortranarray,
    "strided": lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    "reversed-rows": lambda x: x[::-1],
    "no-columns": lambda x: x[:, :0],
    "big-endian": lambda x: x.astype(">f8"),
    "metadata": lambda x: x.astype(np.dtype(np.float64, metadata={"unit": "m"})),
    "object": lambda x: x.astype(object),
}


BIAS = {
    "ints": (1, 0, 1, 0),
    "numpy": (np.int64(1), np.int64(0), np.int64(1), np.int64(0)),  # what EncodeLabels leaves
    "floats": (np.float64(1), 0.0, True, False),
}


def make_store(rows=240, x_kind="float64", label_kind="int64", protected_kind="int64", seed=0, bias="ints"):
    rng = np.random.default_rng(seed)
    protected = (rng.random(rows) < 0.35).astype(np.int64)
    label = (rng.random(rows) < np.where(protected == 1, 0.6, 0.3)).astype(np.int64)
    x = X_KINDS[x_kind](rng.standard_normal((rows, 4)))
    label, protected = COLUMNS[label_kind](label), COLUMNS[protected_kind](protected)
    index = np.arange(rows)
    masks = {  # overlapping; one empty, one with a single group, one with a single outcome
        "all": np.ones(rows, bool), "even": index % 2 == 0, "low": index < rows // 3, "empty": index < 0,
        "privileged": protected == 1, "positive": label == 1, 7: index % 5 == 1,
    }
    col = {"features_col": np.array(["a", "b", "c", "d"]), "cat_col": [], "cont_col": ["a", "b", "c", "d"]}
    store = Store()
    store.dataset = Dataset(x_train=x, y_train=label, protected_train=protected, x_valid=x[:5], y_valid=label[:5],
                            protected_valid=protected[:5], col=col, name="base")
    store.bias_params = BiasParams("sex", *BIAS[bias])
    store.segment_labels = masks
    store.all_segment_labels = list(masks) + ["even"]
    store.biased_segment_labels = ["low", "privileged"]
    return store


STEPS = {
    "unbiased": lambda ratio, masks: ResampleUnbiasedSegmentsStep(ratio_resample=ratio),
    "biased": lambda ratio, masks: ResampleBiasedSegmentsStep(ratio_resample=ratio),
    "listed": lambda ratio, masks: ResampleUnbiasedSegmentsStep(ratio, feature_list=["positive", 7, "empty", "all"]),
    "custom": lambda ratio, masks: ResampleCustomSegmentsStep(ratio_resample=ratio, segment_masks=masks),
    "custom-one": lambda ratio, masks: ResampleCustomSegmentsStep(ratio_resample=ratio,
                                                                  segment_masks={"even": masks["even"]}),
}


def run(step_kind, ratio, monkeypatch=None, store_args=None, masks=None, seed=4):
    store = make_store(**(store_args or {}))
    if masks is not None:
        store.segment_labels = masks(store.segment_labels)
    if monkeypatch is not None:
        with monkeypatch.context() as m:
            per_segment(m)
            return run_on(store, step_kind, ratio, seed)
    return run_on(store, step_kind, ratio, seed)


def run_on(store, step_kind, ratio, seed):
    step = STEPS[step_kind](ratio, store.segment_labels)
    step.execute(LOG, types.SimpleNamespace(store=store, random_seed=seed))
    return store


def assert_same_outputs(got, want):
    a, b = got.repaired_datasets[-1], want.repaired_datasets[-1]
    for g, w in ((a.x_train, b.x_train), (a.y_train, b.y_train), (a.protected_train, b.protected_train)):
        assert type(g) is type(w) and g.dtype == w.dtype and g.dtype.metadata == w.dtype.metadata
        assert g.shape == w.shape and g.strides == w.strides
        assert g.flags.c_contiguous == w.flags.c_contiguous and g.flags.f_contiguous == w.flags.f_contiguous
        assert np.array_equal(g, w) if g.dtype.hasobject else g.tobytes() == w.tobytes()
    assert list(got.resampling_indx) == list(want.resampling_indx)
    for key, parts in want.resampling_indx.items():
        assert type(got.resampling_indx[key]) is tuple and len(got.resampling_indx[key]) == 4
        for g, w in zip(got.resampling_indx[key], parts):
            assert g.dtype == w.dtype and np.array_equal(g, w)
    assert got.thresholds == want.thresholds


@pytest.mark.parametrize("x_kind", list(X_KINDS))
@pytest.mark.parametrize("ratio", [0, 0.5, 1, 0.3])
@pytest.mark.parametrize("step_kind", list(STEPS))
def test_one_pass_equals_per_segment_for_every_step_and_training_array(monkeypatch, step_kind, ratio, x_kind):
    args = dict(x_kind=x_kind)
    assert_same_outputs(run(step_kind, ratio, store_args=args), run(step_kind, ratio, monkeypatch, args))


@pytest.mark.parametrize("label_kind, protected_kind", [
    ("int64", "int64"), ("int8", "bool"), ("bool", "int8"), ("float64", "float64"), ("float32", "int64"),
    ("int64", "float32"), ("unpickled", "unpickled"),
])
@pytest.mark.parametrize("bias", list(BIAS))
@pytest.mark.parametrize("step_kind", ["unbiased", "custom", "custom-one"])
def test_one_pass_equals_per_segment_for_label_and_protected_dtypes(monkeypatch, step_kind, bias, label_kind,
                                                                    protected_kind):
    args = dict(label_kind=label_kind, protected_kind=protected_kind, seed=3, bias=bias)
    assert_same_outputs(run(step_kind, 0.7, store_args=args), run(step_kind, 0.7, monkeypatch, args))


MASK_CHANGES = {
    # segments the one pass cannot read sit between those it can: their blocks are
    # built as before and joined with the others in order
    "positions": lambda m: {**m, "even": np.flatnonzero(m["even"])},
    "list": lambda m: {**m, "low": list(m["low"])},
    "strided-view": lambda m: {**m, "low": np.repeat(m["low"], 2)[::2]},
    "uint8": lambda m: {**m, "even": m["even"].astype(np.uint8)},
}


@pytest.mark.parametrize("change", list(MASK_CHANGES))
@pytest.mark.parametrize("step_kind", ["unbiased", "listed", "custom"])
def test_masks_of_other_kinds_mixed_with_plain_ones(monkeypatch, step_kind, change):
    masks = MASK_CHANGES[change]
    assert_same_outputs(run(step_kind, 1, masks=masks), run(step_kind, 1, monkeypatch, masks=masks))


@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("step_kind", ["unbiased", "custom"])
def test_large_output_over_several_threads(monkeypatch, step_kind, threads):
    monkeypatch.setenv("OMP_NUM_THREADS", threads)
    args = dict(rows=120_000, x_kind="fortran")
    got = run(step_kind, 1, store_args=args)
    repaired = got.repaired_datasets[-1]
    # enough output for three threads of 4 MiB each
    assert repaired.x_train.nbytes + repaired.y_train.nbytes + repaired.protected_train.nbytes > 3 * 2**22
    assert_same_outputs(got, run(step_kind, 1, monkeypatch, args))


def test_draws_of_another_form_build_the_segment_as_before(monkeypatch):
    """A generator whose draws come back as int32 arrays: those segments are indexed by numpy."""
    original = np.random.default_rng

    class Narrow:
        def __init__(self, seed):
            self.rng = original(seed=seed)

        def __getattr__(self, name):
            return getattr(self.rng, name)

        def choice(self, *args, **kwargs):
            return self.rng.choice(*args, **kwargs).astype(np.int32)

    monkeypatch.setattr(np.random, "default_rng", lambda seed=None: Narrow(seed))
    assert_same_outputs(run("unbiased", 1), run("unbiased", 1, monkeypatch))


def test_one_pass_builds_no_segment_blocks(monkeypatch):
    args = dict(rows=20_000)

    def peak(patch):
        store = make_store(**args)
        tracemalloc.start()
        try:
            with monkeypatch.context() as m:
                if patch:
                    per_segment(m)
                run_on(store, "unbiased", 1, 4)
            return tracemalloc.get_traced_memory()[1], store.repaired_datasets[-1].x_train.nbytes
        finally:
            tracemalloc.stop()

    (one_pass, size), (blocks, _) = peak(False), peak(True)
    assert blocks > 2 * size > one_pass


def drop_low(store):
    del store.segment_labels["low"]


def short_all(store):
    store.segment_labels["all"] = np.ones(3, bool)


ERROR_CASES = {  # store change, step, random seed
    "nothing-to-join": (drop_low, lambda m: ResampleUnbiasedSegmentsStep(feature_list=["low"]), 4),
    "missing-mask-then-bad-seed": (drop_low, lambda m: ResampleUnbiasedSegmentsStep(feature_list=["low", "all"]), -1),
    "mask-of-another-length": (short_all, lambda m: ResampleBiasedSegmentsStep(feature_list=["even", "all"]), 4),
    "custom-mask-of-another-length": (short_all, lambda m: ResampleCustomSegmentsStep(segment_masks=m), 4),
    "no-random-seed": (None, lambda m: ResampleUnbiasedSegmentsStep(), None),
}


@pytest.mark.parametrize("case", list(ERROR_CASES))
def test_errors_and_log_records_stay(monkeypatch, caplog, case):
    change, make_step, seed = ERROR_CASES[case]
    outcomes = []
    for patch in (False, True):
        with monkeypatch.context() as m:
            if patch:
                per_segment(m)
            store = make_store()
            if change:
                change(store)
            pipeline = types.SimpleNamespace(store=store) if seed is None else types.SimpleNamespace(
                store=store, random_seed=seed)
            caplog.clear()
            try:
                make_step(store.segment_labels).execute(LOG, pipeline)
                error = None
            except Exception as e:
                error = (type(e), str(e))
            outcomes.append((store, error, [(r.levelno, r.getMessage()) for r in caplog.records], store.thresholds))
    (got, *rest), (want, *expected) = outcomes
    assert rest == expected
    if rest[0] is None:
        assert_same_outputs(got, want)
    else:
        assert "repaired_datasets" not in got._db and "resampling_indx" not in got._db


# ------------------------------------------------------------------ Python code run mid-step

CHANGES = ["resize-x", "shrink-labels", "resize-mask", "replace-x", "retype-x"]

HOSTILE = textwrap.dedent("""
    import sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    from test_steps_resampling_paths import make_store, run_on

    state = dict(calls=0, at=None, kind=None)
    original = np.random.default_rng

    def act(store):
        state["calls"] += 1
        if state["calls"] != state["at"]:
            return
        ds, kind = store.dataset, state["kind"]
        if kind == "resize-x":
            ds.x_train.resize((10, 4), refcheck=False)
        elif kind == "shrink-labels":
            ds.y_train.resize(5, refcheck=False)
        elif kind == "resize-mask":
            store.segment_labels[next(iter(store.segment_labels))].resize(0, refcheck=False)
        elif kind == "replace-x":
            ds.x_train = np.zeros((3000, 4), dtype=np.int8)
        elif kind == "retype-x":
            ds.x_train.dtype = np.int64

    def hooked_store(hook):
        np.random.default_rng = original
        store = make_store(rows=3000)
        for name in ("x_train", "y_train"):
            getattr(store.dataset, name).flags.writeable = True

        class Key(str):
            def __hash__(self):
                act(store)
                return str.__hash__(self)

        class Hooked:
            def __init__(self, seed):
                self.rng = original(seed=seed)

            def choice(self, *args, **kwargs):
                act(store)
                return self.rng.choice(*args, **kwargs)

        if hook == "key":
            store.segment_labels = {{Key(k): v for k, v in store.segment_labels.items() if isinstance(k, str)}}
            store.all_segment_labels = list(store.segment_labels)
        else:
            np.random.default_rng = lambda seed=None: Hooked(seed)
        return store

    def run(case):
        hook, at = case
        # a first run counts the calls, to act at the last one
        state.update(calls=0, at=None, kind=None)
        run_on(hooked_store(hook), "unbiased", 1, 4)
        last = state["calls"]
        results = {{}}
        for kind in {kinds!r}:
            state.update(at=last if at == "last" else at, calls=0, kind=kind)
            try:
                store = hooked_store(hook)
                run_on(store, "unbiased", 1, 4)
                x = store.repaired_datasets[-1].x_train
                results[kind] = f"done {{x.shape}} {{x.dtype}}"
            except Exception as e:
                results[kind] = f"raised {{type(e).__name__}} {{e}}"
        np.random.default_rng = original
        return results
""").format(tests=os.path.dirname(os.path.abspath(__file__)), kinds=CHANGES)


def hostile_at(hook, when):
    return "last" if when == "last" else 25 if hook == "key" else 9


HOOKS, WHENS = ["key", "rng"], ["early", "last"]


hostile_outcomes = outcomes_fixture(HOSTILE, [(hook, hostile_at(hook, when)) for when in WHENS for hook in HOOKS])


@pytest.mark.parametrize("hook", HOOKS)
@pytest.mark.parametrize("when", WHENS)
def test_arrays_changed_by_python_code_mid_step_never_crash(hook, when, hostile_outcomes):
    outcome = hostile_outcomes[hook, hostile_at(hook, when)]
    assert outcome.done, outcome
    results = outcome.value
    assert list(results) == CHANGES, results
    for kind in ("resize-x", "shrink-labels", "retype-x"):
        # a later segment's indexing fails as before, or the gather finds the arrays changed
        assert results[kind].startswith("raised"), results
        if when == "last":
            assert "RuntimeError the training arrays changed while their segments were resampled" in results[kind]
    assert results["resize-mask"].startswith("done") and results["replace-x"].startswith("done"), results
