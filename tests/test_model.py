import pickle
import warnings

import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from xgboost import XGBClassifier

import ruvo_core
from pipeline_fakes import BIAS, FakeModel, count, fake_repair, make_dataset
from ruvo_core import DataPipeline, DebiasPipeline, FitSegmentStep, IdentifyBiasSources, model
from ruvo_core.model import (DefaultLogisticRegression, DefaultRandomForestClassifier, DefaultXGBoostClassifier,
                             Model)

DEFAULTS = [
    (DefaultRandomForestClassifier, "RandomForest", RandomForestClassifier,
     dict(n_estimators=100, min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1, oob_score=False,
          random_state=4)),
    (DefaultXGBoostClassifier, "XGBoost", XGBClassifier,
     dict(use_label_encoder=False, eval_metric="logloss", random_state=4, verbosity=0, silent=True)),
    (DefaultLogisticRegression, "LogisticRegression", LogisticRegression, dict(random_state=4, max_iter=1000)),
]


@pytest.fixture(scope="module")
def data():
    rng = np.random.RandomState(0)
    x = rng.rand(120, 3)
    return x, (x[:, 0] + 0.2 * x[:, 1] > 0.6).astype(int)


def build(cls):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # xgboost warns about use_label_encoder
        return cls()


class Recorder:
    """A caller's estimator: records its calls and returns what it is told to."""

    def __init__(self, fit_returns=None, fit_raises=None):
        self.calls, self.fit_returns, self.fit_raises = [], fit_returns, fit_raises

    def fit(self, *args, **kwargs):
        self.calls.append(("fit", args, kwargs))
        if self.fit_raises:
            raise self.fit_raises
        return self.fit_returns

    def predict(self, x):
        self.calls.append(("predict", x))
        return "predicted"


@pytest.mark.parametrize("architecture", [None, False, 0, [], {}, ""])
def test_model_refuses_a_false_architecture(architecture):
    with pytest.raises(ValueError, match="^model_architecture must be provided$"):
        Model(architecture)


def test_an_estimator_whose_truth_test_raises_is_given_and_the_argument_is_required():
    class Ambiguous:
        def __bool__(self):
            raise RuntimeError("no truth")

    given = Ambiguous()
    assert Model(given).model_architecture is given
    with pytest.raises(TypeError):
        Model()


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_the_truth_test_propagates(interrupt):
    class Interrupted:
        def __len__(self):
            raise interrupt()

    with pytest.raises(interrupt):
        Model(Interrupted())


# Unfitted ensembles: their truth test asks len(), which reads the estimators they have
# not built yet and raises AttributeError.
ENSEMBLES = {
    "RandomForestClassifier": dict(class_weight="balanced", n_estimators=10, random_state=0),
    "ExtraTreesClassifier": dict(n_estimators=10, random_state=0),
    "GradientBoostingClassifier": dict(n_estimators=10, random_state=0),
    "BaggingClassifier": dict(n_estimators=5, random_state=0),
    "AdaBoostClassifier": dict(n_estimators=10, random_state=0),
}


@pytest.mark.parametrize("name", ENSEMBLES)
def test_an_unfitted_ensemble_of_ones_own_settings_is_fitted_in_a_pipeline(events_table, name):
    import sklearn.ensemble

    from pipeline_fakes import BIAS, make_dataset
    from ruvo_core import DataPipeline, PipelineState

    estimator = getattr(sklearn.ensemble, name)(**ENSEMBLES[name])
    with pytest.raises(AttributeError):
        bool(estimator)
    wrapped = Model(estimator)
    assert wrapped.model_architecture is estimator and wrapped.model_fitted is None
    pipeline = DataPipeline(dataset=make_dataset(), bias_params=BIAS, model=wrapped)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert wrapped.model_fitted is estimator and len(estimator) > 0
    assert pipeline.get_metrics_for_pipeline()[pipeline.name]


# What a model-taking argument is given by mistake, and what the refusal then says
# after "<call>(<argument>=...) takes a Model, not ".
NOT_MODELS = {
    "estimator": (RandomForestClassifier(),
                  "a RandomForestClassifier object: wrap the estimator in Model(...), as in {arg}=Model(estimator)"),
    "XGBoost estimator": (XGBClassifier(n_estimators=2),
                          "an XGBClassifier object: wrap the estimator in Model(...), as in {arg}=Model(estimator)"),
    "ready-made class": (DefaultLogisticRegression,
                         "the class DefaultLogisticRegression: call the ready-made class, as in "
                         "{arg}=DefaultLogisticRegression()"),
    "estimator class": (RandomForestClassifier,
                        "the class RandomForestClassifier: wrap an instance of it in Model(...), as in "
                        "{arg}=Model(RandomForestClassifier())"),
}


# Every argument that takes a model: {case: (call, argument, make(base, repaired, value))}.
MODEL_TAKERS = {
    "data": ("DataPipeline", "model",
             lambda base, repaired, m: DataPipeline(dataset=base.store.dataset, bias_params=BIAS, model=m)),
    "debias": ("DebiasPipeline", "model", lambda base, repaired, m: DebiasPipeline(base, model=m)),
    "identify": ("IdentifyBiasSources", "identify_model",
                 lambda base, repaired, m: IdentifyBiasSources(base, identify_model=m)),
    "identify from debias": ("IdentifyBiasSources", "identify_model",
                             lambda base, repaired, m: IdentifyBiasSources.from_debias_pipeline(
                                 repaired, identify_model=m)),
    "segment step": ("FitSegmentStep", "model", lambda base, repaired, m: FitSegmentStep(m)),
}


@pytest.mark.parametrize("form", NOT_MODELS)
@pytest.mark.parametrize("taker", MODEL_TAKERS)
def test_a_bare_estimator_or_a_class_is_refused_before_anything_is_recorded(recording_db, taker, form):
    base = DataPipeline(dataset=make_dataset(), bias_params=BIAS, model=FakeModel())
    repaired = DebiasPipeline(base, model=FakeModel(), repair_pipeline=fake_repair())
    repaired.run()
    call, argument, make = MODEL_TAKERS[taker]
    value, says = NOT_MODELS[form]
    rows = count(recording_db.get_engine(), "pipeline")
    with pytest.raises(TypeError) as info:
        make(base, repaired, value)
    assert str(info.value) == f"{call}({argument}=...) takes a Model, not " + says.format(arg=argument)
    assert count(recording_db.get_engine(), "pipeline") == rows


def test_model_holds_architecture_by_reference_and_discards_extras():
    est = Recorder()
    m = Model(model_architecture=est, extra=1)
    assert m.model_architecture is est and m.model_fitted is None
    assert vars(m) == {"model_architecture": est, "model_fitted": None}
    assert Model.NAME is None and m.NAME is None
    assert Model.__bases__ == (object,) and type(Model) is type


def test_fit_delegates_and_keeps_what_fit_returned():
    fitted = Recorder()
    est = Recorder(fit_returns=fitted)
    m = Model(est)
    with pytest.raises(AttributeError):
        m.predict("x")
    assert m.fit("x", "y") is None
    assert est.calls == [("fit", ("x", "y"), {})]
    assert m.model_fitted is fitted
    assert m.predict("rows") == "predicted" and fitted.calls == [("predict", "rows")]
    assert est.calls == [("fit", ("x", "y"), {})]  # predict never asks the architecture


def test_fit_returning_none_or_raising():
    m = Model(Recorder(fit_returns=None))
    m.fit(1, 2)
    with pytest.raises(AttributeError):
        m.predict(1)

    before = Recorder()
    failing = Model(Recorder(fit_raises=ValueError("bad data")), before)
    with pytest.raises(ValueError, match="bad data"):
        failing.fit(1, 2)
    assert failing.model_fitted is before


def test_model_given_a_fitted_estimator_predicts_at_once():
    arch, fitted = Recorder(), Recorder()
    m = Model(arch, fitted)
    assert m.predict(3) == "predicted" and arch.calls == []


@pytest.mark.parametrize("cls,name,estimator,settings", DEFAULTS, ids=lambda v: getattr(v, "__name__", None))
def test_default_wrapper_settings(cls, name, estimator, settings):
    w = build(cls)
    assert cls.NAME == name and w.NAME == name
    assert cls.__bases__ == (Model,)
    assert w.model_fitted is None and type(w.model_architecture) is estimator
    params = w.model_architecture.get_params()
    for key, value in settings.items():
        assert params[key] == value and type(params[key]) is type(value), key
    if cls is DefaultXGBoostClassifier:
        # nothing beyond the five settings was given to the estimator
        defaults = XGBClassifier().get_params()
        changed = {k for k, v in params.items() if k not in defaults or repr(defaults[k]) != repr(v)}
        assert changed == set(settings)
    assert build(cls).model_architecture is not w.model_architecture


@pytest.mark.parametrize("cls", [d[0] for d in DEFAULTS])
def test_default_wrappers_ignore_keywords_and_refuse_positionals(cls):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        w = cls(n_estimators=10, random_state=99, max_iter=1)
        assert vars(w).keys() == {"model_architecture", "model_fitted"}
        assert build(cls).model_architecture.get_params() == w.model_architecture.get_params()
        with pytest.raises(TypeError):
            cls(1)
        with pytest.raises(AttributeError):
            w.predict(np.zeros((1, 3)))


def test_default_wrapper_uses_the_module_estimator_name(monkeypatch):
    monkeypatch.setattr(model, "LogisticRegression", lambda **kw: ("built", kw))
    assert DefaultLogisticRegression().model_architecture == ("built", {"random_state": 4, "max_iter": 1000})


@pytest.mark.parametrize("cls", [d[0] for d in DEFAULTS])
def test_fitted_wrapper_pickles_and_predicts_the_same(cls, data):
    x, y = data
    w = build(cls)
    assert w.fit(x, y) is None
    assert w.model_fitted is w.model_architecture
    again = pickle.loads(pickle.dumps(w))
    assert type(again) is cls
    np.testing.assert_array_equal(again.predict(x), w.predict(x))


def test_root_exports_the_classes():
    for name in ("Model", "DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "DefaultLogisticRegression"):
        assert getattr(ruvo_core, name) is getattr(model, name)
        assert name in ruvo_core.__all__
    assert model.XGBClassifier is XGBClassifier


@pytest.mark.parametrize("cls", [d[0] for d in DEFAULTS])
def test_default_wrappers_warn_about_nothing(cls):
    # The XGBoost wrapper must pass use_label_encoder, which XGBoost 1.7 deprecates.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        cls()
