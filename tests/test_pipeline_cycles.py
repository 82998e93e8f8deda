"""Pipelines that reach themselves through their steps or phases: a run would run them again
inside their own run until the recursion limit. Constructors and run() refuse them with a
ValueError naming the pipeline, before anything runs or is recorded."""
import collections
import logging

import pytest

from pipeline_fakes import BIAS, fake_identify, fake_repair, make_dataset
from ruvo_core import DataPipeline, DebiasPipeline, EvaluateDebiasPipeline, Pipeline, PipelineState, Step
from ruvo_core.db.events import Events, register_handler

REACHES = "reaches itself through its steps or phases"


class Record(Step):
    def execute(self, log, pipeline):
        pipeline.store.set_default("trace", [])
        pipeline.store.trace.append(pipeline.name)


@pytest.fixture
def announced(events_table):
    seen = []
    register_handler(Events.PIPELINE_CREATED, lambda p: seen.append(("created", p.name)))
    register_handler(Events.PIPELINE_FINISHED, lambda p: seen.append(("finished", p.name)))
    return seen


def debias(name="Deb"):
    data = DataPipeline(dataset=make_dataset(), bias_params=BIAS, name="Base")
    return DebiasPipeline(data, identify_pipeline=fake_identify("Ident"), repair_pipeline=fake_repair(name="Rep"),
                          name=name)


def debias_among_its_steps():
    d = debias()
    d.steps.append(d)
    return d, "Deb"


def identify_phase_listing_itself():
    d = debias()
    d.identify_pipeline.steps.append(d.identify_pipeline)
    return d, "Ident"


def evaluate_identifying_with_itself():
    e = EvaluateDebiasPipeline(debias_pipeline=debias(), name="Eval")
    e.identify_pipeline = e
    return e, "Eval"


def repair_phase_holding_its_debias_pipeline():
    d = debias()
    d.repair_pipeline.steps.append(d)
    return d, "Deb"


def two_pipelines_holding_each_other():
    a, b = Pipeline("A", steps=[Record()]), Pipeline("B", steps=[Record()])
    a.steps.append(b)
    b.steps.append(a)
    return a, "A"


def phase_reaching_itself_under_one_that_does_not():
    inner = Pipeline("Inner", steps=[Record()])
    outer = Pipeline("Outer", steps=[Record(), inner])
    inner.steps.append(Pipeline("Middle", steps=[inner]))
    return outer, "Inner"


def cycle_through_a_tuple_of_steps():
    a = Pipeline("A", steps=[Record()])
    a.steps = (Record(), Pipeline("B", steps=[a]))
    return a, "A"


# Collections a user may hold steps in; a run iterates each of them.
HOLDERS = {
    "set": lambda *items: set(items),
    "frozenset": lambda *items: frozenset(items),
    "deque": lambda *items: collections.deque(items),
    "dict": lambda *items: dict.fromkeys(items, "phase"),
    "dict keys": lambda *items: dict.fromkeys(items).keys(),
}


def cycle_through(hold):
    def make():
        a = Pipeline("A", steps=[Record()])
        a.steps = hold(Record(), Pipeline("B", steps=hold(a)))
        return a, "A"
    return make


# make() -> (pipeline to run, name of the pipeline the error names)
LOOPING = {f.__name__: f for f in (debias_among_its_steps, identify_phase_listing_itself,
                                    evaluate_identifying_with_itself, repair_phase_holding_its_debias_pipeline,
                                    two_pipelines_holding_each_other, phase_reaching_itself_under_one_that_does_not,
                                    cycle_through_a_tuple_of_steps)}
LOOPING.update({f"cycle_through_a_{kind}_of_steps": cycle_through(hold) for kind, hold in HOLDERS.items()})


@pytest.mark.parametrize("case", sorted(LOOPING))
def test_run_refuses_a_pipeline_reaching_itself_before_anything_runs(announced, caplog, case):
    pipeline, named = LOOPING[case]()
    made = len(announced)
    caplog.set_level(logging.INFO)
    caplog.clear()
    with pytest.raises(ValueError, match=f"^the pipeline '{named}' {REACHES}"):
        pipeline.run()
    assert pipeline.state is PipelineState.IDLE and pipeline.start_date is None
    # Nothing ran, nothing was announced, no pipeline was made.
    assert len(announced) == made and caplog.records == []


@pytest.mark.parametrize("build", [
    lambda looping: Pipeline("New", steps=[Record(), looping]),
    lambda looping: DebiasPipeline(DataPipeline(dataset=make_dataset(), bias_params=BIAS, name="Base"),
                                   identify_pipeline=looping, name="New"),
    lambda looping: DebiasPipeline(DataPipeline(dataset=make_dataset(), bias_params=BIAS, name="Base"),
                                   repair_pipeline=looping, name="New"),
    lambda looping: EvaluateDebiasPipeline(debias_pipeline=debias("D"), identify_pipeline=looping, name="New"),
    lambda looping: DataPipeline(dataset=make_dataset(), bias_params=BIAS, steps=[looping], name="New"),
    lambda looping: Pipeline("New", steps={Record(), looping}),
    lambda looping: Pipeline("New", steps={looping: "phase"}),
], ids=["pipeline", "debias identify", "debias repair", "evaluate identify", "data steps", "set of steps",
        "dict of steps"])
def test_constructors_refuse_a_phase_reaching_itself(announced, build):
    looping = Pipeline("Loop", steps=[Record()])
    looping.steps.append(looping)
    with pytest.raises(ValueError, match=f"^the pipeline 'Loop' {REACHES}"):
        build(looping)
    assert ("created", "New") not in announced


def test_shared_phases_are_no_cycle(announced):
    phase = Pipeline("Phase", steps=[Record()])
    middle = Pipeline("Middle", steps=[phase, Record()])
    outer = Pipeline("Outer", steps=[phase, middle, phase])
    outer.run()
    assert outer.state is PipelineState.COMPLETE
    assert outer.store.trace == ["Phase", "Phase", "Middle", "Phase"]
    d = debias()
    d.run()
    assert d.state is PipelineState.COMPLETE and d.identify_pipeline is d.steps[0]


def test_steps_read_once_by_the_run_are_left_to_it(announced):
    # An iterator is the run's to consume: a check reading it would leave the run no steps.
    gen = Pipeline("Gen", steps=(step for step in [Record(), Record()]))
    gen.run()
    assert gen.state is PipelineState.COMPLETE and gen.store.trace == ["Gen", "Gen"]
    # The check reads as far as the run would: the run fails on the first item that is no step.
    endless = Pipeline("Endless", steps=range(10**18))
    endless.run()
    assert endless.state is PipelineState.FAILED
