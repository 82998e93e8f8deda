import logging
import math
from types import SimpleNamespace

import numpy as np
import pytest

from ruvo_core import (BiasParams, CalculateMetricsStep, CalculatePipelineChangeStatsStep,
                       CalculateRepairedMetricsStep, FitModelStep, FitRepairedModelStep, Pipeline,
                       PipelineState, Store, accuracy, demographic_parity, equal_odds_tnr, equal_odds_tpr,
                       equal_opportunity, predictions_changed, true_neg_rate, true_pos_rate)

BIAS = BiasParams("sex", 1, 0, 1, 0)


class FakeModel:
    """Predicts `rule(x)`; counts fits and predictions."""

    def __init__(self, rule=lambda x: np.asarray(x)[:, 0], fitted=None):
        self.rule, self.model_fitted, self.fits, self.predicts = rule, fitted, [], 0

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = "fitted-%d" % len(self.fits)

    def predict(self, x):
        self.predicts += 1
        return self.rule(x)


class ModelPipeline(Pipeline):
    def __init__(self, name, steps, model=None, metrics=None, store=None, inherit_store=None):
        self.model = model if model is not None else FakeModel()
        self.metrics = metrics or [true_pos_rate]
        super().__init__(name, steps=steps, store=store, inherit_store=inherit_store)

    def get_model(self):
        return self.model


def seeded_store(**entries):
    store = Store()
    store.bias_params = BIAS
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        store.set_default(key, {})
    for key, value in entries.items():
        setattr(store, key, value)
    return store


def dataset(x_valid, y_valid, protected_valid, name="d"):
    x_valid = np.asarray(x_valid)
    return SimpleNamespace(x_train=x_valid, y_train=np.asarray(y_valid), x_valid=x_valid,
                           y_valid=np.asarray(y_valid), protected_valid=np.asarray(protected_valid), id=name)


def texts(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name.startswith("ruvo_core.pipeline.") and (level is None or r.levelno == level)]


# ------------------------------------------------------------------ FitModelStep

@pytest.mark.parametrize("fitted, refit, expected_log, fits", [
    (None, False, ["Fitting model"], 1),
    (None, True, ["Fitting model"], 1),
    ("done", False, [], 0),
    ("done", True, ["Refitting model"], 1),
])
def test_fit_model_step_decision(caplog, fitted, refit, expected_log, fits):
    caplog.set_level(logging.INFO)
    model = FakeModel(fitted=fitted)
    step = FitModelStep([[1]], [1], refit=refit)
    step.execute(logging.getLogger("ruvo_core.pipeline.t"), ModelPipeline("t", [step], model), extra=1)
    assert texts(caplog) == expected_log and len(model.fits) == fits
    assert all(x is step.x and y is step.y for x, y in model.fits)


def test_fit_model_step_twice_fits_then_refits(caplog):
    caplog.set_level(logging.INFO)
    step = FitModelStep([[1]], [1])
    p = ModelPipeline("Twice", [step, step])
    p.run()
    assert texts(caplog) == ["Starting pipeline", "Fitting model", "Refitting model", "Completed pipeline"]
    assert repr(step) == "<Step: FitModelStep>"


# ------------------------------------------------------------------ CalculateMetricsStep

ALL_METRICS = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr, equal_odds_tnr,
               equal_opportunity]


def test_calculate_metrics_files_lists_in_ancestor_dicts():
    parent = seeded_store()
    x = np.array([[1], [0], [1], [0]])
    step = CalculateMetricsStep(x=x, label=np.array([1, 0, 0, 0]), protected=np.array([1, 1, 0, 0]),
                                bias_params=BIAS, metrics=ALL_METRICS, pipeline_name="Child")
    p = ModelPipeline("Child", [step], inherit_store=parent)
    p.run()
    assert p.state is PipelineState.COMPLETE
    assert "computed_metrics" not in p.store._db
    computed, protected, diff = (parent._db[k]["Child"] for k in
                                 ("computed_metrics", "protected_metrics", "diff_metrics"))
    assert [list(r) for r in computed] == [["accuracy"], ["true_pos_rate"], ["true_neg_rate"],
                                           ["demographic_parity"]]
    assert [list(r)[0] for r in protected] == [m.__name__ for m in ALL_METRICS]
    assert [list(r) for r in diff] == [["demographic_parity"], ["equal_odds_tpr"], ["equal_odds_tnr"],
                                       ["equal_opportunity"]]
    assert computed[0] == {"accuracy": 0.75}
    assert protected[3] == {"demographic_parity": ("privileged", 0.5, "unprivileged", 0.5)}
    assert diff[0] == {"demographic_parity": 0.0}
    assert math.isnan(diff[1]["equal_odds_tpr"])  # no positive label among the unprivileged


def test_calculate_metrics_defaults_and_empty_list(caplog):
    caplog.set_level(logging.INFO)
    a, b = CalculateMetricsStep(), CalculateMetricsStep()
    assert a.metrics is b.metrics and a.metrics == [true_pos_rate]
    assert a.pipeline_name == "pipeline_name"
    assert list(vars(a)) == ["metrics", "x", "pred", "label", "protected", "bias_params", "pipeline_name"]
    model = FakeModel()
    step = CalculateMetricsStep(x=np.array([[1]]), label=np.array([1]), protected=np.array([1]),
                                bias_params=BIAS, metrics=[])
    store = seeded_store()
    ModelPipeline("E", [step], model=model, store=store).run()
    assert model.predicts == 1
    assert store.computed_metrics == {"pipeline_name": []} == store.diff_metrics == store.protected_metrics
    assert "Computed metrics for the initial dataset" in texts(caplog)


def test_calculate_metrics_keeps_caller_predictions_and_repredicts_its_own():
    x, label, protected = np.array([[1], [1]]), np.array([1, 1]), np.array([1, 0])
    given = CalculateMetricsStep(pred=np.array([1, 0]), label=label, protected=protected, bias_params=BIAS,
                                 pipeline_name="g")
    model = FakeModel(rule=lambda x: np.ones(len(x), dtype=int))
    own = CalculateMetricsStep(x=x, label=label, protected=protected, bias_params=BIAS, pipeline_name="o")
    store = seeded_store()
    p = ModelPipeline("P", [given, own], model=model, store=store)
    p.run()
    assert model.predicts == 1 and store.computed_metrics["g"] == [{"true_pos_rate": 0.5}]
    assert store.computed_metrics["o"] == [{"true_pos_rate": 1.0}]
    model.rule = lambda x: np.zeros(len(x), dtype=int)  # a refit changes the model
    p.run()
    assert model.predicts == 2 and store.computed_metrics["o"] == [{"true_pos_rate": 0.0}]
    assert store.computed_metrics["g"] == [{"true_pos_rate": 0.5}]


def test_calculate_metrics_missing_store_key_fails_pipeline():
    step = CalculateMetricsStep(pred=np.array([1]), label=np.array([1]), protected=np.array([1]),
                                bias_params=BIAS)
    store = Store()
    store.computed_metrics = {}
    p = ModelPipeline("Broken", [step], store=store)
    p.run()
    assert p.state is PipelineState.FAILED and store.computed_metrics == {"pipeline_name": [
        {"true_pos_rate": 1.0}]}


# ------------------------------------------------------------------ repaired-dataset steps

FIT_MISSING = ("No repaired datasets are available in the                pipeline store for the "
               "FitRepairedModelStep")
METRICS_MISSING = " There is no repaired dataset available for CalculateRepairedMetricsStep"


@pytest.mark.parametrize("entries, fit_message", [
    ({}, FIT_MISSING),
    ({"repaired_datasets": []}, "There were no repaired datasets available"),
])
def test_repaired_steps_without_dataset_log_and_run_on(caplog, entries, fit_message):
    model = FakeModel()
    store = seeded_store(**entries)
    p = ModelPipeline("R", [FitRepairedModelStep(), CalculateRepairedMetricsStep()], model=model, store=store)
    p.run()
    assert p.state is PipelineState.COMPLETE and model.fits == [] and model.predicts == 0
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == [fit_message, METRICS_MISSING]
    assert all(r.exc_info and r.exc_info[0] in (AttributeError, IndexError) for r in errors)
    assert store.computed_metrics == {}


def test_repaired_steps_use_newest_dataset_of_the_ancestor(caplog):
    caplog.set_level(logging.INFO)
    old = dataset([[0], [0]], [1, 1], [1, 0], name="old")
    new = dataset([[1], [0], [1]], [1, 1, 1], [1, 0, 0], name="new")
    parent = seeded_store(repaired_datasets=[old, new])
    model = FakeModel()
    step = CalculateRepairedMetricsStep()
    p = ModelPipeline("Debias", [FitRepairedModelStep(), step], model=model, inherit_store=parent)
    p.run()
    assert model.fits[0][0] is new.x_train and step.pipeline_name == "Debias"
    assert parent.computed_metrics["Debias"] == [{"true_pos_rate": 2 / 3}]
    assert parent.diff_metrics["Debias"] == [{"true_pos_rate": 1.0 - 0.5}]
    assert parent.protected_metrics["Debias"] == [{"true_pos_rate": ("privileged", 1.0, "unprivileged", 0.5)}]
    assert "Computed metrics for the repaired dataset" in texts(caplog)
    assert list(vars(step)) == ["step_metrics", "pred", "repaired_dataset_index", "repaired_dataset_id",
                                "pipeline_name", "_own_pred"]


@pytest.mark.parametrize("kwargs, chosen", [({}, "c"), ({"repaired_dataset_index": 1}, "b"),
                                            ({"repaired_dataset_id": "a"}, "a")])
def test_repaired_dataset_selection(kwargs, chosen):
    datasets = [dataset([[i]], [1], [1], name=n) for i, n in enumerate("abc")]
    model = FakeModel()
    ModelPipeline("S", [FitRepairedModelStep(**kwargs)], model=model,
                  store=seeded_store(repaired_datasets=datasets)).run()
    assert model.fits[0][0] is {d.id: d for d in datasets}[chosen].x_train


def test_repaired_dataset_unknown_id_is_logged(caplog):
    model = FakeModel()
    p = ModelPipeline("S", [FitRepairedModelStep(repaired_dataset_id="zzz")], model=model,
                      store=seeded_store(repaired_datasets=[dataset([[1]], [1], [1])]))
    p.run()
    assert p.state is PipelineState.COMPLETE and model.fits == []
    assert texts(caplog, logging.ERROR) == ["There were no repaired datasets available"]


def test_repaired_metrics_union_of_metric_lists_and_repeats():
    d = dataset([[1], [0]], [1, 0], [1, 0])
    store = seeded_store(repaired_datasets=[d])
    p = ModelPipeline("U", [CalculateRepairedMetricsStep(step_metrics=[true_pos_rate, accuracy])],
                      metrics=[true_pos_rate, true_pos_rate], store=store)
    p.run()
    assert [list(r) for r in store.computed_metrics["U"]] == [["true_pos_rate"], ["accuracy"]]
    p2 = ModelPipeline("V", [CalculateRepairedMetricsStep()], metrics=[true_pos_rate, true_pos_rate],
                       store=store)
    p2.run()
    assert len(store.diff_metrics["V"]) == 2


def test_repaired_metrics_follow_a_newer_dataset_on_rerun():
    store = seeded_store(repaired_datasets=[dataset([[1], [1]], [1, 1], [1, 0])])
    step = CalculateRepairedMetricsStep()
    p = ModelPipeline("N", [step], store=store)
    p.run()
    store.repaired_datasets.append(dataset([[0], [1], [1]], [1, 1, 1], [1, 0, 0]))
    p.run()
    assert store.computed_metrics["N"] == [{"true_pos_rate": 2 / 3}]


# ------------------------------------------------------------------ CalculatePipelineChangeStatsStep

def change_setup(baseline_pred, running_pred, compared=None):
    base_data = dataset(np.array(baseline_pred)[:, None], baseline_pred, [1] * len(baseline_pred))
    baseline = ModelPipeline("Base", [FitModelStep(None, None)], store=seeded_store(dataset=base_data))
    repaired = dataset(np.array(running_pred)[:, None], running_pred, [1] * len(running_pred))
    entries = {"repaired_datasets": [repaired]}
    if compared is not None:
        entries["compared_pred_metrics"] = compared
    return baseline, seeded_store(**entries)


def test_change_stats_worked_example(caplog):
    caplog.set_level(logging.INFO)
    baseline, store = change_setup([1, 1, 0, 0], [1, 0, 1, 1], compared=[])
    step = CalculatePipelineChangeStatsStep(baseline, metrics=[predictions_changed, predictions_changed])
    p = ModelPipeline("Run", [step], store=store)
    p.run()
    expected = {"pos_outcome_changed": 1, "neg_outcome_changed": 2, "all_outcome_changed": 3,
                "count_all_pos_changed": 1, "count_all_neg_changed": -1}
    assert store.compared_pred_metrics == [expected, expected]
    assert texts(caplog).count("compare pipeline predictions") == 2
    assert "Fitting model on the repaired dataset" in texts(caplog)
    assert "Fitting model on the baseline pipeline dataset" in texts(caplog)
    caplog.clear()
    p.run()
    assert not [t for t in texts(caplog) if t.startswith("Fitting model")]


def test_change_stats_defaults():
    a, b = CalculatePipelineChangeStatsStep(), CalculatePipelineChangeStatsStep(metrics=[])
    assert a.metrics == b.metrics == [predictions_changed] and a.metrics is not b.metrics
    assert list(vars(a)) == ["metrics", "baseline_pipeline"]


@pytest.mark.parametrize("entries, message", [
    ({"repaired_datasets": []}, "No repaired dataset is available for CalculatePipelineChangeStatsStep"),
    (None, "No baseline pipeline dataset is available for CalculatePipelineChangeStatsStep"),
])
def test_change_stats_missing_input_is_logged_and_skipped(caplog, entries, message):
    _, store = change_setup([1], [1], compared=[])
    if entries:
        for k, v in entries.items():
            setattr(store, k, v)
    p = ModelPipeline("Run", [CalculatePipelineChangeStatsStep()], store=store)
    p.run()
    assert p.state is PipelineState.COMPLETE and store.compared_pred_metrics == []
    assert texts(caplog, logging.ERROR) == [message]


@pytest.mark.parametrize("running, compared, error", [
    ([1, 0, 1], [], IndexError),
    ([1, 0], None, AttributeError),
])
def test_change_stats_failures_fail_the_pipeline(caplog, running, compared, error):
    baseline, store = change_setup([1, 0], running, compared=compared)
    p = ModelPipeline("Run", [CalculatePipelineChangeStatsStep(baseline)], store=store)
    p.run()
    assert p.state is PipelineState.FAILED
    failure = [r for r in caplog.records if r.exc_info][0]
    assert failure.exc_info[0] is error
