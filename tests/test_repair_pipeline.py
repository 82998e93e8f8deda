import re

import pytest

from pipeline_fakes import BIAS, FakeModel, make_dataset
from ruvo_core import (DataPipeline, PipelineState, RepairResamplePipeline, ResampleUnbiasedSegmentsStep, Store)


def test_defaults():
    p = RepairResamplePipeline(name="", steps=[])
    assert p.TYPE == "repair" and re.fullmatch(r"RepairPipeline([1-9][0-9]{0,2}|1000)", p.name)
    assert p.random_seed == 4 and p.parent_id is None and p.debias_metrics is None
    assert len(p.steps) == 1 and type(p.steps[0]) is ResampleUnbiasedSegmentsStep
    assert p.steps[0].ratio_resample == 1 and p.steps[0].feature_list is None
    assert p.store._db == {"computed_metrics": {}, "protected_metrics": {}, "diff_metrics": {}}
    with pytest.raises(AttributeError, match="^dataset$"):
        p.get_dataset()
    p.run()
    assert p.state is PipelineState.FAILED
    assert p.store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)]


def test_built_over_a_pipeline():
    data = DataPipeline(dataset=make_dataset(), bias_params=BIAS, model=FakeModel())
    data.id = 9
    store = Store()
    p = RepairResamplePipeline(data, store=store, debias_metrics=["m"], random_seed=None)
    assert p.store is store and p.parent_id == 9 and p.random_seed is None and p.debias_metrics == ["m"]
    q = RepairResamplePipeline(data)
    assert q.store._db == {} and q.get_dataset() is data.store.dataset
    for getter in ("get_metrics_for_pipeline", "get_protected_metrics", "get_diff_metrics", "get_debias_params_all"):
        assert getattr(q, getter)() == [] and getattr(q, getter)() is not getattr(q, getter)()
    assert q.get_debias_params_by_key("protected") is None and q.auto_debias() is None


def test_without_segment_labels_the_run_completes_without_repair():
    data = DataPipeline(dataset=make_dataset(), bias_params=BIAS, model=FakeModel())
    p = RepairResamplePipeline(data)
    p.run()
    assert p.state is PipelineState.COMPLETE and data.store.repaired_datasets == []
