import getpass
import json
import os
import subprocess
import sys
import threading
import textwrap

import numpy as np
import pytest
import sqlalchemy as sa
from sqlalchemy.orm import sessionmaker
from sqlalchemy.orm.exc import MultipleResultsFound

from pipeline_fakes import count, versions
from ruvo_core import Pipeline, Project, Step
from ruvo_core.db import migrate, models, serializer
from ruvo_core.pipeline import PipelineState
from ruvo_core.project import get_all_projects


def run_python(tmp_path, code, *args):
    """Runs `code` in a new interpreter whose HOME and XDG_DATA_HOME lie in tmp_path;
    returns what it printed as JSON."""
    env = dict(os.environ, HOME=str(tmp_path / "home"), XDG_DATA_HOME=str(tmp_path / "data"))
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


@pytest.fixture
def fresh_models(recording_db):
    """The module's engine and session state as after import, pointed at a new database."""
    return recording_db


@pytest.fixture
def migration_calls(monkeypatch):
    calls = []
    real = migrate.migrate

    def counting(engine, Session):
        calls.append(engine)
        return real(engine, Session)

    monkeypatch.setattr(migrate, "migrate", counting)
    return calls


@pytest.fixture
def session(db_engine):
    from sqlalchemy.orm import scoped_session

    registry = scoped_session(sessionmaker(bind=db_engine))
    migrate.migrate(db_engine, registry)
    registry.remove()
    with sessionmaker(bind=db_engine)() as s:
        yield s


# ---------------------------------------------------------------- location, engine, sessions

IMPORT_STATE = """
    import json, os, sys
    import ruvo_core.db.models as m
    d = m.USER_DATA_DIR
    print(json.dumps({"dir": d, "path": m.SQLITE_DB_PATH, "dsn": m._dsn, "engine": m._engine is None,
                      "session": m._Session is None, "mode": os.stat(d).st_mode & 0o777,
                      "files": sorted(os.listdir(d))}))
"""


@pytest.mark.parametrize("existing_mode", [None, 0o755])
def test_import_makes_private_data_dir_and_no_connection(tmp_path, existing_mode):
    data_dir = tmp_path / "data" / "ruvo_core"
    if existing_mode is not None:
        data_dir.mkdir(parents=True)
        data_dir.chmod(existing_mode)
    state = run_python(tmp_path, IMPORT_STATE)
    assert state["dir"] == str(data_dir)
    assert state["path"] == str(data_dir / "ruvo.db")
    assert state["dsn"] == "sqlite:///" + str(data_dir / "ruvo.db")
    assert state["engine"] and state["session"] and state["files"] == []
    # Made owner-only when missing; an existing folder is left as it is.
    assert state["mode"] == (0o700 if existing_mode is None else existing_mode)


IMPORT_ERROR = """
    import json
    try:
        import ruvo_core
        print(json.dumps(None))
    except BaseException as e:
        print(json.dumps([type(e).__name__, isinstance(e, OSError), str(e)]))
"""


@pytest.mark.parametrize("place", ["under a file", "read-only home"])
def test_import_raises_the_error_that_keeps_the_data_folder_from_being_made(tmp_path, place):
    """The operating system's error itself, naming the folder, at the first import."""
    env = dict(os.environ, HOME=str(tmp_path / "home"))
    (tmp_path / "home").mkdir()
    if place == "under a file":
        (tmp_path / "file").write_text("")
        env["XDG_DATA_HOME"] = str(tmp_path / "file" / "data")
        folder = tmp_path / "file" / "data"
    else:
        if os.geteuid() == 0:
            pytest.skip("root writes into read-only folders")
        env.pop("XDG_DATA_HOME", None)
        (tmp_path / "home").chmod(0o500)
        folder = tmp_path / "home" / ".local"
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(IMPORT_ERROR)], env=env, capture_output=True,
                         text=True, timeout=120)
    name, is_os_error, message = json.loads(out.stdout.splitlines()[-1])
    assert is_os_error and name != "ImportError" and str(folder) in message


def test_default_database_is_ruvo_db_in_data_dir(tmp_path):
    tables = run_python(
        tmp_path,
        """
        import json, sqlalchemy as sa
        import ruvo_core.db.models as m
        m.get_session()
        print(json.dumps(sorted(sa.inspect(m.get_engine()).get_table_names())))
        """,
    )
    assert tables == sorted(models.Base.metadata.tables)
    assert (tmp_path / "data" / "ruvo_core" / "ruvo.db").is_file()


def test_second_process_finds_the_database_and_adds_nothing(tmp_path, db_url, db_engine):
    code = """
        import json, sys
        import ruvo_core.db.models as m
        m.set_dsn(sys.argv[1])
        with m.get_session() as s:
            print(json.dumps([s.query(m.User).count(), s.query(m.ProjectRecord).count()]))
    """
    assert run_python(tmp_path, code, db_url) == [1, 1]
    assert run_python(tmp_path, code, db_url) == [1, 1]
    assert versions(db_engine) == [2]
    assert count(db_engine, "config") == 0


def test_set_dsn_decides_only_before_first_use(fresh_models, db_url, tmp_path):
    other = tmp_path / "other.db"
    fresh_models.set_dsn("sqlite:///" + str(tmp_path / "unused.db"))
    fresh_models.set_dsn(db_url)
    engine = fresh_models.get_engine()
    fresh_models.get_session()
    assert fresh_models.set_dsn("sqlite:///" + str(other)) is None
    assert fresh_models._dsn == "sqlite:///" + str(other)
    assert fresh_models.get_engine() is engine and fresh_models.get_session().get_bind() is engine
    assert str(engine.url) == db_url
    assert not other.exists() and not (tmp_path / "unused.db").exists()


SQLITE_ARGS = {"check_same_thread": False, "timeout": 60}


@pytest.mark.parametrize(
    "dsn, connect_args, shared",
    [
        ("sqlite:///some/file.db", SQLITE_ARGS, False),
        ("sqlite://", SQLITE_ARGS, True),
        ("sqlite:///:memory:", SQLITE_ARGS, True),
        ("sqlite+pysqlite:///x.db", None, False),
        ("postgresql+psycopg2://someone@/db", None, False),
    ],
)
def test_engine_arguments(fresh_models, monkeypatch, dsn, connect_args, shared):
    made = []
    monkeypatch.setattr(fresh_models, "create_engine",
                        lambda *a, **kw: made.append((a, kw)) or sa.create_engine("sqlite://"))
    fresh_models.set_dsn(dsn)
    engine = fresh_models.get_engine()
    assert fresh_models.get_engine() is engine
    ((args, kwargs),) = made
    assert args == (dsn,)
    assert kwargs.pop("json_serializer") is serializer.json_serializer
    # An in-memory database lives in its one connection, which every thread must share.
    assert kwargs.pop("poolclass", None) is (fresh_models._SharedConnectionPool if shared else None)
    assert kwargs == ({} if connect_args is None else {"connect_args": connect_args})
    monkeypatch.setattr(fresh_models, "_engine", None)  # nothing to dispose


class Noop(Step):
    def execute(self, log, pipeline):
        pass


def test_in_memory_database_is_one_database_for_every_thread(fresh_models, monkeypatch):
    monkeypatch.setattr(models, "TRUSTED_MODULES", [__name__])
    fresh_models.set_dsn("sqlite://")
    errors, start = [], threading.Barrier(4)

    def work(k):
        try:
            start.wait(60)  # the database's first use, from every thread at once
            project = Project(f"T{k}")
            for i in range(3):
                Pipeline(f"T{k}-{i}", steps=[Noop()], project=project).run()
        except Exception as e:
            errors.append(f"{type(e).__name__}: {e}")

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    listing = {p.name: [(q.name, q.state) for q in p.get_all_data_pipelines()] for p in get_all_projects()}
    assert listing == {"Default Project": [],
                       **{f"T{k}": [(f"T{k}-{i}", PipelineState.IDLE) for i in range(3)] for k in range(4)}}
    with fresh_models.get_engine().connect() as conn:
        states = conn.execute(sa.text("SELECT state, COUNT(*) FROM pipeline GROUP BY state")).all()
    assert states == [("COMPLETE", 12)]


def test_in_memory_database_is_lent_to_one_thread_at_a_time(fresh_models):
    fresh_models.set_dsn("sqlite://")
    fresh_models.get_session().close()
    assert fresh_models.get_engine().pool._wait == 60
    fresh_models.get_engine().pool._wait = 0.2
    holding, done = threading.Event(), threading.Event()

    def hold():
        with fresh_models.get_session() as s:
            s.add(fresh_models.Config(key="held", value=1))
            s.flush()
            holding.set()
            done.wait(60)
            s.commit()

    t = threading.Thread(target=hold)
    t.start()
    holding.wait(60)
    try:
        with pytest.raises(sa.exc.TimeoutError, match="held by another thread for more than 0.2 s.*"
                                                      "commits, rolls back or closes"):
            fresh_models.get_session().query(fresh_models.Config).all()
    finally:
        done.set()
        t.join()
    with fresh_models.get_session() as s:
        assert [c.key for c in s.query(fresh_models.Config)] == ["held"]
        # A thread that holds the connection gets it again when it asks again.
        with fresh_models.get_engine().connect() as conn:
            assert conn.execute(sa.text("SELECT COUNT(*) FROM config")).scalar() == 1


def test_new_sqlite_database_gets_large_pages_and_an_old_one_keeps_its_own(fresh_models, tmp_path):
    old = tmp_path / "old.db"
    with sa.create_engine("sqlite:///" + str(old)).begin() as conn:
        conn.execute(sa.text("CREATE TABLE t (x INTEGER)"))
    for path, size in [(tmp_path / "new.db", 65536), (old, 4096)]:
        fresh_models.set_dsn("sqlite:///" + str(path))
        fresh_models._engine = None
        with fresh_models.get_engine().connect() as conn:
            assert conn.execute(sa.text("PRAGMA page_size")).scalar() == size
        fresh_models.get_engine().dispose()


def test_rejected_dsn_leaves_no_engine_and_can_be_corrected(fresh_models, db_url):
    fresh_models.set_dsn("nosuchdialect://x/y")
    with pytest.raises(sa.exc.NoSuchModuleError):
        fresh_models.get_session()
    assert fresh_models._engine is None and fresh_models._Session is None
    fresh_models.set_dsn(db_url)
    assert fresh_models.get_session() is not None


def test_sessions_are_per_thread_and_migration_runs_once(fresh_models, migration_calls):
    engine = fresh_models.get_engine()
    assert migration_calls == []
    first = fresh_models.get_session()
    assert fresh_models.get_session() is first
    other = []
    t = threading.Thread(target=lambda: other.append(fresh_models.get_session()))
    t.start()
    t.join()
    assert other[0] is not first
    assert migration_calls == [engine]


def test_block_without_commit_stores_nothing(fresh_models, db_engine):
    with fresh_models.get_session() as s:
        s.add(fresh_models.Config(key="k", value=1))
        s.flush()
    with fresh_models.get_session() as s:
        assert s.query(fresh_models.Config).count() == 0


def test_failed_migration_is_retried_by_next_session(fresh_models, db_engine, migration_calls):
    md = sa.MetaData()
    sa.Table("schema_version", md, sa.Column("version", sa.Integer, primary_key=True))
    md.create_all(db_engine)
    with db_engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO schema_version (version) VALUES (1), (7)"))
    with pytest.raises(MultipleResultsFound):
        fresh_models.get_session()
    assert fresh_models._Session is None
    with db_engine.begin() as conn:
        conn.execute(sa.text("DELETE FROM schema_version WHERE version = 7"))
    fresh_models.get_session()
    assert len(migration_calls) == 2 and versions(db_engine) == [2]
    fresh_models.get_session()
    assert len(migration_calls) == 2


def test_close_session(fresh_models):
    with pytest.raises(AttributeError):
        fresh_models.close_session()
    s = fresh_models.get_session()
    s.add(fresh_models.Config(key="k", value=1))
    fresh_models.close_session()
    assert fresh_models.get_session() is s and len(s.new) == 0


# ---------------------------------------------------------------- record tables

TABLES = [
    ("SchemaVersion", "schema_version", ["version"]),
    ("Config", "config", ["key", "value"]),
    ("User", "user", ["id", "username", "password", "full_name", "is_active", "roles"]),
    (
        "ProjectRecord",
        "project",
        ["id", "name", "owner_id", "created_date", "end_date", "initial_pipeline_id", "final_pipeline_id"],
    ),
    (
        "PipelineRecord",
        "pipeline",
        [
            "id", "name", "type", "state", "created_date", "start_date", "last_modified_date", "project_id",
            "algorithm_class", "raw_pipeline", "parent_id",
        ],
    ),
    ("DatasetLoaderRecord", "datasetloader", ["id", "label", "test_splits", "data_pipeline_id"]),
    ("MetricsRecord", "metrics", ["id", "pipeline_id", "kind", "result"]),
    (
        "BiasParamsRecord",
        "biasparams",
        ["id", "dataloader_id", "protected", "privileged", "unprivileged", "positive_outcome_label",
         "negative_outcome_label"],
    ),
    ("DatasetRecord", "datasetrecord", ["id", "name", "kind", "loader_id"]),
]


@pytest.mark.parametrize("name, table, cols", TABLES)
def test_record_classes_are_declarative(name, table, cols):
    cls = getattr(models, name)
    assert issubclass(cls, models.Base) and type(cls) is type(models.Base)
    assert cls.__module__ == "ruvo_core.db.models" and cls.__qualname__ == name
    assert cls.__tablename__ == table and cls.__table__.c.keys() == cols
    assert models.Base.metadata.tables[table] is cls.__table__


def test_loader_pipeline_key_is_not_null_and_cascades():
    col = models.DatasetLoaderRecord.__table__.c.data_pipeline_id
    (fk,) = col.foreign_keys
    assert col.nullable is False and fk.ondelete == "CASCADE" and fk.target_fullname == "pipeline.id"


def test_dataset_kind():
    assert [(k.name, k.value) for k in models.DatasetKind] == [("INITIAL", "initial"), ("REPAIRED", "repaired")]
    assert models.DatasetKind.__module__ == "ruvo_core.db.models"


def test_new_rows_get_their_defaults(session):
    user = models.User(username="ann")
    project = models.ProjectRecord(name="p", owner=user)
    session.add(project)
    session.commit()
    assert (user.is_active, user.password, user.full_name, user.roles) == (True, None, None, None)
    assert project.created_date is not None and project.end_date is None
    assert project in user.projects
    assert repr(user) == f'<User [{user.id}] ann "None">'


def test_current_user_and_default_project_are_made_once(session, monkeypatch):
    user = models.User.get_current_user(session)
    default = models.ProjectRecord.get_default_project(session)
    assert user.username == getpass.getuser()  # made by the migration, found here
    assert models.User.get_current_user(session) is user
    assert models.ProjectRecord.get_default_project(session) is default
    assert session.query(models.User).count() == 1 and session.query(models.ProjectRecord).count() == 1

    default.name = "renamed"
    session.commit()
    again = models.ProjectRecord.get_default_project(session)
    assert again is not default and again.owner is user and again.name == "Default Project"

    monkeypatch.setattr(getpass, "getuser", lambda: "someone-else")
    theirs = models.ProjectRecord.get_default_project(session)
    assert theirs.owner.username == "someone-else" and theirs.owner is not user

    session.add(models.ProjectRecord(name="Default Project", owner=theirs.owner))
    session.commit()
    with pytest.raises(MultipleResultsFound):
        models.ProjectRecord.get_default_project(session)


def test_current_project_config(session, db_engine):
    Config = models.Config
    assert Config.CURRENT_PROJECT == "current-project"
    assert Config.get_current_project_id(session) is None
    pending = models.User(username="pending")
    session.add(pending)
    Config.set_current_project_id(session, 5)
    Config.set_current_project_id(session, 9)
    with sessionmaker(bind=db_engine)() as later:
        assert Config.get_current_project_id(later) == 9
        assert later.query(Config).count() == 1
        assert later.query(models.User).filter_by(username="pending").count() == 1
        later.query(Config).one().value = None
        later.commit()
    session.expire_all()
    assert Config.get_current_project_id(session) is None


def pipeline_row(session, **kw):
    project = models.ProjectRecord.get_default_project(session)
    row = models.PipelineRecord(project=project, state=PipelineState.IDLE, **kw)
    session.add(row)
    session.commit()
    return row


def test_enums_are_stored_by_name_and_read_as_members(session):
    row = pipeline_row(session, name="p", type="data")
    row.state = PipelineState.COMPLETE
    ds = models.DatasetRecord(name="d1", kind=models.DatasetKind.INITIAL)
    session.add(ds)
    session.commit()
    assert session.execute(sa.text("SELECT state FROM pipeline")).scalar() == "COMPLETE"
    assert session.execute(sa.text("SELECT kind FROM datasetrecord")).scalar() == "INITIAL"
    session.expire_all()
    assert row.state is PipelineState.COMPLETE and ds.kind is models.DatasetKind.INITIAL
    assert ds.loader_id is None and ds.loader is None


def test_relationships(session):
    parent = pipeline_row(session, name="outer")
    child = pipeline_row(session, name="inner", parent_id=parent.id)
    loader = models.DatasetLoaderRecord(label="income", test_splits=[0.6, 0.2, 0.2], data_pipeline=parent)
    params = models.BiasParamsRecord(protected="sex", privileged=1, unprivileged=0, dataloader=loader)
    parent.metrics.append(models.MetricsRecord(kind="computed", result={"accuracy": 0.81}))
    project = parent.project
    project.initial_pipeline = parent
    project.final_pipeline = child
    session.commit()
    session.expire_all()
    assert child.parent is parent and parent.children == [child]
    assert parent.datasets == [loader] and loader.bias_params == [params]
    assert params.dataloader_id == loader.id and loader.data_pipeline_id == parent.id
    assert [m.pipeline for m in parent.metrics] == [parent]
    assert set(project.data_pipelines) == {parent, child}
    assert (project.initial_pipeline_id, project.final_pipeline_id) == (parent.id, child.id)
    assert not hasattr(models.PipelineRecord, "initial_pipeline")


JSON_VALUES = [
    ({"true_pos_rate": ("privileged", 0.75, "unprivileged", float("nan"))},
     {"true_pos_rate": ["privileged", 0.75, "unprivileged", "nan"]}),
    ([np.float64(0.6), np.float32(0.25), np.int64(3)], [0.6, 0.25, 3]),
    ({"a": [float("inf"), float("-inf")], "b": None, "c": True}, {"a": ["inf", "-inf"], "b": None, "c": True}),
    ({"tpr": np.float32("nan"), "fpr": [np.float16("inf")]}, {"tpr": "nan", "fpr": ["inf"]}),
    ("sex", "sex"),
    (np.int64(7), 7),
]


@pytest.mark.parametrize("written, read", JSON_VALUES)
@pytest.mark.parametrize(
    "cls, field",
    [
        ("MetricsRecord", "result"),
        ("DatasetLoaderRecord", "test_splits"),
        ("BiasParamsRecord", "privileged"),
        ("Config", "value"),
    ],
)
def test_json_columns_round_trip(session, cls, field, written, read):
    extra = {"key": "k"} if cls == "Config" else {}
    if cls == "DatasetLoaderRecord":
        extra = {"data_pipeline": pipeline_row(session)}
    row = getattr(models, cls)(**{field: written}, **extra)
    session.add(row)
    session.commit()
    session.expire_all()
    assert getattr(row, field) == read


def test_unencodable_json_value_fails_the_write(session):
    session.add(models.MetricsRecord(kind="computed", result={"a": {1, 2}}))
    with pytest.raises(sa.exc.StatementError):
        session.commit()
    session.rollback()
    assert session.query(models.MetricsRecord).count() == 0


def test_blob_round_trip(session):
    blob = bytes(range(256)) * 1000
    row = pipeline_row(session, raw_pipeline=blob)
    session.expire_all()
    assert row.raw_pipeline == blob


def test_text_forms(session):
    assert repr(models.SchemaVersion(version=2)) == "<RUVO:Schema version 2>"
    assert repr(models.SchemaVersion()) == "<RUVO:Schema version None>"
    assert repr(models.PipelineRecord()) == "<PipelineRecord None None>"
    assert repr(models.PipelineRecord(id=7, type="data")) == "<PipelineRecord 7 data>"
    assert repr(models.DatasetLoaderRecord(id=2, label="income")) == "<DatasetLoaderRecord 2 income>"
    assert repr(models.MetricsRecord(kind="computed", result={"accuracy": 0.81})) == (
        "<Metric: computed {'accuracy': 0.81}>"
    )
    row = models.MetricsRecord(kind="diff", result={"tpr": float("nan")})
    session.add(row)
    session.commit()
    session.expire_all()
    assert repr(row) == "<Metric: diff {'tpr': 'nan'}>"
