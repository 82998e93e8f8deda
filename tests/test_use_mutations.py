"""The object fuzzer's changes aimed at what using a loaded pipeline costs write what
their one-line descriptions say."""
import pickle
import random
import re

import numpy as np
import pytest

from test_db_safe_load import TOOLS


@pytest.fixture
def use_mutations(monkeypatch):
    monkeypatch.syspath_prepend(TOOLS)
    import use_mutations

    return use_mutations


def changed(graph, kind, want, seeds=200):
    """(description, unpickled root) of the first seed whose change of `kind` says `want`."""
    from edge_mutations import Absent

    for seed in range(seeds):
        overrides = {}
        try:
            what = kind(graph, overrides, random.Random(seed))
        except Absent:  # drawn a form the graph holds nothing for
            continue
        if want in what:
            return what, pickle.loads(graph.dumps(overrides))
    raise AssertionError(f"no seed in {seeds} writes {want!r}")


def graph_of(value):
    import reduce_graph

    return reduce_graph.Graph(value)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 4))
    return x, (x[:, 0] > 0).astype(float)


@pytest.fixture(scope="module")
def forest(data):
    from sklearn.ensemble import RandomForestClassifier

    return RandomForestClassifier(n_estimators=3, max_depth=3, random_state=0).fit(*data)


@pytest.fixture(scope="module")
def logistic(data):
    from sklearn.linear_model import LogisticRegression

    return LogisticRegression().fit(*data)


SHARED = {  # form: the items of one level
    "slice": lambda v: [v.start, v.stop, v.step],
    "tuple": list, "list": list, "Series": list, "BiasParams": list, "array": list,
    "dict": lambda v: list(v.values()),
    "estimator": lambda v: [v.tol, v.C],
    "tree": lambda v: [v.max_depth, v.min_samples_split],
    "DataFrame": lambda v: list(v["a"]),
    "Store": lambda v: list(v._db.values()),
}


@pytest.mark.parametrize("form", sorted(SHARED))
def test_a_shared_graph_holds_one_object_per_level(use_mutations, form):
    assert sorted(SHARED) == sorted(use_mutations.SHARED_FORMS)
    graph = graph_of({"other": 0})
    new = graph.template(use_mutations.shared_graph(form, 30, 2))
    blob = graph.dumps({(id(graph.root), ("v", "other")): new})
    value, depth = pickle.loads(blob)["other"], 0
    while value is not None:
        items = SHARED[form](value)
        # A plain flag: the text of a level takes as long as what the graph is there for.
        shared = len(items) >= 2 and all(item is items[0] for item in items)
        assert shared, (form, depth)
        value, depth = items[0], depth + 1
    assert depth == 30
    assert len(blob) < 30 * 2_000


def test_a_shared_graph_goes_into_a_stored_metric_dict(use_mutations):
    import ruvo_core

    store = ruvo_core.Store.__new__(ruvo_core.Store)
    store.__dict__.update(_db={"computed_metrics": {"Base": [{"tpr": 0.5}]}}, _pipeline_name="p", _parent_store=None)
    what, loaded = changed(graph_of([store]), use_mutations.shared_graphs, "one more entry 'victim'")
    assert what.startswith("[shared graphs] list[0]<Store>.state['_db']['computed_metrics']: one more entry")
    metrics = loaded[0]._db["computed_metrics"]
    assert list(metrics) == ["Base", "victim"] and metrics["Base"] == [{"tpr": 0.5}]


def test_a_shared_graph_anywhere_is_described_by_its_form(use_mutations):
    from sklearn.linear_model import LogisticRegression

    what, loaded = changed(graph_of(LogisticRegression()), use_mutations.shared_graphs, "")
    form = re.fullmatch(r"\[shared graphs\] LogisticRegression\.state\['\w+'\]: .* -> (\w+) made of the one below "
                        r"\d times, (\d+) levels deep", what)
    assert form and form[1] in SHARED and int(form[2]) in use_mutations.LEVELS


@pytest.mark.parametrize("want, splits", [("(a chain of 500 splits) ", 500), ("one tree 2000 times", 0)])
def test_a_forest_holds_one_tree_many_times(use_mutations, forest, data, want, splits):
    what, loaded = changed(graph_of({"model": forest}), use_mutations.shared_members, want)
    n = int(re.search(r" (\d+) times", what)[1])
    trees = loaded["model"].estimators_
    assert (len(trees), loaded["model"].n_estimators) == (n, n)
    assert all(tree is trees[0] for tree in trees)
    if splits:
        assert (trees[0].tree_.max_depth, trees[0].tree_.node_count) == (splits, 2 * splits + 1)
        # Every row walks the chain to its last leaf.
        assert set(trees[0].apply(data[0].astype(np.float32))) == {2 * splits}


def test_a_boosting_holds_one_tree_many_times_where_a_model_stood(use_mutations, logistic):
    what, loaded = changed(graph_of({"model_fitted": logistic}), use_mutations.shared_members,
                           "GradientBoostingClassifier")
    n = int(re.search(r" (\d+) times", what)[1])
    model = loaded["model_fitted"]
    assert type(model).__name__ == "GradientBoostingClassifier" and model.estimators_.shape == (n, 1)
    assert (model.n_estimators, model.n_features_in_) == (n, logistic.n_features_in_)
    assert all(tree is model.estimators_[0, 0] for tree in model.estimators_[:, 0])


def callables_in(value):
    if callable(value):
        return [value]
    items = value.values() if type(value) is dict else value if type(value) in (list, tuple) else ()
    return [f for item in items for f in callables_in(item)]


@pytest.mark.parametrize("seed", range(12))
def test_a_callable_is_placed_in_an_estimator_parameter(use_mutations, seed):
    from xgboost import XGBClassifier

    graph = graph_of({"model": XGBClassifier(n_estimators=3)})
    overrides = {}
    what = use_mutations.param_callables(graph, overrides, random.Random(seed))
    name, into = re.search(r": (\w+) = .* in the (state|kwargs) of a XGBClassifier", what).groups()
    state = vars(pickle.loads(graph.dumps(overrides))["model"])
    found = callables_in((state["kwargs"] if into == "kwargs" else state)[name])
    assert found and all(f"{f.__module__}.{f.__qualname__}" in what for f in found)


def test_a_store_entry_becomes_another_kind(use_mutations):
    import ruvo_core

    store = ruvo_core.Store.__new__(ruvo_core.Store)
    store.__dict__.update(_db={"computed_metrics": {"a": [{"b": 1.0}]}, "thresholds": [(1, 2)]},
                          _pipeline_name="p", _parent_store=None)
    graph = graph_of({"store": store})
    for seed in range(20):
        overrides = {}
        what = use_mutations.store_kinds(graph, overrides, random.Random(seed))
        key = re.match(r"\[store kinds\] dict\['store'\]<Store>\.state\['_db'\]\['(\w+)'\]: ", what)[1]
        db = pickle.loads(graph.dumps(overrides))["store"]._db
        assert db[key] != store._db[key] and {k: v for k, v in db.items() if k != key} == \
            {k: v for k, v in store._db.items() if k != key}


def fake_pipeline(**state):
    """A pipeline made without its constructor, which would record it in a database."""
    import ruvo_core

    out = ruvo_core.Pipeline.__new__(ruvo_core.Pipeline)
    out.__dict__.update(state)
    return out


def reaches_itself(pipe, path=()):
    if any(pipe is p for p in path):
        return True
    inner = list(getattr(pipe, "steps", [])) + [getattr(pipe, k, None) for k in
                                                 ("identify_pipeline", "repair_pipeline", "data_pipeline",
                                                  "debias_pipeline")]
    return any(reaches_itself(p, path + (pipe,)) for p in inner if hasattr(p, "steps"))


@pytest.mark.parametrize("seed", range(12))
def test_a_pipeline_is_made_to_reach_itself(use_mutations, seed):
    identify = fake_pipeline(steps=[], store=None, name="identify")
    top = fake_pipeline(steps=[identify], store=None, identify_pipeline=identify, name="top")
    assert not reaches_itself(top)
    graph = graph_of(top)
    overrides = {}
    what = use_mutations.self_references(graph, overrides, random.Random(seed))
    assert what.startswith("[self references] ") and reaches_itself(pickle.loads(graph.dumps(overrides)))


def test_a_tree_states_a_huge_feature_count_with_its_estimators(use_mutations, forest):
    what, loaded = changed(graph_of({"model": forest}), use_mutations.stated_counts, ": n_features = ")
    value = int(re.search(r"n_features = (\d+)", what)[1])
    model = loaded["model"]
    assert [(t.tree_.n_features, t.n_features_in_) for t in model.estimators_] == [(value, value)] * 3
    assert model.n_features_in_ == value and what.endswith("in 3 trees, and n_features_in_/n_features_ of 4 estimators")


def test_a_dummy_classifier_states_a_huge_constant(use_mutations, logistic):
    what, loaded = changed(graph_of({"model_fitted": logistic}), use_mutations.stated_counts, "DummyClassifier")
    width, rows = map(int, re.search(r"\[(?:list\()?range\((\d+)\)\)?\] \* (\d+)$", what).groups())
    dummy = loaded["model_fitted"]
    assert (type(dummy).__name__, list(dummy.classes_)) == ("DummyClassifier", list(logistic.classes_))
    assert len(dummy.constant) == rows and all(r is dummy.constant[0] for r in dummy.constant)
    assert list(dummy.constant[0]) == list(range(width))


def store_with_table():
    import pandas as pd
    import ruvo_core

    store = ruvo_core.Store.__new__(ruvo_core.Store)
    store.__dict__.update(_db={"computed_metrics": {"a": [{"b": 1.0}]}, "profiler_dataframe_clean":
                               pd.DataFrame({"x": [1, 2]})}, _pipeline_name="p", _parent_store=None)
    return store


@pytest.mark.parametrize("seed", range(8))
def test_a_walked_call_holds_one_item_many_times_kept_or_popped(use_mutations, seed):
    """Read from the opcodes: unpickling the call would do the walk the loader refuses."""
    import pickletools

    graph = graph_of({"store": store_with_table()})
    overrides = {}
    what = use_mutations.walked_calls(graph, overrides, random.Random(seed))
    module, name, holder, n, fate = re.search(r"\[(\w+)\.(\w+) over an? ([\w -]+) of (\d+) references to .*, "
                                              r"(kept|popped)\]$", what).groups()
    ops = [(op.name, arg) for op, arg, _ in pickletools.genops(graph.dumps(overrides))]
    assert ("STACK_GLOBAL", None) in ops or any(arg == f"{module} {name}" for _, arg in ops)
    assert f"'{name}'" in repr(ops) or f"{module} {name}" in repr(ops)
    # One item, then a memo reference to it at every other place (a categorical's are codes).
    assert holder == "categorical" or sum(op in ("BINGET", "LONG_BINGET") for op, _ in ops) >= int(n) - 1
    # A pickler writes POP only where the change drops the call's result.
    assert any(op == "POP" for op, _ in ops) == (fate == "popped")


@pytest.mark.parametrize("seed", range(8))
def test_coded_parts_pick_one_costly_item_with_every_code(use_mutations, seed):
    import pandas as pd

    graph = graph_of({"store": store_with_table()})
    overrides = {}
    what = use_mutations.coded_parts(graph, overrides, random.Random(seed))
    loaded = pickle.loads(graph.dumps(overrides))
    form, n = re.search(r"a ([\w -]+) of (\d+) codes picking", what).groups()
    db = loaded["store"]._db
    value = db["computed_metrics"]["victim"][0] if "victim" in what else db["profiler_dataframe_clean"]
    coded = value.index if form in ("categorical index", "multi-index level") else \
        (value["a"] if isinstance(value, pd.DataFrame) else value).array
    codes, labels = (coded.codes[0], coded.levels[0]) if form == "multi-index level" else (coded.codes, coded.categories)
    assert len(codes) == int(n) and set(codes) == {0} and len(labels) == 1
