import pytest


@pytest.fixture
def events_table():
    """The hub's handler table, restored after the test so registrations do not leak."""
    from ruvo_core.db import events

    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    yield events.EVENT_HANDLERS
    events.EVENT_HANDLERS.clear()
    events.EVENT_HANDLERS.update(saved)
