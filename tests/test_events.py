import enum
import pickle

import pytest

from ruvo_core.db import events
from ruvo_core.db.events import EVENT_HANDLERS, Events, handle_event, register_handler


def test_events_enum_and_module_surface():
    assert issubclass(Events, enum.Enum) and Events.__bases__ == (enum.Enum,)
    assert [(m.name, m.value) for m in Events] == [
        ("PIPELINE_CREATED", "pipeline-created"), ("PIPELINE_FINISHED", "pipeline-finished"),
        ("PROJECT_CREATED", "project-created"), ("PROJECT_UPDATED", "project-updated"),
        ("ASSIGN_FINAL", "assign-final-pipeline")]
    assert Events.PIPELINE_CREATED != "pipeline-created"
    assert events.__all__ == ["handle_event", "register_handler", "Events"]
    assert type(EVENT_HANDLERS).__name__ == "defaultdict" and EVENT_HANDLERS.default_factory is list


def test_raise_without_handler_adds_no_key(events_table):
    before = set(events_table)
    assert handle_event("nobody-listens", 1) is None
    assert set(events_table) == before


@pytest.mark.parametrize("args", [(), ("a",), ("a", "b")])
def test_handlers_get_positional_args_in_registration_order(events_table, args):
    calls = []
    register_handler("evt", lambda *a: calls.append(("first", a)))
    register_handler("evt", lambda *a: calls.append(("second", a)) or "ignored")
    register_handler("other", lambda *a: calls.append(("other", a)))
    assert handle_event("evt", *args) is None
    assert calls == [("first", args), ("second", args)]


def test_member_and_its_value_are_different_keys(events_table):
    calls = []
    register_handler(Events.PIPELINE_CREATED, calls.append)
    handle_event("pipeline-created", 1)
    assert calls == []
    handle_event(Events.PIPELINE_CREATED, 2)
    assert calls == [2]


def test_first_failing_handler_ends_dispatch(events_table):
    calls = []

    def boom(*_):
        raise KeyError("b")

    for h in (lambda: calls.append("A"), boom, lambda: calls.append("C")):
        register_handler("evt", h)
    with pytest.raises(KeyError):
        handle_event("evt")
    assert calls == ["A"]


def test_bad_registrations(events_table):
    with pytest.raises(TypeError):
        register_handler([], print)
    register_handler("evt", 5)
    with pytest.raises(TypeError):
        handle_event("evt")
    with pytest.raises(TypeError):
        handle_event()
    with pytest.raises(TypeError):
        register_handler("evt")


def test_module_functions_pickle_as_themselves():
    for f in (handle_event, register_handler):
        assert pickle.loads(pickle.dumps(f)) is f
        assert f.__module__ == "ruvo_core.db.events"
