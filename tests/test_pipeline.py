import logging
import pickle

import pytest

from pipeline_fakes import Raise
from ruvo_core import Pipeline, PipelineState, Step, Store
from ruvo_core.db.events import Events, register_handler


class Record(Step):
    """Appends its tag to the store list `trace`."""

    def __init__(self, tag):
        super().__init__()
        self.tag = tag

    def execute(self, log, pipeline):
        log.info("step %s", self.tag)
        pipeline.store.set_default("trace", [])
        pipeline.store.trace.append(self.tag)


class Fail(Step):
    def execute(self, log, pipeline):
        raise ValueError("step broke")


@pytest.fixture
def announced(events_table):
    seen = []
    register_handler(Events.PIPELINE_CREATED, lambda p: seen.append(("created", p.name)))
    register_handler(Events.PIPELINE_FINISHED, lambda p: seen.append(("finished", p.name, p.state)))
    register_handler(Events.ASSIGN_FINAL, lambda p: seen.append(("final", p.name)))
    return seen


def messages(caplog, name):
    return [r.getMessage() for r in caplog.records if r.name == "ruvo_core.pipeline." + name]


def test_run_with_nested_phase(announced, caplog):
    caplog.set_level(logging.INFO)
    phase = Pipeline("Phase", steps=[Record("p"), Fail(), Record("never")])
    outer = Pipeline("Outer", steps=[Record("a"), phase, Record("b")])
    assert announced == [("created", "Phase"), ("created", "Outer")]
    assert outer.run() is None
    assert outer.state is PipelineState.COMPLETE and phase.state is PipelineState.FAILED
    assert outer.store.trace == ["a", "p", "b"]
    assert phase.store is outer.store and outer.store.outer is outer.store
    assert announced[2:] == [("finished", "Phase", PipelineState.FAILED),
                             ("finished", "Outer", PipelineState.COMPLETE)]
    assert messages(caplog, "Outer") == ["Starting pipeline", "step a", "Start Phase Phase",
                                         "Completed Phase Phase", "step b", "Completed pipeline"]
    assert messages(caplog, "Phase") == ["Starting pipeline", "step p", "Execution failed.", "step broke"]
    failure = [r for r in caplog.records if r.getMessage() == "step broke"][0]
    assert failure.levelno == logging.ERROR and failure.exc_info[0] is ValueError
    assert failure.exc_info[2] is not None


def test_failing_step_stops_the_loop(announced):
    p = Pipeline("P", steps=[Record(1), Fail(), Record(2)])
    p.run()
    assert p.state is PipelineState.FAILED and p.store.trace == [1]
    assert p.start_date is not None and p.start_date.tzinfo is None
    assert announced.count(("finished", "P", PipelineState.FAILED)) == 1


@pytest.mark.parametrize("steps", [None, []])
def test_init_steps_failure_reaches_caller_and_announces_nothing(announced, caplog, steps):
    p = Pipeline("Empty", steps=steps)
    with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
        p.run()
    assert p.state is PipelineState.IDLE and p.start_date is None
    assert messages(caplog, "Empty") == [] and announced == [("created", "Empty")]
    assert repr(p) == "<RUVO:Pipeline [Empty]: (no steps)>"


def test_non_iterable_steps_fail_the_run():
    p = Pipeline("Odd", steps=5)
    p.run()
    assert p.state is PipelineState.FAILED


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_fails_the_run_is_logged_and_propagates(announced, caplog, interrupt):
    caplog.set_level(logging.INFO)
    phase = Pipeline("Phase", steps=[Record("p"), Raise(interrupt), Record("never")])
    outer = Pipeline("Outer", steps=[Record("a"), phase, Record("b")])
    with pytest.raises(interrupt, match="^stop$"):
        outer.run()
    assert phase.state is PipelineState.FAILED and outer.state is PipelineState.FAILED
    assert outer.store.trace == ["a", "p"]
    assert announced[2:] == [("finished", "Phase", PipelineState.FAILED),
                             ("finished", "Outer", PipelineState.FAILED)]
    assert messages(caplog, "Phase") == ["Starting pipeline", "step p", "Execution failed.", "stop"]
    assert messages(caplog, "Outer") == ["Starting pipeline", "step a", "Start Phase Phase", "Execution failed.",
                                         "stop"]
    logged = [r for r in caplog.records if r.getMessage() == "stop"]
    assert [(r.levelno, r.exc_info[0]) for r in logged] == [(logging.ERROR, interrupt)] * 2


def test_an_interrupt_propagates_when_its_run_cannot_be_recorded(announced, caplog):
    def unrecordable(pipeline):
        raise RuntimeError("no database")

    register_handler(Events.PIPELINE_FINISHED, unrecordable)
    p = Pipeline("I", steps=[Raise(KeyboardInterrupt)])
    with pytest.raises(KeyboardInterrupt):
        p.run()
    assert p.state is PipelineState.FAILED
    assert messages(caplog, "I")[-1] == "Recording the interrupted run failed."
    assert caplog.records[-1].exc_info[0] is RuntimeError


@pytest.mark.parametrize("outer_parent, outer_id, phase_parent, expected", [
    (7, 9, None, 7), (None, 9, None, 9), (7, 9, 3, 3), (None, None, 0, None)])
def test_phase_parent_id(events_table, outer_parent, outer_id, phase_parent, expected):
    # Made-up ids name no stored rows, so the persistence handlers stay out.
    phase = Pipeline("Phase", steps=[Record(1)])
    phase.parent_id = phase_parent
    outer = Pipeline("Outer", steps=[phase])
    outer.parent_id, outer.id = outer_parent, outer_id
    outer.run()
    assert phase.parent_id == expected


def test_subclass_presets_are_kept():
    class Derived(Pipeline):
        TYPE = "derived"

        def __init__(self, name):
            self.parent_id = 42
            self.store = Store()
            self.store.seed = "kept"
            super().__init__(name, steps=[Record(1)])

    d = Derived("D")
    assert d.parent_id == 42 and d.store.seed == "kept" and d.store.d is d.store
    assert Pipeline("Plain").parent_id is None and Pipeline.TYPE is None


def test_store_choice():
    given, inherited = Store(), Store()
    inherited.x = 1
    assert Pipeline("A", store=given, inherit_store=inherited).store is given
    b = Pipeline("B", inherit_store=inherited)
    assert b.store._parent_store is inherited and b.store.x == 1


def test_attributes_after_construction(events_table):
    # A stand-in project whose id names no stored row, so the persistence handlers stay out.
    class Project:
        id = 12

    steps = [Record(1)]
    p = Pipeline("Attrs", steps=steps, project=Project())
    assert p.steps is steps
    assert (p.state, p.deleted, p.child_pipelines, p.id, p.parent_id, p.start_date, p.project_id) == (
        PipelineState.IDLE, False, [], None, None, None, 12)
    assert p.log.name == "ruvo_core.pipeline.Attrs"
    assert p.get_metrics_for_pipeline() == [] and p.get_diff_metrics() == [] and p.get_protected_metrics() == []
    assert p.get_metrics_for_pipeline() is not p.get_metrics_for_pipeline()


def test_repr_nests_phases():
    inner = Pipeline("In", steps=[Record(1)])
    outer = Pipeline("Out", steps=[Record(1), inner])
    assert repr(outer) == "<RUVO:Pipeline [Out]: <Step: Record>-><RUVO:Pipeline [In]: <Step: Record>>>"


def test_repr_takes_any_text(events_table):
    # A name with a lone surrogate cannot be encoded for the database.
    class Odd(Record):
        def __repr__(self):
            return "odd\udc80\x00"

    p = Pipeline("n\udc80", steps=[Odd(1), Record(1)])
    assert repr(p) == "<RUVO:Pipeline [n\udc80]: odd\udc80\x00-><Step: Record>>"


def test_delete_and_undelete(caplog):
    root, a, b, grandchild = (Pipeline(n, steps=[Record(1)]) for n in ("Root", "A", "B", "G"))
    root.child_pipelines = [a, b]
    a.child_pipelines = [grandchild]
    root.id, a.id, b.id, grandchild.id = 1, 2, 3, 4
    root.delete()
    assert all(p.deleted for p in (root, a, b, grandchild))
    assert messages(caplog, "Root") == ["Also deleted child pipelines: A, B"]
    assert messages(caplog, "A") == ["Also deleted child pipelines: G"]
    assert messages(caplog, "B") == []
    assert root.undelete("4") is None and grandchild.deleted
    assert root.undelete(4) is grandchild
    assert not grandchild.deleted and a.deleted and root.deleted
    assert root.undelete(99) is None


def test_assign_final_announces(announced):
    p = Pipeline("F", steps=[Record(1)])
    assert p.assign_final() is None
    assert announced[-1] == ("final", "F")


def test_step_protocol():
    with pytest.raises(TypeError):
        Step()

    class NoExecute(Step):
        pass

    with pytest.raises(TypeError):
        NoExecute()

    class Positional(Step):
        def execute(self, logger_arg, the_pipeline):
            self.got = (logger_arg, the_pipeline)

    step = Positional()
    p = Pipeline("Pos", steps=[step])
    p.run()
    assert step.got == (p.log, p)
    assert Step.execute(step, None, None) is None
    assert type(Step).__name__ == "ABCMeta"


def test_pickle_round_trip_with_parent_store():
    parent = Store()
    parent.shared = [1, 2]
    p = Pipeline("Pickled", steps=[Record("x")], inherit_store=parent)
    p.run()
    loaded = pickle.loads(pickle.dumps(p))
    assert loaded.name == "Pickled" and type(loaded.steps[0]) is Record
    assert loaded.store.trace == ["x"] and loaded.store.shared == [1, 2]
    assert loaded.store._parent_store.shared is loaded.store.shared
    assert loaded.store.pickled is loaded.store
    assert loaded.state is PipelineState.COMPLETE


@pytest.mark.parametrize("call", [
    lambda: Pipeline(),
    lambda: Pipeline(None),
    lambda: Pipeline(5),
    lambda: Pipeline.run(None),
    lambda: Pipeline.undelete(object(), 1),
    lambda: Pipeline.__repr__(3),
    lambda: Pipeline("x", steps=[1]).run() or Pipeline.delete(None),
])
def test_hostile_calls_raise_python_errors(call):
    with pytest.raises((TypeError, AttributeError)):
        call()


def test_errors_other_than_attribute_error_in_the_store_check_propagate():
    class Odd(Pipeline):
        @property
        def store(self):
            raise RuntimeError("store broke")

    with pytest.raises(RuntimeError, match="store broke"):
        Odd("odd", steps=[])
