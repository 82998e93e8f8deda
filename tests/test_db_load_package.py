"""Stored rows whose package objects hold what the package calls (metric functions, models),
objects whose instance attributes hide what their class defines, and library values left
incomplete: each is refused naming its row, never loaded to be called with the row's data."""
import argparse
import collections
import copyreg
import io
import logging
import pickle
import statistics
import uuid

import numpy as np
import pandas as pd
import pytest
from sklearn._loss.loss import HalfBinomialLoss
from sklearn.ensemble._gb_losses import BinomialDeviance
from sklearn.metrics import accuracy_score, get_scorer, roc_auc_score
from sklearn.metrics._scorer import _passthrough_scorer, _PredictScorer, _ProbaScorer, _ThresholdScorer
from sklearn.tree import DecisionTreeClassifier

from test_db_safe_load import (ROW_ID, Reduce, _Splicer, bare, genuine_data_pipeline,  # noqa: F401
                               load_each, made_bare, store_parents)

import ruvo_core
from ruvo_core.pipelines import steps

REFUSED = f"could not load stored pipeline {ROW_ID}: refused to load a stored pipeline: "
NO_METRIC = "which is none of the package's metric functions, numpy.mean, numpy.corrcoef or a callable of a module"


def spliced(value):
    """The row of a whole pipeline, with opcodes no pickler writes spliced in (protocol 4:
    protocol 2 names builtins.bytes for empty bytes)."""
    out = io.BytesIO()
    _Splicer(out, 4).dump(value)
    return out.getvalue()


def dataset(p):
    return p.store._db["dataset"]


def with_step(make):
    """The pipeline with one more step, made by make(pipeline)."""
    def change(p):
        p.steps.append(make(p))
    return change


def segment_step_holding(model):
    """A segment step whose model, model(pipeline), replaces the one its constructor took."""
    def make(p):
        step = steps.FitSegmentStep(model=p.model)
        step.model = model(p)
        return step
    return make


def frame_hiding(name, value):
    """A data frame in the store whose state gives its instance an attribute `name`."""
    def change(p):
        state = pd.DataFrame({"a": [1.0, 2.0]}).__reduce_ex__(2)[2]
        p.store._db["issues_summary"] = made_bare(pd.DataFrame, dict(state, **{name: value}))
    return change


def estimator_hiding(names):
    """The pipeline's fitted estimator, its state holding `names` besides its own."""
    def change(p):
        estimator = p.model.model_fitted
        p.model.model_fitted = Reduce(copyreg._reconstructor, (type(estimator), object, None),
                                      dict(estimator.__getstate__(), **names))
    return change


def dataset_id(value):
    def change(p):
        dataset(p).id = value
    return change


# (pipeline state, change, what the refusal says)
CALLABLES = {
    "pipeline metrics holding a class": (
        "created", lambda p: setattr(p, "metrics", [ruvo_core.metrics.accuracy, uuid.UUID]),
        "a DataPipeline's metrics is a list holding the class uuid.UUID, " + NO_METRIC),
    "step metrics holding a pandas reconstructor": (
        "ran", lambda p: setattr(p.steps[1], "metrics", [pd._libs.internals._unpickle_block]),
        "a CalculateMetricsStep's metrics is a list holding pandas._libs.internals._unpickle_block, " + NO_METRIC),
    "step metrics as text": ("ran", lambda p: setattr(p.steps[1], "metrics", "accuracy"),
                             "a CalculateMetricsStep's metrics is not a list of functions"),
    "repaired step metrics holding numpy's dtype": (
        "ran", with_step(lambda p: steps.CalculateRepairedMetricsStep(step_metrics=(ruvo_core.metrics.accuracy, np.dtype))),
        "a CalculateRepairedMetricsStep's step_metrics is a list holding the class numpy.dtype"),
    "bias metric that makes loggers": (
        "ran", with_step(lambda p: steps.FitSegmentStep(model=p.model, bias_metric=logging.getLogger)),
        "a FitSegmentStep's bias_metric is logging.getLogger, " + NO_METRIC),
    "fit metrics holding a store": (
        "ran", with_step(lambda p: steps.FitSegmentStep(model=p.model, fit_metrics=[p.store])),
        "a FitSegmentStep's fit_metrics is a list holding a ruvo_core.store.Store"),
    "segment model that is a store": (
        "ran", with_step(segment_step_holding(lambda p: p.store)), "a FitSegmentStep's model is not a Model"),
    "descriptive metric that is a range": (
        "ran", with_step(lambda p: steps.ProfilerStep(descriptive_metric=range)),
        "a ProfilerStep's descriptive_metric is the class builtins.range"),
    "issue metric that is a dataset class": (
        "ran", with_step(lambda p: steps.TargetLeakageStep(issue_metric=ruvo_core.Dataset)),
        "a TargetLeakageStep's issue_metric is the class ruvo_core.dataset.Dataset"),
    "demographic issue metric that is an array reconstructor": (
        "ran", with_step(lambda p: steps.DemographicLeakageStep(issue_metric=np.core.multiarray._reconstruct)),
        "a DemographicLeakageStep's issue_metric is numpy.core.multiarray._reconstruct"),
    "change statistics over a store": (
        "ran", with_step(lambda p: steps.CalculatePipelineChangeStatsStep(baseline_pipeline=p.store)),
        "a CalculatePipelineChangeStatsStep's baseline_pipeline is not a Pipeline or None"),
    "change statistics metric that is a class": (
        "ran", with_step(lambda p: steps.CalculatePipelineChangeStatsStep(metrics=[collections.deque])),
        "a CalculatePipelineChangeStatsStep's metrics is a list holding the class collections.deque"),
}

def hyperparameter(name, value):
    """The pipeline whose fitted XGBoost model states `value` as its hyperparameter `name`."""
    def change(p):
        setattr(p.model.model_architecture, name, value)
    return change


def unfitted(make, **attributes):
    """The pipeline whose model is an unfitted estimator `make` of scikit-learn's ensembles, holding `attributes`."""
    def change(p):
        from sklearn import ensemble
        estimator = getattr(ensemble, make)()
        vars(estimator).update(attributes)
        # Set after Model(), which takes its truth value: an ensemble without members has no length.
        p.model = ruvo_core.Model(DecisionTreeClassifier())
        p.model.model_architecture = estimator
    return change


def hist_gradient_boosting(**params):
    return unfitted("HistGradientBoostingClassifier", **params)


def scorer_with(**attributes):
    scorer = get_scorer("roc_auc")
    vars(scorer).update(attributes)
    return scorer


SCORER_NOT_GENUINE = "holds a score function, sign or keyword arguments that no scoring name of scikit-learn gives"

NOT_CALLED = ("a callable that genuine fits do not hold there and that no module in "
              "ruvo_core.db.models.TRUSTED_MODULES defines")

# Callables in an estimator's state, which its library calls with the row's data.
ESTIMATOR_CALLABLES = {
    "objective that is a pipeline class": (
        "ran", hyperparameter("objective", ruvo_core.DataPipeline),
        "an XGBClassifier's objective holds the class ruvo_core.pipelines.data_pipeline.DataPipeline, " + NOT_CALLED),
    "evaluation metric that is the store class": (
        "ran", hyperparameter("eval_metric", ruvo_core.Store), "an XGBClassifier's eval_metric holds the class "
                                                               "ruvo_core.store.Store"),
    "callback that is the store class": (
        "ran", hyperparameter("callbacks", [ruvo_core.Store]), "an XGBClassifier's callbacks holds the class "
                                                               "ruvo_core.store.Store"),
    "objective that is a metric function": (
        "ran", hyperparameter("objective", ruvo_core.metrics.accuracy),
        "an XGBClassifier's objective holds ruvo_core.metrics.accuracy"),
    "scoring of an early-stopping model": (
        "created", hist_gradient_boosting(early_stopping=True, scoring=ruvo_core.metrics.accuracy),
        "a HistGradientBoostingClassifier's scoring holds ruvo_core.metrics.accuracy"),
    "numpy function deep in keyword parameters": (
        "ran", hyperparameter("kwargs", {"custom": {"deep": [(1, np.mean)]}}), "an XGBClassifier's kwargs holds numpy.mean"),
    "class as a parameter dict's key": (
        "ran", hyperparameter("kwargs", {uuid.UUID: 1}), "an XGBClassifier's kwargs holds the class uuid.UUID"),
    # XGBoost keeps the verbosity its fit or predict set for the whole process when it refuses it.
    **{f"verbosity of {value!r}": ("ran", hyperparameter("verbosity", value), expected)
       for value, expected in [(-1, "an XGBClassifier's verbosity is out of range"),
                               (2**40, "an XGBClassifier's verbosity is out of range"),
                               ("2", "an XGBClassifier's verbosity is not an integer")]},
    "verbosity of 7 in keyword parameters": ("ran", hyperparameter("kwargs", {"verbosity": 7}),
                                             "an XGBClassifier's verbosity is out of range"),
    "function in a frozen set": (
        "ran", hyperparameter("feature_types", frozenset({logging.getLogger})),
        "an XGBClassifier's feature_types holds logging.getLogger"),
    "function in a deque": (
        "ran", hyperparameter("kwargs", {"queue": collections.deque([np.corrcoef])}),
        "an XGBClassifier's kwargs holds numpy.corrcoef"),
    "class in an object array": (
        "ran", hyperparameter("feature_weights", np.array([1, collections.deque], dtype=object)),
        "an XGBClassifier's feature_weights holds the class collections.deque"),
    "objective of a segment step's model": (
        "ran", with_step(lambda p: steps.FitSegmentStep(model=ruvo_core.Model(
            __import__("xgboost").XGBClassifier(objective=ruvo_core.Dataset)))),
        "an XGBClassifier's objective holds the class ruvo_core.dataset.Dataset"),
    "bound reconstructor as an objective": (
        "ran", hyperparameter("objective", np.core.multiarray._reconstruct),
        "an XGBClassifier's objective holds numpy.core.multiarray._reconstruct"),
    # What genuine fits hold, somewhere else: a fitted loss, an estimator class.
    "objective that is a gradient boosting loss": (
        "ran", hyperparameter("objective", BinomialDeviance(2)),
        "an XGBClassifier's objective holds a sklearn.ensemble._gb_losses.BinomialDeviance, " + NOT_CALLED),
    "objective that is a histogram boosting loss": (
        "ran", hyperparameter("objective", HalfBinomialLoss()),
        "an XGBClassifier's objective holds a sklearn._loss.loss.HalfBinomialLoss"),
    "objective that is an estimator class": (
        "ran", hyperparameter("objective", DecisionTreeClassifier),
        "an XGBClassifier's objective holds the class sklearn.tree._classes.DecisionTreeClassifier"),
    "evaluation metric that is a loss": (
        "ran", hyperparameter("eval_metric", [BinomialDeviance(2)]),
        "an XGBClassifier's eval_metric holds a sklearn.ensemble._gb_losses.BinomialDeviance"),
    "callback that is an estimator class": (
        "ran", hyperparameter("callbacks", [DecisionTreeClassifier]),
        "an XGBClassifier's callbacks holds the class sklearn.tree._classes.DecisionTreeClassifier"),
    "estimator class in keyword parameters": (
        "ran", hyperparameter("kwargs", {"base": DecisionTreeClassifier}),
        "an XGBClassifier's kwargs holds the class sklearn.tree._classes.DecisionTreeClassifier"),
    "early-stopping scoring by a loss object": (
        "created", hist_gradient_boosting(early_stopping=True, scoring=HalfBinomialLoss()),
        "a HistGradientBoostingClassifier's scoring holds a sklearn._loss.loss.HalfBinomialLoss"),
    # Scorers early stopping keeps in a HistGradientBoostingClassifier's _scorer, elsewhere.
    "scorer as the scoring hyperparameter": (
        "created", hist_gradient_boosting(early_stopping=True, scoring=get_scorer("roc_auc")),
        "a HistGradientBoostingClassifier's scoring holds a sklearn.metrics._scorer._ThresholdScorer, " + NOT_CALLED),
    "passthrough scorer as the scoring hyperparameter": (
        "created", hist_gradient_boosting(early_stopping=True, scoring=_passthrough_scorer),
        "a HistGradientBoostingClassifier's scoring holds sklearn.metrics._scorer._passthrough_scorer"),
    "scorer as an XGBoost objective": (
        "ran", hyperparameter("objective", get_scorer("accuracy")),
        "an XGBClassifier's objective holds a sklearn.metrics._scorer._PredictScorer"),
    "scorer in a list in _scorer": (
        "created", hist_gradient_boosting(early_stopping=True, scoring="accuracy", _scorer=[get_scorer("accuracy")]),
        "a HistGradientBoostingClassifier's _scorer holds a sklearn.metrics._scorer._PredictScorer"),
    "scorer in a gradient boosting model's _scorer": (
        "created", unfitted("GradientBoostingClassifier", _scorer=get_scorer("accuracy")),
        "a GradientBoostingClassifier's _scorer holds a sklearn.metrics._scorer._PredictScorer"),
    # Scorers no scoring name makes, in the one place genuine ones stand.
    "scorer of the package's metric function": (
        "created", hist_gradient_boosting(early_stopping=True, _scorer=_PredictScorer(ruvo_core.metrics.accuracy, 1, {})),
        SCORER_NOT_GENUINE),
    "scorer of numpy's mean": (
        "created", hist_gradient_boosting(early_stopping=True, _scorer=_ThresholdScorer(np.mean, 1, {})),
        SCORER_NOT_GENUINE),
    "scorer of another scorer's metric": (
        "created", hist_gradient_boosting(early_stopping=True, _scorer=_ThresholdScorer(accuracy_score, 1, {})),
        SCORER_NOT_GENUINE),
    "scorer of the wrong sign": (
        "created", hist_gradient_boosting(early_stopping=True, _scorer=_PredictScorer(accuracy_score, -1, {})),
        SCORER_NOT_GENUINE),
    "scorer whose sign is True": (
        "created", hist_gradient_boosting(early_stopping=True, _scorer=_PredictScorer(accuracy_score, True, {})),
        SCORER_NOT_GENUINE),
    "scorer of a callable keyword argument": (
        "created", hist_gradient_boosting(early_stopping=True,
                                          _scorer=_ProbaScorer(roc_auc_score, 1, {"multi_class": np.mean})),
        SCORER_NOT_GENUINE),
    "scorer of another keyword argument": (
        "created", hist_gradient_boosting(early_stopping=True,
                                          _scorer=_ThresholdScorer(roc_auc_score, 1, {"max_fpr": 0.5})),
        SCORER_NOT_GENUINE),
    "scorer of a keyword argument as a number": (
        "created", hist_gradient_boosting(early_stopping=True,
                                          _scorer=_ProbaScorer(roc_auc_score, 1, {"multi_class": 1})),
        SCORER_NOT_GENUINE),
    "scorer holding one more attribute": (
        "created", hist_gradient_boosting(early_stopping=True, _scorer=scorer_with(extra=1)),
        "a sklearn.metrics._scorer._ThresholdScorer holds other attributes than its score function, sign and keyword"),
    "loss object where a parameter takes an estimator": (
        "created", unfitted("GradientBoostingClassifier", init=BinomialDeviance(2)),
        "a GradientBoostingClassifier's init holds a sklearn.ensemble._gb_losses.BinomialDeviance"),
    # Such a parameter holds one estimator, not a container of anything.
    "estimator class deep in a parameter that takes an estimator": (
        "created", unfitted("GradientBoostingClassifier", init=[DecisionTreeClassifier]),
        "a GradientBoostingClassifier's init holds a builtins.list, where it takes one estimator"),
}


def store_entry(key, value, parent=False):
    """The pipeline whose store (or its store's parent) holds `value` under `key`."""
    def change(p):
        store = p.store._parent_store if parent else p.store
        store._db[key] = value(p) if callable(value) else value
    return change


def pipelines_in_steps(depth, chain):
    """Copies of the pipeline as steps of one another: a level holding the one below twice, `depth`
    levels, under `chain` levels holding the one below once; made without its constructor."""
    import copy

    def make(p):
        leaf = copy.copy(p)
        leaf.steps = []
        node = leaf
        for holds in [2] * depth + [1] * chain:
            level = copy.copy(leaf)
            level.steps = [node] * holds
            node = level
        return node
    return make


def without_store_entry(key):
    """The pipeline whose store chain lacks `key`."""
    def change(p):
        del p.store._db[key]
    return change


def dataset_in_a_parent_store(p):
    parent = ruvo_core.Store()
    parent._db["dataset"] = p.store._db.pop("dataset")
    vars(p.store)["_parent_store"] = parent


def nested(depth):
    value = 0.5
    for _ in range(depth):
        value = [value]
    return value


NOT_RESULTS = "is a dict whose results are not what a run's record writes"

# Entries the package reads from a store, of another kind than its readers take.
STORE_ENTRIES = {
    "computed metrics that are the integer 7": (
        "ran", store_entry("computed_metrics", 7), "a Store's computed_metrics is not a dict"),
    "computed metrics of a parent store that are text": (
        "debias", store_entry("computed_metrics", "abc", parent=True), "a Store's computed_metrics is not a dict"),
    "metrics of a pipeline that are a number": (
        "ran", store_entry("diff_metrics", {"Genuine": 7}), "a Store's diff_metrics is a dict holding a builtins.int"),
    "metric result that is a dataset": (
        "ran", store_entry("protected_metrics", lambda p: {"Genuine": [{"x": dataset(p)}]}), NOT_RESULTS),
    "metric result holding a set": ("ran", store_entry("computed_metrics", {"Genuine": [{"x": {1, 2}}]}), NOT_RESULTS),
    "metric result keyed by a numpy integer": (
        "ran", store_entry("computed_metrics", {"Genuine": [{np.int64(1): 0.5}]}), NOT_RESULTS),
    "pipelines in steps, 16 levels of pairs under 40 single steps": (
        "ran", store_entry("nested", pipelines_in_steps(16, 40)), "walked as a tree"),
    "metric result nested 40 deep": ("ran", store_entry("computed_metrics", {"Genuine": [nested(40)]}), NOT_RESULTS),
    # A record writes result dicts keyed by the metric names; JSON has no NaN key.
    "metric result keyed by a float NaN": (
        "ran", store_entry("computed_metrics", {"Genuine": [{float("nan"): 1.0}]}), NOT_RESULTS),
    "metric result keyed by an integer deep down": (
        "ran", store_entry("diff_metrics", {"Genuine": [{"m": [{1: 0.5}]}]}), NOT_RESULTS),
    "thresholds as text": ("debias", store_entry("thresholds", "cutoff"), "a Store's thresholds is not a list"),
    "profiler table that is a dict": (
        "ran", store_entry("profiler_dataframe_clean", {}), "a Store's profiler_dataframe_clean is not a pandas DataFrame or a list"),
    "issues summary that is a number": (
        "evaluate", store_entry("issues_summary", 3), "a Store's issues_summary is not a pandas DataFrame or a list"),
    "segment labels as text": ("ran", store_entry("segment_labels", "all"), "a Store's segment_labels is not a dict or a list"),
    "segment bias metrics as a list": (
        "ran", store_entry("segment_bias_metrics", [0.1]), "a Store's segment_bias_metrics is not a dict"),
    "biased segments as a dict": (
        "ran", store_entry("biased_segment_labels", {}), "a Store's biased_segment_labels is not a list"),
    "leakage records as a tuple": (
        "ran", store_entry("target_leakage_data", ()), "a Store's target_leakage_data is not a list"),
    "bias parameters as a tuple": (
        "ran", store_entry("bias_params", ("sex", "Male", "Female", ">50K", "<=50K")),
        "a Store's bias_params is not a BiasParams"),
    "model that is a bare estimator": (
        "ran", store_entry("model", lambda p: p.model.model_fitted), "a Store's model is not a Model or None"),
    "data pipeline without steps whose store has no dataset": (
        "created", without_store_entry("dataset"), "a DataPipeline without steps reads dataset from its store"),
    "data pipeline without steps whose store has no bias parameters": (
        "created", without_store_entry("bias_params"), "a DataPipeline without steps reads bias_params from its store"),
    "data pipeline with an empty list of steps and no dataset": (
        "created", lambda p: (without_store_entry("dataset")(p), setattr(p, "steps", [])),
        "a DataPipeline without steps reads dataset from its store"),
    "repaired datasets holding a frame": (
        "ran", store_entry("repaired_datasets", [pd.DataFrame({"a": [1]})]),
        "a Store's repaired_datasets is not a list of Datasets"),
}


def phase_listing_itself(p):
    phase = p.identify_pipeline
    phase.steps.append(phase)


def chain_closing_three_levels_down(p):
    first, second = p.identify_pipeline, p.repair_pipeline
    first.steps.append(second)
    second.steps.append(first)


# Rows whose run would run a pipeline inside its own run: (pipeline, change, pipeline named).
SELF_REACHING = {
    "debias pipeline among its own steps": ("debias", lambda p: p.steps.append(p), "Deb"),
    "identify phase listing itself": ("debias", phase_listing_itself, "Ident"),
    "evaluate pipeline identifying with itself": ("evaluate", lambda p: setattr(p, "identify_pipeline", p), "Eval"),
    "data pipeline among its own steps": ("ran", lambda p: p.steps.append(p), "Genuine"),
    "phases holding each other": ("debias", chain_closing_three_levels_down, "Rep"),
    "looping pipeline held only as an evaluation's debias pipeline": (
        "evaluate", lambda p: p.debias_pipeline.steps.append(p.debias_pipeline), "Deb"),
}
SELF_REACHING = {case: (state, change, f"the pipeline '{name}' reaches itself through its steps or phases")
                 for case, (state, change, name) in SELF_REACHING.items()}

HIDING = {
    "estimator predict hidden by numpy.mean": (
        "ran", estimator_hiding({"predict": np.mean}),
        "an XGBClassifier's predict hides the attribute of its class"),
    "trusted object's method hidden through slots": (
        "created", lambda p: p.store._db.__setitem__(
            "issues_summary", made_bare(argparse.Namespace, (None, {"_get_args": statistics.median}))),
        "a Namespace's _get_args hides the attribute of its class"),
    "estimator property hidden": (
        "ran", estimator_hiding({"_repr_html_": "<b>"}),
        "an XGBClassifier's _repr_html_ hides the attribute of its class"),
    "dataset method hidden": ("created", lambda p: vars(dataset(p)).__setitem__("get_dataset_column_names", np.mean),
                              "a Dataset's get_dataset_column_names hides the attribute of its class"),
    "trusted object's method hidden": (
        "created", lambda p: p.store._db.__setitem__(
            "issues_summary", made_bare(argparse.Namespace, {"_get_kwargs": statistics.median})),
        "a Namespace's _get_kwargs hides the attribute of its class"),
}

LIBRARY_VALUES = {
    "dataset id made bare": ("created", dataset_id(bare("uuid", "UUID")), "a uuid.UUID that was never given its state"),
    "dataset id holding text": ("created", dataset_id(made_bare(uuid.UUID, {"int": "1"})),
                                "a UUID's int is not a number of at most 128 bits"),
    "dataset id negative": ("created", dataset_id(made_bare(uuid.UUID, {"int": -1})),
                            "a UUID's int is not a number of at most 128 bits"),
    "dataset id wider than 128 bits": ("created", dataset_id(made_bare(uuid.UUID, {"int": 2**128})),
                                       "a UUID's int is not a number of at most 128 bits"),
    "dataset id that is a text": ("created", dataset_id(str(uuid.uuid4())), "a Dataset's id is not a complete uuid.UUID"),
}

# Rows that hold what genuine pipelines hold: they load.
GENUINE = {
    "genuine created": ("created", lambda p: None),
    "genuine ran": ("ran", lambda p: None),
    "pipelines in steps, 4 levels of pairs under 10 single steps": (
        "ran", store_entry("nested", pipelines_in_steps(4, 10))),
    "metrics of the package and of a trusted module": (
        "ran", lambda p: setattr(p.steps[1], "metrics", (ruvo_core.metrics.accuracy, statistics.median))),
    "steps with their default functions": (
        "ran", lambda p: p.steps.extend([steps.ProfilerStep(), steps.TargetLeakageStep(), steps.DemographicLeakageStep(),
                                         steps.CalculatePipelineChangeStatsStep(baseline_pipeline=p),
                                         steps.CalculateRepairedMetricsStep(),
                                         steps.FitSegmentStep(model=p.model)])),
    "dataset id from a state without its safety": ("created", dataset_id(made_bare(uuid.UUID, {"int": 2**128 - 1}))),
    "frame shadowing class-level data": ("created", frame_hiding("_metadata", [])),
    "debias pipeline with its phases": ("debias", lambda p: None),
    "evaluate pipeline": ("evaluate", lambda p: None),
    "a phase listed twice": ("debias", lambda p: p.steps.insert(0, p.identify_pipeline)),
    "metric results of every kind a record writes": (
        "ran", store_entry("computed_metrics", {"Genuine": [
            {"a": 1}, {"b": np.float32(0.5), "n": np.int16(3)}, {"c": ("privileged", 1.0, "unprivileged", float("nan"))},
            {"d": None, "e": True}, 0.5, ["x", {"y": 2}], nested(30),
            {"f": np.float32("nan"), "g": np.float16("-inf")}], None: []})),
    "data pipeline without steps reading its dataset through a parent store": ("created", dataset_in_a_parent_store),
    "store reading through as many parents as a row may hold": ("debias", store_parents(99)),
    "data pipeline that ran, with no dataset left in its store": ("ran", without_store_entry("dataset")),
    "store entries the evaluation seeds": ("evaluate", lambda p: None),
    "a caller's own store entries": ("ran", store_entry("my_own_key", 7)),
    "no model in the store": ("ran", store_entry("model", None)),
    "callable hyperparameters of a trusted module": (
        "ran", hyperparameter("kwargs", {"custom": [statistics.median, argparse.Namespace]})),
    "estimator class where gradient boosting takes its initial estimator": (
        "created", unfitted("GradientBoostingClassifier", init=DecisionTreeClassifier)),
    "early-stopping model scoring by its loss": ("created", hist_gradient_boosting(early_stopping=True)),
    "early-stopping model's scorer of a scoring name": (
        "created", hist_gradient_boosting(early_stopping=True, scoring="f1", _scorer=get_scorer("f1"))),
    "early-stopping model's own score": (
        "created", hist_gradient_boosting(early_stopping=True, scoring=None, _scorer=_passthrough_scorer)),
}

TABLES = {"callables": CALLABLES, "hiding": HIDING, "library values": LIBRARY_VALUES,
          "reaching themselves": SELF_REACHING, "store entries": STORE_ENTRIES,
          "estimator callables": ESTIMATOR_CALLABLES}

# The child trusts two standard-library modules, as a caller trusts their own.
TRUSTING = "from ruvo_core.db.models import TRUSTED_MODULES\nTRUSTED_MODULES.extend(['argparse', 'statistics'])\n"


@pytest.fixture(scope="module")
def genuine_phases(genuine_data_pipeline):  # noqa: F811
    """{"debias": pickle, "evaluate": pickle} of a debias pipeline (with identify and repair
    phases) over the genuine ran data pipeline and of an evaluation of it, made without the
    persistence handlers."""
    from ruvo_core.db import events

    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    try:
        data = pickle.loads(genuine_data_pipeline["ran"])
        debias = ruvo_core.DebiasPipeline(data, identify_pipeline=ruvo_core.IdentifyBiasSources(data, name="Ident"),
                                          repair_pipeline=ruvo_core.RepairResamplePipeline(data, name="Rep"),
                                          name="Deb")
        evaluate = ruvo_core.EvaluateDebiasPipeline(debias_pipeline=debias, name="Eval")
        return {"debias": pickle.dumps(debias), "evaluate": pickle.dumps(evaluate)}
    finally:
        events.EVENT_HANDLERS.clear()
        events.EVENT_HANDLERS.update(saved)


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory, genuine_data_pipeline, genuine_phases):  # noqa: F811
    """{case: (outcome, message)} of loading every row of every table as stored row ROW_ID, in one child unless one kills it."""
    blobs = {}
    sources = {**genuine_data_pipeline, **genuine_phases}
    cases = {**GENUINE, **{case: entry[:2] for table in TABLES.values() for case, entry in table.items()}}
    for case, (state, change) in cases.items():
        pipeline = pickle.loads(sources[state])
        change(pipeline)
        blobs[case] = spliced(pipeline)
    return load_each(blobs, tmp_path_factory.mktemp("package"), prelude=TRUSTING)


@pytest.mark.parametrize("table, case", [(t, c) for t, cases in TABLES.items() for c in sorted(cases)])
def test_rows_are_refused_naming_their_row_and_field(outcomes, table, case):
    outcome, message = outcomes.get(case, ("not reached", ""))
    assert outcome == "UnpicklingError", (outcome, message)
    assert message.startswith(REFUSED), message
    assert TABLES[table][case][2] in message, message


@pytest.mark.parametrize("case", sorted(GENUINE))
def test_rows_holding_what_genuine_pipelines_hold_load(outcomes, case):
    assert outcomes.get(case) == ("loaded", ""), outcomes.get(case)
