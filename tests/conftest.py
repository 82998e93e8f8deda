import atexit
import contextlib
import os
import shutil
import tempfile

import pytest

# OpenMP threads (XGBoost's, scikit-learn's) wait for work by spinning. When the machine's
# cores are all busy, as on a shared runner or with suites run side by side, a team whose
# members spin between XGBoost's many small parallel regions takes the cores from the
# member they wait for: a 90-row fit took 30-100 s instead of 0.1 s. Waiting threads
# sleep instead. Set here, before anything loads libgomp (it reads this once, at load),
# and inherited by the child processes the tests start.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

# Each pytest-xdist worker gets a HOME and data folder of its own (inside the scratch folder
# of scripts/run-pytest.sh when it made one): importing the package makes its default
# database in the data folder, and workers sharing that file would see each other's rows.
# Set here, before anything imports the package, and inherited by the tests' child processes.
if os.environ.get("PYTEST_XDIST_WORKER"):
    _worker_folder = tempfile.mkdtemp(prefix=os.environ["PYTEST_XDIST_WORKER"] + "-",
                                      dir=os.environ.get("RUVO_TEST_SCRATCH"))
    atexit.register(shutil.rmtree, _worker_folder, ignore_errors=True)
    os.environ["HOME"] = os.path.join(_worker_folder, "home")
    os.environ["XDG_DATA_HOME"] = os.path.join(_worker_folder, "data")
    os.makedirs(os.environ["HOME"])
    os.makedirs(os.environ["XDG_DATA_HOME"])


@pytest.fixture
def events_table():
    """The hub's handler table, emptied for the test (so the persistence handlers the
    package registers at import stay out of it) and restored afterwards."""
    from ruvo_core.db import events

    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    yield events.EVENT_HANDLERS
    events.EVENT_HANDLERS.clear()
    events.EVENT_HANDLERS.update(saved)


# ---------------------------------------------------------------- databases
# The persistence suites run against SQLite by default, and against the server named
# by RUVO_TEST_DSN when it is set (scripts/with-postgres.sh sets it). Every test
# gets a database of its own. A test that asks for one, directly or through another
# fixture, is marked `database`; the PostgreSQL run selects those (`-m database`).

DATABASE_FIXTURES = {"db_url", "module_db_url"}


def pytest_configure(config):
    config.addinivalue_line("markers", "database: the test uses a database of the selected backend "
                                       "(set automatically from its fixtures)")


# Before pytest-xdist reads the groups (`--dist loadgroup`).
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(items):
    for item in items:
        if DATABASE_FIXTURES & set(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.database)
        group_by_module_fixtures(item)


def group_by_module_fixtures(item):
    """Under pytest-xdist, the tests that share module-scoped fixtures (a table of cases run
    in a child, a fitted pipeline) run on one worker, so each is made once, as in a serial
    run, rather than once by every worker that gets one of them. A test already given a
    group (a chunk of a long table, see child_cases.chunked) keeps it."""
    info = getattr(item, "_fixtureinfo", None)
    if info is None or item.get_closest_marker("xdist_group"):
        return
    shared = sorted(name for name, defs in info.name2fixturedefs.items()
                    if name in item.fixturenames and defs[-1].scope == "module")
    if shared:
        item.add_marker(pytest.mark.xdist_group(item.module.__name__ + ":" + "+".join(shared)))


@contextlib.contextmanager
def new_database(directory):
    """URL of a new, empty database on the selected backend, dropped afterwards."""
    import uuid

    import sqlalchemy as sa

    server = os.environ.get("RUVO_TEST_DSN")
    if not server:
        yield f"sqlite:///{directory / 'test.db'}"
        return
    name = f"ruvo_{uuid.uuid4().hex[:16]}"
    admin = sa.create_engine(server, isolation_level="AUTOCOMMIT")
    with admin.connect() as conn:
        conn.execute(sa.text(f'CREATE DATABASE "{name}"'))
    try:
        yield str(sa.engine.make_url(server).set(database=name))
    finally:
        with admin.connect() as conn:
            conn.execute(sa.text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))
        admin.dispose()


@pytest.fixture
def db_url(tmp_path):
    """URL of a new, empty database on the selected backend."""
    with new_database(tmp_path) as url:
        yield url


@pytest.fixture(scope="module")
def module_db_url(tmp_path_factory):
    """URL of a new, empty database on the selected backend, shared by a module's tests
    (for databases that only child processes use)."""
    with new_database(tmp_path_factory.mktemp("db")) as url:
        yield url


@pytest.fixture
def db_engine(db_url):
    """An engine on a new database that writes JSON columns through the package's serializer."""
    import sqlalchemy as sa
    from ruvo_core.db.serializer import json_serializer

    engine = sa.create_engine(db_url, json_serializer=json_serializer)
    yield engine
    engine.dispose()


@pytest.fixture
def recording_db(monkeypatch, db_url):
    """The package's own engine and sessions pointed at a new database, as if the
    process had called set_dsn before its first database use; everything the
    persistence handlers record in the test goes there. Restored afterwards."""
    from ruvo_core.db import models

    monkeypatch.setattr(models, "_engine", None)
    monkeypatch.setattr(models, "_Session", None)
    monkeypatch.setattr(models, "_dsn", db_url)
    yield models
    if models._Session is not None:
        models._Session.remove()
    if models._engine is not None:
        models._engine.dispose()
