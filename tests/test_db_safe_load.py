"""Loading damaged or hostile pipeline rows: a clean error, never a crash, and only
objects of the load's own making. Loads that crash an unguarded interpreter run in
child processes."""
import codecs
import collections
import contextlib
import datetime
import importlib
import io
import json
import logging
import os
import pickle
import pickletools
import subprocess
import sys
import uuid

import numpy as np
import pandas as pd
import pytest
import sqlalchemy
import xgboost

from child_cases import ChunkedOutcomes, in_chunks, run_cases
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


def fitted_booster(**params):
    import xgboost

    x = np.random.default_rng(0).normal(size=(40, 3))
    y = (x[:, 0] > 0).astype(int) + (x[:, 1] > 0) * params.pop("classes", 0)
    return xgboost.XGBClassifier(n_estimators=2, max_depth=2, **params).fit(x, y).get_booster()


def booster_blob(damage, **params):
    """A booster pickled as XGBoost pickles it, its model bytes changed by damage."""
    import copyreg

    booster = fitted_booster(**params)
    state = booster.__getstate__()
    damage(state["handle"])

    class Pickler(pickle.Pickler):
        def reducer_override(self, obj):
            return (copyreg.__newobj__, (type(obj),), state) if obj is booster else NotImplemented

    out = io.BytesIO()
    Pickler(out).dump(booster)
    return out.getvalue()


def ubj_key(name):
    return b"L" + len(name).to_bytes(8, "big") + name.encode()


def ubj_text(name, value):
    return ubj_key(name) + b"S" + ubj_key(value)


def replaced(old, new, count=-1):
    def damage(raw):
        assert old in raw
        raw[:] = raw.replace(old, new, count)
    return damage


def typed_member(raw, name, at=0):
    """(start, end) of the first member `name` (a typed array) at or after `at`."""
    start = raw.index(ubj_key(name) + b"[$", at)
    head = start + len(ubj_key(name))
    width = {b"d": 4, b"U": 1, b"l": 4, b"L": 8}[bytes(raw[head + 2:head + 3])]
    return start, head + 13 + width * int.from_bytes(raw[head + 5:head + 13], "big")


def repeated_child(first):
    """The first tree's left_children twice, a copy pointing outside the tree before or after the genuine one."""
    def damage(raw):
        start, end = typed_member(raw, "left_children")
        copy = bytearray(raw[start:end])
        copy[-4:] = (10**6).to_bytes(4, "big")
        raw[start:end] = bytes(copy) + raw[start:end] if first else raw[start:end] + bytes(copy)
    return damage


def swapped_children(raw):
    """The root's children swapped: XGBoost steps to left + 1, past the last node when left is the last."""
    for name, value in (("left_children", 2), ("right_children", 1)):
        start, _ = typed_member(raw, name)
        at = start + len(ubj_key(name)) + 13
        raw[at:at + 4] = value.to_bytes(4, "big")


def other_parent(raw):
    """Node 1 filed under node 2 while the root still points at it."""
    start, _ = typed_member(raw, "parents")
    at = start + len(ubj_key("parents")) + 13 + 4
    raw[at:at + 4] = (2).to_bytes(4, "big")


def shorter_list(name, item):
    """The untyped list `name` one item of `item` bytes shorter."""
    def damage(raw):
        at = raw.index(ubj_key(name) + b"[#L") + len(ubj_key(name)) + 3
        count = int.from_bytes(raw[at:at + 8], "big")
        raw[at:at + 8 + item] = (count - 1).to_bytes(8, "big")
    return damage


def shorter_weights(raw):
    start, end = typed_member(raw, "weights")
    at = start + len(ubj_key("weights")) + 5
    raw[at:end] = (int.from_bytes(raw[at:at + 8], "big") - 1).to_bytes(8, "big") + raw[at + 12:end]


def sized_empty_array(marker, count=2**40):
    """The first tree's empty categories array turned into `count` items of a type of no size."""
    def damage(raw):
        start, end = typed_member(raw, "categories")
        raw[start:end] = ubj_key("categories") + b"[$" + marker + b"#L" + count.to_bytes(8, "big")
    return damage


def huge_length(name, head):
    """The length of member `name` (or of its key) made 2**40."""
    def damage(raw):
        at = raw.index(ubj_key(name) + head) + (len(ubj_key(name)) + len(head) if head else 0)
        raw[at + 1:at + 9] = (2**40).to_bytes(8, "big")
    return damage


def with_attribute(**attributes):
    booster = fitted_booster()
    booster.__dict__.update(attributes)
    return pickle.dumps(booster)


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


def given_no_state(cls):
    """A bare cls, then BUILD with None, which pickling never writes."""
    import copyreg

    return pickle.dumps(Reduce(copyreg._reconstructor, (cls, object, None)))[:-1] + b"Nb."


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


def other_kind_member():
    from sklearn.tree import DecisionTreeRegressor

    return DecisionTreeRegressor(max_depth=2).fit(np.eye(3), [0.0, 1.0, 0.5])


def one_class_member(forest):
    forest.estimators_[2].n_classes_ = 1
    forest.estimators_[2].classes_ = np.array([0.0])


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


def spliced(value, protocol=2):
    out = io.BytesIO()
    _Splicer(out, protocol, fix_imports=False).dump(value)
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


def record_in_record(depth=300):
    """Record dtypes whose one field is the record before: compared and hashed by recursion."""
    flags = np.dtype({"names": ["a"], "formats": ["V8"], "offsets": [0], "itemsize": 8}).flags
    fresh = b"h\x00" + op_text("V8") + b"\x89\x88\x87R"
    level = (fresh + b"(K\x03" + op_text("|") + b"N" + op_text("a") + b"\x85}" + op_text("a") + b"h\x01K\x00\x86s"
             + b"K\x08K\x01K" + bytes([flags]) + b"tbq\x010")
    return b"\x80\x04" + op_global("numpy", "dtype") + b"q\x000" + fresh + b"q\x010" + level * depth + b"h\x01."


def called_again_and_again(module, name, payload, times):
    """One big argument in the memo, handed to the same cheap call `times` times."""
    return (b"\x80\x04" + op_global(module, name) + b"q\x000" + payload + b"q\x010"
            + b"h\x00h\x01\x85R0" * times + b"N.")


def key_hashed_again_and_again(size=100000, times=20000):
    """One big tuple used as a key of many dicts: CPython rehashes a tuple at every use."""
    return b"\x80\x04(" + b"K\x01" * size + b"tq\x010" + b"}h\x01Ns0" * times + b"N."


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
    "booster tree children not side by side": (lambda: booster_blob(swapped_children), "points outside"),
    "booster tree node claiming another parent": (lambda: booster_blob(other_parent), "booster's tree is not a tree"),
    "booster tree with a categorical split": (
        lambda: booster_blob(lambda raw: raw.__setitem__(typed_member(raw, "split_type")[1] - 1, 1)),
        "categorical splits"),
    "booster tree group outside its classes": (
        lambda: booster_blob(replaced(b"tree_info[#L" + (6).to_bytes(8, "big") + b"i\x00", b"tree_info[#L"
                                      + (6).to_bytes(8, "big") + b"i\x03"), classes=1), "tree groups are damaged"),
    "booster key repeated, damaged copy first": (lambda: booster_blob(repeated_child(True)), "repeats a key"),
    "booster key repeated, damaged copy last": (lambda: booster_blob(repeated_child(False)), "repeats a key"),
    "booster object key repeated": (
        lambda: booster_blob(replaced(ubj_text("dsplit", "auto"),
                                      ubj_text("dsplit", "auto") + ubj_text("dsplit", "col"))), "repeats a key"),
    "dart booster tree child outside its nodes": (
        lambda: booster_blob(first_child, booster="dart"), "booster's tree points outside"),
    "dart booster with fewer tree weights than trees": (
        lambda: booster_blob(shorter_list("weight_drop", 5), booster="dart"), "tree weights do not match its trees"),
    "linear booster with fewer weights than features": (
        lambda: booster_blob(shorter_weights, booster="gblinear"), "linear weights do not match its features"),
    "booster of a kind never checked": (
        lambda: booster_blob(replaced(ubj_text("name", "gbtree"), ubj_text("name", "gbtreX"))),
        "parts the loader does not check"),
    "booster tree with a member never checked": (
        lambda: booster_blob(replaced(b"{" + ubj_key("base_weights"), b"{" + ubj_key("extra") + b"T"
                                      + ubj_key("base_weights"), 1)), "parts the loader does not check"),
    "booster split by columns": (
        lambda: booster_blob(replaced(ubj_text("dsplit", "auto"), ubj_text("dsplit", "col"))),
        "parts the loader does not check"),
    "booster objective never checked": (
        lambda: booster_blob(replaced(ubj_text("name", "binary:logistic"), ubj_text("name", "rank:pairwise"))),
        "parts the loader does not check"),
    "booster thread count past 32 bits": (
        lambda: booster_blob(replaced(ubj_text("nthread", "0"), ubj_text("nthread", "4294967296"))),
        "thread count is damaged"),
    "booster configuration of other features": (
        lambda: booster_blob(replaced(ubj_text("num_feature", "3"), ubj_text("num_feature", "9"), 1)),
        "configuration does not match its model"),
    "booster state hiding a method": (lambda: with_attribute(inplace_predict=0), "booster's state has the wrong form"),
    **{f"booster typed array of {marker} items": (
        lambda marker=marker: booster_blob(sized_empty_array(marker)), "booster's model is damaged")
       for marker in (b"Z", b"N", b"T", b"F")},
    "booster list of 2**40 items": (
        lambda: booster_blob(huge_length("feature_names", b"[#")), "booster's model is damaged"),
    "booster key of 2**40 bytes": (lambda: booster_blob(huge_length("gpu_id", b"")), "booster's model is damaged"),
    "booster text of 2**40 bytes": (lambda: booster_blob(huge_length("gpu_id", b"S")), "booster's model is damaged"),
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
    "names and slots handed to a store's own __setstate__": (
        lambda: new_with_state(store_class(), ({"a": 1, "b": 2}, {})), "state has the wrong form"),
    "no state handed to a store's own __setstate__": (lambda: given_no_state(store_class()), "state has the wrong form"),
    "no state handed to an estimator's __setstate__": (
        lambda: given_no_state(importlib.import_module("sklearn.linear_model").LogisticRegression),
        "state has the wrong form"),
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
        lambda: forest_blob(lambda f: f.estimators_.append(other_kind_member())),
        "an ensemble member is a sklearn.tree._classes.DecisionTreeRegressor, not a "
        "sklearn.tree._classes.DecisionTreeClassifier"),
    "forest member fitted to other classes": (lambda: forest_blob(one_class_member), "n_classes_ does not match"),
    "record dtypes nested in record dtypes": (record_in_record, "more than 64 deep"),
    "a text turned into a list again and again": (
        lambda: called_again_and_again("builtins", "list", op_text("a" * 100000), 10000), "more work than its size"),
    "bytes copied into a bytearray again and again": (
        lambda: called_again_and_again("builtins", "bytearray", op_bytes(b"a" * 100000), 45000),
        "more work than its size"),
    "one big tuple hashed as a key again and again": (key_hashed_again_and_again, "more work than its size"),
    # a few bytes that become gigabytes, hours, or an import
    "bytearray of a huge size": (lambda: pickle.dumps(Reduce(bytearray, (16 * 2**30,))), "bytearray"),
    "list of a range": (lambda: pickle.dumps(Reduce(list, (range(10),))), "from a builtins.range"),
    "frame of 2**31 columns of no rows": (lambda: columns_of_no_rows(2**31), "longer than its row"),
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
    "store as an ensemble's estimators": (
        lambda: forest_holding(hostile_store()), "an ensemble's members have the wrong form"),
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
        "sets the special attribute __class__"),
    "frame turned into a multi-index": (
        lambda: spliced(made_bare(pd.DataFrame, (frame_state(pd.DataFrame({"a": [1, 2]})._mgr),
                                                 {"__class__": pd.MultiIndex}))),
        "sets the special attribute __class__"),
    "package object turned into another class": (
        lambda: pipeline_turned_into(DataPipeline), "sets the special attribute __class__"),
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

ROW_ID = 4242

def run_child(code, *args, tmp_path, timeout=300):
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"))
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, env=env,
                          timeout=timeout)


# run_cases' code to load each blob as stored row ROW_ID: run(name) hands `use` the
# load, and `use` returns the case's outcome.
LOAD_EACH = r"""
import pickle, sys
from ruvo_core.db.models import PipelineRecord
with open(sys.argv[1], "rb") as f:
    blobs = pickle.load(f)


def refusal(error):
    return [type(error).__name__, str(error)]


def run(name):
    return use(lambda: PipelineRecord(id=%d, raw_pipeline=blobs[name]).pipeline_object)
""" % ROW_ID

JUST_LOAD = r"""
def use(load):
    try:
        load()
        return ["loaded", ""]
    except Exception as error:
        return refusal(error)
"""


def outcome_lines(found, fill=()):
    """{case: run's list as a tuple, or (how the child ended, its stderr, *fill)} of run_cases' outcomes."""
    return {case: tuple(o.value) if o.done else (o.status, o.stderr[-3000:], *fill) for case, o in found.items()}


def load_each(blobs, tmp, *, prelude="", use=JUST_LOAD, fill=(), timeout=120):
    """{case: outcome tuple} of loading each of {case: blob} as stored row ROW_ID, in one
    child unless a case kills it. `prelude` runs first (warnings as errors, trusted
    modules); `use` defines use(load), which loads the row and returns the outcome
    (by default ("loaded", "") or the error's class name and message)."""
    with open(tmp / "blobs.pickle", "wb") as f:
        pickle.dump(blobs, f)
    return outcome_lines(run_cases(prelude + LOAD_EACH + use, sorted(blobs), args=[tmp / "blobs.pickle"],
                                   timeout=timeout), fill)


CRASHING_CHUNKS = 2  # a few workers share the table


@pytest.fixture(scope="module")
def crashing_outcomes(tmp_path_factory):
    """{case: (outcome, message)} of loading the CRASHING blobs of the chunks asked for, in one child a
    chunk unless one kills it."""
    return ChunkedOutcomes(sorted(CRASHING), CRASHING_CHUNKS, lambda cases: load_each(
        {name: CRASHING[name][0]() for name in cases}, tmp_path_factory.mktemp("crashing")))


@pytest.mark.parametrize("case", in_chunks(sorted(CRASHING), CRASHING_CHUNKS, "crashing"))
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
    "frequencies, ranges and categories": lambda: [
        pd.date_range("2020", periods=5, freq="S"), pd.date_range("2020", periods=4, freq="2D", tz=datetime.timezone.utc),
        pd.timedelta_range("1s", periods=4, freq="3s"), pd.period_range("2020", periods=3, freq="2D"),
        pd.Series(pd.date_range("2020", periods=3, freq="D")), pd.DatetimeIndex(["2020-01-01"], freq="D"),
        pd.DataFrame(index=pd.RangeIndex(5000)), pd.DataFrame({"a": np.arange(3)}, index=pd.RangeIndex(10, 1, -3)),
        pd.Series(pd.Categorical.from_codes([0, 99], categories=pd.RangeIndex(100), ordered=True)),
        pd.MultiIndex(levels=[pd.RangeIndex(50), ["a", "b"]], codes=[[3, 4], [0, 1]], sortorder=1),
        pd.interval_range(0, 4, closed="both"), pd.array(["a", pd.NA], "string"),
        pd.DataFrame({"a": [1, 2]}).set_flags(allows_duplicate_labels=False),
        pd.Timestamp("2020-01-01 10:00", tz=datetime.timezone.utc), pd.Timedelta("1s")],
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


@pytest.fixture
def handed_models(monkeypatch):
    """The model bytes each Booster.__setstate__ is handed."""
    import xgboost

    handed, restore = [], xgboost.core.Booster.__setstate__

    def setstate(self, state):
        handed.append(bytes(state["handle"]))
        restore(self, state)

    monkeypatch.setattr(xgboost.core.Booster, "__setstate__", setstate)
    return handed


@pytest.mark.parametrize("params", [
    {}, {"booster": "dart"}, {"booster": "gblinear"}, {"classes": 1}, {"classes": 1, "booster": "dart"},
    {"objective": "binary:logitraw"}, {"objective": "binary:hinge"}, {"classes": 1, "objective": "multi:softmax"},
], ids=["gbtree", "dart", "gblinear", "three classes", "dart of three classes", "logitraw", "hinge", "softmax"])
def test_genuine_boosters_reach_xgboost_as_they_were(handed_models, params):
    import xgboost

    booster = fitted_booster(**params)
    loaded = models.restricted_loads(pickle.dumps(booster))
    assert handed_models == [bytes(booster.__getstate__()["handle"])]
    data = xgboost.DMatrix(np.random.default_rng(1).normal(size=(50, 3)))
    np.testing.assert_array_equal(loaded.predict(data), booster.predict(data))


def test_a_booster_with_pruned_trees_is_refused():
    with pytest.raises(pickle.UnpicklingError, match="booster's tree has deleted nodes"):
        models.restricted_loads(pickle.dumps(fitted_booster(gamma=20)))


def test_the_default_xgboost_model_reaches_xgboost_as_it_was(handed_models):
    import ruvo_core

    x = np.random.default_rng(0).normal(size=(200, 4))
    model = ruvo_core.DefaultXGBoostClassifier()
    model.fit(x, (x[:, 0] + x[:, 1] > 0).astype(int))
    loaded = models.restricted_loads(pickle.dumps(model))
    assert handed_models == [bytes(model.model_fitted.get_booster().__getstate__()["handle"])]
    np.testing.assert_array_equal(loaded.predict(x), model.predict(x))
    np.testing.assert_array_equal(loaded.model_fitted.predict_proba(x), model.model_fitted.predict_proba(x))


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
    # A row that ends before its STOP opcode is cut short, as one cut inside an opcode.
    with pytest.raises(pickle.UnpicklingError, match="^could not load stored pipeline 8: pickle data was truncated$"):
        PipelineRecord(id=8, raw_pipeline=b"\x80\x04").pipeline_object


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


@pytest.mark.parametrize("callable_, args", [
    (getattr, ("PipelineState",)), (getattr, ("PipelineState", "IDLE", None)),
    ("_reconstructor", (dict,)), ("_reconstructor", (dict, object, None, None)),
], ids=["getattr with 1", "getattr with 3", "_reconstructor with 1", "_reconstructor with 4"])
def test_the_loaders_own_functions_called_with_other_arguments_are_refused(callable_, args):
    import copyreg

    from ruvo_core.pipeline import PipelineState

    callable_ = copyreg._reconstructor if callable_ == "_reconstructor" else callable_
    args = tuple(PipelineState if a == "PipelineState" else a for a in args)
    name = callable_.__name__
    with pytest.raises(pickle.UnpicklingError, match=f"it calls {name} with {len(args)} arguments, where it takes "):
        models.restricted_loads(pickle.dumps(Reduce(callable_, args)))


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


# ---------------------------------------------------------------- what a refusal says to trust

HINT_MODULES = {
    "my_steps.py": "from sklearn.metrics._scorer import _ThresholdScorer\n\n\nclass Step:\n"
                   "    class Inner:\n        pass\n\n\ndef helper():\n    pass\n\n\n"
                   "class MyScorer(_ThresholdScorer):\n    pass\n",
    # Never imported here: what it only binds is not what it defines.
    "unread_steps.py": "import os\n\nsystem = os.system\n",
    "my_package/__init__.py": "",
    "my_package/steps.py": "class Step:\n    pass\n",
}

HINTS_CHILD = r"""
import json, pickle, re, sys
sys.path.insert(0, sys.argv[2])
import statistics
from ruvo_core.db import models
models.TRUSTED_MODULES.append("statistics")
for module, name in json.loads(sys.argv[1]):
    row = b"\x80\x02c" + module.encode() + b"\n" + name.encode() + b"\n."
    before = set(sys.modules)
    try:
        models.restricted_loads(row)
        outcome = ["loaded", ""]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    imported = sorted(set(sys.modules) - before)
    # Trusting what the hint names resolves the name.
    hinted = re.findall(r"'([^']+)'", outcome[1].partition("If you trust")[2])
    models.TRUSTED_MODULES[:] = ["statistics"] + hinted
    trusted = models.restricted_loads(row).__qualname__ == name if hinted else None
    models.TRUSTED_MODULES[:] = ["statistics"]
    print(json.dumps([module, name] + outcome + [imported, trusted]), flush=True)
"""


def add(*modules):
    listed = ", ".join(f"'{m}'" for m in modules[:-1]) + (" and " if len(modules) > 1 else "") + f"'{modules[-1]}'"
    return (f". If you trust the module{'s' if len(modules) > 1 else ''}, add {listed} to "
            "ruvo_core.db.models.TRUSTED_MODULES")


def elsewhere(module):
    return f". It is defined in {module}, and a trusted module's names resolve only to what it defines"


# A refused name and what its refusal adds: the module to trust where trusting it would
# make the loader resolve the name, where it is defined if another module, or nothing.
HINTS = {
    ("os", "system"): elsewhere("posix"),
    ("json", "JSONDecoder"): elsewhere("json.decoder"),
    ("json.decoder", "JSONDecoder"): add("json.decoder"),
    ("sklearn.svm", "SVC"): elsewhere("sklearn.svm._classes"),
    ("sklearn.svm._classes", "SVC"): add("sklearn.svm._classes"),
    ("xgboost.callback", "TrainingCheckPoint"): add("xgboost.callback"),
    ("sklearn.metrics._scorer", "_MultimetricScorer"): add("sklearn.metrics._scorer"),
    # a module the process has not imported: its source is read, not run
    ("sklearn.neural_network._stochastic_optimizers", "AdamOptimizer"): add(
        "sklearn.neural_network._stochastic_optimizers"),
    ("my_steps", "Step"): add("my_steps"),
    ("my_steps", "Step.Inner"): add("my_steps"),
    ("my_steps", "helper"): add("my_steps"),
    ("my_steps", "MyScorer"): add("my_steps"),
    ("my_package.steps", "Step"): add("my_package.steps"),
    ("unread_steps", "system"): None,
    ("my_steps", "Missing"): None,
    ("antigravity", "Thing"): None,
    ("nowhere_at_all", "Thing"): None,
    # the package's modules are never trusted; a trusted module's names are its own
    ("ruvo_core.pipeline", "Nothing"): None,
    ("ruvo_core.db.models", "PipelineRecord"): None,
    ("ruvo_core.metrics", "np"): None,
    ("statistics", "Fraction"): None,
    # a name holding NUL is its whole text, in what it resolves to and in the message
    ("os", "sys\0tem1"): None,
    ("sklearn.svm\0x", "SVC"): None,
    ("statistics", "NormalDist\0x"): None,
    ("ruvo_core.pipeline", "Pipeline\0x"): None,
}


@pytest.fixture(scope="module")
def hint_outcomes(tmp_path_factory):
    """{(module, name): (outcome, message, modules the load added, whether it loads with the
    modules its refusal names trusted)} of loading each HINTS name in one child that trusts
    statistics and finds a caller's modules it has not imported."""
    tmp = tmp_path_factory.mktemp("hints")
    for path, source in HINT_MODULES.items():
        (tmp / "modules" / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp / "modules" / path).write_text(source)
    done = run_child(HINTS_CHILD, json.dumps(list(HINTS)), tmp / "modules", tmp_path=tmp)
    outcomes = {}
    for line in done.stdout.splitlines():
        module, name, *outcome = json.loads(line)
        outcomes[(module, name)] = tuple(outcome)
    assert set(outcomes) == set(HINTS), done.stderr[-2000:]
    return outcomes


@pytest.mark.parametrize("module, name", list(HINTS), ids=[f"{m}.{n}" for m, n in HINTS])
def test_a_refusal_names_a_module_to_trust_only_where_trusting_it_resolves_the_name(hint_outcomes, module, name):
    outcome, message, imported, loads_when_trusted = hint_outcomes[(module, name)]
    assert outcome == "UnpicklingError" and message.startswith(f"refused to load {module}.{name} "), message
    hint = HINTS[(module, name)]
    if hint is None:
        assert "TRUSTED_MODULES" not in message and "It is defined in" not in message, message
    else:
        assert message.endswith(hint) and message.count(". ") == 1, message
    # Deciding ran no module: the caller's are found and read, not imported.
    assert imported == []
    assert loads_when_trusted is (True if hint and "If you trust" in hint else None)


# A refusal asks about the row's first 16 other names the loader refuses, no more: a module
# whose trust would resolve its name goes unnamed behind 16 names of modules that exist nowhere.
@pytest.mark.parametrize("absent, named", [(15, ["sklearn.svm._classes", "json.decoder"]),
                                           (16, ["sklearn.svm._classes"])])
def test_a_refusal_asks_about_a_bounded_number_of_other_names(absent, named):
    row = (b"\x80\x02" + op_global("sklearn.svm._classes", "SVC") +
           b"".join(op_global(f"absent_{i}", "Step") + b"0" for i in range(absent)) +
           op_global("json.decoder", "JSONDecoder") + b".")
    with pytest.raises(pickle.UnpicklingError) as refused:
        models.restricted_loads(row)
    assert str(refused.value).endswith(add(*named)), refused.value


ESTIMATORS = r"""
import importlib, json, sys
from ruvo_core.db import models
admitted = models._estimator_globals()
loaded = {}
for module, name in admitted:
    # Classes the loader does not check whole load from trusted modules.
    models.TRUSTED_MODULES[:] = [] if (module, name) in models._checked_estimators() else [module]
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
    ("sklearn.ensemble._forest", "RandomForestClassifier", missing, AttributeError,
     "it is not in the installed sklearn"),
    ("xgboost.sklearn", "XGBClassifier", missing, AttributeError, "it is not in the installed xgboost"),
    ("pandas.core.indexes.numeric", "UInt64Index", missing, AttributeError, "it is not in the installed pandas"),
    ("numpy", "corrcoef", missing, AttributeError, "it is not in the installed numpy"),
    ("sklearn.linear_model._logistic", "LogisticRegression", unimportable, ImportError,
     "sklearn.linear_model._logistic does not import"),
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
import logging, sys
import ruvo_core
from ruvo_core.db import models
shown = logging.StreamHandler(sys.stdout)
shown.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))
logging.getLogger("ruvo_core.db.models").addHandler(shown)
models.set_dsn(sys.argv[1])
project = ruvo_core.get_current_project()
print([p.name for p in project.get_all_data_pipelines()])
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
    *shown, listed = done.stdout.splitlines()
    assert listed == "['Good']"
    assert any(line.startswith(f"ruvo_core.db.models WARNING skipped stored pipeline {damaged.id}: refused")
               for line in shown), shown


# ---------------------------------------------------------------- a missing or renamed entry

# Genuine pipelines, run in the child: over a histogram and a plain gradient boosting model,
# an XGBoost classifier, and one whose store holds random generators and a frame under a caller's own keys.
ENTRY_ROWS = r"""
import logging, os, pickle, sys
os.environ["OMP_NUM_THREADS"] = "1"
import numpy as np
import sklearn.ensemble
import xgboost
import ruvo_core
from ruvo_core.db import models
from ruvo_core.db.models import PipelineRecord
models.set_dsn(sys.argv[1])
sys.path[:0] = [sys.argv[2], sys.argv[3]]
import reduce_graph
from test_db_safe_load import small_table

loader = ruvo_core.dataset_loader_from_pandas(
    small_table(n=120), "income", bias_params=ruvo_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
    transforms=[ruvo_core.EncodeLabels])
project = ruvo_core.get_current_project()
warnings = []
handler = logging.Handler(logging.WARNING)
handler.emit = lambda record: warnings.append(record.getMessage())
logging.getLogger("ruvo_core.db.models").addHandler(handler)


def pipeline(name, model):
    pipe = ruvo_core.DataPipeline(loader, model=ruvo_core.Model(model), name=name)
    pipe.run()
    return pipe


rows = {"hgb": pipeline("hgb", sklearn.ensemble.HistGradientBoostingClassifier(max_iter=3, random_state=0)),
        "gb": pipeline("gb", sklearn.ensemble.GradientBoostingClassifier(n_estimators=3, random_state=0)),
        "keys": pipeline("keys", sklearn.linear_model.LogisticRegression()),
        "xgb": pipeline("xgb", xgboost.XGBClassifier(n_estimators=2, max_depth=2, n_jobs=1)),
        "rf": pipeline("rf", sklearn.ensemble.RandomForestClassifier(n_estimators=2, max_depth=2, random_state=0))}
keys = rows["keys"].store
keys.legacy, keys.mt, keys.pcg = np.random.RandomState(1), np.random.MT19937(1), np.random.PCG64(1)
keys.generator = np.random.Generator(np.random.PCG64DXSM(1))
keys.frame = small_table(n=4)
genuine = {name: pickle.dumps(pipe) for name, pipe in rows.items()}


def plant(name, blob):
    with models.get_session() as s:
        s.query(PipelineRecord).get(rows[name].id).raw_pipeline = blob
        s.commit()


def changed(name, label, keys, how):
    graph = reduce_graph.Graph(pickle.loads(genuine[name]))
    node = next(n for n in graph.nodes[None] if type(n) is reduce_graph.Reduce and n.label == label)
    held = node.state
    for key in keys[:-1]:
        held = held[key]
    items = list(held.items())
    held.clear()
    if how != "deleted":
        held.update((k[:-1] + chr(ord(k[-1]) ^ 1) if k == keys[-1] else k, v) for k, v in items)
    else:
        held.update((k, v) for k, v in items if k != keys[-1])
    return graph.dumps({})


def run(case):
    name, label, keys, how = case
    plant(name, changed(name, label, keys, how) if label else genuine[name])
    try:
        project.get_data_pipeline(rows[name].id)
        looked_up = ["loaded", ""]
    except Exception as error:
        looked_up = [type(error).__name__, str(error)]
    del warnings[:]
    listed = rows[name].id in [p.id for p in project.get_all_data_pipelines()]
    plant(name, genuine[name])
    return looked_up + [listed, list(warnings)]
"""

# (genuine row, class of the object changed, the keys down to its entry, deleted or renamed)
# -> what the refusal says; None: the genuine row, which loads.
MISSING_ENTRIES = {
    ("hgb", "HistGradientBoostingClassifier", ("_baseline_prediction",), "deleted"):
        "a HistGradientBoostingClassifier holds no _baseline_prediction",
    ("hgb", "HistGradientBoostingClassifier", ("_baseline_prediction",), "renamed"):
        "a HistGradientBoostingClassifier holds no _baseline_prediction",
    ("hgb", "_BinMapper", ("is_categorical_",), "deleted"): "a _BinMapper holds no is_categorical_",
    ("hgb", "_BinMapper", ("n_bins_non_missing_",), "renamed"): "a _BinMapper holds no n_bins_non_missing_",
    ("hgb", "HistGradientBoostingClassifier", ("_loss",), "deleted"): "_loss is missing",
    ("hgb", "TreePredictor", ("nodes",), "deleted"): "a histogram gradient boosting tree's nodes is missing",
    ("gb", "RandomState", ("bit_generator",), "deleted"): "a random generator's state holds no bit_generator",
    ("gb", "GradientBoostingClassifier", ("init_",), "renamed"): "init_ is missing",
    ("gb", "GradientBoostingClassifier", ("classes_",), "deleted"):
        "a GradientBoostingClassifier's classes_ is not a one-dimensional array",
    ("gb", "DecisionTreeRegressor", ("max_depth",), "deleted"): "a DecisionTreeRegressor holds no max_depth",
    ("hgb", "HistGradientBoostingClassifier", ("max_depth",), "renamed"):
        "a HistGradientBoostingClassifier holds no max_depth",
    ("keys", "PCG64", ("state", "inc"), "deleted"): "a PCG64 state holds no inc",
    ("keys", "PCG64", ("state", "state"), "renamed"): "a PCG64 state holds no state",
    ("keys", "PCG64", ("state",), "deleted"): "a random generator's state holds no state",
    ("keys", "RandomState", ("bit_generator",), "deleted"): "a random generator's state holds no bit_generator",
    ("keys", "MT19937", ("bit_generator",), "renamed"): "a random generator's state holds no bit_generator",
    ("keys", "Generator", ("bit_generator",), "deleted"): "a random generator's state holds no bit_generator",
    ("keys", "PCG64", ("has_uint32",), "deleted"): "a random generator's state holds no has_uint32",
    ("keys", "Generator", ("uinteger",), "renamed"): "a random generator's state holds no uinteger",
    ("keys", "DataFrame", ("_mgr",), "deleted"): "a data frame's state holds no block manager",
    ("keys", "FitModelStep", ("x",), "deleted"): "a FitModelStep's x is missing",
    # XGBoost's classifier takes XGBModel's parameters through **kwargs: each is held too.
    ("xgb", "XGBClassifier", ("max_depth",), "deleted"): "an XGBClassifier holds no max_depth",
    ("xgb", "XGBClassifier", ("objective",), "renamed"): "an XGBClassifier holds no objective",
    ("xgb", "XGBClassifier", ("n_jobs",), "deleted"): "an XGBClassifier holds no n_jobs",
    ("xgb", "XGBClassifier", ("_Booster",), "deleted"): "an XGBClassifier holds no _Booster",
    # Every package pipeline's constructor seeds these; its run fills them outside its steps.
    ("keys", "Store", ("_db", "computed_metrics"), "deleted"): "a DataPipeline's store holds no computed_metrics",
    ("keys", "Store", ("_db", "diff_metrics"), "renamed"): "a DataPipeline's store holds no diff_metrics",
    # A fitted model (one holding any attribute named with a trailing "_") holds what its predict reads.
    ("gb", "GradientBoostingClassifier", ("estimators_",), "deleted"): "a GradientBoostingClassifier holds no estimators_",
    ("gb", "DecisionTreeRegressor", ("n_outputs_",), "deleted"): "a DecisionTreeRegressor holds no n_outputs_",
    ("hgb", "HistGradientBoostingClassifier", ("_predictors",), "renamed"):
        "a HistGradientBoostingClassifier holds no _predictors",
    ("keys", "LogisticRegression", ("coef_",), "deleted"): "a LogisticRegression holds no coef_",
    ("rf", "RandomForestClassifier", ("estimators_",), "deleted"): "a RandomForestClassifier holds no estimators_",
    ("rf", "RandomForestClassifier", ("n_classes_",), "renamed"): "a RandomForestClassifier holds no n_classes_",
    # What its constructor passes to a base's by name, which its fit reads.
    ("rf", "RandomForestClassifier", ("estimator",), "deleted"): "a RandomForestClassifier holds no estimator",
    ("rf", "RandomForestClassifier", ("estimator_params",), "renamed"):
        "a RandomForestClassifier holds no estimator_params",
    ("hgb", None, (), ""): None, ("gb", None, (), ""): None, ("keys", None, (), ""): None,
    ("xgb", None, (), ""): None, ("rf", None, (), ""): None,
}


@pytest.fixture(scope="module")
def missing_entry_outcomes(tmp_path_factory):
    """{case: [look-up outcome, message, whether a listing gave the row, the listing's warnings]}
    of every MISSING_ENTRIES row, in one child unless one kills it."""
    tmp = tmp_path_factory.mktemp("entries")
    found = run_cases(ENTRY_ROWS, list(MISSING_ENTRIES), args=["sqlite:///" + str(tmp / "rows.db"), TOOLS,
                                                               os.path.dirname(__file__)], timeout=300)
    return {case: o.value if o.done else [o.status, o.stderr[-3000:]] for case, o in found.items()}


@pytest.mark.parametrize("case", list(MISSING_ENTRIES), ids=lambda c: " ".join([c[0], c[1] or "genuine", *c[2], c[3]]))
def test_a_row_missing_an_entry_is_refused_by_a_look_up_and_skipped_by_a_listing(missing_entry_outcomes, case):
    refusal = MISSING_ENTRIES[case]
    outcome = missing_entry_outcomes.get(case, ["not reached", ""])
    if refusal is None:
        assert outcome == ["loaded", "", True, []], outcome
        return
    assert outcome[0] == "UnpicklingError" and refusal in outcome[1], outcome
    assert outcome[2:] == [False, [outcome[1].replace("could not load", "skipped", 1)]], outcome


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
    is stored when it is made and as it is after a run, {"repair": pickle} of a repair
    pipeline made on it and {"debias": pickle} of a debias pipeline repairing with that;
    made without the persistence handlers, so no database is written."""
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
        repair = ruvo_core.RepairResamplePipeline(pipe)
        debias = ruvo_core.DebiasPipeline(pipe, model=ruvo_core.DefaultXGBoostClassifier(), repair_pipeline=repair)
        return {"created": created, "ran": pickle.dumps(pipe), "repair": pickle.dumps(repair),
                "debias": pickle.dumps(debias)}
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


def store_parents(depth):
    """The pipeline whose store reads through `depth` more empty stores."""
    def change(p):
        from ruvo_core.store import Store

        at = p.store
        for _ in range(depth):
            vars(at)["_parent_store"] = at = Store(parent_store=vars(at)["_parent_store"])
    return change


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
    "dataset given no state": ("created", lambda p: cleared(dataset(p)), "a ruvo_core.dataset.Dataset that was never "
                                                                         "given its state"),
    "pipeline given no state": ("created", cleared, "a ruvo_core.pipelines.data_pipeline.DataPipeline that was never "
                                                    "given its state"),
    "parent id in a list": ("created", lambda p: setattr(p, "parent_id", [1]),
                            "a DataPipeline's parent_id is not an int or None"),
    "project id as a float": ("created", lambda p: setattr(p, "project_id", 1.5),
                              "a DataPipeline's project_id is not an int or None"),
    **{f"parent id of {value}": ("ran", lambda p, v=value: setattr(p, "parent_id", v),
                                 "a DataPipeline's parent_id is not a row id (an int of 64 bits)")
       for value in (2**63, -(2**63) - 1, 2**70)},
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
    "debias pipeline with a repair phase without its steps": (
        "debias", lambda p: setattr(p, "steps", None),
        "a DebiasPipeline holds no steps, which its constructor makes of its repair_pipeline"),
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
    "store reading through more parents than a pipeline can store": (
        "created", store_parents(101), "a Store's _parent_store is a chain of 101 stores, more than 100"),
    "store attribute beside its fields": ("created", lambda p: store_with(p, dataset=None),
                                          "a Store's dataset is no field of a Store"),
    "store dataset that is no Dataset": ("created", lambda p: p.store._db.__setitem__("dataset", p.store),
                                         "a Store's dataset is not a Dataset"),
}

PLANTED = r"""
import pickle, sys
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


def run(name):
    try:
        pipeline = project.get_data_pipeline(ids[name])
        pipeline.run()
        outcome = ["ran", pipeline.state.name]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    return [ids[name]] + outcome
"""


@pytest.fixture(scope="module")
def planted_outcomes(tmp_path_factory, module_db_url, genuine_data_pipeline):
    """{case: (row id, outcome, message)} of planting every PACKAGE_OBJECTS row (and the
    genuine ones) in a database and loading and running each, in one child unless one
    kills it (its successor plants the rows again)."""
    blobs = {f"genuine {state}": blob for state, blob in genuine_data_pipeline.items()}
    for case, (state, change, _) in PACKAGE_OBJECTS.items():
        pipeline = pickle.loads(genuine_data_pipeline[state])
        change(pipeline)
        blobs[case] = pickle.dumps(pipeline)
    tmp = tmp_path_factory.mktemp("planted")
    with open(tmp / "blobs.pickle", "wb") as f:
        pickle.dump(blobs, f)
    found = run_cases(PLANTED, list(blobs), args=[module_db_url, tmp / "blobs.pickle"])
    return {case: outcome if len(outcome) == 3 else (None, *outcome) for case, outcome in outcome_lines(found).items()}


@pytest.mark.parametrize("case", sorted(PACKAGE_OBJECTS))
def test_package_objects_their_constructors_never_make_are_refused(planted_outcomes, case):
    id, outcome, message = planted_outcomes.get(case, (None, "not reached", ""))
    assert outcome == "UnpicklingError", (outcome, message)
    assert message.startswith(f"could not load stored pipeline {id}: refused to load a stored pipeline: "), message
    assert PACKAGE_OBJECTS[case][2] in message, message


def test_a_genuine_debias_row_loads(planted_outcomes):
    # Repairing without an identify phase finds no segments: whether its run completes is not the loader's.
    assert planted_outcomes["genuine debias"][1] == "ran", planted_outcomes["genuine debias"]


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


class TextOf(bytes):
    """Bytes stored as a TEXT value, which SQLite lets hold bytes that are not UTF-8."""


def tamper(recording_db, id, column, value):
    engine = recording_db.get_engine()
    if engine.dialect.name != "sqlite":
        pytest.skip("only SQLite lets a column hold a value of another type")
    with engine.begin() as conn:
        if isinstance(value, TextOf):
            conn.exec_driver_sql(f"UPDATE pipeline SET {column} = CAST(? AS TEXT) WHERE id = ?", (bytes(value), id))
        else:
            conn.exec_driver_sql(f"UPDATE pipeline SET {column} = ? WHERE id = ?", (value, id))


# Look-ups of one row raise what loading it raises; a listing skips a row the loader
# refuses, and raises for anything else.
ONE_ROW = {
    "by id": lambda project, row: project.get_data_pipeline(row.id),
    "by name": lambda project, row: project.get_data_pipeline(row.name),
    "initial pipeline": lambda project, row: project.get_initial_pipeline(),
}
LOOKUPS = {**ONE_ROW, "listing": lambda project, row: project.get_all_data_pipelines()}


@pytest.fixture
def tampered_project(recording_db):
    """A project whose first (initial) pipeline row is then tampered with, and a genuine one."""
    import ruvo_core

    project = ruvo_core.Project("Tampered")
    damaged = ruvo_core.Pipeline("Damaged", steps=[])
    ruvo_core.Pipeline("Good", steps=[])
    return project, damaged


NOT_UTF8 = TextOf(b"\xffA")


@pytest.mark.parametrize("lookup", sorted(ONE_ROW))
@pytest.mark.parametrize("value, held_as", [("text", "str"), (10**12, "int"), (1.5, "float"), (NOT_UTF8, "str")],
                         ids=["text", "integer", "float", "text not UTF-8"])
def test_a_blob_of_another_type_is_refused_naming_its_row(recording_db, tampered_project, lookup, value, held_as):
    project, damaged = tampered_project
    tamper(recording_db, damaged.id, "raw_pipeline", value)
    with pytest.raises(pickle.UnpicklingError) as error:
        ONE_ROW[lookup](project, damaged)
    assert str(error.value) == (f"could not load stored pipeline {damaged.id}: it is stored as a "
                                f"builtins.{held_as}, not as bytes")


UNDECODABLE = [("state", "BOGUS"), ("created_date", "garbage"), ("start_date", 5)] + [
    (column, NOT_UTF8) for column in ("name", "type", "state", "created_date", "last_modified_date", "algorithm_class")]
NOT_UTF8_ERROR = "ValueError: column {} holds text that is not UTF-8 ('utf-8' codec can't decode byte 0xff in position 0: invalid start byte)"


@pytest.mark.parametrize("lookup", sorted(ONE_ROW))
@pytest.mark.parametrize("column, value", UNDECODABLE)
def test_an_undecodable_column_names_its_row(recording_db, tampered_project, lookup, column, value):
    project, damaged = tampered_project
    if (lookup, column, value) == ("by name", "name", NOT_UTF8):
        pytest.skip("the damaged name is not the name looked up")
    tamper(recording_db, damaged.id, column, value)
    with pytest.raises(Exception) as error:
        ONE_ROW[lookup](project, damaged)
    assert f"while loading stored pipeline {damaged.id}" in getattr(error.value, "__notes__", []), error.value
    if value is NOT_UTF8:
        assert f"{type(error.value).__name__}: {error.value}" == NOT_UTF8_ERROR.format(column)


# A column its type cannot read back is the row's damage: the listings skip that row alone.
@pytest.mark.parametrize("column, value", UNDECODABLE)
def test_a_listing_skips_a_row_with_an_undecodable_column(recording_db, tampered_project, caplog, column, value):
    project, damaged = tampered_project
    good = project.get_all_data_pipelines()[1]
    tamper(recording_db, damaged.id, column, value)
    why = NOT_UTF8_ERROR.format(column) if value is NOT_UTF8 else "..."
    assert_listed(project, caplog, [good.id], [(damaged.id, why)])


# Rows a listing skips, as each is stored, with the reason its warning gives.
SKIPPED = {
    "no pipeline": (None, "it holds no pipeline"),
    "text": ("text", "it is stored as a builtins.str, not as bytes"),
    "text not UTF-8": (NOT_UTF8, "it is stored as a builtins.str, not as bytes"),
    "a number": (10**12, "it is stored as a builtins.int, not as bytes"),
    "cut short": (pickle.dumps([1, 2, 3])[:-3], "pickle data was truncated"),
    "untrusted global": (b"\x80\x02" + op_global("os", "system") + op_text("true") + b"\x85R.",
                         "refused to load os.system from a stored pipeline: it is not a trusted global. It is "
                         "defined in posix, and a trusted module's names resolve only to what it defines"),
    "global of a module trust resolves": (b"\x80\x02" + op_global("json.decoder", "JSONDecoder") + b")R.",
                                          "refused to load json.decoder.JSONDecoder from a stored pipeline: it is "
                                          "not a trusted global. If you trust the module, add 'json.decoder' to "
                                          "ruvo_core.db.models.TRUSTED_MODULES"),
}


def planted(recording_db, id, blob):
    with recording_db.get_session() as s:
        s.get(PipelineRecord, id).raw_pipeline = blob
        s.commit()


def assert_listed(project, caplog, listed, skipped):
    """Both listings give the rows `listed`, each logging the WARNING "skipped stored
    pipeline <id>: <why>" for every (id, why) of `skipped` (`why` ending in "..." is a prefix)."""
    import ruvo_core

    with caplog.at_level(logging.WARNING, logger="ruvo_core.db.models"):
        assert [p.id for p in project.get_all_data_pipelines()] == listed
        assert [p.id for p in project.get_all_pipelines_by_type(ruvo_core.Pipeline)] == listed
    warnings = [(r.levelno, r.name, r.getMessage()) for r in caplog.records]
    expected = [(logging.WARNING, "ruvo_core.db.models", f"skipped stored pipeline {id}: {why}")
                for id, why in skipped] * 2
    assert len(warnings) == len(expected), warnings
    for (level, name, message), (want_level, want_name, want) in zip(warnings, expected):
        assert (level, name) == (want_level, want_name)
        assert message.startswith(want[:-3]) if want.endswith("...") else message == want, message


@pytest.mark.parametrize("case", sorted(SKIPPED))
def test_the_listing_skips_a_row_it_cannot_load_with_a_warning_naming_why(recording_db, caplog, case):
    import ruvo_core

    value, why = SKIPPED[case]
    project = ruvo_core.Project("Partly stored")
    first = ruvo_core.Pipeline("First", steps=[])
    skipped = ruvo_core.Pipeline("Skipped", steps=[])
    last = ruvo_core.Pipeline("Last", steps=[])
    if value is None or type(value) is bytes:
        planted(recording_db, skipped.id, value)
    else:
        tamper(recording_db, skipped.id, "raw_pipeline", value)
    assert_listed(project, caplog, [first.id, last.id], [(skipped.id, why)])


@contextlib.contextmanager
def unrecorded():
    """Pipelines made inside write nothing to the database (no persistence handlers)."""
    from ruvo_core.db import events

    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    try:
        yield
    finally:
        events.EVENT_HANDLERS.clear()
        events.EVENT_HANDLERS.update(saved)


@pytest.fixture(scope="module")
def fitted_rows(genuine_data_pipeline):
    """{model: pickle} of a ran data pipeline with a forest, a histogram gradient boosting
    model and XGBoost's, as stored after the run."""
    import ruvo_core
    from sklearn.ensemble import HistGradientBoostingClassifier

    rows = {"xgboost": genuine_data_pipeline["ran"]}
    with unrecorded():
        for name, model in [("forest", ruvo_core.DefaultRandomForestClassifier()), (
                "histogram boosting", ruvo_core.Model(HistGradientBoostingClassifier(max_iter=5, random_state=0)))]:
            loader = ruvo_core.dataset_loader_from_pandas(
                small_table(), "income", bias_params=ruvo_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
                transforms=[ruvo_core.EncodeLabels])
            pipe = ruvo_core.DataPipeline(loader, model=model, name="Genuine")
            pipe.run()
            rows[name] = pickle.dumps(pipe)
    return rows


def unframed(raw):
    """The pickle without its FRAME opcodes (a hint only), so that its opcodes can change length."""
    frames = [pos for op, _, pos in pickletools.genops(raw) if op.name == "FRAME"]
    for pos in reversed(frames):
        raw = raw[:pos] + raw[pos + 9:]
    return raw


def op_replaced(name, new, arg=None, after=None):
    """A damage: the first opcode `name` (with the argument `arg` if given, after the opcode
    whose argument is `after` if given) replaced by the opcodes `new(its bytes)` or `new`."""
    def damage(raw):
        raw = unframed(raw)
        ops = list(pickletools.genops(raw)) + [(None, None, len(raw))]
        start = 0 if after is None else next(i for i, (_, value, _) in enumerate(ops) if value == after)
        pos, end = next((pos, end) for (op, value, pos), (_, _, end) in zip(ops[start:], ops[start + 1:])
                        if op.name == name and (arg is None or value == arg))
        return raw[:pos] + (new(raw[pos:end]) if callable(new) else new) + raw[end:]
    return damage


def replaced_once(raw, old, new):
    assert old in raw, old
    return raw.replace(old, new, 1)


# Rows damaged as random byte changes damage genuine rows, with what a look-up of the row
# raises (the error, its cause) and the reason the listing gives. The reader's own errors
# (text, protocol, numbers, keys, memo) are UnpicklingError caused by the original; what
# the libraries raise while building the row's objects is raised as it is.
DAMAGED = {
    "invalid UTF-8 in the name": (
        None, lambda raw: raw.replace(b"\x8c\x07Damaged", b"\x8c\x07Dam\xff\xfe\xfd\xfc", 1),
        pickle.UnpicklingError, UnicodeDecodeError,
        "its pickle data is damaged: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 3: "
        "invalid start byte"),
    "an unsupported protocol": (
        None, lambda raw: raw[:1] + b"\xb3" + raw[2:], pickle.UnpicklingError, ValueError,
        "its pickle data is damaged: ValueError: unsupported pickle protocol: 179"),
    "a float text that is no number": (
        None, op_replaced("SHORT_BINUNICODE", b"F1.2.3\n", "Damaged"), pickle.UnpicklingError, ValueError,
        "its pickle data is damaged: ValueError: could not convert string to float: b'1.2.3'"),
    "an unhashable dict key": (
        None, op_replaced("SHORT_BINUNICODE", b"]", "deleted"), pickle.UnpicklingError, TypeError,
        "its pickle data is damaged: TypeError: unhashable type: 'list'"),
    "a memo look-up of nothing": (
        None, op_replaced("BINGET", b"h\xff"), pickle.UnpicklingError, type(None),
        "Memo value not found at index 255"),
    "a module name that is no UTF-8 text": (
        None, op_replaced("SHORT_BINUNICODE", b"X\x03\x00\x00\x00\xed\xa0\x80", "ruvo_core.pipeline"),
        pickle.UnpicklingError, UnicodeEncodeError, "its pickle data is damaged: UnicodeEncodeError: 'utf-8' codec "
        "can't encode character '\\ud800' in position 0: surrogates not allowed"),
    "a forest's row with a key of a UUID's state renamed": (
        "forest", op_replaced("SHORT_BINUNICODE", b"\x8c\x03inT", "int"), KeyError, type(None), "KeyError: 'int'"),
    "a histogram boosting row whose loss has another checksum": (
        "histogram boosting", op_replaced("BININT", b"J" + (1).to_bytes(4, "little"), after="CyHalfBinomialLoss"), pickle.PickleError, type(None),
        "PickleError: Incompatible checksums (0x1 vs ..."),
    "an XGBoost row whose booster holds a parameter that is no UTF-8": (
        "xgboost", lambda raw: replaced_once(raw, b"\x03etaSL" + (11).to_bytes(8, "big") + b"0.3",
                                             b"\x03etaSL" + (11).to_bytes(8, "big") + b"0\x843"),
        pickle.UnpicklingError, type(None), "refused to load a stored pipeline: a booster's model is damaged"),
    "an XGBoost row whose booster renames a section XGBoost reads": (
        "xgboost", lambda raw: replaced_once(raw, b"\x0btrain_param{", b"\x0btrain_para7{"),
        xgboost.core.XGBoostError, type(None), "XGBoostError: map::at"),
    "an XGBoost row with a dtype numpy does not know": (
        "xgboost", op_replaced("SHORT_BINUNICODE", b"\x8c\x02i9", "i8"), TypeError, type(None),
        "TypeError: data type 'i9' not understood"),
}


@pytest.mark.parametrize("case", sorted(DAMAGED))
def test_a_damaged_row_hides_no_genuine_row_and_its_look_up_raises(recording_db, caplog, fitted_rows, case):
    import ruvo_core

    source, damage, raised, cause, why = DAMAGED[case]
    project = ruvo_core.Project("Damaged among genuine")
    first = ruvo_core.Pipeline("First", steps=[])
    damaged = ruvo_core.Pipeline("Damaged", steps=[])
    last = ruvo_core.Pipeline("Last", steps=[])
    with recording_db.get_session() as s:
        own = s.get(PipelineRecord, damaged.id).raw_pipeline
    genuine = own if source is None else fitted_rows[source]
    planted(recording_db, damaged.id, damage(genuine))
    if source is not None:
        # The genuine row the damaged one was made from still loads.
        planted(recording_db, last.id, genuine)
    assert_listed(project, caplog, [first.id, last.id], [(damaged.id, why)])
    with pytest.raises(raised) as error:
        project.get_data_pipeline(damaged.id)
    if raised is pickle.UnpicklingError:
        assert str(error.value) == f"could not load stored pipeline {damaged.id}: {why}" or why.endswith("...")
        assert isinstance(error.value.__cause__, cause), repr(error.value.__cause__)
    else:
        assert type(error.value) is raised
        assert f"while loading stored pipeline {damaged.id}" in error.value.__notes__


def reduced_with(obj, args=None, state=None):
    fn, given_args, given_state = (list(obj.__reduce_ex__(4)) + [None])[:3]
    return pickle.dumps(Reduce(fn, args(given_args) if args else given_args,
                               state(given_state) if state else given_state), 4)


# Values out of the range their own reconstructor takes: its error, as it raised it.
OUT_OF_RANGE = {
    "a RandomState's has_gauss past 64 bits": (
        lambda: reduced_with(np.random.RandomState(0), state=lambda s: {**s, "has_gauss": 2 ** 63}), OverflowError),
    "a UUID whose state has no int": (
        lambda: pickle.dumps(uuid.UUID(int=5), 4).replace(b"\x8c\x03int", b"\x8c\x03inT"), KeyError),
    "a Timestamp whose zone is text": (
        lambda: reduced_with(pd.Timestamp("2020", tz=datetime.timezone.utc), args=lambda a: a[:2] + ("x",) + a[3:]),
        TypeError),
}


@pytest.mark.parametrize("case", sorted(OUT_OF_RANGE))
def test_a_value_its_reconstructor_refuses_raises_that_error(case):
    blob, raised = OUT_OF_RANGE[case]
    with pytest.raises(raised):
        models.restricted_loads(blob())


@pytest.mark.parametrize("error", [MemoryError(), KeyboardInterrupt(), SystemExit(3)],
                         ids=["memory", "interrupt", "exit"])
def test_the_listing_raises_what_no_row_causes(recording_db, monkeypatch, error):
    import ruvo_core

    project = ruvo_core.Project("Failing")
    ruvo_core.Pipeline("First", steps=[])

    def failing(data):
        raise error

    monkeypatch.setattr(models, "restricted_loads", failing)
    with pytest.raises(type(error)):
        project.get_all_data_pipelines()


def column_gone(recording_db, engine):
    with engine.begin() as conn:
        conn.exec_driver_sql("ALTER TABLE pipeline RENAME COLUMN raw_pipeline TO gone")


def connection_lost(recording_db, engine):
    def lost(conn, cursor, statement, *args):
        if "raw_pipeline" in statement:
            raise engine.dialect.dbapi.OperationalError("server closed the connection unexpectedly")

    sqlalchemy.event.listen(engine, "before_cursor_execute", lost)


def decoding_failed(recording_db, engine):
    # The driver's error for text that is not UTF-8, on a row that holds none.
    def failed(conn, cursor, statement, *args):
        if "pipeline.name AS" in statement:
            raise engine.dialect.dbapi.OperationalError("Could not decode to UTF-8 column 'pipeline_name' with text 'A'")

    sqlalchemy.event.listen(engine, "before_cursor_execute", failed)


@pytest.mark.parametrize("fault", [column_gone, connection_lost, decoding_failed])
def test_a_database_error_while_reading_a_row_still_raises_in_a_listing(recording_db, fault):
    import ruvo_core

    project = ruvo_core.Project("Failing")
    first = ruvo_core.Pipeline("First", steps=[])
    engine = recording_db.get_engine()
    fault(recording_db, engine)
    with pytest.raises((sqlalchemy.exc.DBAPIError, engine.dialect.dbapi.Error)) as error:
        project.get_all_data_pipelines()
    assert f"while loading stored pipeline {first.id}" in error.value.__notes__


# ---------------------------------------------------------------- seeded fuzz


@pytest.fixture
def fuzz_pickles(monkeypatch):
    monkeypatch.syspath_prepend(TOOLS)
    import fuzz_pickles

    return fuzz_pickles


# Seconds a child may spend on one mutation before it counts as hung. A genuine hang outlasts
# any limit; a mutation of a forest's pipeline took over the campaigns' default 30 s on a
# machine whose cores were all busy (xdist workers beside other work).
SEEDED_HANG = 120


def test_seeded_fuzz_of_genuine_pickles_kills_no_child(tmp_path, fuzz_pickles):
    fuzz_pickles.genuine_rows(tmp_path / "genuine", rows=120, models=("DefaultLogisticRegression",
                                                                      "DefaultRandomForestClassifier"))
    findings = fuzz_pickles.run_campaign(tmp_path / "genuine", count=300, seed=14, jobs=3, out=tmp_path / "findings",
                                         use=True, hang=SEEDED_HANG)
    assert [f"{f['description']}: {f['kind']}, {f['how']}" for f in findings] == []


def test_the_fuzzers_count_an_error_escaping_a_listing(recording_db, monkeypatch, fuzz_pickles):
    import fuzz_children
    import ruvo_core

    pipe = ruvo_core.Pipeline("Listed", steps=[])

    def failing(self):
        raise ValueError("from a listing")

    monkeypatch.setattr(ruvo_core.Project, "get_all_data_pipelines", failing)
    outcome = fuzz_children.try_row(pipe.id, "get_all_data_pipelines", None, lambda stage: None, use=False, run=False)
    assert outcome == (fuzz_children.ESCAPED + "ValueError", "-", False)


@pytest.fixture
def fuzz_objects(monkeypatch):
    monkeypatch.syspath_prepend(TOOLS)
    import fuzz_objects

    return fuzz_objects


EDGES = ("nests", "big ints", "memo edits", "class counts", "threads", "booster counts", "lazy lengths",
         "pandas claims", "step callables", "hidden methods")
# Kinds aimed at what using a loaded pipeline costs.
USES = ("shared graphs", "shared members", "param callables", "store kinds", "self references", "stated counts",
        "walked calls", "coded parts")


def test_every_kind_of_object_change_is_in_a_seeded_run(fuzz_objects):
    assert sorted(fuzz_objects.KINDS) == sorted(("values",) + EDGES + USES)


@pytest.mark.parametrize("kinds, models, count, seed", [
    pytest.param(("values",), ("DefaultLogisticRegression", "DefaultXGBoostClassifier"), 45, 21, id="values"),
    pytest.param(EDGES, ("DefaultXGBoostClassifier", "HistGradientBoosting"), 15, 25, id="edges"),
    pytest.param(USES, ("DefaultRandomForestClassifier", "HistGradientBoosting"), 15, 27, id="uses"),
])
def test_seeded_fuzz_of_genuine_objects_kills_no_child(tmp_path, fuzz_objects, kinds, models, count, seed):
    fuzz_objects.genuine_rows(tmp_path / "genuine", rows=120, models=models)
    findings = fuzz_objects.run_campaign(tmp_path / "genuine", count=count, seed=seed, jobs=3,
                                         out=tmp_path / "findings", kinds=kinds, hang=SEEDED_HANG)
    assert [f"{f['description']}: {f['kind']}, {f['how']}" for f in findings] == []


@pytest.fixture
def edge_mutations(monkeypatch):
    monkeypatch.syspath_prepend(TOOLS)
    import edge_mutations

    return edge_mutations


NESTS = {  # form: (its class, the next level inward)
    "tuple": (tuple, lambda v: v[0] if v else None),
    "frozenset": (frozenset, lambda v: next(iter(v), None)),
    "list": (list, lambda v: v[0] if v else None),
    "dict": (dict, lambda v: v["k"]),
    "OrderedDict": (collections.OrderedDict, lambda v: v["k"]),
    "BiasParams": (None, lambda v: v[0]),
}


@pytest.mark.parametrize("form", sorted(NESTS))
def test_a_nest_is_written_as_deep_as_its_description_says(edge_mutations, form):
    import random

    import reduce_graph

    import ruvo_core

    graph = reduce_graph.Graph({"bias": ruvo_core.BiasParams("sex", "Male", "Female", ">50K", "<=50K"), "other": 0})
    raw, what = edge_mutations.nest(graph, 3000, random.Random(0), form)
    value = pickle.loads(graph.dumps({(id(graph.root), ("v", "other")): raw}))["other"]
    cls, inward = NESTS[form]
    cls = cls or ruvo_core.BiasParams
    depth = 0
    while type(value) is cls:
        value, depth = inward(value), depth + 1
    assert (what, depth) == (f"{form} nested 3000 deep", 3000)


def test_a_memo_edit_changes_a_held_dict_after_its_holder_got_its_state(edge_mutations):
    import argparse
    import pickletools
    import random

    import reduce_graph

    graph = reduce_graph.Graph([argparse.Namespace(held={"a": 1})])
    for seed in range(100):
        overrides = {}
        what = edge_mutations.memo_edits(graph, overrides, random.Random(seed))
        if ".state['held']" in what:
            break
    blob = graph.dumps(overrides)
    ops = [op.name for op, _, _ in pickletools.genops(blob)]
    assert what.startswith("[memo edits] list[0]: after <Namespace> got its state, .state['held']")
    assert ops.index("BUILD") < len(ops) - 1 - ops[::-1].index("SETITEM" if "] = " in what else "APPEND")
    assert pickle.loads(blob)[0].held != {"a": 1}
