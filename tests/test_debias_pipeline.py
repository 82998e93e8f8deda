import logging
import re

import numpy as np
import pytest

from pipeline_fakes import BIAS, FakeModel, Raise, fake_identify, fake_repair, make_dataset
from ruvo_core import (CalculateMetricsStep, CalculateRepairedMetricsStep, DataPipeline, DebiasPipeline,
                       DefaultRandomForestClassifier, FitModelStep, FitRepairedModelStep, Pipeline, PipelineState,
                       Step, Store, true_pos_rate)

DATA_LEAK_START = "Warning: potential data leak. You are evaluating a fitted model."


class Fail(Step):
    def execute(self, log, pipeline):
        raise ValueError("broke")


@pytest.fixture
def data_pipeline(events_table):
    # A made-up id, so the persistence handlers stay out (events_table).
    p = DataPipeline(dataset=make_dataset(), bias_params=BIAS, model=FakeModel(), name="Base")
    p.id = 7
    return p


def fitted_on(model, datasets):
    """Positions in `datasets` of the datasets whose training rows the model was fitted on, fit by fit."""
    return [i for x in model.fits for i, d in enumerate(datasets) if d.x_train is x]


def errors(caplog, pipeline):
    return [r.getMessage() for r in caplog.records if r.name.endswith(pipeline.name) and r.levelno == logging.ERROR]


def test_needs_a_data_pipeline():
    with pytest.raises(ValueError) as err:
        DebiasPipeline(data_pipeline=None)
    assert str(err.value) == "The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated"


@pytest.mark.parametrize("falsy", [None, "", []])
def test_defaults_and_store_chain(events_table, data_pipeline, falsy):
    # The constructor's own work, before any persistence handler files the pipeline under a project.
    p = DebiasPipeline(data_pipeline, model=falsy, metrics=falsy, name=falsy, store=falsy)
    assert isinstance(p.model, DefaultRandomForestClassifier) and p.model is not data_pipeline.model
    assert p.metrics == [true_pos_rate] and re.fullmatch(r"DebiasPipeline([1-9][0-9]{0,2}|1000)", p.name)
    assert p.TYPE == "debias" and p.random_seed == 4 and p.parent_id == 7 and p.steps is None
    assert p.identify_pipeline is None and p.repair_pipeline is None and p.project_id is None
    for key in ("dataset", "bias_params", "repaired_datasets", "computed_metrics"):
        assert getattr(p.store, key) is getattr(data_pipeline.store, key)
    assert p.get_thresholds() == [] and "thresholds" in p.store._db
    assert p.store.compared_pred_metrics == [] and "thresholds" not in data_pipeline.store._db


def test_step_arrangements(data_pipeline):
    identify, repair = fake_identify(), fake_repair()
    full = DebiasPipeline(data_pipeline, identify_pipeline=identify, repair_pipeline=repair, steps=["ignored"],
                          name="Full")
    assert full.steps[:2] == [identify, repair]
    assert [type(s) for s in full.steps[2:]] == [FitRepairedModelStep, CalculateRepairedMetricsStep]
    assert full.steps[3].pipeline_name == "Full" and full.steps[2].refit is True
    only_repair = DebiasPipeline(data_pipeline, repair_pipeline=repair)
    assert only_repair.steps[0] is repair and len(only_repair.steps) == 3
    only_identify = DebiasPipeline(data_pipeline, identify_pipeline=identify, name="Ident")
    d = data_pipeline.store.dataset
    assert only_identify.steps[0] is identify
    fit, metrics = only_identify.steps[1:]
    assert type(fit) is FitModelStep and fit.x is d.x_train and type(metrics) is CalculateMetricsStep
    assert metrics.x is d.x_valid and metrics.pipeline_name == "Ident" and metrics.metrics is only_identify.metrics
    given = ["mine"]
    assert DebiasPipeline(data_pipeline, steps=given).steps is given


def test_identify_arrangement_needs_a_dataset():
    with pytest.raises(AttributeError, match="^dataset$"):
        DebiasPipeline(data_pipeline=DataPipeline(dataset=make_dataset(), bias_params=BIAS),
                       store=Store(), identify_pipeline=fake_identify())


def test_caller_store_gets_all_seeds(data_pipeline):
    store = Store()
    p = DebiasPipeline(data_pipeline, store=store)
    assert p.store is store
    assert store._db == {"repaired_datasets": [], "thresholds": [], "computed_metrics": {},
                         "protected_metrics": {}, "diff_metrics": {}, "compared_pred_metrics": []}


@pytest.mark.parametrize("fitted, warned", [(None, 0), ("fit", 1)])
def test_data_leak_warning(caplog, data_pipeline, fitted, warned):
    p = DebiasPipeline(data_pipeline, model=FakeModel(fitted), name="Leak%s" % fitted)
    messages = [r.getMessage() for r in caplog.records if r.name.endswith(p.name)]
    assert len([m for m in messages if m.startswith(DATA_LEAK_START)]) == warned


def test_full_run_shares_the_data_pipeline_containers(data_pipeline):
    data_pipeline.run()
    model = FakeModel()
    p = DebiasPipeline(data_pipeline, model=model, identify_pipeline=fake_identify(), repair_pipeline=fake_repair(),
                       name="Debias")
    p.run()
    assert p.state is PipelineState.COMPLETE
    repaired = data_pipeline.store.repaired_datasets
    assert len(repaired) == 1 and p.get_repaired_dataset() is repaired[0]
    assert fitted_on(model, repaired) == [0]
    assert set(data_pipeline.get_metrics_for_pipeline()) == {"Base", "Debias"}
    for getter in ("get_metrics_for_pipeline", "get_diff_metrics", "get_protected_metrics"):
        assert getattr(p, getter)() is getattr(data_pipeline, getter)()
    assert "computed_metrics" not in p.store._db
    assert p.get_thresholds() == [("WriteAnalysis", "cutoff", 0.4)]
    assert p.get_profiler() == {"table": "profiler_dataframe_clean", "rows": 40}
    assert p.get_issues_summary()["table"] == "issues_summary" and p.get_dataset() is data_pipeline.store.dataset
    assert p.identify_pipeline.store is p.store and p.identify_pipeline.parent_id == 7


def test_metric_dictionaries_of_a_baseline_and_its_debias_pipeline(data_pipeline):
    data_pipeline.run()
    p = DebiasPipeline(data_pipeline, model=FakeModel(), identify_pipeline=fake_identify(),
                       repair_pipeline=fake_repair(), name="Debias")
    p.run()
    computed, diff, protected = p.get_metrics_for_pipeline(), p.get_diff_metrics(), p.get_protected_metrics()
    assert list(computed) == list(diff) == list(protected) == ["Base", "Debias"]
    for name in ("Base", "Debias"):
        [entry] = computed[name]
        assert list(entry) == ["true_pos_rate"] and isinstance(entry["true_pos_rate"], float)
        [entry] = protected[name]
        first, privileged, second, unprivileged = entry["true_pos_rate"]
        assert list(entry) == ["true_pos_rate"] and (first, second) == ("privileged", "unprivileged")
    # The baseline's default metric, the true positive rate, has no difference entry; the debias pipeline's has.
    assert diff["Base"] == []
    assert diff["Debias"] == [{"true_pos_rate": privileged - unprivileged}]


@pytest.mark.parametrize("failing", ["identify_pipeline", "repair_pipeline"])
def test_a_failed_phase_leaves_the_debias_pipeline_complete(data_pipeline, failing):
    phases = {"identify_pipeline": fake_identify(), "repair_pipeline": fake_repair()}
    phases[failing] = Pipeline("Broken", steps=[Fail()])
    p = DebiasPipeline(data_pipeline, model=FakeModel(), name="Debias", **phases)
    p.run()
    assert p.state is PipelineState.COMPLETE and getattr(p, failing).state is PipelineState.FAILED


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("failing", ["identify_pipeline", "repair_pipeline"])
def test_an_interrupted_phase_fails_the_debias_pipeline_and_propagates(caplog, data_pipeline, failing, interrupt):
    phases = {"identify_pipeline": fake_identify(), "repair_pipeline": fake_repair()}
    phases[failing] = Pipeline("Stopped", steps=[Raise(interrupt)])
    p = DebiasPipeline(data_pipeline, model=FakeModel(), name="Debias", **phases)
    with pytest.raises(interrupt):
        p.run()
    assert p.state is PipelineState.FAILED and getattr(p, failing).state is PipelineState.FAILED
    assert errors(caplog, p) == ["Execution failed.", "stop"]


def test_each_debias_pipeline_scores_its_own_repair(data_pipeline):
    first_model, second_model = FakeModel(), FakeModel()
    first = DebiasPipeline(data_pipeline, model=first_model, identify_pipeline=fake_identify(),
                           repair_pipeline=fake_repair(), name="First")
    second = DebiasPipeline(data_pipeline, model=second_model, identify_pipeline=fake_identify(),
                            repair_pipeline=fake_repair(), name="Second")
    second.run()
    first.run()
    repaired = data_pipeline.store.repaired_datasets
    assert len(repaired) == 2
    assert second.get_repaired_dataset() is repaired[0] and first.get_repaired_dataset() is repaired[1]
    assert fitted_on(second_model, repaired) == [0] and fitted_on(first_model, repaired) == [1]
    first.run()
    assert len(repaired) == 3 and fitted_on(first_model, repaired) == [1, 2]
    assert first.get_repaired_dataset() is repaired[1]


def test_a_repair_that_produces_nothing_scores_nothing(caplog, data_pipeline):
    earlier = DebiasPipeline(data_pipeline, model=FakeModel(), repair_pipeline=fake_repair(), name="Earlier")
    earlier.run()
    model = FakeModel()
    p = DebiasPipeline(data_pipeline, model=model, identify_pipeline=fake_identify(),
                       repair_pipeline=fake_repair(produce=False), name="Idle")
    p.run()
    assert p.state is PipelineState.COMPLETE and model.fits == []
    assert errors(caplog, p) == ["There were no repaired datasets available",
                                 " There is no repaired dataset available for CalculateRepairedMetricsStep"]
    assert "Idle" not in data_pipeline.get_metrics_for_pipeline()
    with pytest.raises(IndexError):
        p.get_repaired_dataset()


def test_no_steps_fails_the_run(caplog, data_pipeline):
    p = DebiasPipeline(data_pipeline, name="NoSteps")
    p.run()
    assert p.state is PipelineState.FAILED and "Execution failed." in errors(caplog, p)


def test_segment_accessors(data_pipeline):
    p = DebiasPipeline(data_pipeline, store=Store())
    with pytest.raises(AttributeError) as err:
        p.get_identify_segment_all_labels()
    assert str(err.value) == "there is no mask available for the segment"
    with pytest.raises(AttributeError, match="^all_segment_labels$"):
        p.get_identify_segment_by_label("low")
    p.store.all_segment_labels = ["low", 7]
    with pytest.raises(ValueError) as err:
        p.get_identify_segment_by_label("x")
    assert str(err.value) == "x not in the segments definedby the identify method"
    with pytest.raises(AttributeError) as err:
        p.get_identify_segment_by_label(7)
    assert str(err.value) == "There is no mask available for the segment"
    d = make_dataset()
    p.store.dataset = d
    mask = np.arange(40) % 4 == 0
    p.store.segment_labels = {"low": mask}
    x, y, protected = p.get_identify_segment_by_label("low")
    assert x.shape == (10, 2) and (y == d.y_train[mask]).all() and (protected == d.protected_train[mask]).all()
    with pytest.raises(KeyError):
        p.get_identify_segment_by_label(7)
    assert p.get_identify_segment_all_labels() == ["low", 7]


@pytest.fixture(scope="module")
def failed_identify():
    """A debias run whose identify phase failed in its first step (the default clusters' KMeans
    refuses a missing value), with a leak pipeline and an evaluation over the same data."""
    from ruvo_core import Dataset, EvaluateDebiasPipeline, IdentifyBiasSources, IdentifyFeatureLeakPipeline

    d = make_dataset()
    x_train = d.x_train.copy()
    x_train[0, 0] = np.nan
    data = DataPipeline(dataset=Dataset(x_train=x_train, y_train=d.y_train, protected_train=d.protected_train,
                                        x_valid=d.x_valid, y_valid=d.y_valid, protected_valid=d.protected_valid,
                                        col=d.col), bias_params=BIAS, model=FakeModel())
    identify = IdentifyBiasSources(data)
    debias = DebiasPipeline(data, model=FakeModel(), identify_pipeline=identify,
                            repair_pipeline=fake_repair(produce=False))
    debias.run()
    leak = IdentifyFeatureLeakPipeline(data)
    leak.run()
    assert debias.state is PipelineState.COMPLETE
    assert identify.state is leak.state is PipelineState.FAILED
    return {"debias": debias, "identify": identify, "leak": leak,
            "evaluate": EvaluateDebiasPipeline(debias_pipeline=debias)}


# The getters of what a failed phase never stored: (pipeline, getter) -> the AttributeError's text.
UNSTORED = {
    **{("debias", getter): entry for getter, entry in [
        ("get_issues_summary", "issues_summary"), ("get_issues_list", "issues_dataframe_final"),
        ("get_profiler", "profiler_dataframe_clean"), ("get_profiler_top5", "profiler_dataframe_top5"),
        ("get_sampling_summary", "sampling_dataframe_clean"), ("get_proxy_summary", "proxy_dataframe_clean"),
        ("get_corr_summary", "corr_dataframe_clean"),
        ("get_identify_segment_all_labels", "there is no mask available for the segment")]},
    ("identify", "get_issues"): "issues_summary",
    ("identify", "get_profile"): "profiler_dataframe_top5",
    ("leak", "get_issues_all"): "target_leakage_data",
    **{("evaluate", getter + "_before_repair"): entry for getter, entry in [
        ("get_issues_summary", "issues_summary"), ("get_issues_list", "issues_dataframe_final"),
        ("get_profiler", "profiler_dataframe_clean"), ("get_profiler_top5", "profiler_dataframe_top5"),
        ("get_proxy_summary", "proxy_dataframe_clean"), ("get_corr_summary", "corr_dataframe_clean")]},
}


@pytest.mark.parametrize("whose, getter", UNSTORED)
def test_getters_of_what_a_failed_phase_never_stored_raise_attribute_error(failed_identify, whose, getter):
    with pytest.raises(AttributeError) as err:
        getattr(failed_identify[whose], getter)()
    assert str(err.value) == UNSTORED[whose, getter]


def test_segment_and_repaired_dataset_getters_after_a_failed_identify_phase(failed_identify):
    debias = failed_identify["debias"]
    with pytest.raises(AttributeError, match="^all_segment_labels$"):
        debias.get_identify_segment_by_label("low")
    with pytest.raises(IndexError):
        debias.get_repaired_dataset()
    assert debias.get_thresholds() == [] and failed_identify["evaluate"].get_issues_summary_after_repair() == []


def test_a_pickled_debias_pipeline_keeps_its_repaired_dataset(data_pipeline):
    import pickle

    p = DebiasPipeline(data_pipeline, model=FakeModel(), repair_pipeline=fake_repair(), name="Pickled")
    p.run()
    copy = pickle.loads(pickle.dumps(p))
    assert type(copy) is DebiasPipeline and copy.state is PipelineState.COMPLETE
    assert copy.get_repaired_dataset() is copy.store.repaired_datasets[0]
    assert copy.store.repaired_datasets[0] is not p.store.repaired_datasets[0]
