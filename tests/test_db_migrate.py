import getpass

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import scoped_session, sessionmaker
from sqlalchemy.orm.exc import MultipleResultsFound

from pipeline_fakes import count, versions
from ruvo_core.db import migrate, models
from ruvo_core.pipeline import PipelineState

V2_COLUMNS = {"project": {"initial_pipeline_id", "final_pipeline_id"}, "pipeline": {"raw_pipeline"}}


def run_migration(engine):
    registry = scoped_session(sessionmaker(bind=engine))
    try:
        migrate.migrate(engine, registry)
    finally:
        registry.remove()


def columns(engine, table):
    return {c["name"] for c in sa.inspect(engine).get_columns(table)}


def make_version_1(engine, version=1, extra_ddl=()):
    """A database as the first schema version left it, with one project and one pipeline row."""
    md = sa.MetaData()
    sa.Table("schema_version", md, sa.Column("version", sa.Integer, primary_key=True))
    sa.Table(
        "user",
        md,
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("username", sa.String),
        sa.Column("password", sa.String),
        sa.Column("full_name", sa.String),
        sa.Column("is_active", sa.Boolean),
        sa.Column("roles", sa.String),
    )
    sa.Table(
        "project",
        md,
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("name", sa.String),
        sa.Column("owner_id", sa.Integer, sa.ForeignKey("user.id")),
        sa.Column("created_date", sa.DateTime),
        sa.Column("end_date", sa.DateTime),
    )
    sa.Table(
        "pipeline",
        md,
        sa.Column("id", sa.Integer, primary_key=True),
        sa.Column("name", sa.String),
        sa.Column("type", sa.String),
        sa.Column("state", sa.String),
        sa.Column("created_date", sa.DateTime),
        sa.Column("start_date", sa.DateTime),
        sa.Column("last_modified_date", sa.DateTime),
        sa.Column("project_id", sa.Integer, sa.ForeignKey("project.id")),
        sa.Column("algorithm_class", sa.String),
        sa.Column("parent_id", sa.Integer, sa.ForeignKey("pipeline.id")),
    )
    md.create_all(engine)
    with engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO schema_version (version) VALUES (:v)"), {"v": version})
        conn.execute(sa.text('INSERT INTO "user" (id, username) VALUES (1, :u)'), {"u": getpass.getuser()})
        conn.execute(sa.text("INSERT INTO project (id, name, owner_id) VALUES (1, 'Default Project', 1)"))
        conn.execute(sa.text("INSERT INTO pipeline (id, name, state, project_id) VALUES (1, 'old', 'IDLE', 1)"))
        for ddl in extra_ddl:
            conn.execute(sa.text(ddl))


def test_new_database_gets_schema_version_user_and_default_project(db_engine):
    run_migration(db_engine)
    assert set(sa.inspect(db_engine).get_table_names()) == set(models.Base.metadata.tables)
    assert versions(db_engine) == [2]
    with sessionmaker(bind=db_engine)() as session:
        (user,) = session.query(models.User).all()
        (project,) = session.query(models.ProjectRecord).all()
        assert user.username == getpass.getuser() and user.is_active is True
        assert project.name == "Default Project" and project.owner is user
        assert project.created_date is not None
        assert (project.end_date, project.initial_pipeline_id, project.final_pipeline_id) == (None, None, None)
    assert count(db_engine, "config") == 0


def test_second_migration_of_the_same_database_adds_nothing(db_url, db_engine):
    run_migration(db_engine)
    other = sa.create_engine(db_url)
    try:
        run_migration(other)
    finally:
        other.dispose()
    assert versions(db_engine) == [2]
    assert (count(db_engine, "user"), count(db_engine, "project")) == (1, 1)


@pytest.mark.parametrize("version", [1, 0, -4])
def test_old_version_gets_the_three_columns(db_engine, version):
    make_version_1(db_engine, version)
    run_migration(db_engine)
    for table, added in V2_COLUMNS.items():
        assert added <= columns(db_engine, table)
    assert versions(db_engine) == [2]
    with db_engine.connect() as conn:
        assert conn.execute(sa.text("SELECT initial_pipeline_id, final_pipeline_id FROM project")).all() == [
            (None, None)
        ]
        assert conn.execute(sa.text("SELECT raw_pipeline FROM pipeline")).all() == [(None,)]
    # No default project is made for an upgraded database; missing tables are created.
    assert count(db_engine, "project") == 1
    assert "metrics" in sa.inspect(db_engine).get_table_names()


@pytest.mark.parametrize(
    "present",
    [
        ["ALTER TABLE project ADD COLUMN initial_pipeline_id INT"],
        ["ALTER TABLE project ADD COLUMN final_pipeline_id INT"],
        [
            "ALTER TABLE project ADD COLUMN initial_pipeline_id INT",
            "ALTER TABLE project ADD COLUMN final_pipeline_id INT",
        ],
    ],
)
def test_upgrade_skips_a_column_already_present(db_engine, present):
    make_version_1(db_engine, extra_ddl=present)
    run_migration(db_engine)
    assert V2_COLUMNS["project"] <= columns(db_engine, "project")
    assert "raw_pipeline" in columns(db_engine, "pipeline")
    assert versions(db_engine) == [2]


def test_upgraded_blob_column_stores_bytes(db_engine):
    make_version_1(db_engine)
    run_migration(db_engine)
    blob = bytes(range(256)) * 3
    with sessionmaker(bind=db_engine)() as session:
        row = session.get(models.PipelineRecord, 1)
        assert row.state is PipelineState.IDLE
        row.raw_pipeline = blob
        session.commit()
    with sessionmaker(bind=db_engine)() as session:
        assert session.get(models.PipelineRecord, 1).raw_pipeline == blob


@pytest.mark.parametrize("version", [2, 3, 17])
def test_current_or_newer_version_is_left_alone(db_engine, version):
    make_version_1(db_engine, version)
    run_migration(db_engine)
    assert versions(db_engine) == [version]
    assert "raw_pipeline" not in columns(db_engine, "pipeline")
    assert count(db_engine, "project") == 1


def test_missing_table_is_created_for_a_current_database(db_engine):
    run_migration(db_engine)
    models.MetricsRecord.__table__.drop(db_engine)
    run_migration(db_engine)
    assert "metrics" in sa.inspect(db_engine).get_table_names()
    assert versions(db_engine) == [2] and count(db_engine, "project") == 1


@pytest.mark.parametrize("drop_version_table", [False, True])
def test_tables_without_version_row_count_as_new_and_get_the_columns(db_engine, drop_version_table):
    make_version_1(db_engine)
    with db_engine.begin() as conn:
        conn.execute(sa.text("DROP TABLE schema_version" if drop_version_table else "DELETE FROM schema_version"))
    run_migration(db_engine)
    assert versions(db_engine) == [2]
    for table, added in V2_COLUMNS.items():
        assert added <= columns(db_engine, table)
    assert count(db_engine, "project") == 1  # the existing default project is found


def test_two_version_rows_fail(db_engine):
    make_version_1(db_engine)
    with db_engine.begin() as conn:
        conn.execute(sa.text("INSERT INTO schema_version (version) VALUES (5)"))
    with pytest.raises(MultipleResultsFound):
        run_migration(db_engine)
    assert versions(db_engine) == [1, 5]


def test_migration_session_is_closed_afterwards(db_engine):
    registry = scoped_session(sessionmaker(bind=db_engine))
    migrate.migrate(db_engine, registry)
    assert not registry().in_transaction() and len(registry().identity_map) == 0
    registry.remove()


def test_module_surface():
    assert migrate.LATEST_SCHEMA_VERSION == 2
    assert migrate.models is models
