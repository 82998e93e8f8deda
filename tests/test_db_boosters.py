"""Stored rows whose boosters or estimators name counts that their use hands to native
code: thread counts, which are clamped to the CPUs this process may run on, and a
booster's counts (rounds, tree limits, classes, features), which must agree with the
model they belong to. Each table loads and uses its rows in one child process."""
import collections
import copyreg
import io
import json
import math
import os
import pickle

import numpy as np
import pytest

from ruvo_core.db import models
from test_db_safe_load import (ROW_ID, fitted_booster, genuine_data_pipeline, load_each, small_table,  # noqa: F401
                               ubj_key)

CPUS = len(os.sched_getaffinity(0))

PRELUDE = r"""
import json, resource
resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
from ruvo_core.db import events
from ruvo_core.db.models import TRUSTED_MODULES
events.EVENT_HANDLERS.clear()
# k-means loads only with trust; its thread count is clamped all the same.
TRUSTED_MODULES.append("sklearn.cluster._kmeans")
"""

# Loads each row as stored row ROW_ID, then uses it as a victim would: run() (its
# fitting step told not to refit), predict and predict_proba. The outcome of each case
# is the outcome, its message, the thread counts the loaded objects hold and the peak
# memory so far.
USE = r"""

def threads(pipeline):
    model = pipeline.model.model_fitted
    found = {name: getattr(model, name, None) for name in ("n_jobs", "_n_threads")}
    found.update({"kwargs " + k: v for k, v in getattr(model, "kwargs", {}).items()})
    if hasattr(model, "get_booster"):
        found["booster nthread"] = json.loads(model.get_booster().save_config())["learner"]["generic_param"]["nthread"]
    return {k: int(v) for k, v in found.items() if v is not None}


def use(load):
    try:
        pipeline = load()
        found = threads(pipeline)
        x = pipeline.store._db["dataset"].x_valid
        pipeline.model.predict(x)
        if hasattr(pipeline.model.model_fitted, "predict_proba"):
            pipeline.model.model_fitted.predict_proba(x)
        pipeline.run()
        outcome = ["ran", pipeline.state.name, found]
    except Exception as error:
        outcome = refusal(error) + [{}]
    return outcome + [resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10]
"""


def outcomes_of(blobs, tmp):
    """{case: (outcome, message, thread counts, peak bytes)} of USE over the blobs, in one child unless one kills it."""
    return load_each(blobs, tmp, prelude=PRELUDE, use=USE, fill=({}, 0))


def planted(genuine, change, model="xgboost"):
    """The genuine ran pipeline (of the model named) changed, its fitting step told not to refit."""
    pipeline = pickle.loads(genuine[model])
    for step in pipeline.steps:
        if type(step).__name__ == "FitModelStep":
            step.refit = False
    change(pipeline)
    out = io.BytesIO()
    _Pickler(out).dump(pipeline)
    return out.getvalue()


class _Pickler(pickle.Pickler):
    """Pickles a booster given a forged state with that state, as XGBoost would have."""

    def reducer_override(self, obj):
        forged = vars(obj).get("_forged") if hasattr(obj, "__dict__") else None
        return (copyreg.__newobj__, (type(obj),), forged) if forged is not None else NotImplemented


@pytest.fixture(scope="module")
def genuine(genuine_data_pipeline):  # noqa: F811
    """Pickles of a ran data pipeline with the default XGBoost model, and with a forest and k-means."""
    import ruvo_core
    from ruvo_core.db import events
    from sklearn.cluster import KMeans

    pipelines = {"xgboost": genuine_data_pipeline["ran"]}
    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    try:
        for name, model in [("forest", ruvo_core.DefaultRandomForestClassifier()),
                            ("kmeans", ruvo_core.Model(KMeans(n_clusters=2, n_init=1, random_state=0)))]:
            loader = ruvo_core.dataset_loader_from_pandas(
                small_table(), "income",
                bias_params=ruvo_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
                transforms=[ruvo_core.EncodeLabels])
            pipe = ruvo_core.DataPipeline(loader, model=model, name="Genuine")
            pipe.run()
            pipelines[name] = pickle.dumps(pipe)
    finally:
        events.EVENT_HANDLERS.clear()
        events.EVENT_HANDLERS.update(saved)
    return pipelines


def fitted(pipeline):
    return pipeline.model.model_fitted


def with_booster_config(change):
    """The fitted XGBoost model's booster with its configuration's generic parameters changed."""
    def apply(pipeline):
        booster = fitted(pipeline).get_booster()
        config = json.loads(booster.save_config())
        change(config["learner"]["generic_param"])
        booster.load_config(json.dumps(config))
    return apply


def setting(name, value, on=fitted):
    return lambda pipeline: setattr(on(pipeline), name, value)


# Thread counts wherever a row can set them: each loads, clamped into [-CPUS, CPUS].
THREADS = {
    "wrapper n_jobs of 100000": ("xgboost", setting("n_jobs", 100000), {"n_jobs": CPUS}),
    "wrapper n_jobs as a numpy integer": ("xgboost", setting("n_jobs", np.int64(100000)), {"n_jobs": CPUS}),
    "wrapper n_jobs far below zero": ("xgboost", setting("n_jobs", -2**70), {"n_jobs": -CPUS}),
    "wrapper kwargs naming nthread": ("xgboost", setting("kwargs", {"nthread": 100000}), {"kwargs nthread": CPUS}),
    "wrapper kwargs in an OrderedDict": ("xgboost", setting("kwargs", collections.OrderedDict(n_jobs=10**6)),
                                         {"kwargs n_jobs": CPUS}),
    "booster nthread of 1000": ("xgboost", with_booster_config(lambda p: p.update(nthread="1000", n_jobs="1000")),
                                {"booster nthread": CPUS}),
    "forest n_jobs of 100000": ("forest", setting("n_jobs", 100000), {"n_jobs": CPUS}),
    "k-means threads of 100000": ("kmeans", setting("_n_threads", 100000), {"_n_threads": CPUS}),
}

# Thread counts that are no integer: XGBoost would read "100000" with int().
NOT_COUNTS = {
    "wrapper n_jobs as text": ("xgboost", setting("n_jobs", "100000"), "XGBClassifier's n_jobs is not a thread count"),
    "wrapper n_jobs as a float": ("xgboost", setting("n_jobs", 1e5), "XGBClassifier's n_jobs is not a thread count"),
    "wrapper kwargs nthread as text": ("xgboost", setting("kwargs", {"nthread": "100000"}),
                                       "XGBClassifier's nthread is not a thread count"),
    # A list is what a parameter grid tries, never an estimator's own count.
    "wrapper n_jobs as a list": ("xgboost", setting("n_jobs", [4]), "XGBClassifier's n_jobs is not a thread count"),
    "forest n_jobs as an empty list": ("forest", setting("n_jobs", []),
                                       "RandomForestClassifier's n_jobs is not a thread count"),
    # joblib's progress report divides by a negative verbosity into 0: predict() would wait forever.
    **{f"forest verbose {what}": ("forest", setting("verbose", value),
                                  "RandomForestClassifier's verbose is not a bool or a count of 0 or more")
       for what, value in [("of -1000", -1000), ("as a numpy integer of -1", np.int64(-1)), ("as text", "2")]},
}


@pytest.fixture(scope="module")
def thread_outcomes(tmp_path_factory, genuine):
    blobs = {case: planted(genuine, change, model) for case, (model, change, _) in THREADS.items()}
    blobs.update({case: planted(genuine, change, model) for case, (model, change, _) in NOT_COUNTS.items()})
    return outcomes_of(blobs, tmp_path_factory.mktemp("threads"))


@pytest.mark.parametrize("case", sorted(THREADS))
def test_thread_counts_are_clamped_to_the_cpus_of_the_process(thread_outcomes, case):
    outcome, message, found, peak = thread_outcomes.get(case, ("not reached", "", {}, 0))
    assert (outcome, message) == ("ran", "COMPLETE"), (outcome, message)
    expected = THREADS[case][2]
    assert {k: found.get(k) for k in expected} == expected, found
    assert peak < 4 << 30


@pytest.mark.parametrize("case", sorted(NOT_COUNTS))
def test_thread_counts_that_are_no_integer_are_refused(thread_outcomes, case):
    outcome, message, _, _ = thread_outcomes.get(case, ("not reached", "", {}, 0))
    assert outcome == "UnpicklingError", (outcome, message)
    assert message.startswith(f"could not load stored pipeline {ROW_ID}: ") and NOT_COUNTS[case][2] in message, message


def rebuilt(edit, **attributes):
    """Changes the fitted XGBoost model's booster: its model as XGBoost's JSON, edited,
    loaded into a new booster that is given the attributes (as training sets them)."""
    import xgboost

    def apply(pipeline):
        model = fitted(pipeline)
        document = json.loads(model.get_booster().save_raw("json"))
        edit(document["learner"])
        booster = xgboost.Booster(model_file=bytearray(json.dumps(document).encode()))
        vars(booster).update(attributes)
        model._Booster = booster
    return apply


def forged(damage):
    """The fitted XGBoost model's booster pickled with its model bytes changed by damage
    (XGBoost itself would rewrite some of what the change says)."""
    def apply(pipeline):
        booster = fitted(pipeline).get_booster()
        state = booster.__getstate__()
        damage(state["handle"])
        booster._forged = state
    return apply


def text_member(raw, name, value):
    """Every text member `name` given `value`."""
    key = ubj_key(name) + b"SL"
    at = raw.find(key)
    while at >= 0:
        head = at + len(key)
        raw[head:head + 8 + int.from_bytes(raw[head:head + 8], "big")] = len(value).to_bytes(8, "big") + value.encode()
        at = raw.find(key, head)


def no_trees(raw):
    """The gbtree model's trees and their groups removed."""
    start = raw.index(ubj_key("trees") + b"[#L")
    raw[start:raw.index(b"}" + ubj_key("name") + b"S" + ubj_key("gbtree"), start)] = ubj_key("trees") + b"[#L" + bytes(8)
    at = raw.index(ubj_key("tree_info") + b"[#L") + len(ubj_key("tree_info")) + 3
    raw[at:at + 8 + 2 * int.from_bytes(raw[at:at + 8], "big")] = bytes(8)
    text_member(raw, "num_trees", "0")


def trees_of(learner):
    booster = learner["gradient_booster"]
    return booster["gbtree"]["model"] if booster["name"] == "dart" else booster["model"]


def dart(learner, rounds=3):
    """The gbtree model made a dart booster of its first `rounds` trees, each weighed 1."""
    model = learner["gradient_booster"]["model"]
    for key in ("trees", "tree_info"):
        del model[key][rounds:]
    model["gbtree_model_param"]["num_trees"] = str(rounds)
    learner["gradient_booster"] = {"name": "dart", "gbtree": learner["gradient_booster"],
                                   "weight_drop": [1.0] * rounds}


def treeless(num_class="0", objective=None, parallel="1"):
    def edit(learner):
        model = trees_of(learner)
        model["trees"], model["tree_info"] = [], []
        model["gbtree_model_param"].update(num_trees="0", num_parallel_tree=parallel)
        learner["learner_model_param"]["num_class"] = num_class
        learner["attributes"] = {}
        if objective:
            learner["objective"] = {"name": objective, "softmax_multiclass_param": {"num_class": num_class}}
    return edit


def features(count):
    def edit(learner):
        learner["learner_model_param"]["num_feature"] = str(count)
        for tree in trees_of(learner)["trees"]:
            tree["tree_param"]["num_feature"] = str(count)
    return edit


def attribute(**values):
    return lambda learner: learner["attributes"].update(values)


def label_encoder(labels):
    from sklearn.preprocessing import LabelEncoder

    return LabelEncoder().fit(labels)


def both(*edits):
    def edit(learner):
        for change in edits:
            change(learner)
    return edit


# Counts that disagree with the model they belong to: each is refused, naming its row.
COUNTS = {
    "dart of three trees, best iteration 1000": (
        rebuilt(dart, best_iteration=1000, best_ntree_limit=3), "best iteration lies past its rounds"),
    "dart of three trees, best iteration 1000 in its attributes": (
        rebuilt(both(dart, attribute(best_iteration="1000"))), "best iteration lies past its rounds"),
    "gbtree with a best iteration past its rounds": (
        rebuilt(lambda learner: None, best_iteration=10**6), "best iteration lies past its rounds"),
    "best tree limit past its trees": (
        rebuilt(lambda learner: None, best_iteration=0, best_ntree_limit=10**6), "best tree limit lies past its trees"),
    "best tree limit past its trees in its attributes": (
        rebuilt(attribute(best_ntree_limit="1000")), "best tree limit lies past its trees"),
    "binary objective of 3000 classes without trees": (
        forged(lambda raw: (no_trees(raw), text_member(raw, "num_class", "3000"))),
        "class count does not match its objective"),
    "softmax of 3000 classes without trees": (
        rebuilt(treeless("3000", "multi:softprob")), "booster without trees claims tree groups"),
    "a million parallel trees without trees": (
        rebuilt(treeless(parallel="1000000")), "booster without trees claims tree groups"),
    "wrapper of 5 classes and 2 labels": (
        setting("n_classes_", 5), "XGBClassifier's classes_ do not match its n_classes_"),
    "wrapper of 3 classes around a binary booster": (
        lambda p: vars(fitted(p)).update(n_classes_=3, classes_=np.arange(3)),
        "XGBClassifier's n_classes_ does not match its booster"),
    "wrapper of 20000000 rounds": (
        setting("n_estimators", 20000000), "XGBClassifier's n_estimators does not match its booster's rounds"),
    "wrapper of 20000000 parallel trees a round": (
        setting("num_parallel_tree", 20000000),
        "XGBClassifier's num_parallel_tree does not match its booster's parallel trees"),
    "wrapper of a round count that is no integer": (
        setting("n_estimators", None), "XGBClassifier's n_estimators is not an integer"),
    "wrapper mapping its classes through a label encoder": (
        lambda p: setattr(fitted(p), "_le", label_encoder(["no", "yes"])), "XGBClassifier's _le is not what its fit leaves"),
    "wrapper whose booster is another estimator": (
        lambda p: setattr(fitted(p), "_Booster", p.model.model_fitted.__class__()),
        "XGBClassifier's _Booster is not a Booster"),
}


# Counts XGBoost allocates by, stated in a few bytes: each at most the row's size.
STATED_COUNTS = {
    "500000000 unnamed features": (rebuilt(features(500000000)), "a booster's feature count is larger than its row"),
    "softmax of 20000000 classes without trees": (
        rebuilt(treeless("20000000", "multi:softprob")), "a booster's class count is larger than its row"),
    "binary objective of 20000000 classes without trees": (
        forged(lambda raw: (no_trees(raw), text_member(raw, "num_class", "20000000"))),
        "a booster's class count is larger than its row"),
    "wrapper of 20000000 classes": (setting("n_classes_", 20000000),
                                    "XGBClassifier's n_classes_ is larger than its row accounts for"),
}


@pytest.fixture(scope="module")
def count_outcomes(tmp_path_factory, genuine):
    blobs = {case: planted(genuine, change) for case, (change, _) in {**COUNTS, **STATED_COUNTS}.items()}
    blobs["genuine"] = planted(genuine, lambda p: None)
    return outcomes_of(blobs, tmp_path_factory.mktemp("counts"))


@pytest.mark.parametrize("table, case", [("counts", c) for c in sorted(COUNTS)] +
                         [("stated counts", c) for c in sorted(STATED_COUNTS)])
def test_booster_counts_that_disagree_with_their_model_are_refused(count_outcomes, table, case):
    expected = {**COUNTS, **STATED_COUNTS}[case][1]
    outcome, message, _, _ = count_outcomes.get(case, ("not reached", "", {}, 0))
    assert outcome == "UnpicklingError", (outcome, message)
    assert message.startswith(f"could not load stored pipeline {ROW_ID}: ") and expected in message, message


def test_the_genuine_row_runs_without_refitting(count_outcomes):
    assert count_outcomes["genuine"][:2] == ("ran", "COMPLETE")


def early_stopping(**state):
    """Makes an EarlyStopping as an early-stopped fit leaves it, then given `state`."""
    def make():
        import xgboost

        stop = xgboost.callback.EarlyStopping(rounds=2, save_best=True)
        x = np.random.default_rng(0).normal(size=(120, 2))
        y = (x[:, 0] + np.random.default_rng(1).normal(size=120) > 0).astype(int)
        xgboost.XGBClassifier(n_estimators=50, max_depth=2, n_jobs=1, callbacks=[stop]).fit(
            x[:80], y[:80], eval_set=[(x[80:], y[80:])], verbose=False)
        vars(stop).update(state)
        return stop
    return make


def xgboost_callback(name, *args, **kwargs):
    def make():
        import xgboost

        return getattr(xgboost.callback, name)(*args, **kwargs)
    return make


def without(make, field):
    def make_without():
        made = make()
        delattr(made, field)
        return made
    return make_without


def with_callbacks(*makes):
    return lambda pipeline: setattr(fitted(pipeline), "callbacks", [make() for make in makes])


# What XGBoost's own recipes leave in a fitted model: the callbacks a fit keeps, and a
# model continued from another (more rounds than its n_estimators): each loads and runs.
RECIPE_STATES = {
    "wrapper of fewer rounds than its booster": setting("n_estimators", 1),
    "early stopping wrapper of fewer rounds than its booster": (
        lambda p: vars(fitted(p)).update(early_stopping_rounds=2, n_estimators=1)),
    "early stopping callback as its fit leaves it": with_callbacks(early_stopping()),
    "early stopping callback never used": with_callbacks(xgboost_callback("EarlyStopping", rounds=3)),
    "early stopping callback of cross-validation scores": with_callbacks(
        early_stopping(stopping_history={"train": {"error": [(0.5, 0.1), (0.4, 0.1)]}})),
    "evaluation monitor": with_callbacks(xgboost_callback("EvaluationMonitor", period=5)),
}

# Callbacks a genuine fit never keeps, or holding what a genuine one never holds.
CALLBACK_STATES = {
    "checkpoint writing files where it says": (
        with_callbacks(xgboost_callback("TrainingCheckPoint", directory="/tmp")),
        "refused to load xgboost.callback.TrainingCheckPoint"),
    "learning rate schedule holding a function": (
        with_callbacks(xgboost_callback("LearningRateScheduler", math.sqrt)),
        "refused to load xgboost.callback.LearningRateScheduler"),
    "early stopping holding a function": (
        with_callbacks(early_stopping(data=np.mean)), "EarlyStopping holds a "),
    "early stopping holding an array of scores": (
        with_callbacks(early_stopping(best_scores={"validation_0": {"logloss": np.zeros(3)}})),
        "EarlyStopping holds a numpy.ndarray, which is no plain data"),
    "early stopping history keyed by numbers": (
        with_callbacks(early_stopping(stopping_history={0: {"logloss": [0.5]}})),
        "EarlyStopping holds a dict whose key is not text"),
    "early stopping hiding its method": (
        with_callbacks(early_stopping(after_iteration=1)), "EarlyStopping's after_iteration hides the attribute"),
    # Their hooks read every field their constructor sets.
    **{f"{name} without its {field}": (with_callbacks(without(make, field)), f"an {name} holds no {field}")
       for name, make, field in [("EvaluationMonitor", xgboost_callback("EvaluationMonitor", period=5), "printer_rank"),
                                 ("EvaluationMonitor", xgboost_callback("EvaluationMonitor", period=5), "_latest"),
                                 ("EarlyStopping", early_stopping(), "current_rounds")]},
}


@pytest.fixture(scope="module")
def callback_outcomes(tmp_path_factory, genuine):
    blobs = {case: planted(genuine, change) for case, change in RECIPE_STATES.items()}
    blobs.update({case: planted(genuine, change) for case, (change, _) in CALLBACK_STATES.items()})
    return outcomes_of(blobs, tmp_path_factory.mktemp("callbacks"))


@pytest.mark.parametrize("case", sorted(RECIPE_STATES))
def test_what_xgboost_recipes_leave_in_a_model_loads_and_runs(callback_outcomes, case):
    assert callback_outcomes.get(case, ("not reached", ""))[:2] == ("ran", "COMPLETE")


@pytest.mark.parametrize("case", sorted(CALLBACK_STATES))
def test_callbacks_no_genuine_fit_keeps_are_refused(callback_outcomes, case):
    outcome, message, _, _ = callback_outcomes.get(case, ("not reached", "", {}, 0))
    assert outcome == "UnpicklingError", (outcome, message)
    assert message.startswith(f"could not load stored pipeline {ROW_ID}: ") and CALLBACK_STATES[case][1] in message, \
        message


@pytest.mark.parametrize("params", [
    {"n_jobs": 64}, {"n_jobs": 64, "booster": "dart"}, {"nthread": 64, "classes": 1}, {"n_jobs": 64, "booster": "gblinear"},
], ids=["gbtree", "dart", "three classes", "gblinear"])
def test_genuine_boosters_saved_with_more_threads_load_clamped(params):
    import xgboost

    booster = fitted_booster(**params)
    loaded = models.restricted_loads(pickle.dumps(booster))
    generic = json.loads(loaded.save_config())["learner"]["generic_param"]
    assert (generic["nthread"], generic["n_jobs"]) == (str(min(64, CPUS)),) * 2
    data = xgboost.DMatrix(np.random.default_rng(1).normal(size=(50, 3)))
    np.testing.assert_array_equal(loaded.predict(data), booster.predict(data))


def test_a_booster_of_a_trusted_module_keeps_its_model_as_stored(monkeypatch):
    monkeypatch.setattr(models, "TRUSTED_MODULES", ["xgboost.core"])
    loaded = models.restricted_loads(pickle.dumps(fitted_booster(n_jobs=64)))
    generic = json.loads(loaded.save_config())["learner"]["generic_param"]
    assert (generic["nthread"], generic["n_jobs"]) == ("64", "64")


def test_a_model_of_categorical_splits_is_refused_naming_them_and_loads_with_xgboost_core_trusted(monkeypatch):
    import pandas as pd
    import xgboost

    rng = np.random.default_rng(0)
    x = pd.DataFrame({"a": rng.normal(size=200), "c": pd.Categorical(rng.choice(["u", "v", "w"], 200))})
    y = ((x["c"] == "v") ^ (x["a"] > 0)).astype(int)
    model = xgboost.XGBClassifier(n_estimators=5, max_depth=2, tree_method="hist", enable_categorical=True, n_jobs=1)
    row = pickle.dumps(model.fit(x, y))
    with pytest.raises(pickle.UnpicklingError) as refused:
        models.restricted_loads(row)
    assert str(refused.value) == (
        "refused to load a stored pipeline: a booster's model holds parts the loader does not check (categorical "
        "splits, of its features of type 'c'). A Booster loads with its model unchecked if you trust its module: "
        "add 'xgboost.core' to ruvo_core.db.models.TRUSTED_MODULES")
    monkeypatch.setattr(models, "TRUSTED_MODULES", ["xgboost.core"])
    np.testing.assert_array_equal(models.restricted_loads(row).predict_proba(x), model.predict_proba(x))


@pytest.mark.parametrize("booster", ["gbtree", "dart"])
def test_genuine_early_stopped_models_load(booster):
    import xgboost

    x = np.random.default_rng(0).normal(size=(200, 3))
    y = (x[:, 0] + np.random.default_rng(1).normal(size=200) > 0).astype(int)
    model = xgboost.XGBClassifier(n_estimators=40, max_depth=2, booster=booster, early_stopping_rounds=2, n_jobs=1)
    model.fit(x[:150], y[:150], eval_set=[(x[150:], y[150:])], verbose=False)
    assert model.best_iteration < model.get_booster().num_boosted_rounds() - 1
    loaded = models.restricted_loads(pickle.dumps(model))
    assert loaded.best_iteration == model.best_iteration
    np.testing.assert_array_equal(loaded.predict_proba(x), model.predict_proba(x))


# Early stopping asked of the estimator or of its fit, stopping or running to the end.
@pytest.mark.parametrize("asked, rounds", [("estimator", 40), ("fit", 40), ("estimator", 3)],
                         ids=["asked of the estimator", "asked of its fit", "not stopping"])
@pytest.mark.filterwarnings("ignore:`early_stopping_rounds` in `fit` method is deprecated")
def test_genuine_early_stopping_models_load_whatever_their_rounds(asked, rounds):
    import xgboost

    x = np.random.default_rng(0).normal(size=(200, 3))
    y = (x[:, 0] + np.random.default_rng(1).normal(size=200) > 0).astype(int)
    where = {"early_stopping_rounds": 2}
    model = xgboost.XGBClassifier(n_estimators=rounds, max_depth=2, n_jobs=1, **(where if asked == "estimator" else {}))
    model.fit(x[:150], y[:150], eval_set=[(x[150:], y[150:])], verbose=False, **(where if asked == "fit" else {}))
    made = model.get_booster().num_boosted_rounds()
    assert made < rounds if rounds > 3 else made == rounds
    loaded = models.restricted_loads(pickle.dumps(model))
    np.testing.assert_array_equal(loaded.predict_proba(x), model.predict_proba(x))
