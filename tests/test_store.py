import copy
import pickle
import sys

import pytest
from test_db_safe_load import small_table

import ruvo_core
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


def chain_of(depth, child=None):
    """(child, deepest): `child` (a new store by default) reading through `depth` new stores."""
    child = deepest = Store() if child is None else child
    for _ in range(depth):
        parent = Store()
        vars(deepest)["_parent_store"] = parent
        deepest = parent
    return child, deepest


@pytest.mark.parametrize("depth", [1, 40, 100_000])
def test_reads_walk_any_chain_in_order_without_recursion(depth):
    child, deepest = chain_of(depth)
    deepest.items = [1]
    deepest._pipeline_name = "base"
    nearer = child
    for _ in range(max(1, depth // 2)):
        nearer = nearer._parent_store
    nearer.items = ["nearer"]
    assert child.items == ["nearer"] and child.base is deepest
    child.set_default("items", [])
    assert "items" not in child._db
    with pytest.raises(AttributeError) as info:
        child.absent
    assert info.value.args == ("absent",) and isinstance(info.value.__context__, KeyError)
    assert hasattr(child, "absent") is False


class Labelled(Store):
    label = "class attribute"


class Asking(Store):
    def __getattr__(self, name):
        return ("asked", name)


def labelled_instance():
    store = Store()
    vars(store)["label"] = "instance attribute"
    return store


# A parent answers as `parent.<name>` would: its class, its instance dict, then its store.
@pytest.mark.parametrize("make_parent, expected", [
    (Labelled, "class attribute"),
    (labelled_instance, "instance attribute"),
    (Asking, ("asked", "label")),
    (lambda: Store.__new__(Store), None),
])
def test_parent_answers_as_its_own_attribute_read(make_parent, expected):
    child, deepest = chain_of(3)
    vars(deepest)["_parent_store"] = make_parent()
    if expected is None:
        with pytest.raises(AttributeError, match="^label$"):
            child.label
    else:
        assert child.label == expected


@pytest.mark.parametrize("length", [1, 2, 7])
def test_a_chain_that_comes_back_on_itself_raises_instead_of_looping(length):
    child, deepest = chain_of(length)
    vars(deepest)["_parent_store"] = child if length > 1 else deepest
    start = Store(parent_store=child)
    with pytest.raises(RecursionError, match="chain of parent stores never ends"):
        start.anything


def deep_dumps(value):
    """pickle.dumps(value) of a row deeper than the package itself could pickle."""
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(max(limit, 30_000))
    try:
        return pickle.dumps(value)
    finally:
        sys.setrecursionlimit(limit)


MOVED = ("dataset", "bias_params", "computed_metrics", "protected_metrics", "diff_metrics")


# A stored data pipeline whose store reads through `depth` empty stores, the deepest
# holding what the pipeline reads and writes: up to the loader's bound (100 parents) it
# runs, answers its getters, copies, pickles and is built on as any pipeline; deeper,
# it was never stored by the package and is refused.
@pytest.mark.parametrize("depth", [0, 3, 100, 101, 5000])
def test_stored_pipeline_reading_through_a_chain_of_stores(recording_db, depth):
    models = recording_db
    loader = ruvo_core.dataset_loader_from_pandas(
        small_table(), "income", bias_params=ruvo_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
        transforms=[ruvo_core.EncodeLabels])
    made = ruvo_core.DataPipeline(loader, model=ruvo_core.DefaultLogisticRegression(), name="Chained")
    chained = pickle.loads(pickle.dumps(made))
    _, deepest = chain_of(depth, chained.store)
    for key in MOVED:
        deepest._db[key] = chained.store._db.pop(key)
    project = ruvo_core.get_current_project()
    with models.get_session() as session:
        row = models.PipelineRecord(name="Chained", type="data", project_id=project.id, raw_pipeline=deep_dumps(chained))
        session.add(row)
        session.commit()
        row_id = row.id
    if depth > 100:
        with pytest.raises(pickle.UnpicklingError) as info:
            project.get_data_pipeline(row_id)
        assert f"a Store's _parent_store is a chain of {depth} stores, more than 100" in str(info.value)
        return
    loaded = project.get_data_pipeline(row_id)
    loaded.run()
    assert loaded.state == ruvo_core.PipelineState.COMPLETE
    metrics = loaded.get_metrics_for_pipeline()
    loaded_deepest = loaded.store
    for _ in range(depth):
        loaded_deepest = loaded_deepest._parent_store
    assert list(metrics) == ["Chained"] and metrics is loaded_deepest._db["computed_metrics"]
    assert loaded.get_protected_metrics() is not None and loaded.get_dataset() is not None
    for copied in (copy.deepcopy(loaded), pickle.loads(pickle.dumps(loaded))):
        assert copied.get_metrics_for_pipeline() == metrics and copied.get_debias_params_all() == loader.bias_params
    debias = ruvo_core.DebiasPipeline(loaded, model=ruvo_core.DefaultLogisticRegression())
    data = ruvo_core.DataPipeline(dataset=loaded.get_dataset(), bias_params=loaded.get_debias_params_all(),
                                  store=Store(parent_store=loaded.store))
    assert debias.id is not None and data.id is not None and data.get_metrics_for_pipeline() is metrics
