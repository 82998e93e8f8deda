"""Several processes using a new database at the same moment."""
import getpass
import json
import multiprocessing
import os
import subprocess
import sys

import pytest
import sqlalchemy as sa

PROCESSES = 4
PIPELINES_EACH = 3


def _first_use(url, barrier, make_project, index, results):
    """One process: points the package at `url`, waits for the others, then creates
    (a project and) pipelines as its first database use."""
    try:
        from ruvo_core.db import models

        models.set_dsn(url)
        import ruvo_core

        barrier.wait(timeout=120)
        if make_project:
            ruvo_core.Project(f"Project {index}")
        ids = [ruvo_core.Pipeline(f"p{index}-{k}", steps=[]).id for k in range(PIPELINES_EACH)]
        results.put((index, ids, None))
    except BaseException as e:  # reported to the parent, which asserts on it
        results.put((index, None, f"{type(e).__name__}: {e}"))


def rows(url, sql):
    engine = sa.create_engine(url)
    try:
        with engine.connect() as conn:
            return conn.execute(sa.text(sql)).all()
    finally:
        engine.dispose()


@pytest.mark.parametrize("make_project", [False, True], ids=["pipelines", "projects-then-pipelines"])
def test_processes_starting_together_on_a_new_database(db_url, make_project):
    ctx = multiprocessing.get_context("spawn")
    barrier, results = ctx.Barrier(PROCESSES), ctx.Queue()
    workers = [ctx.Process(target=_first_use, args=(db_url, barrier, make_project, i, results))
               for i in range(PROCESSES)]
    for w in workers:
        w.start()
    outcomes = sorted(results.get(timeout=300) for _ in workers)
    for w in workers:
        w.join(timeout=60)
    assert [error for _, _, error in outcomes] == [None] * PROCESSES
    ids = sorted(i for _, made, _ in outcomes for i in made)

    assert rows(db_url, "SELECT version FROM schema_version") == [(2,)]
    assert rows(db_url, 'SELECT username FROM "user"') == [(getpass.getuser(),)]
    assert rows(db_url, "SELECT COUNT(*) FROM project WHERE name = 'Default Project'") == [(1,)]
    assert [r[0] for r in rows(db_url, "SELECT id FROM pipeline ORDER BY id")] == ids
    assert len(ids) == PROCESSES * PIPELINES_EACH
    assert rows(db_url, "SELECT COUNT(*) FROM project") == [(1 + PROCESSES * make_project,)]
    assert rows(db_url, "SELECT COUNT(*) FROM config") == [(int(make_project),)]
    # Every pipeline is filed under a project that exists.
    assert rows(db_url, "SELECT COUNT(*) FROM pipeline LEFT JOIN project ON project.id = pipeline.project_id "
                        "WHERE project.id IS NULL") == [(0,)]


READER = """
import json, sys
from ruvo_core.db import models

models.set_dsn(sys.argv[1])
from ruvo_core import get_current_project
from ruvo_core.project import get_all_projects

current = get_current_project()
print(json.dumps([current.name, sorted(p.name for p in get_all_projects()),
                  [p.name for p in current.get_all_data_pipelines()]]))
"""


def test_new_process_reads_while_another_connection_writes(db_url, tmp_path):
    """A process starting on a database in use has nothing to create, so it only reads
    and need not wait for a write transaction another connection holds."""
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path))
    env.pop("PYTEST_CURRENT_TEST", None)
    run = [sys.executable, "-c", READER, db_url]
    subprocess.run(run, env=env, check=True, capture_output=True)  # makes the schema and default rows
    engine = sa.create_engine(db_url)
    writer = engine.raw_connection()
    try:
        cursor = writer.cursor()
        if db_url.startswith("sqlite"):
            cursor.execute("BEGIN IMMEDIATE")
        else:
            # Also as if a process were creating its first rows under the creation lock.
            cursor.execute("SELECT pg_advisory_xact_lock(7526966519283118080)")
        cursor.execute("INSERT INTO project (name) VALUES ('Uncommitted')")
        # Were the reader to wait for the write lock, it would fail once its busy
        # timeout ran out; the guard here only keeps a hang from stalling the suite.
        done = subprocess.run(run, env=env, capture_output=True, text=True, timeout=300)
    finally:
        writer.rollback()
        writer.close()
        engine.dispose()
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == ["Default Project", ["Default Project"], []]
