import logging
import os
import pickle
import sqlite3
import subprocess
import sys
import textwrap

import pytest
import sqlalchemy as sa
from sqlalchemy.orm.exc import NoResultFound

from pipeline_fakes import BIAS, FakeModel, Holder, Raise, make_dataset
from ruvo_core import DataPipeline, DebiasPipeline, Pipeline, PipelineState, Project, Step, get_current_project
from ruvo_core.db import handlers, models
from ruvo_core.db.events import Events
from ruvo_core.db.models import PipelineRecord, ProjectRecord


class Mark(Step):
    def execute(self, log, pipeline):
        pipeline.store.set_default("runs", 0)
        pipeline.store.runs += 1


class Fail(Step):
    def execute(self, log, pipeline):
        raise ValueError("broke")


class Scored(Pipeline):
    """Results keyed by pipeline name, as the package's pipelines keep them."""

    def __init__(self, name, computed, diff, protected, steps=None):
        self.results = (computed, diff, protected)
        super().__init__(name, steps=steps or [Mark()])

    def get_metrics_for_pipeline(self):
        return self.results[0]

    def get_diff_metrics(self):
        return self.results[1]

    def get_protected_metrics(self):
        return self.results[2]


def rows(table, where=""):
    models.get_session()  # migrates a new database first
    with models.get_engine().connect() as conn:
        return conn.execute(sa.text(f'SELECT * FROM "{table}" {where} ORDER BY id')).mappings().all()


def record_of(pipeline):
    return rows("pipeline", f"WHERE id = {int(pipeline.id)}")[0]


def default_project():
    with models.get_session() as s:
        return s.query(ProjectRecord).filter_by(name="Default Project").one().id


def test_import_registers_each_handler_once_in_order():
    code = """
        import ruvo_core, ruvo_core as again
        from ruvo_core.db.events import EVENT_HANDLERS
        print([(e.name, [h.__name__ for h in hs]) for e, hs in EVENT_HANDLERS.items()])
        print("startup" in ruvo_core.__all__, ruvo_core.startup is ruvo_core.db.handlers.startup)
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == [
        "[('PIPELINE_CREATED', ['store_pipeline']), ('PIPELINE_FINISHED', ['record_pipeline_run']), "
        "('PROJECT_CREATED', ['store_created_project']), ('PROJECT_UPDATED', ['store_updated_project']), "
        "('ASSIGN_FINAL', ['assign_final_pipeline'])]",
        "False True"]
    assert handlers.__all__ == ["startup"]


def test_second_startup_registers_nothing_more(events_table):
    assert handlers.startup() is None and handlers.startup() is None
    assert [(event, [h.__name__ for h in hs]) for event, hs in events_table.items()] == [
        (Events.PIPELINE_CREATED, ["store_pipeline"]), (Events.PIPELINE_FINISHED, ["record_pipeline_run"]),
        (Events.PROJECT_CREATED, ["store_created_project"]),
        (Events.PROJECT_UPDATED, ["store_updated_project"]),
        (Events.ASSIGN_FINAL, ["assign_final_pipeline"])]


def test_second_startup_keeps_one_row_per_pipeline(recording_db):
    handlers.startup()
    p = Pipeline("Once", steps=[Mark()])
    p.run()
    assert [r["name"] for r in rows("pipeline")] == ["Once"]
    assert record_of(p)["state"] == "COMPLETE"


def test_pipelines_are_filed_under_the_current_project(recording_db):
    first, second = Pipeline("First", steps=[Mark()]), Pipeline("Second", steps=[Mark()])
    home = default_project()
    assert (first.project_id, second.project_id) == (home, home) and first.id < second.id
    assert rows("project", f"WHERE id = {home}")[0]["initial_pipeline_id"] == first.id
    stored = record_of(first)
    assert (stored["name"], stored["type"], stored["state"], stored["project_id"]) == ("First", None, "IDLE", home)
    assert stored["start_date"] is None and stored["created_date"] is not None and stored["raw_pipeline"]

    credit = Project("Credit")
    third = Pipeline("Third", steps=[Mark()])
    fourth = Pipeline("Fourth", steps=[Mark()], project=Project("x", _id=home))
    assert (third.project_id, fourth.project_id) == (credit.id, home)
    assert rows("project", f"WHERE id = {credit.id}")[0]["initial_pipeline_id"] == third.id


def test_pipelines_without_project_follow_the_current_project_another_process_sets(recording_db, db_url, tmp_path):
    mine = Project("Mine")
    code = """
        import sys
        from ruvo_core.db import models
        models.set_dsn(sys.argv[1])
        from ruvo_core import Project
        Project("Theirs")
    """
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path))
    env.pop("PYTEST_CURRENT_TEST", None)
    subprocess.run([sys.executable, "-c", textwrap.dedent(code), db_url], env=env, check=True, capture_output=True)
    theirs = get_current_project()
    assert theirs.name == "Theirs"
    kept = DataPipeline(dataset=make_dataset(), bias_params=BIAS, model=FakeModel(), project=mine)
    loose = Pipeline("Loose", steps=[Mark()])
    # The debias pipeline takes no project: it is filed under the current one, not its data pipeline's.
    debias = DebiasPipeline(kept, model=FakeModel())
    assert (kept.project_id, loose.project_id, debias.project_id) == (mine.id, theirs.id, theirs.id)


def test_project_already_in_the_session_gets_its_initial_pipeline(recording_db):
    credit = Project("Credit")
    with models.get_session() as s:
        held = s.query(ProjectRecord).get(credit.id)  # the thread's session now holds the row
        p = Pipeline("Inside", steps=[Mark()], project=credit)
    del held
    assert p.id is not None and p.id == record_of(p)["id"]
    assert rows("project", f"WHERE id = {credit.id}")[0]["initial_pipeline_id"] == p.id


def test_run_records_dates_state_and_own_metric_rows(recording_db):
    nan = float("nan")
    p = Scored("Scored", computed={"Scored": [{"accuracy": 0.81}, {"true_pos_rate": nan}], "Other": [{"x": 1}]},
               diff={"Other": [{"true_pos_rate": 0.1}]},
               protected={"Scored": [{"true_pos_rate": ("privileged", 0.5, "unprivileged", 0.25)}]})
    p.run()
    stored = record_of(p)
    assert stored["state"] == "COMPLETE" and stored["parent_id"] is None
    assert str(stored["start_date"])[:19] == p.start_date.isoformat(sep=" ")[:19]
    assert stored["last_modified_date"] is not None
    with models.get_session() as s:
        record = s.query(PipelineRecord).get(p.id)
        assert record.is_complete and record.start_date == p.start_date
        assert [(m.kind, m.result) for m in record.metrics] == [
            ("computed", {"accuracy": 0.81}), ("computed", {"true_pos_rate": "nan"}),
            ("protected", {"true_pos_rate": ["privileged", 0.5, "unprivileged", 0.25]})]
        assert repr(record.metrics[1]) == "<Metric: computed {'true_pos_rate': 'nan'}>"
        first_start = record.start_date

    p.steps = [Fail()]
    p.results = ([{"accuracy": 0.5}], [], [])
    p.run()
    with models.get_session() as s:
        record = s.query(PipelineRecord).get(p.id)
        assert record.state is PipelineState.FAILED and not record.is_complete
        assert record.start_date >= first_start and len(record.metrics) == 4
        assert record.metrics[-1].result == {"accuracy": 0.5}


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupted_run_is_recorded_as_failed(recording_db, interrupt):
    p = Scored("Stopped", {"Stopped": [{"accuracy": 0.5}]}, [], [], steps=[Mark(), Raise(interrupt)])
    with pytest.raises(interrupt):
        p.run()
    stored = record_of(p)
    assert stored["state"] == "FAILED" and stored["start_date"] is not None
    assert [r["result"] for r in rows("metrics")] in ([{"accuracy": 0.5}], ['{"accuracy": 0.5}'])


def test_creation_and_run_leave_the_blob_unread_and_update_the_row_once(recording_db):
    models.get_session()
    statements = []

    def seen(conn, cursor, statement, *args):
        statements.append(" ".join(statement.split()))

    sa.event.listen(models.get_engine(), "before_cursor_execute", seen)
    try:
        inner = Scored("Inner", [{"accuracy": 0.5}], [], [])
        outer = Pipeline("Outer", steps=[Mark(), inner])
        outer.run()
    finally:
        sa.event.remove(models.get_engine(), "before_cursor_execute", seen)
    assert [s for s in statements if s.startswith("SELECT") and "raw_pipeline" in s] == []
    updated = [s for s in statements if s.startswith("UPDATE pipeline")]
    assert len(updated) == 2 and "parent_id" in updated[0] and "parent_id" not in updated[1]
    assert record_of(inner)["parent_id"] == outer.id and record_of(outer)["state"] == "COMPLETE"
    assert [r["result"] for r in rows("metrics")] in ([{"accuracy": 0.5}], ['{"accuracy": 0.5}'])


def test_base_pipeline_run_adds_no_metric_rows(recording_db):
    p = Pipeline("Bare", steps=[Mark()])
    p.run()
    assert record_of(p)["state"] == "COMPLETE" and rows("metrics") == []


def test_phase_rows_point_at_their_parent(recording_db):
    inner = Pipeline("Inner", steps=[Mark()])
    outer = Pipeline("Outer", steps=[Mark(), inner])
    outer.run()
    with models.get_session() as s:
        inner_row, outer_row = s.query(PipelineRecord).get(inner.id), s.query(PipelineRecord).get(outer.id)
        assert inner_row.parent is outer_row and outer_row.children == [inner_row]
        assert outer_row.parent_id is None


def test_rename_and_final_pipeline(recording_db):
    credit = Project("Credit")
    credit.name = "Credit risk"
    assert rows("project", f"WHERE id = {credit.id}")[0]["name"] == "Credit risk"
    a, b = Pipeline("A", steps=[Mark()]), Pipeline("B", steps=[Mark()])
    a.assign_final()
    assert rows("project", f"WHERE id = {credit.id}")[0]["final_pipeline_id"] == a.id
    b.assign_final()
    assert rows("project", f"WHERE id = {credit.id}")[0]["final_pipeline_id"] == b.id


def store_current_project_id(project_id):
    """A stored current project whose row is gone (set_current_project refuses such an id)."""
    with models.get_session() as session:
        models.Config.set_current_project_id(session, project_id)


@pytest.mark.parametrize("act, missing", [
    (lambda: Pipeline("Orphan", steps=[Mark()], project=Project("Ghost", _id=4242)), "project with id 4242"),
    (lambda: setattr(Project("Ghost", _id=4242), "name", "Still ghost"), "project with id 4242"),
    (lambda: store_current_project_id(4242) or Pipeline("Stale", steps=[Mark()]), "project with id 4242"),
    (lambda: store_current_project_id(4242) or get_current_project(), "project with id 4242"),
])
def test_ids_without_rows_are_named_and_nothing_is_committed(recording_db, act, missing):
    before = len(rows("pipeline")), [dict(r) for r in rows("project")]
    with pytest.raises(NoResultFound, match=f"^No {missing}$"):
        act()
    assert (len(rows("pipeline")), [dict(r) for r in rows("project")]) == before


def test_run_and_final_of_unrecorded_pipelines_are_named(recording_db):
    p = Pipeline("Unrecorded", steps=[Mark()])
    p.id = None
    with pytest.raises(NoResultFound, match="^No pipeline with id None$"):
        p.run()
    p.id = 4242
    with pytest.raises(NoResultFound, match="^No pipeline with id 4242$"):
        p.run()
    p.project_id = 4243
    with pytest.raises(NoResultFound, match="^No project with id 4243$"):
        p.assign_final()
    assert rows("metrics") == []


@pytest.mark.parametrize("thing, error", [(lambda: 0, pickle.PicklingError), (Mark, None)])
def test_unpicklable_pipelines_in_a_test_run(recording_db, caplog, monkeypatch, thing, error):
    if error is None:  # a class made inside a function cannot be found by name
        class Local(Step):
            def execute(self, log, pipeline):
                pass

        thing, error = Local(), AttributeError
    monkeypatch.setenv("PYTEST_CURRENT_TEST", "")
    caplog.set_level(logging.WARNING)
    p = Pipeline("Unpicklable", steps=[Holder(thing)])
    assert record_of(p)["raw_pipeline"] is None
    with models.get_session() as s:
        assert s.query(PipelineRecord).get(p.id).pipeline_object is None
    warning = [r for r in caplog.records if r.name == "ruvo_core.db.models"][-1]
    assert warning.levelno == logging.WARNING and "'Unpicklable'" in warning.getMessage()

    monkeypatch.delenv("PYTEST_CURRENT_TEST")
    count = len(rows("pipeline"))
    with pytest.raises(error):
        Pipeline("Refused", steps=[Holder(thing)])
    assert len(rows("pipeline")) == count


def test_other_serialization_errors_propagate_in_a_test_run(recording_db):
    import threading

    count = len(rows("pipeline"))
    with pytest.raises(TypeError):
        Pipeline("Locked", steps=[Holder(threading.Lock())])
    assert len(rows("pipeline")) == count


def test_stored_blob_is_the_pickle_of_the_pipeline_when_created(recording_db):
    import numpy as np

    # Payloads the pickler streams apart from its frames (a large array, a long text it
    # hands over as a view) between small ones.
    p = Pipeline("Blob", steps=[Holder((np.arange(100_000), "é" + "x" * 100_000, [1, 2.5, "small"]))])
    stored_id, p.id = p.id, None
    expected = pickle.dumps(p)
    p.id = stored_id
    assert bytes(record_of(p)["raw_pipeline"]) == expected


def test_a_blob_that_cannot_be_filled_stores_no_row(recording_db, db_url):
    if not db_url.startswith("sqlite"):
        pytest.skip("only SQLite fills the blob after the insert")
    Pipeline("First", steps=[Mark()])
    count = len(rows("pipeline"))
    with models.get_engine().begin() as conn:
        conn.execute(sa.text("CREATE TRIGGER emptied AFTER INSERT ON pipeline "
                             "BEGIN UPDATE pipeline SET raw_pipeline = NULL WHERE id = new.id; END"))
    with pytest.raises(sqlite3.OperationalError, match="null"):
        Pipeline("Unfilled", steps=[Mark()])
    assert len(rows("pipeline")) == count


@pytest.mark.parametrize("setting", [0, 1])
def test_run_leaves_the_connections_secure_delete_as_it_was(monkeypatch, setting):
    # An in-memory database keeps one connection per thread, so its settings persist.
    monkeypatch.setattr(models, "_engine", None)
    monkeypatch.setattr(models, "_Session", None)
    monkeypatch.setattr(models, "_dsn", "sqlite://")
    try:
        p = Pipeline("Run", steps=[Mark()])
        with models.get_engine().connect() as conn:
            conn.exec_driver_sql(f"PRAGMA secure_delete = {setting}")
        p.run()
        with models.get_engine().connect() as conn:
            assert conn.exec_driver_sql("PRAGMA secure_delete").scalar() == setting
        assert record_of(p)["state"] == "COMPLETE"
    finally:
        models._Session.remove()
        models._engine.dispose()


def test_two_processes_recording_into_one_sqlite_file(tmp_path):
    url = f"sqlite:///{tmp_path / 'shared.db'}"
    code = """
        import sys
        from ruvo_core import Pipeline, Step
        from ruvo_core.db import models

        class Noop(Step):
            def execute(self, log, pipeline):
                pass

        models.set_dsn(sys.argv[1])
        if sys.argv[2] == "setup":
            models.get_session().close()
        else:
            for i in range(40):
                p = Pipeline(f"{sys.argv[2]}-{i}", steps=[Noop()])
                p.run()
                assert p.id is not None
    """
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path))
    env.pop("PYTEST_CURRENT_TEST", None)
    run = [sys.executable, "-c", textwrap.dedent(code), url]
    subprocess.run(run + ["setup"], env=env, check=True, capture_output=True)
    procs = [subprocess.Popen(run + [tag], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
             for tag in ("a", "b")]
    for proc in procs:
        assert proc.wait(timeout=300) == 0, proc.stderr.read().decode()
    engine = sa.create_engine(url)
    with engine.connect() as conn:
        names = [r[0] for r in conn.execute(sa.text("SELECT name FROM pipeline WHERE state = 'COMPLETE'"))]
        initial = conn.execute(sa.text("SELECT initial_pipeline_id FROM project")).scalar()
    engine.dispose()
    assert sorted(names) == sorted(f"{t}-{i}" for t in "ab" for i in range(40))
    assert initial is not None
