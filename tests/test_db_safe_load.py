"""Loading damaged or hostile pipeline rows: a clean error, never a crash, and only
objects of the load's own making. Loads that crash an unguarded interpreter run in
child processes."""
import codecs
import collections
import datetime
import importlib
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


def nested(opener, closer, setup=b"", depth=300000, inner=b"N"):
    """opener * depth + closer * depth: a chain freed (or hashed) by plain recursion unless refused."""
    return b"\x80\x02" + setup + opener * depth + inner + closer * depth + b"."


SLICE, DEQUE = op_global("builtins", "slice") + b"q\x000", op_global("collections", "deque") + b"q\x000"
DEFAULTDICT = op_global("collections", "defaultdict") + b"q\x000"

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


def new_with_state(cls, state):
    """A bare cls made as copyreg makes it, then BUILD with `state` in whatever form it is given."""
    import copyreg

    return pickle.dumps(Reduce(copyreg._reconstructor, (cls, object, None), state))


def interface_at(address):
    return {"data": (address, False), "shape": (64,), "typestr": "|u1", "version": 3}


def store_class():
    from ruvo_core.store import Store

    return Store


def declared(opcode, width, size, signed=False):
    """An opcode whose length operand declares `size` bytes that the row does not hold."""
    return b"\x80\x05" + opcode + size.to_bytes(width, "little", signed=signed) + b"."


def codes_checked_again_and_again(count=2000, size=200000):
    """One large codes array handed to thousands of categoricals: each check scans it again."""
    ctor, args, state = pd.Categorical(["a", "b"]).__reduce_ex__(4)[:3]
    codes = np.zeros(size, dtype=np.int8)
    return pickle.dumps([Reduce(ctor, args, (state[0], codes, {})) for _ in range(count)])


def single_setitems(count=160000):
    return b"\x80\x02}" + b"".join(b"J" + i.to_bytes(4, "little") + b"N" + b"s" for i in range(count)) + b"."


def forest_blob(change):
    """A fitted forest changed by `change`: its predictions run members on joblib's threads."""
    from sklearn.ensemble import RandomForestClassifier

    x = np.random.default_rng(0).normal(size=(40, 3))
    forest = RandomForestClassifier(n_estimators=4, random_state=0).fit(x, (x[:, 0] > 0).astype(int))
    change(forest)
    return pickle.dumps(forest)


def one_class_member(forest):
    forest.estimators_[2].n_classes_ = 1
    forest.estimators_[2].classes_ = np.array([0.0])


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
    "slices nested in slices": (lambda: nested(b"h\x00(", b"NNtR", SLICE), "more than 64 deep"),
    "deques appended to deques": (
        lambda: nested(b"h\x00)R", b"a", DEQUE)[:-2] + b".", "nests collections.deque objects more than 64 deep"),
    "object arrays nested in object arrays": (
        lambda: nested(b"h\x01(h\x02K\x00\x85C\x01btR(K\x01K\x01\x85h\x03\x89]", b"atb", OBJECT_ARRAY),
        "nests numpy.ndarray objects more than 64 deep"),
    "defaultdicts set in defaultdicts": (
        lambda: nested(b"h\x00)R" + op_text("k"), b"s", DEFAULTDICT),
        "nests collections.defaultdict objects more than 64 deep"),
    "tuples in tuples (hashed by recursion)": (
        lambda: nested(b"(", b"t", inner=b"K\x00"), "nests builtins.tuple objects more than 64 deep"),
    "a deque grown after another deque holds it": (
        lambda: b"\x80\x02" + DEQUE + b"h\x00)Rq\x01h\x00h\x01\x85\x85Rq\x020h\x01Na.",
        "already in use"),
    # states in any form pass one gate
    "array interface given to a store as pairs": (
        lambda: new_with_state(store_class(), [("__array_interface__", interface_at(8))]),
        "sets the special attribute __array_interface__"),
    "array method given to a store as a dict": (
        lambda: new_with_state(store_class(), {"__array__": Pipeline}), "names the array protocol attribute __array__"),
    "interchange method given to a store as a dict": (
        lambda: new_with_state(store_class(), {"__dataframe__": Pipeline}), "sets the special attribute __dataframe__"),
    "class swapped through a pipeline's slots": (
        lambda: new_with_state(Pipeline, ({}, {"__class__": store_class()})), "sets the special attribute __class__"),
    "class swapped through a frame's state": (
        lambda: new_with_state(pd.DataFrame, {"__class__": pd.MultiIndex}), "sets the special attribute __class__"),
    "class swapped through a pandas array's attributes": (
        lambda: pickle.dumps(Reduce(*pd.Categorical(["a"]).__reduce_ex__(4)[:2],
                                    (pd.CategoricalDtype(["a"]), np.zeros(1, np.int8), {"__class__": pd.Categorical}))),
        "sets the special attribute __class__"),
    "state keyed by a number": (lambda: new_with_state(Pipeline, {1: 2}), "names an attribute that is not text"),
    "state of a pipeline as a bare list": (lambda: new_with_state(Pipeline, [1, 2, 3]), "state has the wrong form"),
    # declared lengths that the row does not hold
    "bytearray of 3 GiB declared": (lambda: declared(b"\x96", 8, 3 << 30), "truncated"),
    "bytes of 2**62 declared": (lambda: declared(b"\x8e", 8, 1 << 62), "truncated"),
    "text of 2**40 declared": (lambda: declared(b"\x8d", 8, 1 << 40), "truncated"),
    "long integer of 2**31 - 1 bytes declared": (lambda: declared(b"\x8b", 4, 2**31 - 1, True), "truncated"),
    "Python 2 string of 2**31 - 1 bytes declared": (lambda: declared(b"T", 4, 2**31 - 1, True), "truncated"),
    "frame of 2**60 bytes declared": (lambda: declared(b"\x95", 8, 1 << 60), "truncated"),
    "array of empty items beyond the row's bytes": (
        lambda: pickle.dumps(array_state((2**21,), np.dtype("V0"), b"")), "larger than any stored pipeline"),
    # work beyond the row's size
    "one array checked by thousands of categoricals": (codes_checked_again_and_again, "more work than its size"),
    "a dict of 160,000 single SETITEMs": (single_setitems, "it holds a builtins.dict, not a pipeline"),
    # loggers and codecs
    "a logger of another name": (
        lambda: b"\x80\x02" + op_global("logging", "getLogger") + op_text("evil.name") + b"\x85R.",
        "the logger 'evil.name'"),
    # ensembles whose members are not what they fitted (their predictions hang)
    "forest member of another kind": (
        lambda: forest_blob(lambda f: f.estimators_.append(Pipeline.__new__(Pipeline))),
        "an ensemble member is a ruvo_core.pipeline.Pipeline, not a sklearn.tree._classes.DecisionTreeClassifier"),
    "forest member fitted to other classes": (lambda: forest_blob(one_class_member), "n_classes_ does not match"),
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

ROW_ID = 4242

CHILD = r"""
import json, pickle, sys
from ruvo_core.db.models import PipelineRecord
with open(sys.argv[1], "rb") as f:
    blobs = pickle.load(f)
for name, blob in blobs.items():
    print(json.dumps([name, "started"]), flush=True)
    try:
        PipelineRecord(id=%d, raw_pipeline=blob).pipeline_object
        outcome = ["loaded", ""]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps([name] + outcome), flush=True)
""" % ROW_ID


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
    assert message.startswith(f"could not load stored pipeline {ROW_ID}: "), message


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
    (build(op_global("logging", "getLogger") + op_text("ruvo_core") + b"\x85R", {"disabled": b"\x88"}),
     lambda: not logging.getLogger("ruvo_core").disabled),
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


# ---------------------------------------------------------------- names decided before anything is imported

IMPORTS = r"""
import json, pickle, sys
from ruvo_core.db import models
for module, name in json.loads(sys.argv[1]):
    before = set(sys.modules)
    try:
        models.restricted_loads(b"\x80\x02c" + module.encode() + b"\n" + name.encode() + b"\n.")
        outcome = ["loaded", ""]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps([module, name] + outcome + [sorted(set(sys.modules) - before)]), flush=True)
"""

REFUSED_NAMES = [
    ("sklearn.experimental.enable_iterative_imputer", "IterativeImputer"),
    ("sklearn.utils._testing", "TempMemmap"),
    ("xgboost.testing", "IteratorForTest"),
    ("ruvo_core.nowhere", "Thing"),
    # functions, imported classes and missing names of modules that define estimators
    ("sklearn.feature_extraction.text", "strip_accents_unicode"),
    ("sklearn.feature_extraction.text", "NoSuchVectorizer"),
    ("sklearn.calibration", "LinearSVC"),
    ("sklearn.pipeline", "FunctionTransformer"),
    ("sklearn.pipeline", "Pipeline.fit"),
    ("sklearn.ensemble._forest", "NoSuchForest"),
    ("xgboost.sklearn", "Nothing"),
    ("xgboost.sklearn", "XGBModel.load_model"),
    # an estimator named by a module that does not define it
    ("sklearn.feature_extraction.text", "RandomForestClassifier"),
    # wrong names in the numpy, pandas and standard-library modules of allowed globals
    ("numpy.core.multiarray", "NoSuchReconstructor"),
    ("numpy.random._pickle", "__bit_generator"),
    ("pandas.core.indexes.base", "_new_Frame"),
    ("decimal", "getcontext"),
    ("xgboost.core", "Booster.load_model"),
]


@pytest.fixture(scope="module")
def import_outcomes(tmp_path_factory):
    """{(module, name): (outcome, message, modules the load added)} of REFUSED_NAMES and,
    for every module that defines admitted estimators, a name it does not define:
    all loaded in one child that has imported only the package."""
    sweep = [(module, "NoSuchEstimator") for module in sorted({m for m, _ in models._estimator_globals()})]
    done = run_child(IMPORTS, json.dumps(REFUSED_NAMES + sweep), tmp_path=tmp_path_factory.mktemp("imports"))
    outcomes = {}
    for line in done.stdout.splitlines():
        module, name, *outcome = json.loads(line)
        outcomes[(module, name)] = tuple(outcome)
    assert set(outcomes) == set(REFUSED_NAMES + sweep), done.stderr[-2000:]
    return outcomes


@pytest.mark.parametrize("module, name", REFUSED_NAMES)
def test_refused_names_import_nothing(import_outcomes, module, name):
    outcome, message, imported = import_outcomes[(module, name)]
    assert outcome == "UnpicklingError" and message.startswith(f"refused to load {module}.{name} "), message
    assert imported == []


def test_no_estimator_module_is_imported_to_refuse_a_name(import_outcomes):
    imported = {key: outcome for key, outcome in import_outcomes.items()
                if key[1] == "NoSuchEstimator" and (outcome[0] != "UnpicklingError" or outcome[2])}
    assert imported == {}


ESTIMATORS = r"""
import importlib, json, sys
from ruvo_core.db import models
admitted = models._estimator_globals()
loaded = {}
for module, name in admitted:
    loaded[module, name] = models.restricted_loads(b"\x80\x02c" + module.encode() + b"\n" + name.encode() + b"\n.")
sys.path.insert(0, sys.argv[1])
import estimator_names
installed = set(estimator_names.estimator_globals())
wrong = sorted(key for key, cls in loaded.items() if cls is not getattr(importlib.import_module(key[0]), key[1]))
print(json.dumps({"not admitted": sorted(installed - admitted), "not installed": sorted(admitted - installed),
                  "wrong": wrong}))
"""


def test_admitted_estimators_are_the_installed_estimator_classes(tmp_path):
    done = run_child(ESTIMATORS, TOOLS, tmp_path=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == {"not admitted": [], "not installed": [], "wrong": []}


def missing(monkeypatch, module, name):
    monkeypatch.delattr(importlib.import_module(module), name)


def unimportable(monkeypatch, module, name):
    monkeypatch.setitem(sys.modules, module, None)


def no_estimator(monkeypatch, module, name):
    monkeypatch.setattr(importlib.import_module(module), name, len)


def trusted(monkeypatch, module, name):
    monkeypatch.setattr(models, "TRUSTED_MODULES", [module])


@pytest.mark.parametrize("module, name, change, cause, why", [
    ("sklearn.ensemble._forest", "ExtraTreesRegressor", missing, AttributeError, "it is not in the installed sklearn"),
    ("xgboost.sklearn", "XGBRanker", missing, AttributeError, "it is not in the installed xgboost"),
    ("pandas.core.indexes.numeric", "UInt64Index", missing, AttributeError, "it is not in the installed pandas"),
    ("numpy", "corrcoef", missing, AttributeError, "it is not in the installed numpy"),
    ("sklearn.svm._classes", "SVC", unimportable, ImportError, "sklearn.svm._classes does not import"),
    ("xgboost.core", "Booster", unimportable, ImportError, "xgboost.core does not import"),
    ("sklearn.ensemble._forest", "ExtraTreesClassifier", no_estimator, None, "it is not an estimator class"),
    (__name__, "NoSuchStep", trusted, AttributeError, "it is not in the installed"),
    ("no_such_steps_module", "Step", trusted, ImportError, "no_such_steps_module does not import"),
], ids=["estimator", "xgboost estimator", "pandas class", "numpy function", "estimator module", "booster module",
        "estimator turned function", "trusted module's name", "trusted module"])
def test_allowed_names_missing_from_the_installed_libraries_are_refused(monkeypatch, module, name, change, cause,
                                                                        why):
    change(monkeypatch, module, name)
    with pytest.raises(pickle.UnpicklingError, match=f"^refused to load {module}.{name} from a stored pipeline: {why}"
                       ) as error:
        models.restricted_loads(op_global(module, name) + b".")
    assert isinstance(error.value.__cause__, cause or type(None))


GENUINE = r"""
import pickle, sys
import numpy as np
from ruvo_core.db import models
with open(sys.argv[1], "rb") as f:
    blob, x, predicted = pickle.load(f)
pipeline = models.restricted_loads(blob)
print(type(pipeline).__name__, type(pipeline.model.model_fitted).__name__,
      np.array_equal(pipeline.model.model_fitted.predict(x), predicted))
"""


@pytest.mark.parametrize("model", ["DefaultRandomForestClassifier", "DefaultXGBoostClassifier",
                                   "DefaultLogisticRegression"])
def test_a_genuine_pipeline_of_each_default_model_loads_in_a_new_process(recording_db, monkeypatch, tmp_path,
                                                                         model):
    import ruvo_core

    monkeypatch.syspath_prepend(TOOLS)
    import synth

    table = synth.make_table(120, n_categorical=2, n_continuous=3, bias=2.5, seed=0)
    loader = ruvo_core.dataset_loader_from_pandas(table, synth.LABEL, bias_params=ruvo_core.BiasParams(
        *synth.bias_values()), transforms=[ruvo_core.Dropna, ruvo_core.EncodeLabels])
    wrapped = getattr(ruvo_core, model)()
    if "n_jobs" in wrapped.model_architecture.get_params():
        # One thread: on a busy machine XGBoost's spinning OpenMP threads take a minute for this fit.
        wrapped.model_architecture.set_params(n_jobs=1)
    pipeline = ruvo_core.DataPipeline(dataset_loader=loader, model=wrapped, name=model)
    pipeline.run()
    estimator = pipeline.model.model_fitted
    x = np.random.default_rng(0).normal(size=(20, estimator.n_features_in_))
    with open(tmp_path / "blob.pickle", "wb") as f:
        pickle.dump((pickle.dumps(pipeline), x, estimator.predict(x)), f)
    done = run_child(GENUINE, tmp_path / "blob.pickle", tmp_path=tmp_path)
    assert done.stdout.split() == ["DataPipeline", type(estimator).__name__, "True"], done.stderr[-2000:]


SIDE_EFFECTS = r"""
import logging, pickle, sys
from ruvo_core.db.models import PipelineRecord
rows = [bytes.fromhex(arg) for arg in sys.argv[1:]]
before = set(sys.modules)
for blob in rows:
    try:
        PipelineRecord(id=1, raw_pipeline=blob).pipeline_object
    except pickle.UnpicklingError:
        pass
print(sorted(set(sys.modules) - before), "evil.name" in logging.Logger.manager.loggerDict)
"""


def test_refused_rows_register_no_logger_and_import_no_codec(tmp_path):
    logger = b"\x80\x02" + op_global("logging", "getLogger") + op_text("evil.name") + b"\x85R."
    text = b"\x80\x02" + op_global("_codecs", "encode") + op_text("abc") + op_text("latin1") + b"\x86R."
    done = run_child(SIDE_EFFECTS, logger.hex(), text.hex(), tmp_path=tmp_path)
    assert done.stdout.split("\n")[0] == "[] False", done.stderr[-2000:]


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


# ---------------------------------------------------------------- seeded fuzz


@pytest.fixture
def fuzz_pickles(monkeypatch):
    monkeypatch.syspath_prepend(TOOLS)
    import fuzz_pickles

    return fuzz_pickles


def test_seeded_fuzz_of_genuine_pickles_kills_no_child(tmp_path, fuzz_pickles):
    fuzz_pickles.genuine_rows(tmp_path / "genuine", rows=120, models=("DefaultLogisticRegression",
                                                                      "DefaultRandomForestClassifier"))
    findings = fuzz_pickles.run_campaign(tmp_path / "genuine", count=300, seed=14, jobs=3, out=tmp_path / "findings",
                                         use=True)
    assert [f"{f['description']}: {f['kind']}, {f['how']}" for f in findings] == []


@pytest.fixture
def fuzz_objects(monkeypatch):
    monkeypatch.syspath_prepend(TOOLS)
    import fuzz_objects

    return fuzz_objects


def test_seeded_fuzz_of_genuine_objects_kills_no_child(tmp_path, fuzz_objects):
    fuzz_objects.genuine_rows(tmp_path / "genuine", rows=120, models=("DefaultLogisticRegression",
                                                                     "DefaultXGBoostClassifier"))
    findings = fuzz_objects.run_campaign(tmp_path / "genuine", count=45, seed=21, jobs=3, out=tmp_path / "findings")
    assert [f"{f['description']}: {f['kind']}, {f['how']}" for f in findings] == []
