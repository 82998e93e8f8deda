import logging
import re

import numpy as np
import pytest

import ruvo_core.pipelines.identify_pipeline as identify_module
from pipeline_fakes import BIAS, FakeModel, fake_identify, fake_repair, make_dataset
from ruvo_core import (DataPipeline, DebiasPipeline, DefaultRandomForestClassifier, DemographicLeakageStep,
                       FitSegmentStep, GetGroupLabelStep, IdentifyBiasSources, IdentifyFeatureLeakPipeline,
                       PipelineState, ProfilerStep, ProtectedStatsStep, RankBiasedSegmentsStep, Store,
                       TargetLeakageStep, accuracy, true_pos_rate)

NAME = r"IdentifyPipeline([1-9][0-9]{0,2}|1000)"


@pytest.fixture
def data_pipeline(events_table):
    # An id of our choosing: no record is made for it, so nothing may be recorded.
    p = DataPipeline(dataset=make_dataset(), bias_params=BIAS, model=FakeModel(), name="Base")
    p.id = 5
    p.run()
    return p


@pytest.mark.parametrize("falsy", [None, "", []])
def test_bias_sources_defaults(data_pipeline, falsy):
    p = IdentifyBiasSources(data_pipeline, identify_model=falsy, steps=falsy, fit_metrics=falsy, name=falsy)
    assert p.TYPE == "identify" and re.fullmatch(NAME, p.name) and p.random_seed == 4 and p.parent_id == 5
    assert isinstance(p.model, DefaultRandomForestClassifier) and p.fit_metrics == [accuracy]
    assert p.bias_metric is true_pos_rate
    assert [type(s) for s in p.steps] == [GetGroupLabelStep, FitSegmentStep, RankBiasedSegmentsStep, ProfilerStep,
                                          ProtectedStatsStep]
    group, fit, rank, profiler, stats = p.steps
    assert group.group_def == ["unsupervised", "feature_level"] and group.nr_groups is None
    assert fit.model is p.model and fit.fit_metrics is p.fit_metrics and fit.train_model_segment is False
    assert rank.cutoff == 0.4 and profiler.descriptive_metric is np.mean and stats.group_threshold == 1000
    assert p.get_metrics_for_pipeline() is data_pipeline.get_metrics_for_pipeline()
    assert "computed_metrics" not in p.store._db and p.get_dataset() is data_pipeline.store.dataset
    assert p.get_debias_params_by_key("protected") == "sex" and p.get_debias_params_by_key("nope") is None
    with pytest.raises(TypeError):
        p.get_debias_params_by_key(3)
    with pytest.raises(AttributeError, match="^profiler_dataframe_top5$"):
        p.get_profile()


@pytest.mark.parametrize("cutoff", ["3", None, [0.4]])
def test_bias_sources_refuses_a_cutoff_that_is_not_a_number(data_pipeline, events_table, cutoff):
    with pytest.raises(TypeError, match="^cutoff must be a number .* not " + type(cutoff).__name__):
        IdentifyBiasSources(data_pipeline, cutoff=cutoff)


def test_shared_default_group_def():
    a, b = IdentifyBiasSources(), IdentifyBiasSources()
    assert a.steps[0].group_def is b.steps[0].group_def
    assert a.store._db == {"computed_metrics": {}, "protected_metrics": {}, "diff_metrics": {}}
    assert a.parent_id is None


def test_given_store_and_steps(data_pipeline, caplog):
    caplog.set_level(logging.INFO)
    store, steps = Store(), ["custom"]
    p = IdentifyBiasSources(data_pipeline, identify_model=FakeModel("fit"), store=store, steps=steps,
                            cutoff=0.9, name="Ident")
    assert p.store is store and p.steps is steps and p.parent_id == 5
    leak = [r for r in caplog.records if r.name.endswith("Ident") and r.levelno == logging.WARNING]
    assert len(leak) == 1 and leak[0].getMessage().startswith("Warning: potential data leak.")


def test_from_debias_pipeline(data_pipeline):
    debias = DebiasPipeline(data_pipeline, model=FakeModel(), identify_pipeline=fake_identify(),
                            repair_pipeline=fake_repair())
    with pytest.raises(IndexError):
        IdentifyBiasSources.from_debias_pipeline(debias)
    debias.run()
    a = IdentifyBiasSources.from_debias_pipeline(debias, name="A")
    b = IdentifyBiasSources.from_debias_pipeline(debias)
    assert a.name == "A" and a.model is b.model and a.parent_id == 5
    assert a.get_dataset() is data_pipeline.store.repaired_datasets[-1]
    assert a.store._parent_store is debias.store
    assert IdentifyBiasSources.from_debias_pipeline(debias, identify_model=None).model is not a.model
    with pytest.raises(TypeError, match="store"):
        IdentifyBiasSources.from_debias_pipeline(debias, store=Store())


def test_from_debias_pipeline_takes_that_pipelines_own_repair(data_pipeline):
    def debias(name):
        return DebiasPipeline(data_pipeline, model=FakeModel(), identify_pipeline=fake_identify(),
                              repair_pipeline=fake_repair(), name=name)

    first, second = debias("First"), debias("Second")
    first.run()
    second.run()
    first.run()
    repaired = data_pipeline.store.repaired_datasets
    assert len(repaired) == 3
    assert IdentifyBiasSources.from_debias_pipeline(first).get_dataset() is repaired[0]
    assert IdentifyBiasSources.from_debias_pipeline(second).get_dataset() is repaired[1]
    with pytest.raises(IndexError):
        IdentifyBiasSources.from_debias_pipeline(debias("Unrun"))


def test_feature_leak_defaults(data_pipeline):
    p = IdentifyFeatureLeakPipeline(data_pipeline, name="")
    assert p.TYPE == "identify-feature-leak" and re.fullmatch(NAME, p.name) and p.parent_id == 5
    assert p.issue_metric is np.corrcoef and p.random_seed == 4
    group, target, demographic = p.steps
    assert (type(group), type(target), type(demographic)) == (GetGroupLabelStep, TargetLeakageStep,
                                                              DemographicLeakageStep)
    assert group.group_def == ["cluster_level", "feature_level"]
    for step in (target, demographic):
        assert step.issue_metric is np.corrcoef and step.issue_threshold == 0.9 and step.group_threshold == 1000
    assert p.store._db == {} and p.get_diff_metrics() is data_pipeline.get_diff_metrics()


def test_feature_leak_without_a_categorical_feature_says_what_it_needs(data_pipeline, caplog):
    assert len(data_pipeline.get_dataset().col["cat_col"]) == 0
    leak = IdentifyFeatureLeakPipeline(data_pipeline, name="Leak")
    leak.run()
    assert leak.state is PipelineState.FAILED
    (failed,) = [r for r in caplog.records if r.name.endswith(".Leak") and r.exc_info]
    assert failed.levelno == logging.ERROR and failed.exc_info[0] is AttributeError
    logged = logging.Formatter().format(failed)
    assert "AttributeError: segment_labels\n" in logged
    for name in ("GetGroupLabelStep", "feature_level", "categorical feature column", "label",
                 "protected attribute", 'col["cat_col"]', 'group_def=["unsupervised"]'):
        assert name in logged
    # The way out the note names.
    clustered = IdentifyFeatureLeakPipeline(data_pipeline, group_def=["unsupervised"], name="Clustered")
    clustered.run()
    assert clustered.state is PipelineState.COMPLETE and len(clustered.get_issues_all()[0]) == 10 * 2


def test_feature_leak_getters():
    store = Store()
    store.target_leakage_data, store.demographic_leakage_data, store.issues_summary = [1], [2], [3]
    p = IdentifyFeatureLeakPipeline(store=store, steps=["given"], issue_metric=None)
    assert p.get_issues_all() == ([1], [2]) and p.get_issues() is store.issues_summary
    assert p.issue_metric is np.corrcoef and p.parent_id is None


def test_bias_sources_runs_as_a_phase(data_pipeline):
    identify = IdentifyBiasSources(steps=fake_identify().steps, name="Phase")
    debias = DebiasPipeline(data_pipeline, model=FakeModel(), identify_pipeline=identify)
    debias.run()
    assert identify.state is PipelineState.COMPLETE and identify.store is debias.store
    assert identify.get_issues()["table"] == "issues_summary"


@pytest.mark.parametrize("bound", [1, 1000])
def test_generated_names(monkeypatch, bound):
    monkeypatch.setattr(identify_module, "randint", lambda a, b: bound)
    assert IdentifyBiasSources().name == IdentifyFeatureLeakPipeline().name == "IdentifyPipeline%d" % bound
