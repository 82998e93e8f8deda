"""Loading damaged or hostile pipeline rows: a clean error, never a crash, and only
objects of the load's own making. Loads that crash an unguarded interpreter run in
child processes."""
import codecs
import collections
import datetime
import io
import json
import logging
import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from ruvo_core.db import models
from ruvo_core.db.models import PipelineRecord
from ruvo_core.pipeline import Pipeline, PipelineState

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")


class Reduce:
    """Pickles as callable(*args), then state set by BUILD, as a hostile blob would."""

    def __init__(self, fn, args, state=None):
        self.fn, self.args, self.state = fn, args, state

    def __reduce__(self):
        return (self.fn, self.args) if self.state is None else (self.fn, self.args, self.state)


def op_global(module, name):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def op_text(s):
    return b"X" + len(s.encode()).to_bytes(4, "little") + s.encode()


def op_bytes(b):
    return b"B" + len(b).to_bytes(4, "little") + b


OBJECT_DTYPE = op_global("numpy", "dtype") + op_text("O8") + b"\x89\x88\x87R"


def forged_array(consumer):
    """consumer(numpy.ndarray((1,), dtype("O"), b"AAAAAAAA")) from allowed names only."""
    module, name = consumer
    return (b"\x80\x02" + op_global(module, name) + op_global("numpy", "ndarray") + b"K\x01\x85" + OBJECT_DTYPE
            + op_bytes(b"A" * 8) + b"\x87R\x85R.")


def forged_by_new():
    """ndarray.__new__(ndarray, (1,), dtype("O"), b"AAAAAAAA") through NEWOBJ."""
    return (b"\x80\x02" + op_global("numpy", "mean") + op_global("numpy", "ndarray") + b"K\x01\x85" + OBJECT_DTYPE
            + op_bytes(b"A" * 8) + b"\x87\x81\x85R.")


def array_state(shape, dtype, data):
    return Reduce(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"), (1, shape, dtype, False, data))


def tree_blob(damage):
    from sklearn.tree import DecisionTreeClassifier
    from sklearn.tree._tree import Tree

    x = np.random.default_rng(0).normal(size=(40, 3))
    model = DecisionTreeClassifier(random_state=0).fit(x, (x[:, 0] > 0).astype(int))
    tree = model.tree_
    state = tree.__getstate__()
    state["nodes"] = state["nodes"].copy()
    damage(state)
    model.tree_ = Reduce(Tree, tree.__reduce__()[1], state)
    return pickle.dumps(model)


def set_node(field, value, node=0):
    def damage(state):
        state["nodes"][field][node] = value
    return damage


def generator_blob(bit_generator, change):
    gen = np.random.Generator(getattr(np.random, bit_generator)(1))
    ctor, args, state = gen.__reduce__()
    change(state)
    return pickle.dumps(Reduce(ctor, args, state))


def neighbour_blob(change):
    from sklearn.neighbors import KDTree

    tree = KDTree(np.random.default_rng(0).normal(size=(30, 2)), leaf_size=4)
    ctor, args, state = tree.__reduce__()
    state = list(state)
    change(state)
    return pickle.dumps(Reduce(ctor, args, tuple(state)))


def frame_with_placement(placement):
    from pandas._libs.internals import _unpickle_block
    from pandas.core.internals.managers import BlockManager

    block = Reduce(_unpickle_block, (np.zeros((1, 2)), np.array(placement, dtype=np.intp), 2))
    return pickle.dumps(Reduce(BlockManager, ((block,), [pd.Index(["a"]), pd.RangeIndex(2)])))


def columns_of_no_rows(count):
    from pandas._libs.internals import _unpickle_block
    from pandas.core.internals.managers import BlockManager

    block = Reduce(_unpickle_block, (np.zeros((count, 0)), slice(0, count, 1), 2))
    return pickle.dumps(Reduce(BlockManager, ((block,), [pd.RangeIndex(count), pd.RangeIndex(0)])))


def booster_blob(damage):
    import xgboost

    x = np.random.default_rng(0).normal(size=(40, 3))
    booster = xgboost.XGBClassifier(n_estimators=2, max_depth=2).fit(x, (x[:, 0] > 0).astype(int)).get_booster()
    genuine = bytes(booster.__getstate__()["handle"])
    raw = bytearray(genuine)
    damage(raw)
    return pickle.dumps(booster).replace(genuine, bytes(raw))


def tree_id(raw):
    at = raw.index(b"\x02idi") + 4
    raw[at] = 0x52


def first_child(raw):
    at = raw.index(b"left_children[$l#L") + len(b"left_children[$l#L") + 8
    raw[at:at + 4] = (10**6).to_bytes(4, "big")


def longer_array(raw):
    at = raw.rindex(b"sum_hessian[$d#L") + len(b"sum_hessian[$d#L")
    raw[at:at + 8] = (2**20).to_bytes(8, "big")


def categorical_blob(codes):
    ctor, args, state = pd.Categorical(["a", "b"]).__reduce_ex__(4)[:3]
    return pickle.dumps(Reduce(ctor, args, (state[0], np.array(codes, dtype=np.int8), {})))


def state_in_arguments(codes):
    ctor, args, state = pd.Categorical(["a", "b"]).__reduce_ex__(4)[:3]
    return pickle.dumps(Reduce(ctor, (args[0], args[1], (state[0], np.array(codes, dtype=np.int8), {}))))


def kd_tree_module():
    from sklearn.neighbors import _kd_tree

    return _kd_tree


def nested(opener, closer, setup=b"", depth=300000):
    """opener * depth + closer * depth: a chain freed by plain recursion unless refused."""
    return b"\x80\x02" + setup + opener * depth + b"N" + closer * depth + b"."


SLICE, DEQUE = op_global("builtins", "slice") + b"q\x000", op_global("collections", "deque") + b"q\x000"
OBJECT_ARRAY = (op_global("numpy.core.multiarray", "_reconstruct") + b"q\x010" + op_global("numpy", "ndarray")
                + b"q\x020" + OBJECT_DTYPE + b"q\x030")


def mt_state(state):
    state["state"]["pos"] = 10**6


def bare_tree_blob():
    from sklearn.tree import DecisionTreeClassifier
    from sklearn.tree._tree import Tree

    x = np.random.default_rng(0).normal(size=(40, 3))
    model = DecisionTreeClassifier(random_state=0).fit(x, (x[:, 0] > 0).astype(int))
    model.tree_ = Reduce(Tree, model.tree_.__reduce__()[1])
    return pickle.dumps(model)


def index_as(cls, attributes):
    return pickle.dumps(Reduce(pd.core.indexes.base._new_Index, (cls, attributes)))


def tree_as_index():
    from sklearn.tree._tree import Tree

    return index_as(Tree, {"n_features": 3, "n_classes": np.array([2], dtype=np.intp), "n_outputs": 1})


def multi_index_code(code):
    index = pd.MultiIndex.from_arrays([[f"s{i}" for i in range(300)], list(range(300))])
    fn, (cls, attributes), _ = index.__reduce__()
    codes = [np.arange(300, dtype=np.int16), attributes["codes"][1]]
    codes[0][0] = code
    return pickle.dumps(Reduce(fn, (cls, dict(attributes, codes=codes))))


def unmemoized(value):
    out = io.BytesIO()
    pickler = pickle._Pickler(out, 2)
    pickler.fast = True
    pickler.dump(value)
    return out.getvalue()[2:-1]


def codes_rewritten_after_load():
    """A categorical loaded with valid codes, whose codes array is then given code 120 by SETITEM."""
    ctor, args, state = pd.Categorical(["a", "b"]).__reduce_ex__(4)[:3]
    slot = b"\x00\x10\x00\x00"
    return (b"\x80\x02" + unmemoized(Reduce(ctor, args)) + b"(" + unmemoized(state[0])
            + unmemoized(np.array([0, 1], dtype=np.int8)) + b"r" + slot + b"}tb" + b"j" + slot + b"K\x00K\x78s0.")


# Each blob crashes (or silently corrupts) an interpreter whose loader trusts it.
CRASHING = {
    "forged array to numpy.mean": (lambda: forged_array(("numpy", "mean")), "numpy.ndarray"),
    "forged array to list": (lambda: forged_array(("builtins", "list")), "numpy.ndarray"),
    "forged array to set": (lambda: forged_array(("builtins", "set")), "numpy.ndarray"),
    "forged array to DataFrame": (lambda: forged_array(("pandas.core.frame", "DataFrame")), "numpy.ndarray"),
    "forged array by __new__": (forged_by_new, "numpy.ndarray"),
    "object array from bytes": (lambda: pickle.dumps(array_state((1,), np.dtype("O"), b"A" * 8)), "object array"),
    "object array longer than its list": (
        lambda: pickle.dumps(array_state((146,), np.dtype("O"), ["a", "b"])), "object array"),
    "buffer shorter than its shape": (
        lambda: pickle.dumps(array_state((1000,), np.dtype("f8"), b"\0" * 8)), "buffer"),
    "shape x item size wrapping to zero": (
        lambda: pickle.dumps(array_state((2 ** 34,), np.dtype("V%d" % 2 ** 30), b"")), "larger"),
    "dtype item size": (
        lambda: pickle.dumps(Reduce(np.dtype, ("f8", False, True), (3, "<", None, None, None, 1, 1, 0))), "size"),
    "dtype object flags": (
        lambda: pickle.dumps(Reduce(np.dtype, ("f8", False, True), (3, "<", None, None, None, -1, -1, 63))), "flags"),
    "record field outside its item": (
        lambda: pickle.dumps(Reduce(np.dtype, ("V8", False, True),
                                    (3, "|", None, ("a",), {"a": (np.dtype("f8"), 4)}, 8, 1, 16))), "outside"),
    "block placement outside the frame": (lambda: frame_with_placement([5]), "outside the frame"),
    "tree child outside the nodes": (lambda: tree_blob(set_node("left_child", 10**6)), "decision tree"),
    "tree child cycle": (lambda: tree_blob(set_node("right_child", 0)), "decision tree"),
    "tree feature outside the data": (lambda: tree_blob(set_node("feature", 7)), "decision tree"),
    "tree node count": (lambda: tree_blob(lambda s: s.update(node_count=s["node_count"] + 5)), "decision tree"),
    "MT19937 position outside its key": (lambda: generator_blob("MT19937", mt_state), "MT19937 position"),
    "MT19937 key length": (
        lambda: generator_blob("MT19937", lambda s: s["state"].update(key=s["state"]["key"][:10])), "MT19937 key"),
    "Philox buffer position": (
        lambda: generator_blob("Philox", lambda s: s.update(buffer_pos=99)), "Philox buffer position"),
    "neighbour tree index": (lambda: neighbour_blob(lambda s: s[1].__setitem__(0, 10**6)), "index array"),
    "neighbour tree node range": (
        lambda: neighbour_blob(lambda s: s[2].__setitem__(0, (0, 10**6, 0, 1.0))), "neighbour tree"),
    "neighbour tree levels": (lambda: neighbour_blob(lambda s: s.__setitem__(5, s[5] + 1)), "neighbour tree"),
    "categorical code outside its categories": (lambda: categorical_blob([0, 100]), "categories"),
    "booster tree child outside its nodes": (lambda: booster_blob(first_child), "booster's tree points outside"),
    "booster array longer than its model": (lambda: booster_blob(longer_array), "booster's model is damaged"),
    "booster tree id outside its trees": (lambda: booster_blob(tree_id), "booster's tree ids are damaged"),
    "tree never given its state": (bare_tree_blob, "never given its state"),
    "neighbour tree never given its state": (
        lambda: pickle.dumps(Reduce(kd_tree_module().newObj, (kd_tree_module().KDTree,))), "never given its state"),
    "index reconstructor handed a decision tree": (tree_as_index, "rebuilds an index of sklearn.tree._tree.Tree"),
    "datetime index of integers": (
        lambda: pickle.dumps(Reduce(pd.core.indexes.datetimes._new_DatetimeIndex,
                                    (pd.DatetimeIndex, {"data": np.arange(3), "tz": "UTC", "freq": None}))),
        "holds no datetimes"),
    "multi-index code outside its levels": (lambda: multi_index_code(32000), "codes point outside its levels"),
    "pandas array state handed to its reconstructor": (lambda: state_in_arguments([0, 100]), "bypasses its checks"),
    "categorical codes rewritten after their check": (codes_rewritten_after_load, "which is no container"),
    "slices nested in slices": (lambda: nested(b"h\x00(", b"NNtR", SLICE), "nests a builtins.slice"),
    "deques appended to deques": (
        lambda: nested(b"h\x00)R", b"a", DEQUE)[:-2] + b".", "nests a collections.deque"),
    "object arrays nested in object arrays": (
        lambda: nested(b"h\x01(h\x02K\x00\x85C\x01btR(K\x01K\x01\x85h\x03\x89]", b"atb", OBJECT_ARRAY),
        "nests a numpy.ndarray"),
    # a few bytes that become gigabytes, hours, or an import
    "bytearray of a huge size": (lambda: pickle.dumps(Reduce(bytearray, (16 * 2**30,))), "bytearray"),
    "list of a huge range": (lambda: pickle.dumps(Reduce(list, (range(2 * 10**9),))), "from a builtins.range"),
    "frame of 2**31 columns of no rows": (lambda: columns_of_no_rows(2**31), "more columns than"),
    "huge array of empty items": (
        lambda: pickle.dumps(array_state((2**40,), np.dtype("V0"), b"")), "larger than any stored pipeline"),
    "text encoded by a codec to import": (
        lambda: pickle.dumps(Reduce(codecs.encode, ("abc", "idna"))), "other than as latin1"),
    "defaultdict making pipelines": (
        lambda: pickle.dumps(Reduce(collections.defaultdict, (Pipeline,))), "factory is not a container type"),
}

CHILD = r"""
import json, pickle, sys
from ruvo_core.db import models
with open(sys.argv[1], "rb") as f:
    blobs = pickle.load(f)
for name, blob in blobs.items():
    print(json.dumps([name, "started"]), flush=True)
    try:
        models.restricted_loads(blob)
        outcome = ["loaded", ""]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps([name] + outcome), flush=True)
"""


def run_child(code, *args, tmp_path, timeout=300):
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"))
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=timeout)


@pytest.fixture(scope="module")
def crashing_outcomes(tmp_path_factory):
    """{case: (outcome, message)} of loading every CRASHING blob in one child."""
    tmp = tmp_path_factory.mktemp("crashing")
    with open(tmp / "blobs.pickle", "wb") as f:
        pickle.dump({name: make() for name, (make, _) in CRASHING.items()}, f)
    done = run_child(CHILD, tmp / "blobs.pickle", tmp_path=tmp)
    outcomes = {}
    for line in done.stdout.splitlines():
        name, *outcome = json.loads(line)
        outcomes[name] = tuple(outcome) if outcome != ["started"] else (f"child died ({done.returncode})", "")
    return outcomes


@pytest.mark.parametrize("case", sorted(CRASHING))
def test_damaged_or_forged_native_state_is_refused(crashing_outcomes, case):
    outcome, message = crashing_outcomes.get(case, ("not reached", ""))
    assert outcome == "UnpicklingError" and CRASHING[case][1] in message, (outcome, message)


def test_genuine_native_states_still_load():
    from sklearn.neighbors import KDTree
    from sklearn.tree import DecisionTreeClassifier

    x = np.random.default_rng(0).normal(size=(40, 3))
    model = DecisionTreeClassifier(random_state=0).fit(x, (x[:, 0] > 0).astype(int))
    value = {"tree": model, "kd": KDTree(x), "gens": [np.random.Generator(getattr(np.random, name)(1))
                                                      for name in ("MT19937", "PCG64", "Philox", "SFC64")],
             "legacy": np.random.RandomState(3), "record": np.zeros(2, dtype=[("a", "i4"), ("b", "f8")]),
             "masked": np.ma.masked_array([1.0, 2.0], mask=[0, 1]), "dates": np.array(["2020-01-01"], "M8[D]"),
             "big": np.arange(3, dtype=">i8"), "text": np.array(["ab", "c"]),
             "indexes": [pd.MultiIndex.from_arrays([["a", "b"], [1, 2]]), pd.date_range("2020", periods=2, tz=datetime.timezone.utc)],
             "containers": [collections.defaultdict(list, a=[1]), collections.deque([1, 2], 5),
                            collections.Counter("abb"), collections.OrderedDict(a=1), {1, 2}, bytearray(b"x")],
             "frame": pd.DataFrame({"a": [1, 2], "c": pd.Categorical(["u", None]),
                                    "d": pd.to_datetime(["2020-01-01", None]), "t": pd.to_timedelta([1, 2], "s"),
                                    "p": pd.period_range("2020", periods=2, freq="D")})}
    loaded = models.restricted_loads(pickle.dumps(value))
    np.testing.assert_array_equal(loaded["tree"].predict(x), model.predict(x))
    assert [g.random() for g in loaded["gens"]] == [g.random() for g in value["gens"]]
    assert loaded["legacy"].random() == value["legacy"].random()
    for key in ("record", "dates", "big", "text"):
        np.testing.assert_array_equal(loaded[key], value[key])
    assert loaded["masked"].mask.tolist() == [False, True]
    pd.testing.assert_frame_equal(loaded["frame"], value["frame"])
    for index, expected in zip(loaded["indexes"], value["indexes"]):
        pd.testing.assert_index_equal(index, expected)
    for protocol in (3, 4, 5):
        assert models.restricted_loads(pickle.dumps(value["containers"], protocol)) == value["containers"]


# ---------------------------------------------------------------- existing objects stay as they were


def build(target, slotstate):
    """BUILD with (None, slotstate) on `target` (opcodes that push it)."""
    items = b"".join(op_text(k) + v for k, v in slotstate.items())
    return b"\x80\x02" + target + b"N}(" + items + b"u\x86b."


@pytest.mark.parametrize("blob, intact", [
    (build(op_global("ruvo_core.pipeline", "Pipeline"), {"run": b"N"}),
     lambda: Pipeline.run is not None),
    (build(op_global("builtins", "getattr") + op_global("ruvo_core.pipeline", "PipelineState") + op_text("COMPLETE")
           + b"\x86R", {"_value_": b"K\x63"}),
     lambda: PipelineState.COMPLETE._value_ != 99),
    (build(op_global("logging", "getLogger") + op_text("") + b"\x85R", {"disabled": b"\x88"}),
     lambda: not logging.getLogger().disabled),
    (build(op_global("numpy", "dtype") + op_text("f8") + b"\x89\x89\x87R", {"x": b"N"}),
     lambda: not hasattr(np.dtype("f8"), "x")),
], ids=["class", "enum member", "logger", "numpy's own dtype"])
def test_state_is_set_only_on_objects_the_load_created(blob, intact):
    with pytest.raises(pickle.UnpicklingError, match="that this load did not create"):
        models.restricted_loads(blob)
    assert intact()


def test_state_of_an_array_already_held_elsewhere_is_refused():
    # An empty array, put in a list, then given 2 elements: whatever holds it (a view,
    # a block) would keep the old buffer.
    empty = (op_global("numpy.core.multiarray", "_reconstruct") + op_global("numpy", "ndarray") + b"K\x00\x85C\x01b"
             + b"\x87Rq\x00")
    state = b"(K\x01K\x02\x85" + op_global("numpy", "dtype") + op_text("f8") + b"\x89\x88\x87R\x89C\x10" + b"\0" * 16
    held = b"\x80\x02" + empty + b"]h\x00aq\x010" + state + b"tb0h\x01."
    with pytest.raises(pickle.UnpicklingError, match="already in use"):
        models.restricted_loads(held)
    alone = b"\x80\x02" + empty + state + b"tb."
    assert models.restricted_loads(alone).tolist() == [0.0, 0.0]


@pytest.mark.parametrize("value", [Pipeline, PipelineState.COMPLETE, {"a": 1}])
def test_a_row_that_holds_no_pipeline_is_refused(value):
    had_id = hasattr(value, "id")
    with pytest.raises(pickle.UnpicklingError, match="^could not load stored pipeline 5: it holds a "):
        PipelineRecord(id=5, raw_pipeline=pickle.dumps(value)).pipeline_object
    assert hasattr(value, "id") == had_id


def test_errors_name_the_pipeline_row():
    blob = b"\x80\x02" + op_global("os", "system") + op_text("true") + b"\x85R."
    with pytest.raises(pickle.UnpicklingError, match="^could not load stored pipeline 7: refused to load os.system "):
        PipelineRecord(id=7, raw_pipeline=blob).pipeline_object
    with pytest.raises(EOFError) as error:
        PipelineRecord(id=8, raw_pipeline=b"\x80\x04").pipeline_object
    assert "while loading stored pipeline 8" in error.value.__notes__


# ---------------------------------------------------------------- no constructors, no database writes


@pytest.mark.parametrize("cls_name, args", [
    ("ruvo_core.pipeline.Pipeline", ("Forged",)),
    ("ruvo_core.pipelines.data_pipeline.DataPipeline", ()),
    ("ruvo_core.store.Store", ()),
])
def test_package_constructors_are_never_called(recording_db, cls_name, args):
    import importlib

    module, name = cls_name.rsplit(".", 1)
    cls = getattr(importlib.import_module(module), name)
    with recording_db.get_session() as s:
        before = s.query(PipelineRecord).count()
    with pytest.raises(pickle.UnpicklingError, match=f"it calls {cls_name}, which stored pipelines never call"):
        models.restricted_loads(pickle.dumps(Reduce(cls, args)))
    with recording_db.get_session() as s:
        assert s.query(PipelineRecord).count() == before


def test_reconstructor_builds_only_from_object():
    import copyreg

    blob = pickle.dumps(Reduce(copyreg._reconstructor, (collections_counter(), dict, {"a": 1})))
    with pytest.raises(pickle.UnpicklingError, match="only from object"):
        models.restricted_loads(blob)


def collections_counter():
    import collections

    return collections.Counter


# ---------------------------------------------------------------- nothing imported before refusal

IMPORTS = r"""
import pickle, sys
from ruvo_core.db import models
module, name = sys.argv[1], sys.argv[2]
before = module in sys.modules
try:
    models.restricted_loads(b"\x80\x02c" + module.encode() + b"\n" + name.encode() + b"\n.")
except pickle.UnpicklingError:
    print("refused", before, module in sys.modules)
"""


@pytest.mark.parametrize("module, name", [
    ("sklearn.experimental.enable_iterative_imputer", "IterativeImputer"),
    ("sklearn.utils._testing", "TempMemmap"),
    ("xgboost.testing", "IteratorForTest"),
    ("ruvo_core.nowhere", "Thing"),
])
def test_refused_names_import_nothing(tmp_path, module, name):
    done = run_child(IMPORTS, module, name, tmp_path=tmp_path)
    assert done.stdout.split() == ["refused", "False", "False"], done.stderr[-2000:]


# ---------------------------------------------------------------- listing a project with a damaged row

LISTING = r"""
import pickle, sys
import ruvo_core
from ruvo_core.db import models
models.set_dsn(sys.argv[1])
project = ruvo_core.get_current_project()
try:
    project.get_all_data_pipelines()
except pickle.UnpicklingError as error:
    print(error)
"""


def test_a_damaged_row_does_not_kill_a_listing(recording_db, tmp_path):
    import ruvo_core

    good = ruvo_core.Pipeline("Good", steps=[])
    damaged = ruvo_core.Pipeline("Damaged", steps=[])
    with recording_db.get_session() as s:
        row = s.query(PipelineRecord).get(damaged.id)
        row.raw_pipeline = pickle.dumps(array_state((146,), np.dtype("O"), ["a", "b"]))
        s.commit()
    done = run_child(LISTING, recording_db._dsn, tmp_path=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith(f"could not load stored pipeline {damaged.id}: refused"), done.stdout
    assert good.id != damaged.id


# ---------------------------------------------------------------- package objects their constructors never make


def small_table(n=90, seed=5):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["Male", "Female"], size=n)
    age = rng.integers(18, 70, size=n)
    hours = rng.integers(10, 60, size=n)
    score = 0.04 * (age - 40) + 0.05 * (hours - 35) + np.where(sex == "Male", 0.8, -0.2) + rng.normal(size=n)
    return pd.DataFrame({"sex": sex, "age": age, "hours": hours, "income": np.where(score > 0, ">50K", "<=50K")})


@pytest.fixture(scope="module")
def genuine_data_pipeline():
    """{"created": pickle, "ran": pickle} of a data pipeline with the XGBoost model, as it
    is stored when it is made and as it is after a run, and {"repair": pickle} of a
    repair pipeline made on it; made without the persistence handlers, so no database
    is written."""
    import ruvo_core
    from ruvo_core.db import events

    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    try:
        loader = ruvo_core.dataset_loader_from_pandas(
            small_table(), "income", bias_params=ruvo_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
            transforms=[ruvo_core.EncodeLabels])
        pipe = ruvo_core.DataPipeline(loader, model=ruvo_core.DefaultXGBoostClassifier(), name="Genuine")
        created = pickle.dumps(pipe)
        pipe.run()
        assert pipe.state == PipelineState.COMPLETE
        return {"created": created, "ran": pickle.dumps(pipe),
                "repair": pickle.dumps(ruvo_core.RepairResamplePipeline(pipe))}
    finally:
        events.EVENT_HANDLERS.clear()
        events.EVENT_HANDLERS.update(saved)


def dataset(p):
    return p.store._db["dataset"]


def cleared(obj):
    vars(obj).clear()


def store_with(p, **extra):
    """The pipeline's store pickled with extra entries in its state (its own pickles
    hold its three fields only)."""
    import copyreg

    from ruvo_core.store import Store

    p.store = Reduce(copyreg._reconstructor, (Store, object, None), dict(p.store.__getstate__(), **extra))


def other_estimator(p):
    from sklearn.linear_model import LogisticRegression

    p.model.model_architecture = LogisticRegression()


# Each change makes an object that no constructor of its class makes; without the
# check, the first one kills run() inside XGBoost's fit(None, y).
PACKAGE_OBJECTS = {
    "dataset without x_train": ("created", lambda p: setattr(dataset(p), "x_train", None),
                                "a Dataset's x_train is not a numpy array"),
    "x_train naming a file": ("created", lambda p: setattr(dataset(p), "x_train", "/dev/zero"),
                              "a Dataset's x_train is not a numpy array"),
    "x_train as a list": ("created", lambda p: setattr(dataset(p), "x_train", dataset(p).x_train.tolist()),
                          "a Dataset's x_train is not a numpy array"),
    "one-dimensional x_train": ("created", lambda p: setattr(dataset(p), "x_train", dataset(p).x_train[:, 0]),
                                "a Dataset's x_train is not two-dimensional"),
    "more than 15 features": ("created", lambda p: setattr(dataset(p), "x_train", np.zeros((54, 16))),
                              "a Dataset's x_train is wider than 15 columns"),
    "labels of another length": ("created", lambda p: setattr(dataset(p), "y_train", dataset(p).y_train[:-3]),
                                 "a Dataset's y_train is 51 long for the 54 rows of x_train"),
    "validation features of another width": (
        "created", lambda p: setattr(dataset(p), "x_valid", dataset(p).x_valid[:, :1]),
        "a Dataset's x_valid is 1 wide for the 2 columns of x_train"),
    "dataset given no state": ("created", lambda p: cleared(dataset(p)), "a Dataset's x_train is missing"),
    "pipeline given no state": ("created", cleared, "a DataPipeline's model is missing"),
    "parent id in a list": ("created", lambda p: setattr(p, "parent_id", [1]),
                            "a DataPipeline's parent_id is not an int or None"),
    "project id as a float": ("created", lambda p: setattr(p, "project_id", 1.5),
                              "a DataPipeline's project_id is not an int or None"),
    "no logger": ("created", lambda p: setattr(p, "log", None), "a DataPipeline's log is not a logging.Logger"),
    "state as text": ("created", lambda p: setattr(p, "state", "COMPLETE"),
                      "a DataPipeline's state is not a PipelineState"),
    "name as a number": ("created", lambda p: setattr(p, "name", 5), "a DataPipeline's name is not a str"),
    "start date as text": ("ran", lambda p: setattr(p, "start_date", "2020-01-01"),
                           "a DataPipeline's start_date is not a datetime or None"),
    "a step that is no step": ("ran", lambda p: p.steps.append(5),
                               "a DataPipeline's steps is not None or a list of steps and pipelines"),
    "repair pipeline without its steps": ("repair", lambda p: setattr(p, "steps", None),
                                          "a RepairResamplePipeline's steps is not a list of steps and pipelines"),
    "child pipelines holding a dataset": ("created", lambda p: p.child_pipelines.append(dataset(p)),
                                          "a DataPipeline's child_pipelines is not a list of pipelines"),
    "fitting step given None": ("ran", lambda p: setattr(p.steps[0], "x", None),
                                "a FitModelStep's x is not a numpy array"),
    "method hidden by an attribute": ("created", lambda p: vars(p).__setitem__("init_steps", None),
                                      "a DataPipeline's init_steps hides the attribute of its class"),
    "model that is no Model": ("created", lambda p: setattr(p, "model", p.store),
                               "a DataPipeline's model is not a Model"),
    "default model around another estimator": ("created", other_estimator,
                                               "a DefaultXGBoostClassifier's model_architecture is not an XGBClassifier"),
    "store whose parents never end": ("created", lambda p: vars(p.store).__setitem__("_parent_store", p.store),
                                      "a Store's _parent_store is a chain of stores that never ends"),
    "store attribute beside its fields": ("created", lambda p: store_with(p, dataset=None),
                                          "a Store's dataset is no field of a Store"),
    "store dataset that is no Dataset": ("created", lambda p: p.store._db.__setitem__("dataset", p.store),
                                         "a Store's dataset is not a Dataset"),
}

PLANTED = r"""
import json, pickle, sys
import ruvo_core
from ruvo_core.db import models
models.set_dsn(sys.argv[1])
with open(sys.argv[2], "rb") as f:
    blobs = pickle.load(f)
project = ruvo_core.get_current_project()
ids = {}
with models.get_session() as s:
    for name, blob in blobs.items():
        row = models.PipelineRecord(name=name, type="data", project_id=project.id, raw_pipeline=blob)
        s.add(row)
        s.flush()
        ids[name] = row.id
    s.commit()
for name, id in ids.items():
    print(json.dumps([name, id, "started"]), flush=True)
    try:
        pipeline = project.get_data_pipeline(id)
        pipeline.run()
        outcome = ["ran", pipeline.state.name]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps([name, id] + outcome), flush=True)
"""


@pytest.fixture(scope="module")
def planted_outcomes(tmp_path_factory, module_db_url, genuine_data_pipeline):
    """{case: (row id, outcome, message)} of planting every PACKAGE_OBJECTS row (and the
    genuine ones) in a database and loading and running each in one child."""
    blobs = {f"genuine {state}": blob for state, blob in genuine_data_pipeline.items()}
    for case, (state, change, _) in PACKAGE_OBJECTS.items():
        pipeline = pickle.loads(genuine_data_pipeline[state])
        change(pipeline)
        blobs[case] = pickle.dumps(pipeline)
    tmp = tmp_path_factory.mktemp("planted")
    with open(tmp / "blobs.pickle", "wb") as f:
        pickle.dump(blobs, f)
    done = run_child(PLANTED, module_db_url, tmp / "blobs.pickle", tmp_path=tmp)
    outcomes = {}
    for line in done.stdout.splitlines():
        if not line.startswith("["):
            continue  # the pipelines' log lines
        name, id, *outcome = json.loads(line)
        outcomes[name] = (id, *outcome) if outcome != ["started"] else (id, f"child died ({done.returncode})", "")
    assert outcomes, done.stderr[-2000:]
    return outcomes


@pytest.mark.parametrize("case", sorted(PACKAGE_OBJECTS))
def test_package_objects_their_constructors_never_make_are_refused(planted_outcomes, case):
    id, outcome, message = planted_outcomes.get(case, (None, "not reached", ""))
    assert outcome == "UnpicklingError", (outcome, message)
    assert message.startswith(f"could not load stored pipeline {id}: refused to load a stored pipeline: "), message
    assert PACKAGE_OBJECTS[case][2] in message, message


@pytest.mark.parametrize("state", ["created", "ran", "repair"])
def test_genuine_rows_load_and_run(planted_outcomes, state):
    assert planted_outcomes[f"genuine {state}"][1:] == ("ran", "COMPLETE")


def test_genuine_pipelines_of_every_kind_pass_the_checks(recording_db, fuzz_pickles):
    import ruvo_core

    # Every kind with each default model, as run (the pickles) and as created (the rows).
    ran = [models.restricted_loads(blob) for blob in fuzz_pickles.genuine_pickles(rows=90).values()]
    created = ruvo_core.get_current_project().get_all_data_pipelines()
    assert len(ran) == 18 and len(created) >= 18
    datasets = [pipeline.store.dataset for pipeline in ran + created if hasattr(pipeline.store, "dataset")]
    assert len(datasets) > 18
    for data in datasets:
        for name in ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"):
            assert not getattr(data, name).flags.writeable, name
    for pipeline in created:
        if type(pipeline).__name__ == "DataPipeline":
            pipeline.run()
            assert pipeline.state == PipelineState.COMPLETE


# ---------------------------------------------------------------- columns a row should not hold


def tamper(recording_db, id, column, value):
    engine = recording_db.get_engine()
    if engine.dialect.name != "sqlite":
        pytest.skip("only SQLite lets a column hold a value of another type")
    with engine.begin() as conn:
        conn.exec_driver_sql(f"UPDATE pipeline SET {column} = ? WHERE id = ?", (value, id))


LOOKUPS = {
    "by id": lambda project, row: project.get_data_pipeline(row.id),
    "by name": lambda project, row: project.get_data_pipeline(row.name),
    "listing": lambda project, row: project.get_all_data_pipelines(),
    "initial pipeline": lambda project, row: project.get_initial_pipeline(),
}


@pytest.fixture
def tampered_project(recording_db):
    """A project whose first (initial) pipeline row is then tampered with, and a genuine one."""
    import ruvo_core

    project = ruvo_core.Project("Tampered")
    damaged = ruvo_core.Pipeline("Damaged", steps=[])
    ruvo_core.Pipeline("Good", steps=[])
    return project, damaged


@pytest.mark.parametrize("lookup", sorted(LOOKUPS))
@pytest.mark.parametrize("value", ["text", 10**12, 1.5], ids=["text", "integer", "float"])
def test_a_blob_of_another_type_is_refused_naming_its_row(recording_db, tampered_project, lookup, value):
    project, damaged = tampered_project
    tamper(recording_db, damaged.id, "raw_pipeline", value)
    with pytest.raises(pickle.UnpicklingError) as error:
        LOOKUPS[lookup](project, damaged)
    assert str(error.value) == (f"could not load stored pipeline {damaged.id}: it is stored as a "
                                f"builtins.{type(value).__name__}, not as bytes")


@pytest.mark.parametrize("lookup", sorted(LOOKUPS))
@pytest.mark.parametrize("column, value", [("state", "BOGUS"), ("created_date", "garbage"), ("start_date", 5)])
def test_an_undecodable_column_names_its_row(recording_db, tampered_project, lookup, column, value):
    project, damaged = tampered_project
    tamper(recording_db, damaged.id, column, value)
    with pytest.raises(Exception) as error:
        LOOKUPS[lookup](project, damaged)
    assert f"while loading stored pipeline {damaged.id}" in getattr(error.value, "__notes__", []), error.value


def test_the_listing_skips_a_row_without_a_pipeline_with_a_warning(recording_db, caplog):
    import ruvo_core

    project = ruvo_core.Project("Partly stored")
    empty = ruvo_core.Pipeline("Empty", steps=[])
    good = ruvo_core.Pipeline("Good", steps=[])
    with recording_db.get_session() as s:
        s.get(PipelineRecord, empty.id).raw_pipeline = None
        s.commit()
    with caplog.at_level(logging.WARNING, logger="ruvo_core.db.models"):
        assert [p.id for p in project.get_all_data_pipelines()] == [good.id]
    assert [(r.levelno, r.name, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, "ruvo_core.db.models", f"skipped stored pipeline {empty.id}: it holds no pipeline")]


# ---------------------------------------------------------------- seeded fuzz


@pytest.fixture
def fuzz_pickles(monkeypatch):
    monkeypatch.syspath_prepend(TOOLS)
    import fuzz_pickles

    return fuzz_pickles


def test_seeded_fuzz_of_genuine_pickles_kills_no_child(recording_db, fuzz_pickles):
    blobs = fuzz_pickles.genuine_pickles(rows=120, models=("DefaultLogisticRegression",
                                                            "DefaultRandomForestClassifier"))
    deaths = fuzz_pickles.run_batches(blobs, count=300, seed=14, jobs=4, out=None, use=True, timeout=120)
    assert deaths == []
