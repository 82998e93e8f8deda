"""No error of the database layer quotes the password of the connection string."""
import traceback

import pytest
from sqlalchemy.exc import ArgumentError, OperationalError

import ruvo_core
from ruvo_core.db import models

SECRET = "Sup3rSecretPw"

# (connection string, expected type, masked text the message must show or None)
DSNS = [
    ("postgresql//ruvo:Sup3rSecretPw@db.example.com/ruvo", ArgumentError, "postgresql//ruvo:***@db.example.com/ruvo"),
    ("ruvo:Sup3rSecretPw@db.example.com/ruvo", ArgumentError, "ruvo:***@db.example.com/ruvo"),
    # Nothing listens on port 1: the driver's own error, wrapped by SQLAlchemy.
    ("postgresql+psycopg2://ruvo:Sup3rSecretPw@127.0.0.1:1/ruvo", OperationalError, None),
    ("postgresql+psycopg2://ruvo@127.0.0.1:1/ruvo?password=Sup3rSecretPw", OperationalError, None),
]

USES = {
    "get_engine": lambda: models.get_engine(),
    "get_session": lambda: models.get_session(),
    "Pipeline": lambda: ruvo_core.Pipeline("p", steps=[]),
    "Project": lambda: ruvo_core.Project("Credit"),
    "get_current_project": lambda: ruvo_core.get_current_project(),
}


@pytest.fixture
def unusable_dsn(recording_db, request):
    dsn, expected, shown = request.param
    recording_db.set_dsn(dsn)
    return expected, shown


def chain(exc):
    seen = []
    while exc is not None and exc not in seen:
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


def assert_hidden(exc):
    assert SECRET not in "".join(traceback.format_exception(exc))
    for e in chain(exc):
        assert SECRET not in repr(e.args) and SECRET not in str(e)
        assert SECRET not in repr(getattr(e, "orig", None))


@pytest.mark.parametrize("unusable_dsn", DSNS, indirect=True, ids=["no-colon", "no-scheme", "refused", "in-query"])
@pytest.mark.parametrize("use", USES)
def test_errors_keep_their_type_and_hide_the_password(unusable_dsn, use):
    expected, shown = unusable_dsn
    if use == "get_engine" and expected is OperationalError:
        pytest.skip("making the engine opens no connection")
    with pytest.raises(expected) as info:
        USES[use]()
    assert_hidden(info.value)
    if shown:
        assert shown in str(info.value)


def test_chained_exceptions_are_masked_too(recording_db):
    dsn = DSNS[0][0]
    recording_db.set_dsn(dsn)
    with pytest.raises(ArgumentError) as info:
        try:
            raise LookupError(f"while opening {dsn}")
        except LookupError:
            models.get_session()
    assert isinstance(info.value.__context__, LookupError)
    assert_hidden(info.value)
