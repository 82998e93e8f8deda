import pytest


@pytest.fixture
def events_table():
    """The hub's handler table, restored after the test so registrations do not leak."""
    from ruvo_core.db import events

    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    yield events.EVENT_HANDLERS
    events.EVENT_HANDLERS.clear()
    events.EVENT_HANDLERS.update(saved)


# ---------------------------------------------------------------- databases
# The persistence suites run against SQLite by default, and against the server named
# by RUVO_TEST_DSN when it is set (scripts/with-postgres.sh sets it). Every test
# gets a database of its own.


@pytest.fixture
def db_url(tmp_path):
    """URL of a new, empty database on the selected backend."""
    import os
    import uuid

    import sqlalchemy as sa

    server = os.environ.get("RUVO_TEST_DSN")
    if not server:
        yield f"sqlite:///{tmp_path / 'test.db'}"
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
def db_engine(db_url):
    """An engine on a new database that writes JSON columns through the package's serializer."""
    import sqlalchemy as sa
    from ruvo_core.db.serializer import json_serializer

    engine = sa.create_engine(db_url, json_serializer=json_serializer)
    yield engine
    engine.dispose()
