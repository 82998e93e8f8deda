"""The database layer's own calls raise no deprecation warning of SQLAlchemy's 2.0
checks (which must be switched on before SQLAlchemy is imported, hence a new process)."""
import os
import subprocess
import sys
import textwrap

import pytest

WORKFLOW = """
    import sys
    import sqlalchemy as sa
    from ruvo_core.db import models
    models.set_dsn(sys.argv[1])
    if sys.argv[2] == "version-1":
        md = sa.MetaData()
        sa.Table("schema_version", md, sa.Column("version", sa.Integer, primary_key=True))
        sa.Table("user", md, sa.Column("id", sa.Integer, primary_key=True), sa.Column("username", sa.String),
                 sa.Column("password", sa.String), sa.Column("full_name", sa.String),
                 sa.Column("is_active", sa.Boolean), sa.Column("roles", sa.String))
        sa.Table("project", md, sa.Column("id", sa.Integer, primary_key=True), sa.Column("name", sa.String),
                 sa.Column("owner_id", sa.Integer, sa.ForeignKey("user.id")),
                 sa.Column("created_date", sa.DateTime), sa.Column("end_date", sa.DateTime))
        with models.get_engine().begin() as conn:
            md.create_all(conn)
            conn.execute(sa.text("INSERT INTO schema_version (version) VALUES (1)"))

    import ruvo_core
    from ruvo_core import Pipeline, Project, Step

    class Mark(Step):
        def execute(self, log, pipeline):
            pass

    models.TRUSTED_MODULES.append(__name__)
    first = Pipeline("first", steps=[Mark()])
    first.run()
    credit = Project("Credit")
    credit.name = "Credit 2"
    second = Pipeline("second", steps=[Mark(), first], project=credit)
    second.run()
    second.assign_final()
    loaded = [credit.get_initial_pipeline(), credit.get_final_pipeline(), credit.get_data_pipeline(second.id),
              credit.get_data_pipeline("second"), *credit.get_all_data_pipelines()]
    assert [p.name for p in loaded] == ["second"] * 5
    ruvo_core.set_current_project(credit)
    assert ruvo_core.get_current_project() == credit and len(ruvo_core.get_all_projects()) == 2
    user = models.User.identify(1)
    assert models.User.lookup(user.username) is not None
    print("ok")
"""


@pytest.mark.parametrize("database", ["new", "version-1"])
def test_no_deprecation_warning_from_the_database_layer(db_url, tmp_path, database):
    env = dict(os.environ, SQLALCHEMY_WARN_20="1", HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"))
    out = subprocess.run([sys.executable, "-W", "error::DeprecationWarning", "-c", textwrap.dedent(WORKFLOW),
                          db_url, database], env=env, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0 and out.stdout.splitlines()[-1] == "ok", out.stderr
