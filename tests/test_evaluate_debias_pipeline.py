import copy
import logging
import re

import numpy as np
import pytest

from pipeline_fakes import ANALYSIS_KEYS, BIAS, FakeModel, fake_identify, fake_repair, make_dataset
from ruvo_core import (DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, EvaluateSourcesBiasStep,
                       IdentifyBiasSources, Model, Pipeline, PipelineState, RepairResamplePipeline, Step)
from ruvo_core.db.events import Events, register_handler

AFTER_GETTERS = {"get_issues_list_after_repair": "issues_dataframe_final",
                 "get_corr_summary_after_repair": "corr_dataframe_clean",
                 "get_proxy_summary_after_repair": "proxy_dataframe_clean",
                 "get_profiler_after_repair": "profiler_dataframe_clean",
                 "get_profiler_top5_after_repair": "profiler_dataframe_top5",
                 "get_issues_summary_after_repair": "issues_summary",
                 "get_identify_segment_labels": "segment_labels"}


def sklearn_model():
    from sklearn.linear_model import LogisticRegression
    return Model(LogisticRegression())


@pytest.fixture
def debiased(events_table):
    """A data pipeline and a debias pipeline over it, both run, with real models."""
    data = DataPipeline(dataset=make_dataset(rows=60), bias_params=BIAS, model=sklearn_model(), name="Base")
    data.id = 3
    data.run()
    debias = DebiasPipeline(data, model=sklearn_model(), identify_pipeline=fake_identify(),
                            repair_pipeline=fake_repair(), name="Debias")
    debias.id = 11
    debias.run()
    return data, debias


def test_needs_a_debias_pipeline(events_table):
    announced = []
    register_handler(Events.PIPELINE_CREATED, announced.append)
    with pytest.raises(ValueError) as err:
        EvaluateDebiasPipeline(debias_pipeline=None)
    assert str(err.value) == "The debias_pipeline parameter cannot be None" and announced == []


def test_construction(debiased):
    data, debias = debiased
    p = EvaluateDebiasPipeline(debias_pipeline=debias, steps=[], random_seed=None)
    assert p.TYPE == "evaluate-debias" and re.fullmatch(r"EvaluateDebiasPipeline([1-9][0-9]{0,2}|1000)", p.name)
    assert p.data_pipeline is data and p.identify_pipeline is debias.identify_pipeline
    assert p.random_seed is None and p.parent_id == 11
    assert len(p.steps) == 1 and type(p.steps[0]) is EvaluateSourcesBiasStep
    assert p.store._db == {**{k: [] for k in ANALYSIS_KEYS}, "computed_metrics": {}, "protected_metrics": {},
                           "diff_metrics": {}, "compared_pred_metrics": []}
    assert p.get_metrics_for_pipeline() == [] and not hasattr(p, "model")
    other_data, other_identify = DataPipeline(dataset=make_dataset(), bias_params=BIAS), fake_identify()
    given = EvaluateDebiasPipeline(other_data, debias, other_identify, name="Eval")
    assert given.data_pipeline is other_data and given.identify_pipeline is other_identify
    assert given.store is not p.store and given.name == "Eval"


def test_before_a_run(debiased):
    p = EvaluateDebiasPipeline(debias_pipeline=debiased[1])
    for getter in AFTER_GETTERS:
        assert getattr(p, getter)() == []
    assert p.get_identify_segment_all_labels() == []
    with pytest.raises(ValueError) as err:
        p.get_identify_segment_by_label("x")
    assert str(err.value) == "x not in the segments definedby the identify method"
    del p.store.all_segment_labels
    with pytest.raises(AttributeError) as err:
        p.get_identify_segment_all_labels()
    assert str(err.value) == "there is no mask available for the segment"


def test_run_reads_the_repaired_data_and_leaves_the_callers_models(debiased, events_table):
    data, debias = debiased
    created = []
    register_handler(Events.PIPELINE_CREATED, created.append)
    fits = {id(m): copy.deepcopy(m.model_fitted.coef_) for m in (data.model, debias.model)}
    p = EvaluateDebiasPipeline(debias_pipeline=debias)
    before = {g.replace("after", "before"): getattr(p, g.replace("after", "before"))()
              for g in AFTER_GETTERS if "after" in g}
    p.run()
    assert p.state is PipelineState.COMPLETE
    nested_data, nested_debias = created[-2:]
    assert type(nested_data) is DataPipeline and type(nested_debias) is DebiasPipeline
    assert nested_data.store.dataset is debias.get_repaired_dataset()
    for key in ANALYSIS_KEYS:
        assert getattr(p.store, key) is getattr(nested_debias.store, key)
    assert p.store.repaired_datasets == []
    for getter, value in before.items():
        assert getattr(p, getter.replace("before", "after"))() is not value
        assert getattr(p, getter)() is value
    for model in (data.model, debias.model):
        assert np.array_equal(model.model_fitted.coef_, fits[id(model)])
    assert nested_data.model is not data.model and nested_debias.model is not debias.model
    for nested, given in ((nested_data, data), (nested_debias, debias)):
        assert type(nested.model.model_architecture) is type(given.model.model_architecture)
    assert p.get_dataset() is debias.get_repaired_dataset() and p.get_debias_params_all() is BIAS
    x, y, protected = p.get_identify_segment_by_label("low")
    assert x.shape[0] == y.shape[0] == protected.shape[0] == 30
    assert (x == debias.get_repaired_dataset().x_train[:30]).all()


def test_a_failed_copy_leaves_the_store_as_it_was(debiased, caplog):
    _, debias = debiased

    class SegmentsOnly(Step):
        def execute(self, log, pipeline):
            pipeline.store.segment_labels = {}
            pipeline.store.all_segment_labels = []

    p = EvaluateDebiasPipeline(debias_pipeline=debias, identify_pipeline=Pipeline("Partial", [SegmentsOnly()]))
    seeded = dict(p.store._db)
    p.run()
    assert p.state is PipelineState.FAILED and p.store._db == seeded
    assert all(p.store._db[k] is seeded[k] for k in seeded)


def test_nothing_to_evaluate(caplog):
    data = DataPipeline(dataset=make_dataset(), bias_params=BIAS, model=FakeModel())
    debias = DebiasPipeline(data, model=FakeModel(), identify_pipeline=fake_identify())
    debias.run()
    p = EvaluateDebiasPipeline(debias_pipeline=debias)
    p.run()
    assert p.state is PipelineState.FAILED
    assert any(r.exc_info and r.exc_info[0] is IndexError for r in caplog.records)


def test_no_segment_flagged_says_why_in_the_repair_and_the_evaluation(caplog, events_table):
    """A table too small for any segment to get a bias value: the identify phase flags
    none, the repair has nothing to resample and the evaluation nothing to evaluate."""
    data = DataPipeline(dataset=make_dataset(), bias_params=BIAS, model=FakeModel())
    data.run()
    debias = DebiasPipeline(data, model=FakeModel(), identify_pipeline=IdentifyBiasSources(
        data, identify_model=FakeModel()), repair_pipeline=RepairResamplePipeline(data, name="Repair"), name="Small")
    debias.run()
    assert debias.repair_pipeline.state is PipelineState.COMPLETE
    repair = [r for r in caplog.records if r.name.endswith(".Repair") and r.levelno >= logging.WARNING]
    assert [r.levelno for r in repair] == [logging.ERROR, logging.WARNING]
    assert repair[0].getMessage().startswith("failed to retrieve a list of all segment labels")
    why = repair[1].getMessage()
    assert why.startswith("No segment was flagged as biased, so ResampleUnbiasedSegmentsStep has nothing to resample")
    assert "; the values of 0 of the 5 segments scored are not NaN." in why and "cutoff" in why

    p = EvaluateDebiasPipeline(debias_pipeline=debias, name="Evaluate")
    p.run()
    assert p.state is PipelineState.FAILED
    (failed,) = [r for r in caplog.records if r.name.endswith(".Evaluate") and r.exc_info]
    assert failed.exc_info[0] is IndexError and failed.getMessage() == "list index out of range"
    note = " ".join(failed.exc_info[1].__notes__)
    for name in ("'Small'", "no repaired dataset", "repair_pipeline", "no segment was flagged as biased"):
        assert name in note
