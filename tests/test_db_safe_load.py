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
import uuid

import numpy as np
import pandas as pd
import pytest

from ruvo_core.db import models
from ruvo_core.db.models import PipelineRecord
from ruvo_core.pipeline import Pipeline, PipelineState
from ruvo_core.pipelines.data_pipeline import DataPipeline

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


class Raw:
    """Opcodes spliced into a pickle as they are: objects no pickler writes."""

    def __init__(self, data):
        self.data = data


class _Splicer(pickle._Pickler):
    def save(self, obj, save_persistent_id=True):
        if isinstance(obj, Raw):
            self.write(obj.data)
        else:
            super().save(obj, save_persistent_id)


def spliced(value):
    out = io.BytesIO()
    _Splicer(out, 2, fix_imports=False).dump(value)
    return out.getvalue()


def bare(module, name):
    """cls.__new__(cls): an object made without its state."""
    return Raw(op_global(module, name) + b")\x81")


def made_bare(cls, state=None):
    """object.__new__(cls) through copyreg, then `state` by BUILD."""
    import copyreg

    return Reduce(copyreg._reconstructor, (cls, object, None), state)


def hostile_store(**extra):
    """A Store whose attribute look-ups answer numpy's array interface with an array
    over address 8. Its _db is a Series, so that no dict of the row names the
    interface: only the Store's own __getattr__ does."""
    from ruvo_core.store import Store

    answers = {"__array_interface__": {"data": (8, True), "shape": (624,), "typestr": "<u4", "version": 3},
               **extra}
    db = pd.Series(list(answers.values()), index=list(answers), dtype=object)
    return made_bare(Store, {"_db": db, "_parent_store": None, "_pipeline_name": None})


def frame_state(manager, **names):
    return {"_mgr": manager, "_typ": "dataframe", "_metadata": [], "attrs": {},
            "_flags": {"allows_duplicate_labels": True}, **names}


def series_manager_state(change):
    state = list(pd.Series([1.0, 2.0, 3.0])._mgr.__getstate__())
    change(state[3]["0.14.1"])
    return made_bare(pd.core.internals.managers.SingleBlockManager, tuple(state))


def forest_holding(members):
    from sklearn.ensemble import RandomForestClassifier

    x = np.random.default_rng(0).normal(size=(40, 3))
    model = RandomForestClassifier(n_estimators=2, random_state=0).fit(x, (x[:, 0] > 0).astype(int))
    model.estimators_ = members
    return pickle.dumps(model)


def backed(array, change):
    """A pandas array of NDArrayBacked, its state (dtype, values, attributes) changed."""
    fn, args, state = array.__reduce_ex__(2)[:3]
    return spliced(Reduce(fn, args, change(state)))


def pipeline_turned_into(cls):
    return spliced(made_bare(Pipeline, (None, {"__class__": cls})))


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
    # objects that answer numpy's array protocols, handed to the loader's own checks
    "store as multi-index codes": (
        lambda: spliced(Reduce(pd.core.indexes.base._new_Index,
                               (pd.MultiIndex, {"levels": [pd.Index(["a"])], "codes": [hostile_store()],
                                                "names": [None], "sortorder": None}))),
        "multi-index's codes have the wrong form"),
    "store as MT19937 key": (
        lambda: generator_blob("MT19937", lambda s: s["state"].update(key=hostile_store())), "MT19937 key has the wrong"),
    "store as Philox counter": (
        lambda: generator_blob("Philox", lambda s: s["state"].update(counter=hostile_store())), "Philox counter"),
    "store as PCG64 state": (
        lambda: generator_blob("PCG64", lambda s: s["state"].update(state=hostile_store())), "PCG64 state"),
    "store as a series block's positions": (
        lambda: spliced(series_manager_state(lambda d: d["blocks"][0].update(mgr_locs=hostile_store()))),
        "block placement has the wrong form"),
    "store as a series block's values": (
        lambda: spliced(series_manager_state(lambda d: d["blocks"][0].update(values=hostile_store()))),
        "values hold no array"),
    "store as a block's values": (
        lambda: spliced(Reduce(pd.core.internals.managers.BlockManager, ((Reduce(
            pd._libs.internals._unpickle_block, (hostile_store(dtype=np.dtype("U1")), slice(0, 1, 1), 2)),),
            [pd.Index(["a"]), pd.RangeIndex(624)]))),
        "a block's values hold no array"),
    "store as a frame's axis": (
        lambda: spliced(Reduce(pd.core.internals.managers.BlockManager,
                               ((), [hostile_store(), pd.RangeIndex(2)]))), "axes have the wrong form"),
    "store as index data": (
        lambda: spliced(Reduce(pd.core.indexes.base._new_Index, (pd.Index, {"data": hostile_store(), "name": None}))),
        "an index's data hold no array"),
    "store as a multi-index level": (
        lambda: spliced(Reduce(pd.core.indexes.base._new_Index,
                               (pd.MultiIndex, {"levels": [hostile_store()], "codes": [[0]], "names": [None]}))),
        "levels have the wrong form"),
    "store as an ensemble's estimators": (lambda: forest_holding(hostile_store()), "estimators have the wrong form"),
    "store as a frame's columns, set by its state": (
        lambda: spliced(made_bare(pd.DataFrame, frame_state(pd.DataFrame({"a": [1, 2]})._mgr,
                                                            columns=hostile_store()))),
        "names an attribute pandas never sets"),
    "store as categories": (
        lambda: backed(pd.Categorical(["a"]), lambda s: (
            made_bare(pd.CategoricalDtype, {"categories": hostile_store(), "ordered": False}),) + s[1:]),
        "categories are not an index"),
    "store as a text a value is made from": (
        lambda: spliced(Reduce(uuid.UUID, (hostile_store(replace=Pipeline),))), "makes a value from a ruvo_core.store"),
    "store as a timestamp's time zone": (
        lambda: spliced(Reduce(pd._libs.tslibs.timestamps._unpickle_timestamp, (0, None, hostile_store(), 10))),
        "makes a value from a ruvo_core.store"),
    "store as a time zone": (
        lambda: backed(pd.array(pd.date_range("2020", periods=2, tz=datetime.timezone.utc)),
                       lambda s: (made_bare(pd.DatetimeTZDtype, {"tz": hostile_store(), "unit": "ns"}),) + s[1:]),
        "wrong zone or unit"),
    # names a state sets after its check, and objects as they stand once made
    "categorical codes replaced by a state name": (
        lambda: backed(pd.Categorical(["a", "b"]), lambda s: s[:2] + ({"_codes": np.array([0, 120], np.int8)},)),
        "names an attribute pandas never sets"),
    "period array turned into a categorical": (
        lambda: backed(pd.array(pd.period_range("2020", periods=2, freq="D")),
                       lambda s: s[:2] + ({"__class__": pd.Categorical},)),
        "names an attribute pandas never sets"),
    "frame turned into a multi-index": (
        lambda: spliced(made_bare(pd.DataFrame, (frame_state(pd.DataFrame({"a": [1, 2]})._mgr),
                                                 {"__class__": pd.MultiIndex}))),
        "a data frame's state has the wrong form"),
    "package object turned into another class": (
        lambda: pipeline_turned_into(DataPipeline),
        "its state turns a ruvo_core.pipeline.Pipeline into a"),
    "multi-index given state": (
        lambda: spliced(Reduce(pd.core.indexes.base._new_Index,
                               pd.MultiIndex.from_arrays([["a", "b"]]).__reduce__()[1],
                               {"_codes": [np.array([0, 90], np.int8)]})),
        "MultiIndex, which stored pipelines never set"),
    "index given state": (
        lambda: spliced(Reduce(pd.core.indexes.base._new_Index, (pd.Index, {"data": np.array(["a"], object)}),
                               {"_data": np.arange(3)})),
        "Index, which stored pipelines never set"),
    "block manager given state": (
        lambda: spliced(Reduce(*pd.DataFrame({"a": [1.0]})._mgr.__reduce__(), (None, None, None, {"0.14.1": {
            "axes": [pd.Index(["a"]), pd.RangeIndex(2)],
            "blocks": [{"values": np.zeros((1, 2)), "mgr_locs": np.array([7])}]}}))),
        "BlockManager, which stored pipelines never set"),
    "frame over a bare block manager": (
        lambda: spliced(made_bare(pd.DataFrame, frame_state(bare("pandas.core.internals.managers", "BlockManager")))),
        "a block manager's blocks have the wrong form"),
    "index made without its data": (lambda: spliced(made_bare(pd.Index)), "an index is incomplete"),
    "categorical never given its state": (
        lambda: spliced(Reduce(*pd.Categorical(["a"]).__reduce_ex__(2)[:2])), "never given its state"),
    "series over a frame's manager": (
        lambda: spliced(made_bare(pd.Series, dict(frame_state(pd.DataFrame({"a": [1]})._mgr), _typ="series",
                                                  name=None))),
        "holds no block manager"),
    "series block longer than its index": (
        lambda: spliced(series_manager_state(lambda d: d["blocks"][0].update(values=np.zeros(50)))),
        "does not match its rows"),
    "period array over a bare period dtype": (
        lambda: backed(pd.array(pd.period_range("2020", periods=2, freq="D")),
                       lambda s: (bare("pandas.core.dtypes.dtypes", "PeriodDtype"),) + s[1:]),
        "dtype has no frequency"),
    "datetime array over integers": (
        lambda: backed(pd.array(pd.date_range("2020", periods=2)), lambda s: (s[0], np.arange(2), s[2])),
        "values have the wrong type"),
    "masked values longer than their mask": (
        lambda: spliced(made_bare(pd.arrays.IntegerArray,
                                  {"_data": np.arange(10**4), "_mask": np.zeros(2, dtype=bool)})),
        "values and mask do not match"),
    "masked array caching another dtype": (
        lambda: spliced(made_bare(pd.arrays.IntegerArray, {"_data": np.arange(3), "_mask": np.zeros(3, dtype=bool),
                                                           "_cache": {"dtype": pd.Float64Dtype()}})),
        "cache does not match its data"),
    "period array caching another frequency": (
        lambda: backed(pd.array(pd.period_range("2020", periods=2, freq="D")),
                       lambda s: s[:2] + ({"_cache": {"dtype": pd.PeriodDtype("S")}},)),
        "cache does not match its data"),
    "datetime array caching other values": (
        lambda: backed(pd.array(pd.date_range("2020", periods=2)),
                       lambda s: s[:2] + ({"_cache": {"_data": np.zeros(10**4, "M8[ns]")}},)),
        "cache does not match its data"),
    "categorical dtype whose categories are a bare index": (
        lambda: spliced(made_bare(pd.CategoricalDtype, {"categories": made_bare(pd.Index), "ordered": False})),
        "an index is incomplete"),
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


def cached(obj, *names):
    """`obj` once pandas has cached what `names` compute: its pickle keeps the cache."""
    for name in names:
        getattr(obj, name)
    return obj


GENUINE_PANDAS = {
    "masked and string columns": lambda: pd.DataFrame({
        "i": pd.array([1, None], "Int64"), "f": pd.array([1.5, None], "Float64"),
        "b": pd.array([True, None], "boolean"), "s": pd.array(["a", None], "string")}),
    "series of each kind": lambda: [
        pd.Series(values, name=name) for name, values in [
            ("f", [1.0, 2.0]), (3, pd.Categorical(["a", "b"], ordered=True)), (None, pd.array([1, None], "Int64")),
            ("z", pd.date_range("2020", periods=2, tz=datetime.timezone.utc)),
            ("p", pd.period_range("2020", periods=2, freq="D")), ("t", pd.to_timedelta([1, 2], "s"))]],
    "indexes": lambda: [
        pd.CategoricalIndex(["a", "b"]), pd.period_range("2020", periods=2, freq="D"),
        pd.timedelta_range("1s", periods=2), pd.RangeIndex(3, name="r"), pd.Index(np.array([1, 2], np.uint64)),
        pd.Index([1.5]), pd.Index([True, False]), pd.Index(pd.array([1, None], "Int64")),
        pd.date_range("2020", periods=3, freq="S"),
        pd.MultiIndex.from_arrays([["a", "b"], [1, 2]], names=["u", "v"])],
    "frames with indexes": lambda: [
        pd.DataFrame({"a": [1, 2]}, index=pd.MultiIndex.from_arrays([["a", "b"], [1, 2]])),
        pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]}, index=pd.date_range("2020", periods=2, freq="D"))],
    "arrays and dtypes with caches": lambda: [
        cached(pd.array([1, None], "Int64"), "dtype"),
        cached(pd.array(pd.period_range("2020", periods=2, freq="D")), "dtype"),
        cached(pd.array(pd.date_range("2020", periods=3)), "is_normalized", "_resolution_obj", "_isnan", "_hasna"),
        cached(pd.array(pd.to_timedelta([1, None], "s")), "_isnan", "_hasna"),
        cached(pd.Int64Dtype(), "itemsize", "numpy_dtype", "kind"),
        cached(pd.CategoricalDtype(["a", "b"]), "_hash_categories")],
}


def assert_same(loaded, value):
    if isinstance(value, list):
        assert len(loaded) == len(value)
        for a, b in zip(loaded, value):
            assert_same(a, b)
    elif isinstance(value, pd.DataFrame):
        pd.testing.assert_frame_equal(loaded, value)
    elif isinstance(value, pd.Series):
        pd.testing.assert_series_equal(loaded, value)
    elif isinstance(value, pd.Index):
        pd.testing.assert_index_equal(loaded, value, exact=True)
    elif isinstance(value, pd.api.extensions.ExtensionArray):
        pd.testing.assert_extension_array_equal(loaded, value)
        assert vars(loaded).get("_cache", {}).keys() == vars(value).get("_cache", {}).keys()
    else:
        assert type(loaded) is type(value) and loaded == value


@pytest.mark.parametrize("case", sorted(GENUINE_PANDAS))
def test_genuine_pandas_objects_still_load(case):
    value = GENUINE_PANDAS[case]()
    for protocol in (4, 5):
        assert_same(models.restricted_loads(pickle.dumps(value, protocol)), value)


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


def test_a_value_made_from_an_object_that_answers_for_itself_writes_nothing(recording_db):
    # uuid.UUID(hex) calls hex.replace: a Store answers with a pipeline class.
    with recording_db.get_session() as s:
        before = s.query(PipelineRecord).count()
    with pytest.raises(pickle.UnpicklingError, match="makes a value from a ruvo_core.store.Store"):
        models.restricted_loads(spliced(Reduce(uuid.UUID, (hostile_store(replace=Pipeline),))))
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
