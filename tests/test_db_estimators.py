"""Estimators in stored pipelines: the classes whose whole fitted state the loader
checks load by default, every other estimator class only from a trusted module.
Genuine fitted models of the checked classes round-trip; fitted states whose arrays
and counts disagree with what predicting and refitting hand native code are refused."""
import io
import json
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
from sklearn.metrics import get_scorer_names

from ruvo_core.db import models
from test_db_safe_load import ROW_ID, TOOLS, Raw, load_each, op_global, run_child, spliced

ROOT = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)
import estimator_names  # noqa: E402

# ---------------------------------------------------------------- which classes load by default

SPLIT = r"""
import json, pickle, sys
from ruvo_core.db import models
outcomes = {}
for module, name in sorted(models._estimator_globals()):
    blob = b"\x80\x02c" + module.encode() + b"\n" + name.encode() + b"\n."
    try:
        models.restricted_loads(blob)
        default = ["loads", ""]
    except pickle.UnpicklingError as error:
        default = ["refused", str(error)]
    models.TRUSTED_MODULES[:] = [module]
    trusted = models.restricted_loads(blob).__name__ == name
    models.TRUSTED_MODULES[:] = []
    outcomes[module + ":" + name] = default + [trusted]
print(json.dumps(outcomes))
"""


@pytest.fixture(scope="module")
def split_outcomes(tmp_path_factory):
    """{(module, name): (outcome, message, loads when trusted)} of naming every estimator
    class of the loader's table, in one child."""
    done = run_child(SPLIT, tmp_path=tmp_path_factory.mktemp("split"))
    assert done.returncode == 0, done.stderr[-2000:]
    return {tuple(key.split(":")): tuple(value) for key, value in json.loads(done.stdout).items()}


GENERATED = estimator_names.estimator_globals()


def test_the_loader_tables_are_what_the_generator_prints():
    table = subprocess.run([sys.executable, os.path.join(TOOLS, "estimator_names.py")], capture_output=True,
                           text=True, check=True).stdout
    with open(os.path.join(ROOT, "src", "db", "loader", "names.cpp")) as f:
        assert table in f.read()
    assert set(models._estimator_globals()) == set(GENERATED)
    assert set(models._checked_estimators()) == estimator_names.CHECKED_WHOLE


@pytest.mark.parametrize("module, name", GENERATED, ids=[f"{m}.{n}" for m, n in GENERATED])
def test_each_estimator_class_loads_checked_whole_or_only_when_trusted(split_outcomes, module, name):
    outcome, message, loads_when_trusted = split_outcomes[(module, name)]
    assert loads_when_trusted
    if (module, name) in estimator_names.CHECKED_WHOLE:
        assert outcome == "loads", message
    else:
        assert outcome == "refused"
        assert message == (f"refused to load {module}.{name} from a stored pipeline: the loader does not check the "
                           f"fitted state of a {name}. If you trust the module, add '{module}' to "
                           "ruvo_core.db.models.TRUSTED_MODULES")


# ---------------------------------------------------------------- genuine fitted models round-trip

# Every class checked whole, made fitted: the classifiers as a pipeline's model, the
# others inside the models that hold them. Each case is named by its class first.
GENUINE_MODELS = {
    "RandomForestClassifier": "ruvo_core.DefaultRandomForestClassifier().model_architecture",
    "ExtraTreesClassifier": "sklearn.ensemble.ExtraTreesClassifier(n_estimators=5, random_state=0)",
    "GradientBoostingClassifier": "sklearn.ensemble.GradientBoostingClassifier(n_estimators=10, random_state=0)",
    "HistGradientBoostingClassifier": "sklearn.ensemble.HistGradientBoostingClassifier(random_state=0)",
    "DecisionTreeClassifier": "sklearn.tree.DecisionTreeClassifier(random_state=0)",
    "LogisticRegression": "ruvo_core.DefaultLogisticRegression().model_architecture",
    "XGBClassifier": "ruvo_core.DefaultXGBoostClassifier().model_architecture.set_params(n_jobs=1)",
    "DummyClassifier": "sklearn.dummy.DummyClassifier()",
}
# XGBoost's documented recipes, fitted as their documentation fits them. A recipe's fit
# needs what only its own call is given (the model continued from, the evaluation set),
# so the pipeline keeps the model as fitted (its fitting step does not refit).
RECIPES = {
    "XGBClassifier continued from another model": "continued_xgboost()",
    "XGBClassifier stopped early by its callback": "early_stopped_xgboost()",
}
# HistGradientBoosting's early stopping on a score keeps the scorer its fit made: one
# recipe for every scoring name scikit-learn knows (a name that does not apply to a
# binary classifier fails to fit, and is skipped), and for the estimator's own score.
SCORING_NAMES = sorted(get_scorer_names())
SCORINGS = {f"HistGradientBoostingClassifier scoring={name!r}": (
    f"sklearn.ensemble.HistGradientBoostingClassifier(early_stopping=True, scoring={name!r}, max_iter=20, "
    "random_state=0)") for name in SCORING_NAMES + [None]}
HELD = {
    "DecisionTreeRegressor": "GradientBoostingClassifier",
    "ExtraTreeClassifier": "ExtraTreesClassifier",
    "_BinMapper": "HistGradientBoostingClassifier",
    "LabelEncoder": "every pipeline (its label encoding)",
}

GENUINE = r"""
import json, logging, os, pickle, sys
os.environ["OMP_NUM_THREADS"] = "1"  # spinning OpenMP threads make fits slow on a busy machine
import numpy as np
import sklearn.dummy, sklearn.ensemble, sklearn.linear_model, sklearn.svm, sklearn.tree, xgboost
import ruvo_core
from ruvo_core.db import models
models.set_dsn(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from test_db_safe_load import small_table
table = small_table(n=120)
features, labels = table[["age", "hours"]].to_numpy(float), (table["income"] == ">50K").to_numpy(int)


def continued_xgboost():
    first = xgboost.XGBClassifier(n_estimators=40, max_depth=2, n_jobs=1).fit(features, labels)
    return xgboost.XGBClassifier(n_estimators=20, max_depth=2, n_jobs=1).fit(
        features, labels, xgb_model=first.get_booster())


def early_stopped_xgboost():
    stop = xgboost.callback.EarlyStopping(rounds=10, save_best=True)
    return xgboost.XGBClassifier(n_estimators=500, max_depth=2, n_jobs=1, callbacks=[stop]).fit(
        features[:80], labels[:80], eval_set=[(features[80:], labels[80:])], verbose=False)


loader = ruvo_core.dataset_loader_from_pandas(
    table, "income", bias_params=ruvo_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
    transforms=[ruvo_core.EncodeLabels])
project = ruvo_core.get_current_project()


def stored(name, code, kept):
    estimator = eval(code)
    if kept:
        model = ruvo_core.Model(estimator, estimator)
    else:
        if hasattr(type(estimator), "__len__"):
            # An unfitted ensemble's len() raises, so Model takes it fitted (runs refit a clone).
            estimator.fit(np.arange(8.0).reshape(4, 2), [0, 1, 0, 1])
        model = ruvo_core.Model(estimator)
    pipeline = ruvo_core.DataPipeline(loader, model=model, name=name)
    if kept:
        pipeline.init_steps()
        for step in pipeline.steps:
            if type(step).__name__ == "FitModelStep":
                step.refit = False
    pipeline.run()
    # A debias pipeline's row holds the baseline it is made over, fitted model included.
    debias = ruvo_core.DebiasPipeline(pipeline, name="Debias " + name)
    return pipeline.id, debias.id, pipeline.model.model_fitted


def reloaded(name, id, fitted, listed):
    x = np.random.default_rng(0).normal(size=(20, getattr(fitted, "n_features_in_", 2)))  # a prior has none
    try:
        baseline = project.get_data_pipeline(id).data_pipeline
        # Threads add a forest's trees in any order.
        same = np.allclose(baseline.model.model_fitted.predict_proba(x), fitted.predict_proba(x), rtol=1e-12)
        baseline.run()
        return [type(listed["Debias " + name].data_pipeline.model.model_fitted).__name__, same,
                baseline.state.name, baseline.model.model_fitted.predict(x).shape == (20,)]
    except Exception as error:
        return [type(error).__name__, str(error)]


# Whether the model fits this table (a scoring name for other targets does not).
def fits(name, code):
    try:
        eval(code).fit(features, labels)
        return True
    except ValueError as error:
        print(json.dumps([name, "does not fit", str(error)]), flush=True)
        return False


made = {name: stored(name, code, kept) for name, (code, kept, probe) in json.loads(sys.argv[3]).items()
        if not probe or fits(name, code)}
try:
    listed = {p.name: p for p in project.get_all_data_pipelines()}
except Exception as error:  # each case then shows it
    listed = {}
    print(json.dumps(["listed", type(error).__name__, str(error)]), flush=True)
for name, (_, id, fitted) in made.items():
    print(json.dumps([name] + reloaded(name, id, fitted, listed)), flush=True)

# One row of a class the loader does not check, among the genuine ones.
untrusted = stored("SVC", "sklearn.svm.SVC(probability=True, random_state=0)", False)
warnings = []
handler = logging.Handler(logging.WARNING)
handler.emit = lambda record: warnings.append([record.name, record.levelname, record.getMessage()])
logging.getLogger("ruvo_core.db.models").addHandler(handler)
names = [p.name for p in project.get_all_data_pipelines()]
by_type = [p.name for p in project.get_all_pipelines_by_type(ruvo_core.DebiasPipeline)]
by_id = []
for id in untrusted[:2]:
    try:
        project.get_data_pipeline(id)
        by_id.append("loaded")
    except pickle.UnpicklingError as error:
        by_id.append(str(error))
logging.getLogger("ruvo_core.db.models").removeHandler(handler)
models.TRUSTED_MODULES.append("sklearn.svm._classes")
trusted = {p.name: p for p in project.get_all_data_pipelines()}
print(json.dumps(["listing", {"ids": untrusted[:2], "names": names, "by type": by_type, "warnings": warnings,
                              "by id": by_id, "trusted names": sorted(trusted),
                              "trusted": reloaded("SVC", untrusted[1], untrusted[2], trusted)}]), flush=True)
"""


@pytest.fixture(scope="module")
def genuine_outcomes(tmp_path_factory, module_db_url):
    """{case: outcome} of running a pipeline of each GENUINE_MODELS model and RECIPES model
    and making a debias pipeline over it (whose row holds the fitted model), then listing
    the project, getting each by id, predicting, running and predicting again; then of
    adding an SVC pipeline, which loads only with trust, and listing the project again
    (case "listing"); all in one child."""
    tmp = tmp_path_factory.mktemp("genuine")
    cases = {name: (code, False, False) for name, code in GENUINE_MODELS.items()}
    cases.update({name: (code, True, False) for name, code in RECIPES.items()})
    cases.update({name: (code, False, True) for name, code in SCORINGS.items()})
    done = run_child(GENUINE, module_db_url, os.path.dirname(__file__), json.dumps(cases), tmp_path=tmp)
    outcomes = {}
    for line in done.stdout.splitlines():
        if line.startswith("["):
            name, *outcome = json.loads(line)
            outcomes[name] = outcome
    assert outcomes, done.stderr[-2000:]
    return outcomes


def test_every_checked_class_has_a_genuine_fitted_instance_here():
    covered = set(GENUINE_MODELS) | set(HELD)
    assert covered == {name for _, name in estimator_names.CHECKED_WHOLE}


@pytest.mark.parametrize("case", sorted(GENUINE_MODELS) + sorted(RECIPES) + sorted(SCORINGS))
def test_a_genuine_fitted_model_round_trips_through_a_stored_pipeline(genuine_outcomes, case):
    if genuine_outcomes.get(case, [None])[0] == "does not fit":
        pytest.skip(f"scikit-learn does not fit this model to a binary target: {genuine_outcomes[case][1]}")
    assert genuine_outcomes.get(case) == [case.split()[0], True, "COMPLETE", True]


def test_the_scoring_names_of_a_binary_classifier_are_in_the_table(genuine_outcomes):
    # Only names scikit-learn refuses for a binary target are skipped.
    unfit = {case for case in SCORINGS if genuine_outcomes.get(case, [None])[0] == "does not fit"}
    assert len(unfit) < len(SCORINGS) // 4, unfit
    for name in ("roc_auc", "accuracy", "average_precision", "neg_log_loss", "f1", None):
        assert f"HistGradientBoostingClassifier scoring={name!r}" not in unfit


def test_a_listing_skips_an_untrusted_row_among_genuine_ones_and_names_the_module_to_trust(genuine_outcomes):
    listing = genuine_outcomes["listing"][0]
    genuine = sorted(GENUINE_MODELS) + sorted(RECIPES) + sorted(
        case for case in SCORINGS if genuine_outcomes[case][0] != "does not fit")
    assert sorted(listing["names"]) == sorted(genuine + ["Debias " + name for name in genuine])
    assert sorted(listing["by type"]) == sorted("Debias " + name for name in genuine)
    refusal = ("refused to load sklearn.svm._classes.SVC from a stored pipeline: the loader does not check the "
               "fitted state of a SVC. If you trust the module, add 'sklearn.svm._classes' to "
               "ruvo_core.db.models.TRUSTED_MODULES")
    # Each listing warns once of each row it skips.
    skipped = [["ruvo_core.db.models", "WARNING", f"skipped stored pipeline {id}: {refusal}"] for id in listing["ids"]]
    assert listing["warnings"] == skipped * 2
    # A look-up of that one row still raises.
    assert listing["by id"] == [f"could not load stored pipeline {id}: {refusal}" for id in listing["ids"]]
    assert listing["trusted names"] == sorted(listing["names"] + ["SVC", "Debias SVC"])
    assert listing["trusted"] == ["SVC", True, "COMPLETE", True]


# Fits that stop early state more stages or iterations than they made; the others state
# exactly as many.
STOPPED_EARLY = {
    "gradient boosting, n_iter_no_change": (
        "sklearn.ensemble.GradientBoostingClassifier(n_estimators=500, n_iter_no_change=2, random_state=0)",
        "n_estimators_", "n_estimators", True),
    "histogram, early_stopping on": (
        "sklearn.ensemble.HistGradientBoostingClassifier(max_iter=500, early_stopping=True, n_iter_no_change=2, "
        "random_state=0)", "n_iter_", "max_iter", True),
    "histogram, early_stopping 'auto' over 10000 samples": (
        "sklearn.ensemble.HistGradientBoostingClassifier(max_iter=500, n_iter_no_change=2, random_state=0)",
        "n_iter_", "max_iter", True),
    "histogram, early_stopping off": (
        "sklearn.ensemble.HistGradientBoostingClassifier(max_iter=7, early_stopping=False, random_state=0)",
        "n_iter_", "max_iter", False),
    "extra trees": ("sklearn.ensemble.ExtraTreesClassifier(n_estimators=4, random_state=0)", None, "n_estimators", False),
    "forest of n_estimators=True": (
        "sklearn.ensemble.RandomForestClassifier(n_estimators=True, random_state=0)", None, "n_estimators", False),
}


@pytest.mark.parametrize("case", sorted(STOPPED_EARLY))
def test_genuine_models_that_stop_early_or_not_load(case):
    import sklearn.ensemble  # noqa: F401

    code, done, stated, stops = STOPPED_EARLY[case]
    rng = np.random.default_rng(0)
    x = rng.normal(size=(12000, 3))
    y = (x[:, 0] + rng.normal(size=len(x)) > 0).astype(int)
    model = eval(code).fit(x, y)
    made = getattr(model, done) if done else len(model.estimators_)
    assert made < getattr(model, stated) if stops else made == getattr(model, stated)
    loaded = models.restricted_loads(pickle.dumps(model))
    np.testing.assert_array_equal(loaded.predict_proba(x[:50]), model.predict_proba(x[:50]))


# A boosting fit hands one RandomState to every tree it grows: copying and pickling
# read that state once, however many trees share it.
@pytest.mark.parametrize("classes, stages, depth", [(2, 8000, 1), (5, 2000, 2)])
def test_boosting_of_many_small_trees_sharing_one_random_state_loads(classes, stages, depth):
    from sklearn.ensemble import GradientBoostingClassifier

    x = np.random.default_rng(0).random((100, 4))
    model = GradientBoostingClassifier(n_estimators=stages, max_depth=depth, random_state=0).fit(x, (x[:, 0] * classes).astype(int))
    trees = model.estimators_.ravel()
    assert all(tree.random_state is trees[0].random_state for tree in trees)
    loaded = models.restricted_loads(pickle.dumps(model))
    np.testing.assert_array_equal(loaded.predict_proba(x), model.predict_proba(x))


# Genuine fits whose fitted state takes each form the checks allow: every strategy of a
# prior, each form of its constant, and feature names from a frame.
GENUINE_FORMS = {
    "prior, most_frequent": ("sklearn.dummy.DummyClassifier(strategy='most_frequent')", False),
    "prior, stratified": ("sklearn.dummy.DummyClassifier(strategy='stratified', random_state=0)", False),
    "prior, uniform": ("sklearn.dummy.DummyClassifier(strategy='uniform', random_state=0)", False),
    "prior, constant label": ("sklearn.dummy.DummyClassifier(strategy='constant', constant='yes')", False),
    "prior, constant in a list": ("sklearn.dummy.DummyClassifier(strategy='constant', constant=['no'])", False),
    "prior, constant in an array": (
        "sklearn.dummy.DummyClassifier(strategy='constant', constant=np.array(['yes']))", False),
    "logistic regression of named features": ("sklearn.linear_model.LogisticRegression()", True),
    "histogram model of named features": ("sklearn.ensemble.HistGradientBoostingClassifier(max_iter=3)", True),
    # An estimator in a parameter that takes one (gradient boosting's init).
    "boosting from a prior": ("sklearn.ensemble.GradientBoostingClassifier(n_estimators=3, "
                              "init=sklearn.dummy.DummyClassifier(strategy='prior'))", False),
    "boosting from a logistic regression": ("sklearn.ensemble.GradientBoostingClassifier(n_estimators=3, "
                                            "init=sklearn.linear_model.LogisticRegression())", False),
}


@pytest.mark.parametrize("case", sorted(GENUINE_FORMS))
def test_genuine_fits_of_each_form_load(case):
    import pandas as pd
    import sklearn.dummy  # noqa: F401
    import sklearn.ensemble  # noqa: F401
    import sklearn.linear_model  # noqa: F401

    code, named = GENUINE_FORMS[case]
    x = np.random.default_rng(0).normal(size=(60, 3))
    if named:
        x = pd.DataFrame(x, columns=["age", "hours", "income"])
    y = np.array(["no", "yes"])[np.arange(60) % 2]
    model = eval(code).fit(x, y)
    loaded = models.restricted_loads(pickle.dumps(model))
    np.testing.assert_array_equal(loaded.predict(x[:20]), model.predict(x[:20]))
    np.testing.assert_array_equal(loaded.predict_proba(x[:20]), model.predict_proba(x[:20]))


# Estimators whose rows need several modules trusted: the first refusal names them all,
# and the row loads once they are trusted.
SEVERAL_MODULES = {
    "MLPClassifier": ("sklearn.neural_network.MLPClassifier(max_iter=300, random_state=0)", [
        "sklearn.neural_network._multilayer_perceptron", "sklearn.preprocessing._label",
        "sklearn.neural_network._stochastic_optimizers"]),
    "SGDClassifier": ("sklearn.linear_model.SGDClassifier(loss='log_loss', random_state=0)", [
        "sklearn.linear_model._stochastic_gradient", "sklearn.linear_model._sgd_fast"]),
    "Pipeline": ("sklearn.pipeline.make_pipeline(sklearn.preprocessing.StandardScaler(), "
                 "sklearn.svm.SVC(probability=True, random_state=0))", [
                     "sklearn.pipeline", "sklearn.preprocessing._data", "sklearn.svm._classes"]),
}


@pytest.mark.parametrize("case", sorted(SEVERAL_MODULES))
def test_the_first_refusal_names_every_module_the_row_needs_trusted(monkeypatch, case):
    import sklearn.linear_model  # noqa: F401
    import sklearn.neural_network  # noqa: F401
    import sklearn.pipeline  # noqa: F401
    import sklearn.preprocessing  # noqa: F401
    import sklearn.svm  # noqa: F401

    code, modules = SEVERAL_MODULES[case]
    x = np.random.default_rng(0).normal(size=(60, 3))
    model = eval(code).fit(x, np.arange(60) % 2)
    row = pickle.dumps(model)
    with pytest.raises(pickle.UnpicklingError) as refused:
        models.restricted_loads(row)
    listed = ", ".join(f"'{m}'" for m in modules[:-1]) + f" and '{modules[-1]}'"
    assert str(refused.value) == (
        f"refused to load {modules[0]}.{case} from a stored pipeline: the loader does not check the fitted state "
        f"of a {case}. If you trust the modules, add {listed} to ruvo_core.db.models.TRUSTED_MODULES")
    monkeypatch.setattr(models, "TRUSTED_MODULES", modules)
    np.testing.assert_array_equal(models.restricted_loads(row).predict_proba(x), model.predict_proba(x))


# ---------------------------------------------------------------- fitted states that disagree with their use

def fitted(make, classes=2, features=3, n=60):
    x = np.random.default_rng(0).normal(size=(n, features))
    y = np.arange(n) % classes
    return make().fit(x, y)


def changed(make, change, classes=2):
    model = fitted(make, classes)
    change(model)
    return pickle.dumps(model)


def gb(**params):
    from sklearn.ensemble import GradientBoostingClassifier

    return lambda: GradientBoostingClassifier(n_estimators=3, max_depth=2, random_state=0, **params)


def hgb(**params):
    from sklearn.ensemble import HistGradientBoostingClassifier

    return lambda: HistGradientBoostingClassifier(max_iter=3, random_state=0, **params)


def forest():
    from sklearn.ensemble import RandomForestClassifier

    return RandomForestClassifier(n_estimators=3, max_depth=3, random_state=0)


def tree():
    from sklearn.tree import DecisionTreeClassifier

    return DecisionTreeClassifier(max_depth=4, random_state=0)


def logistic():
    from sklearn.linear_model import LogisticRegression

    return LogisticRegression()


def svc_with_support_counts(count=4000):
    from sklearn.svm import SVC

    model = fitted(SVC)
    support = np.zeros(count, dtype=model._n_support.dtype)
    support[0] = len(model.support_)
    model._n_support = support
    return pickle.dumps(model)


def members_wide(width):
    def change(model):
        members = np.empty((1, width), dtype=object)
        members[:] = [[model.estimators_[0, 0]] * width]
        model.estimators_ = members
    return change


def set_attrs(**attrs):
    return lambda model: vars(model).update(attrs)


def loss_of(k):
    from sklearn.ensemble._gb_losses import MultinomialDeviance

    return set_attrs(_loss=MultinomialDeviance(k))


def classifier_member(model):
    model.estimators_[0, 0] = fitted(tree)


def dummy_of(classes):
    from sklearn.dummy import DummyClassifier

    return set_attrs(init_=fitted(DummyClassifier, classes))


def member_of_more_classes(model):
    member = fitted(tree, classes=3)
    member.n_classes_, member.classes_ = 2, np.array([0.0, 1.0])
    model.estimators_[0] = member


def tree_state(model_change, damage):
    """A fitted decision tree whose tree_ is rebuilt from a damaged state."""
    from sklearn.tree._tree import Tree

    def change(model):
        old = model.tree_
        state = old.__getstate__()
        state["nodes"] = state["nodes"].copy()
        damage(state)
        new = Tree(old.n_features, np.array(old.n_classes, dtype=np.intp), old.n_outputs)
        new.__setstate__(state)
        model.tree_ = new
    return changed(model_change, change)


def shared_child(state):
    state["nodes"]["right_child"][0] = state["nodes"]["left_child"][0]


def node_change(field, value, node=0):
    """The first predictor's nodes of a fitted HistGradientBoostingClassifier, changed."""
    def change(model):
        predictor = model._predictors[0][0]
        predictor.nodes = predictor.nodes.copy()
        predictor.nodes[field][node] = value
    return change


def doubled_predictors(model):
    model._predictors = [iteration * 2 for iteration in model._predictors]


def multinomial_loss(model):
    from sklearn._loss.loss import HalfMultinomialLoss

    model._loss = HalfMultinomialLoss(n_classes=2)


def mapper_change(**attrs):
    return lambda model: vars(model._bin_mapper).update(attrs)


def dummy(**params):
    from sklearn.dummy import DummyClassifier

    return lambda: DummyClassifier(**params)


def stating(**stated):
    """A fitted decision tree pickled with its Tree stating other counts than it was
    made with: features, class counts or depth (the estimator's own feature count
    follows its tree's)."""
    from sklearn.tree._tree import Tree

    class Stating(pickle.Pickler):
        def reducer_override(self, obj):
            if type(obj) is not Tree:
                return NotImplemented
            cls, (features, classes, outputs), state = obj.__reduce__()
            state = dict(state, max_depth=stated.get("depth", state["max_depth"]))
            classes = np.array(stated.get("classes", classes), dtype=np.intp)
            return cls, (stated.get("features", features), classes, outputs), state

    model = fitted(tree)
    model.n_features_in_ = stated.get("features", model.n_features_in_)
    out = io.BytesIO()
    Stating(out, 2).dump(model)
    return out.getvalue()


def native_loss_of_another_class():
    from sklearn._loss import _loss

    from test_db_safe_load import Reduce

    fn, (cls, checksum, state) = _loss.CyHalfBinomialLoss().__reduce_ex__(2)[:2]
    return spliced(Reduce(fn, (_loss.CyHalfMultinomialLoss, checksum, state)))


# Each row kills (or, for the deep tree, corrupts) a process that uses it as loaded.
HOSTILE = {
    "SVC with 4000 support counts": (svc_with_support_counts,
                                     "the loader does not check the fitted state of a SVC. If you trust the module, "
                                     "add 'sklearn.svm._classes' to ruvo_core.db.models.TRUSTED_MODULES"),
    "gradient boosting warm start 100000 wide": (
        lambda: changed(gb(warm_start=True), members_wide(100000)),
        "GradientBoostingClassifier's warm_start is set on a fitted model"),
    "gradient boosting wider than its classes": (lambda: changed(gb(), members_wide(3)),
                                                 "estimators_ is not as wide as its class count asks"),
    "gradient boosting narrower than its classes": (lambda: changed(gb(), members_wide(2), classes=3),
                                                    "estimators_ is not as wide as its class count asks"),
    "gradient boosting loss of more trees": (lambda: changed(gb(), loss_of(3)), "_loss does not match its class count"),
    "gradient boosting prior of fewer classes": (lambda: changed(gb(), dummy_of(2), classes=3),
                                                 "init_'s classes do not match its own"),
    "gradient boosting classifier member": (lambda: changed(gb(), classifier_member),
                                            "member is not a DecisionTreeRegressor"),
    "gradient boosting count of stages": (lambda: changed(gb(), set_attrs(n_estimators_=10**6)),
                                          "n_estimators_ does not match its estimators_"),
    # A count beyond 64 bits, which the checks once failed to convert (pybind11's RuntimeError).
    **{f"gradient boosting {name} of 2**64": (lambda n=name: changed(gb(), set_attrs(**{n: 2**64})), refusal)
       for name, refusal in [("n_estimators_", "n_estimators_ does not match its estimators_"),
                             ("n_classes_", "n_classes_ does not match its classes_"),
                             ("_n_classes", "_n_classes does not match its classes_")]},
    "gradient boosting of 20000000 stated stages": (
        lambda: changed(gb(), set_attrs(n_estimators=20_000_000)),
        "GradientBoostingClassifier's n_estimators does not match its estimators_"),
    "gradient boosting stopped early past its stated stages": (
        lambda: changed(gb(n_iter_no_change=2), set_attrs(n_estimators=0)),
        "GradientBoostingClassifier's n_estimators does not match its estimators_"),
    "forest of 20000000 stated trees": (lambda: changed(forest, set_attrs(n_estimators=20_000_000)),
                                        "RandomForestClassifier's n_estimators does not match its estimators_"),
    "forest of a tree count that is no integer": (lambda: changed(forest, set_attrs(n_estimators=3.0)),
                                                  "RandomForestClassifier's n_estimators is not an integer"),
    "forest member of more classes": (lambda: changed(forest, member_of_more_classes),
                                      "tree's class count does not match its classes_"),
    "forest member never fitted": (lambda: changed(forest, lambda m: m.estimators_.__setitem__(0, m.estimator)),
                                   "RandomForestClassifier's member is not fitted (it holds no tree_)"),
    "gradient boosting member never fitted": (
        lambda: changed(gb(), lambda m: m.estimators_.__setitem__((0, 0), type(m.estimators_[0, 0])())),
        "GradientBoostingClassifier's member is not fitted (it holds no tree_)"),
    "forest of fewer features than its trees": (lambda: changed(forest, set_attrs(n_features_in_=2)),
                                                "a decision tree's features do not match its estimator"),
    "forest growing other members": (lambda: changed(forest, set_attrs(estimator=logistic())),
                                     "estimator is not a DecisionTreeClassifier"),
    "forest of two outputs": (lambda: pickle.dumps(forest().fit(np.eye(4), np.eye(4)[:, :2].astype(int))),
                              "n_outputs_ is not 1: the loader checks single-output models only"),
    "forest warm start": (lambda: changed(forest, set_attrs(warm_start=True)),
                          "RandomForestClassifier's warm_start is set on a fitted model"),
    "tree deeper than its max_depth": (lambda: tree_state(tree, lambda s: s.update(max_depth=1)),
                                       "a decision tree's nodes are deeper than its max_depth"),
    "tree with a shared child": (lambda: tree_state(tree, shared_child), "a decision tree's nodes do not form a tree"),
    "tree classes beyond its classes_": (lambda: changed(tree, set_attrs(n_classes_=5)),
                                         "n_classes_ does not match its classes_"),
    "histogram tree on a missing feature": (lambda: changed(hgb(), node_change("feature_idx", 50)),
                                            "split on features the model does not have"),
    "histogram tree child outside": (lambda: changed(hgb(), node_change("left", 10**6)), "point outside the tree"),
    "histogram tree looping back": (lambda: changed(hgb(), node_change("right", 0)), "point outside the tree"),
    "histogram categorical split on a numeric feature": (
        lambda: changed(hgb(), node_change("is_categorical", 1)),
        "split on categories outside their bitsets or on a feature that is not categorical"),
    "histogram trees per iteration": (lambda: changed(hgb(), doubled_predictors),
                                      "predictors are not one per class and iteration"),
    "histogram count of trees per iteration": (lambda: changed(hgb(), set_attrs(n_trees_per_iteration_=3)),
                                               "n_trees_per_iteration_ does not match its classes"),
    "histogram multinomial loss for two classes": (lambda: changed(hgb(), multinomial_loss),
                                                   "HalfMultinomialLoss computes with another loss"),
    "histogram baseline of other classes": (
        lambda: changed(hgb(), set_attrs(_baseline_prediction=np.zeros((1, 3)))),
        "_baseline_prediction does not match its classes"),
    "histogram bin mapper of fewer features": (
        lambda: changed(hgb(), mapper_change(is_categorical_=np.zeros(2, np.uint8))),
        "bin thresholds, counts and categorical flags do not match"),
    "histogram categories beyond a byte": (
        lambda: changed(hgb(), mapper_change(is_categorical_=np.array([1, 0, 0], np.uint8))),
        "categories are not integers from 0 to 255"),
    "histogram of 20000000 stated iterations": (
        lambda: changed(hgb(), set_attrs(max_iter=20_000_000)),
        "HistGradientBoostingClassifier's max_iter does not match its _predictors"),
    "histogram early stopping it was not asked for": (
        lambda: changed(hgb(early_stopping=False), set_attrs(do_early_stopping_=True, max_iter=20_000_000)),
        "HistGradientBoostingClassifier's do_early_stopping_ does not match its early_stopping"),
    "histogram stopped early past its stated iterations": (
        lambda: changed(hgb(early_stopping=True), set_attrs(max_iter=0)),
        "HistGradientBoostingClassifier's max_iter does not match its _predictors"),
    "histogram warm start": (lambda: changed(hgb(warm_start=True), lambda m: None),
                             "HistGradientBoostingClassifier's warm_start is set on a fitted model"),
    "native loss of another class": (native_loss_of_another_class,
                                     "it makes a CyHalfBinomialLoss other than Cython does"),
    "logistic regression of more classes": (lambda: changed(logistic, set_attrs(coef_=np.zeros((3, 3)))),
                                            "coef_ does not match its classes"),
    # Its decision picks classes_[1] for a positive score: one class left predict an IndexError.
    "logistic regression of one class": (lambda: changed(logistic, set_attrs(classes_=np.array(["a"], dtype=object))),
                                         "LogisticRegression's classes_ hold fewer than two classes"),
    "logistic regression of more features": (lambda: changed(logistic, set_attrs(coef_=np.zeros((1, 5)))),
                                             "coef_ does not match its feature count"),
    "predict hidden by an attribute": (lambda: changed(logistic, set_attrs(predict=np.mean)),
                                       "LogisticRegression's predict hides the attribute of its class"),
    # scikit-learn warns while it restores another version's state, and its layout may differ.
    "state of another scikit-learn version": (
        lambda: changed(logistic, lambda m: None).replace(sklearn_version(), b"1.1.9"),
        "LogisticRegression's state was saved by scikit-learn 1.1.9; this is scikit-learn "),
    "dummy predicting 40 ranges of 65535 labels": (
        lambda: changed(dummy(strategy="constant", constant=1), set_attrs(constant=[range(65535)] * 40)),
        "DummyClassifier's constant is not one label"),
    "dummy predicting a label it was not fitted to": (
        lambda: changed(dummy(strategy="constant", constant=1), set_attrs(constant=[7])),
        "DummyClassifier's constant is not one of its classes_"),
    "dummy of an unknown strategy": (lambda: changed(dummy(), set_attrs(_strategy=["constant"])),
                                     "DummyClassifier's _strategy is not one of its strategies"),
    "dummy of sparse output that is no bool": (lambda: changed(dummy(), set_attrs(sparse_output_=np.ones(9))),
                                               "DummyClassifier's sparse_output_ is not a bool"),
    "dummy without its output count": (lambda: changed(dummy(), lambda m: delattr(m, "n_outputs_")),
                                       "DummyClassifier's fitted state is incomplete"),
    "feature names of another shape": (
        lambda: changed(logistic, set_attrs(feature_names_in_=np.array([["a"], ["b"], ["c"]], dtype=object))),
        "LogisticRegression's feature_names_in_ are not one text a feature"),
    "feature names that are no text": (
        lambda: changed(logistic, set_attrs(feature_names_in_=np.array([1, 2, 3], dtype=object))),
        "LogisticRegression's feature_names_in_ are not one text a feature"),
    "histogram model still in its fit": (lambda: changed(hgb(), set_attrs(_in_fit=True)),
                                         "HistGradientBoostingClassifier's _in_fit is set on a fitted model"),
    "state of no scikit-learn version": (
        lambda: changed(logistic, lambda m: None).replace(b"_sklearn_version", b"_sklearn_versiom"),
        "LogisticRegression's state names no scikit-learn version"),
}


# Counts native code allocates by, stated in a few bytes: each at most the row's size.
STATED_COUNTS = {
    "tree of 402653184 features": (lambda: stating(features=402_653_184),
                                   "a decision tree's feature count is larger than its row accounts for"),
    "tree of 20000000 classes": (lambda: stating(classes=[20_000_000]),
                                 "a decision tree's class count is larger than its row accounts for"),
    "tree of depth 2**31": (lambda: stating(depth=2**31), "a decision tree's depth is larger than its row accounts for"),
    "gradient boosting loss of 10**9 trees": (lambda: changed(gb(), loss_of(10**9)),
                                              "MultinomialDeviance's K is larger than its row accounts for"),
    "histogram model of 402653184 features": (
        lambda: changed(hgb(), set_attrs(n_features_in_=402_653_184, _n_features=402_653_184)),
        "an estimator's feature count is larger than its row accounts for"),
    "histogram model whose _n_features is an array": (
        lambda: changed(hgb(), set_attrs(_n_features=np.zeros(3))), "feature counts do not match"),
    "histogram loss of 10**9 classes": (lambda: changed(hgb(), hist_loss_of(10**9)),
                                        "HalfMultinomialLoss's class count is larger than its row accounts for"),
    "logistic regression of 2**62 features": (lambda: changed(logistic, set_attrs(n_features_in_=2**62)),
                                              "an estimator's feature count is larger than its row accounts for"),
}


def hist_loss_of(classes):
    from sklearn._loss.loss import HalfMultinomialLoss

    return set_attrs(_loss=HalfMultinomialLoss(n_classes=classes))


def sklearn_version():
    import sklearn

    return sklearn.__version__.encode()


@pytest.fixture(scope="module")
def hostile_outcomes(tmp_path_factory):
    """{case: (outcome, message)} of loading every HOSTILE row, in one child unless one kills it."""
    rows = {**HOSTILE, **STATED_COUNTS}
    return load_each({name: make() for name, (make, _) in rows.items()}, tmp_path_factory.mktemp("hostile"))


@pytest.mark.parametrize("table, case", [("hostile", c) for c in sorted(HOSTILE)] +
                         [("stated counts", c) for c in sorted(STATED_COUNTS)])
def test_a_fitted_state_that_disagrees_with_its_use_is_refused(hostile_outcomes, table, case):
    expected = {**HOSTILE, **STATED_COUNTS}[case][1]
    outcome, message = hostile_outcomes.get(case, ("not reached", ""))
    assert outcome == "UnpicklingError" and expected in message, (outcome, message)
    assert message.startswith(f"could not load stored pipeline {ROW_ID}: "), message


# ---------------------------------------------------------------- trust means trust

def xgboost_classifier():
    from xgboost import XGBClassifier

    return XGBClassifier(n_estimators=3, max_depth=2, n_jobs=1)


TRUSTING = ("from ruvo_core.db.models import TRUSTED_MODULES\n"
            "TRUSTED_MODULES.extend(['sklearn.ensemble._forest', 'sklearn.linear_model._logistic', "
            "'xgboost.sklearn'])\n")

# States the checks of these classes refuse (see HOSTILE) load once the class's module is
# trusted: what a class of a trusted module holds is not checked, nor are its thread
# counts refused. The rules every loaded object passes still hold.
TRUSTED = {
    **{case: (HOSTILE[case][0], None) for case in (
        "forest warm start", "forest of 20000000 stated trees", "forest of a tree count that is no integer",
        "forest growing other members", "logistic regression of more classes", "state of another scikit-learn version")},
    "forest of a thread count that is no count": (lambda: changed(forest, set_attrs(n_jobs="all")), None),
    "XGBoost wrapper of 20000000 rounds": (lambda: changed(xgboost_classifier, set_attrs(n_estimators=20_000_000)),
                                           None),
    "predict hidden by an attribute": (HOSTILE["predict hidden by an attribute"][0],
                                       "LogisticRegression's predict hides the attribute of its class"),
}


@pytest.fixture(scope="module")
def trusted_outcomes(tmp_path_factory):
    """{case: (outcome, message)} of loading every TRUSTED row with the modules of its classes trusted."""
    return load_each({name: make() for name, (make, _) in TRUSTED.items()}, tmp_path_factory.mktemp("trusted"),
                     prelude=TRUSTING)


@pytest.mark.parametrize("case", sorted(TRUSTED))
def test_the_state_of_a_class_of_a_trusted_module_is_not_checked(trusted_outcomes, case):
    refused = TRUSTED[case][1]
    outcome, message = trusted_outcomes.get(case, ("not reached", ""))
    if refused is None:
        # Every check passed: the row holds a model, not a pipeline, which a stored row must.
        assert outcome == "UnpicklingError" and message.endswith(", not a pipeline"), (outcome, message)
    else:
        assert outcome == "UnpicklingError" and refused in message, (outcome, message)


@pytest.mark.parametrize("init, refused", [
    ("DummyClassifier", False), ("LogisticRegression", False), ("HistGradientBoostingClassifier", True),
    ("GradientBoostingClassifier", True),
])
def test_a_fitted_gradient_boosting_loads_with_an_init_the_loader_checks(init, refused):
    import sklearn.dummy
    import sklearn.ensemble
    import sklearn.linear_model

    rng = np.random.default_rng(0)
    x, y = rng.normal(size=(80, 3)), rng.integers(0, 2, 80)
    make = next(getattr(m, init) for m in (sklearn.dummy, sklearn.ensemble, sklearn.linear_model) if hasattr(m, init))
    model = sklearn.ensemble.GradientBoostingClassifier(n_estimators=3, init=make()).fit(x, y)
    if refused:
        with pytest.raises(pickle.UnpicklingError, match=f"init_ is a .*{init}, which the loader does not check"):
            models.restricted_loads(pickle.dumps(model))
    else:
        np.testing.assert_array_equal(models.restricted_loads(pickle.dumps(model)).predict_proba(x), model.predict_proba(x))
