import pickle

import pytest

from ruvo_core import Pipeline, Store


@pytest.fixture
def chain():
    parent = Store()
    parent.items = [1]
    child = Store(parent_store=parent)
    return parent, child


def test_missing_key_raises_bare_name_with_key_error_context():
    with pytest.raises(AttributeError) as info:
        Store().dataset
    assert str(info.value) == "dataset"
    assert info.value.args == ("dataset",)
    assert isinstance(info.value.__context__, KeyError)


def test_reads_through_parent_share_the_ancestor_object(chain):
    parent, child = chain
    child.items.append(2)
    assert parent.items == [1, 2]
    child.items = ["own"]
    assert child.items == ["own"] and parent.items == [1, 2]
    del child.items
    assert child.items is parent.items


def test_set_default_respects_ancestor_and_delete_touches_own_dict_only(chain):
    parent, child = chain
    child.set_default("items", [])
    assert child.items is parent.items
    with pytest.raises(AttributeError) as info:
        del child.items
    assert str(info.value) == "items"
    assert isinstance(info.value.__context__, KeyError)


def test_set_default_keeps_none_and_ignores_method_names():
    store = Store()
    store.set_default("value", None)
    store.set_default("value", [])
    assert store.value is None
    store.set_default("set_default", 1)
    assert store._db == {"value": None}


def test_set_default_propagates_errors_other_than_attribute_error():
    class Boom:
        def __getattr__(self, name):
            raise RuntimeError("boom")

    store = Store(parent_store=Boom())
    with pytest.raises(RuntimeError):
        store.set_default("anything", 1)


def test_fields_and_their_spellings_as_keys():
    store = Store()
    store._db = 5
    assert store._db == {"_db": 5}
    store._parent_store = "p"
    assert store._parent_store is None and store._db["_parent_store"] == "p"
    store._pipeline_name = "abc"
    assert store.abc is store and "_pipeline_name" not in store._db
    with pytest.raises(AttributeError, match="^_db$"):
        del Store()._db


def test_pipeline_name_lookup(events_table):
    parent = Store()
    Pipeline("MyPipe", steps=[], store=parent)
    assert parent.mypipe is parent
    with pytest.raises(AttributeError):
        parent.MyPipe
    parent._db["mypipe"] = "shadowed?"
    assert parent.mypipe is parent
    child = Store(parent_store=parent)
    assert child.mypipe is parent


def test_set_pipeline_with_non_text_name_keeps_previous_name():
    store = Store()
    store._pipeline_name = "old"

    class Named:
        name = 42

    with pytest.raises(AttributeError):
        store.set_pipeline(Named())
    assert store.old is store


def test_getstate_and_pickle_round_trip(chain):
    parent, child = chain
    parent._pipeline_name = "base"
    child.extra = {"a": 1}
    state = child.__getstate__()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
    assert state["_db"] == child._db and state["_db"] is not child._db
    assert state["_parent_store"] is parent
    loaded = pickle.loads(pickle.dumps(child))
    assert loaded.extra == {"a": 1} and loaded.items == [1]
    assert loaded._parent_store.base is loaded._parent_store
    assert loaded._pipeline_name is None


def test_store_is_plain_class_without_comparisons():
    a, b = Store(), Store()
    assert a != b and bool(Store()) is True
    assert type(Store) is type and Store.__module__ == "ruvo_core.store"
    assert [n for n in vars(Store) if not n.startswith("__") or n in {
        "__init__", "__setattr__", "__getattr__", "__delattr__", "__getstate__", "__setstate__"}] == [
        "__init__", "set_default", "set_pipeline", "__setattr__", "__getattr__", "__delattr__",
        "__getstate__", "__setstate__"]


@pytest.mark.parametrize("call", [
    lambda s: getattr(s, "x" * 3),
    lambda s: Store.__getattr__(s, None),
    lambda s: Store.__setattr__(s, 3, 1),
    lambda s: Store.__delattr__(s, None),
    lambda s: Store.__getattr__(object(), "x"),
    lambda s: Store.__setstate__(s, 5),
    lambda s: Store.set_pipeline(s, None),
    lambda s: Store.__init__(),
])
def test_hostile_calls_raise_python_errors(call):
    with pytest.raises((AttributeError, TypeError, ValueError)):
        call(Store())


def test_half_built_store_does_not_recurse():
    bare = Store.__new__(Store)
    with pytest.raises(AttributeError):
        bare.anything
