"""Rows that reach past the edge of a loader bound: nesting decided by the layout a
class inherits, work and memory charged by what they really cost, checked objects
that the row changes afterwards, and refusals that must read as refusals. Every
table loads in one child process (warnings raised as errors), as a stored row."""
import collections
import datetime
import io
import pickle
import sys
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from child_cases import ChunkedOutcomes, in_chunks
from test_db_safe_load import ROW_ID, Raw, Reduce, load_each, op_global, op_text, spliced, unmemoized, unrecorded

BIAS_PARAMS = op_global("ruvo_core.biasparams", "BiasParams") + b"q\x000"
LEVEL_OPEN, LEVEL_CLOSE = b"h\x00(", b"NNNNt\x81"


def nested_bias_params(depth=200000):
    """BiasParams(BiasParams(...), None, None, None, None), `depth` deep: a tuple hashed by recursion."""
    return LEVEL_OPEN * depth + b"N" + LEVEL_CLOSE * depth


def bias_params_as(use, depth=200000):
    chain = nested_bias_params(depth)
    body = {"dict key": b"}" + chain + b"Ns", "frozenset item": b"(" + chain + b"\x91",
            "set item": b"\x8f(" + chain + b"\x90"}[use]
    return b"\x80\x02" + BIAS_PARAMS + body + b"."


def long4(value):
    raw = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8b" + len(raw).to_bytes(4, "little") + raw


def decimal_of(argument):
    return b"\x80\x02" + op_global("decimal", "Decimal") + argument + b"\x85R."


def text_integer(digits):
    return b"\x80\x02I" + b"7" * digits + b"\n."


def repeated(opcode, size):
    return b"\x80\x04]" + opcode * size + b"."


CACHE = 9999  # a memo slot no pickler of these rows reaches


def put(slot):
    return b"r" + slot.to_bytes(4, "little")


def get(slot):
    return b"j" + slot.to_bytes(4, "little")


def datetime_array_cache_filled_later():
    """A datetime array whose checked cache dict is then given `_reso = 99` through the memo."""
    fn, args, state = pd.array(pd.date_range("2020", periods=2)).__reduce_ex__(2)
    array = Reduce(fn, args, state[:2] + ({"_cache": Raw(b"}" + put(CACHE))},))
    return spliced([pd.Series([1]), array, Raw(get(CACHE) + op_text("_reso") + b"Kcs")])


def index_attributes_changed_later():
    """The attribute dict handed to an index's reconstructor, given another name afterwards."""
    fn, (cls, attributes) = pd.Index(["a", "b"]).__reduce__()[:2]
    names = Raw(b"}" + put(CACHE) + b"(" + b"".join(unmemoized(k) + unmemoized(v) for k, v in attributes.items())
                + b"u")
    return spliced([Reduce(fn, (cls, names)), Raw(get(CACHE) + op_text("name") + b"]s")])


def object_array_items_appended_later():
    """The item list of an object array's state, appended to after the array was checked."""
    state = Raw(b"(K\x01K\x02\x85" + pickle.dumps(np.dtype(object), 2)[2:-1] + b"\x89" + b"]" + put(CACHE)
                + b"(NNet")
    array = Reduce(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"), state)
    return spliced([array, Raw(get(CACHE) + b"Na")])


def record_with_repeated_names():
    good = pickle.dumps(np.dtype([("a", "i4"), ("b", "i4")]), 2)
    return good.replace(b"X\x01\x00\x00\x00bq\x06", b"h\x05q\x06")


def bare(module, name):
    return b"\x80\x02" + op_global(module, name) + b")\x81."


def uuid_cell_with_int(value):
    """A frame whose cell holds a UUID stored with `value` as its int."""
    import io
    import uuid

    class Pickler(pickle.Pickler):
        def reducer_override(self, obj):
            if type(obj) is not uuid.UUID:
                return NotImplemented
            made = obj.__reduce_ex__(4)
            return made[0], made[1], {**made[2], "int": value}

    out = io.BytesIO()
    Pickler(out, 4).dump(pd.DataFrame({"c": [uuid.UUID(int=5), 1]}))
    return out.getvalue()


def reconstructed(module, name):
    return (b"\x80\x02" + op_global("copyreg", "_reconstructor") + op_global(module, name)
            + op_global("builtins", "object") + b"N\x87R.")


NESTING = {f"200,000 nested BiasParams as a {use}": (lambda use=use: bias_params_as(use),
                                                     "more than 64 deep")
           for use in ("dict key", "frozenset item", "set item")}
# Lists and dicts free deep chains by themselves, but copying a pipeline or storing one
# built on it recurses: a row nesting past that depth is refused whatever nests.
NESTING.update({f"a {kind} nested {depth} deep": (lambda k=kind, d=depth: nested(k, d), "more than 160 deep")
                for kind in ("list", "dict") for depth in (161, 600)})


def nested(kind, depth):
    """[[[...]]] or {"k": {"k": ...}} `depth` deep, spelled out by opcodes."""
    if kind == "list":
        return b"\x80\x02" + b"]" * (depth + 1) + b"a" * depth + b"."
    return b"\x80\x02" + (b"}" + op_text("k")) * depth + b"}" + b"s" * depth + b"."

WORK = {
    "a 250 KB integer given to Decimal": (lambda: decimal_of(long4(7 ** 295000)), "more than 4300 digits"),
    "a 1 MB integer given to Decimal": (lambda: decimal_of(long4(7 ** 1180000)), "more than 4300 digits"),
    "a Decimal of a million digits": (lambda: decimal_of(op_text("7" * 10**6)), "4300 digits"),
    "a Decimal whose exponent has a million digits": (lambda: decimal_of(op_text("1e999999")), "4300 digits"),
    "a Decimal of an integer": (lambda: decimal_of(b"K\x07"), "other than from text"),
    "a text integer of a million digits": (lambda: text_integer(10**6), "more than 4300 digits"),
    # Checking that values follow a custom calendar steps through them one at a time, searching its holidays.
    "5,000 custom business hours of a calendar of 3,000 holidays": (
        lambda: pickle.dumps(pd.Series(0.0, index=pd.date_range("2000-01-03", periods=5000, freq=pd.offsets.CustomBusinessHour(
            holidays=pd.date_range("1990-01-01", periods=3000, freq="D").date))), 4), "more work than its size"),
    # ... and a business hour's step goes through each of its opening intervals.
    **{f"{values:,} business hours of {intervals} opening intervals{', custom' if custom else ''}": (
        lambda v=values, i=intervals, c=custom: pickle.dumps(pd.Series(0.0, index=pd.date_range(
            "2000-01-03", periods=v, freq=(pd.offsets.CustomBusinessHour(start=business_hours(i).start, end=business_hours(i).end)
                                         if c else business_hours(i)))), 4), "more work than its size")
       for values, intervals, custom in [(500, 700, False), (1000, 700, True)]},
    "2,000 quarters of a 52-53-week fiscal year": (lambda: pickle.dumps(pd.Series(0.0, index=pd.date_range(
        "1700-01-04", periods=2000, freq=pd.offsets.FY5253Quarter(weekday=0, startingMonth=1, qtr_with_extra_week=1,
                                                                 variation="nearest"))), 4), "more work than its size"),
}

DAG = 20000  # the first of the memo slots of a DAG row, past any pickler's


def tuple_dag(levels=60):
    """t0 = (), t(i+1) = (t(i), t(i)) through the memo: hashing it walks 2**levels leaves."""
    body = b")" + put(DAG) + b"0"
    for i in range(levels):
        body += get(DAG + i) + get(DAG + i) + b"\x86" + put(DAG + i + 1) + b"0"
    return body + get(DAG + levels)


def tuple_dag_as(use):
    if use == "category":
        return pickle.dumps(pd.Series(pd.Categorical(["MARKER"])), 2).replace(op_text("MARKER"), tuple_dag(), 1)
    return b"\x80\x02}" + op_text("computed_metrics") + b"}" + tuple_dag() + b"K\x01s" + b"s."


def list_dag(levels=40):
    """L0 = [{'accuracy': 0.5}], L(i+1) = [L(i), L(i)]: its repr walks 2**levels dicts."""
    dag = [{"accuracy": 0.5}]
    for _ in range(levels):
        dag = [dag, dag]
    return dag


def dict_of_lists_dag(levels=40):
    dag = {"accuracy": 0.5}
    for _ in range(levels):
        dag = {"runs": [dag], "best": [dag]}
    return dag


def stored_metrics(value):
    return pickle.dumps({"computed_metrics": {"pipeline 1": value}}, 4)


def slice_dag(levels=40):
    """s0 = None, s(i+1) = slice(s(i), s(i), s(i)) through the memo: its repr walks 3**levels Nones."""
    body = op_global("builtins", "slice") + put(DAG) + b"0N" + put(DAG + 1) + b"0"
    for i in range(1, levels + 1):
        body += get(DAG) + get(DAG + i) * 3 + b"\x87R" + put(DAG + i + 1) + b"0"
    return Raw(body + get(DAG + levels + 1))


def list_dag_cycle(levels=40):
    """L0 = [], L(i+1) = [L(i), L(i)], then L40 appended to L0: every level is inside one cycle."""
    body = b"]" + put(DAG) + b"0"
    for i in range(levels):
        body += b"(" + get(DAG + i) + get(DAG + i) + b"l" + put(DAG + i + 1) + b"0"
    return Raw(body + get(DAG) + get(DAG + levels) + b"a0" + get(DAG + levels))


def shared_through_a_cycle(references=10000):
    """A = [1,000 numbers, B], B = [A], stored as {"a": A, "x": [B] * references}: walked
    from A first, B is inside a cycle, yet each reference in "x" walks A's numbers."""
    a = [list(range(1000))]
    b = [a]
    a.append(b)
    return pickle.dumps({"computed_metrics": {"a": a, "x": [b] * references}}, 4)


def fitted_tree_data(samples=400):
    """Random labels: a tree of about 200 nodes."""
    rng = np.random.default_rng(0)
    return rng.normal(size=(samples, 3)), rng.integers(0, 2, samples)


def forest_of_one_tree(members=5000):
    """A fitted forest whose `members` estimators are one tree, each a memo reference."""
    from sklearn.ensemble import RandomForestClassifier

    forest = RandomForestClassifier(n_estimators=2, random_state=0).fit(*fitted_tree_data())
    forest.estimators_ = [forest.estimators_[0]] * members
    forest.n_estimators = members
    return forest


def boosting_of_one_tree(stages=5000):
    """Fitted gradient boosting whose `stages` regression trees are one tree."""
    from sklearn.ensemble import GradientBoostingClassifier

    boosting = GradientBoostingClassifier(n_estimators=2, max_depth=None, random_state=0).fit(*fitted_tree_data())
    boosting.estimators_ = np.array([[boosting.estimators_[0, 0]]] * stages, dtype=object)
    boosting.n_estimators = boosting.n_estimators_ = stages
    boosting.train_score_ = np.zeros(stages)
    return boosting


def forest_of_one_wide_stump(members=8000, features=1 << 16):
    """A forest whose members are one stump stating `features` features, which
    feature_importances_ allocates for each member."""
    from sklearn.ensemble import RandomForestClassifier

    x = np.zeros((4, features), dtype=np.float32)
    x[2:, 0] = 1
    forest = RandomForestClassifier(n_estimators=1, max_depth=1, bootstrap=False, random_state=0)
    forest.fit(x, [0, 0, 1, 1])
    forest.estimators_ = forest.estimators_ * members
    forest.n_estimators = members
    return forest


def frame_shared(references):
    """A stored table that repeats one 1 x 1 frame, which pandas shows at a fixed cost each time."""
    import pandas as pd

    return pickle.dumps({"issues_summary": [pd.DataFrame({"a": [1]})] * references}, 4)


def store_dag(levels=40):
    """S(i+1) a Store whose entries `left` and `right` are both S(i)."""
    from ruvo_core.store import Store

    dag = None
    for _ in range(levels):
        store = Store()
        store.left = store.right = dag
        dag = store
    return pickle.dumps({"computed_metrics": dag}, 4)


def with_parameter(value):
    from sklearn.linear_model import LogisticRegression

    model = LogisticRegression()
    model.C = value
    return spliced(model)


def victim(name="victim", **entries):
    """A bare pipeline, made without the persistence handlers, its store holding `entries` as a caller's keys."""
    from ruvo_core.pipeline import Pipeline

    with unrecorded():
        pipeline = Pipeline(name)
    pipeline.store._db.update(entries)
    return pipeline


def numbers_store():
    """A store holding 4,096 numbers in a caller's key."""
    from ruvo_core.store import Store

    store = Store()
    store._db["numbers"] = list(range(4096))
    return store


# Where a pipeline's caller keeps 100,000 references to one store of 4,096 numbers: a
# repr, a hash or a frame's to_json (which walks an object's attributes) goes through it
# at each, whatever the package's own objects around it.
REFERENCE_HOLDERS = {"list": list, "tuple": tuple, "frame column": lambda items: pd.DataFrame({"a": items})}


def pipelines_dag(attribute, levels=40):
    """P(i+1).<attribute> = [P(i), P(i)]: delete() and undelete() go through 2**levels child
    pipelines, repr prints 2**levels phases' names."""
    top = victim("P0")
    for i in range(levels):
        below, top = top, victim(f"P{i + 1}")
        setattr(top, attribute, [below, below])
    return pickle.dumps(top, 4)


def steps_repeating_a_named_pipeline(references=100_000):
    """A pipeline whose steps are one phase with a 4,096-character name, which its repr prints at each."""
    pipeline = victim()
    pipeline.steps = [victim("n" * 4096)] * references
    return pickle.dumps(pipeline, 4)


def stores_over_one_parent(count=10_000):
    """A caller's list of `count` stores, each reading through one store of 4,096 numbers."""
    from ruvo_core.store import Store

    parent = numbers_store()
    return pickle.dumps(victim(stores=[Store(parent_store=parent) for _ in range(count)]), 4)


OWN_OBJECTS = {
    **{f"a pipeline's caller key holding a {holder} of 100,000 references to a store of 4,096 numbers": (
        lambda make=make: pickle.dumps(victim(shared=make([numbers_store()] * 100_000)), 4), "walked as a tree")
       for holder, make in REFERENCE_HOLDERS.items()},
    **{f"a 40-level DAG of pipelines as {attribute}": (lambda a=attribute: pipelines_dag(a), "walked as a tree")
       for attribute in ("child_pipelines", "steps")},
    "steps repeating a pipeline with a 4,096-character name 100,000 times": (steps_repeating_a_named_pipeline,
                                                                              "walked as a tree"),
    "a caller's list of 10,000 stores reading through one store of 4,096 numbers": (stores_over_one_parent,
                                                                                      "walked as a tree"),
}

DAGS = {
    "a 60-level tuple DAG as a categorical's category": (lambda: tuple_dag_as("category"),
                                                         "more work than its size"),
    "a 60-level tuple DAG as a stored dict key": (lambda: tuple_dag_as("key"), "more work than its size"),
    "a 40-level list DAG as stored metrics": (lambda: stored_metrics(list_dag()), "walked as a tree"),
    "a 40-level dict-of-lists DAG as stored metrics": (lambda: stored_metrics(dict_of_lists_dag()),
                                                       "walked as a tree"),
    "a 40-level slice DAG as stored metrics": (lambda: spliced({"computed_metrics": {"victim": [slice_dag()]}}),
                                               "walked as a tree"),
    "a 40-level slice DAG as an estimator's parameter": (lambda: with_parameter(slice_dag()), "walked as a tree"),
    "a 40-level DAG of stores as stored metrics": (store_dag, "walked as a tree"),
    "10,000 references into a cycle around 1,000 numbers": (shared_through_a_cycle, "walked as a tree"),
    "a 40-level list DAG closed into a cycle": (lambda: spliced({"computed_metrics": list_dag_cycle()}),
                                                "walked as a tree"),
    "a forest of 5,000 references to one tree": (lambda: pickle.dumps(forest_of_one_tree(), 4), "walked as a tree"),
    "gradient boosting of 5,000 references to one tree": (lambda: pickle.dumps(boosting_of_one_tree(), 4),
                                                          "walked as a tree"),
    "a forest of 8,000 references to one stump of 65,536 features": (
        lambda: pickle.dumps(forest_of_one_wide_stump(), 4), "walked as a tree"),
    "a stored table of 5,000 references to one small frame": (lambda: frame_shared(5000), "walked as a tree"),
}

def shared_tuple(levels=19):
    """t(i+1) = (t(i), t(i)) from 1 by DUP, in memo slot DAG (40 bytes): hashing it walks
    2**levels leaves; the pair (t, 1) in slot DAG + 1."""
    return b"K\x01" + b"2\x86" * levels + put(DAG) + b"K\x01\x86" + put(DAG + 1) + b"0"


def object_array(unit, references, rows=None):
    """An object array (1-D, or `rows` rows) of `references` memo references, as numpy pickles one."""
    shape = (b"M" + references.to_bytes(2, "little") + b"\x85" if rows is None else
             b"M" + rows.to_bytes(2, "little") + b"M" + (references // rows).to_bytes(2, "little") + b"\x86")
    state = b"(K\x01" + shape + pickle.dumps(np.dtype(object), 2)[2:-1] + b"\x89](" + unit * references + b"et"
    return (op_global("numpy.core.multiarray", "_reconstruct") + op_global("numpy", "ndarray") + b"K\x00\x85C\x01b"
            + b"\x87R" + state + b"b")


HOLDERS = {
    "1-D object array": lambda unit, n: object_array(unit, n),
    "2-D object array": lambda unit, n: object_array(unit, n, rows=n // 2),
    "list": lambda unit, n: b"(" + unit * n + b"l",
    "tuple": lambda unit, n: b"(" + unit * n + b"t",
}
PAIRED = {"dict", "OrderedDict", "defaultdict"}  # filled from (key, value) pairs


def walked_by(module, name, holder, kept, references=8000):
    """module.name(holder of `references` references to one shared tuple), kept as the
    row's value or popped at once."""
    unit = get(DAG + 1) if name in PAIRED else get(DAG)
    args = (b"N" if name == "defaultdict" else b"") + HOLDERS[holder](unit, references)
    call = op_global(module, name) + args + (b"\x86R" if name == "defaultdict" else b"\x85R")
    return b"\x80\x02" + shared_tuple() + call + (b"" if kept else b"0N") + b"."


WALKERS = [("builtins", "set"), ("builtins", "frozenset"), ("builtins", "dict"), ("builtins", "list"),
           ("collections", "Counter"), ("collections", "OrderedDict"), ("collections", "defaultdict"),
           ("collections", "deque")]

# An array is charged its items' walk when handed to the call; a list or tuple its
# items' hashing already.
WALKS = {f"{name} over a {holder} of 8,000 references to one tuple of 2**19 leaves, {fate}":
         (lambda m=module, n=name, h=holder, k=fate == "kept": walked_by(m, n, h, k),
          "walked as a tree" if "array" in holder else "more work than its size")
         for module, name in WALKERS for holder in HOLDERS for fate in ("kept", "popped")}


PLUS_ONE = datetime.timezone(datetime.timedelta(hours=1))  # the zones a load takes are datetime's
# `n` distinct labels of each kind pandas holds as a category.
LABELS = {"Period": lambda n: list(pd.period_range("2020-01", periods=n, freq="M")),
          "Interval": lambda n: list(pd.interval_range(0.0, 1.5 * n, periods=n)),
          "zoned Timestamp": lambda n: list(pd.date_range("2020-01-01", periods=n, freq="h", tz=PLUS_ONE)),
          "Timestamp": lambda n: list(pd.date_range("2020-01-01", periods=n, freq="h")),
          "Timedelta": lambda n: list(pd.timedelta_range("1 day", periods=n, freq="h")),
          "Decimal": lambda n: [Decimal(i) / 4 for i in range(n)],
          "text": lambda n: [f"label {i}" for i in range(n)],
          "tuple": lambda n: [("a", i) for i in range(n)], "integer": lambda n: list(range(n))}


SHARED = "list of 25 references to one series"


def coded_labels(kind, references, holder="series"):
    """`references` int8 codes alternating over two labels of `kind`."""
    codes = np.arange(references, dtype=np.int8) % 2
    values = pd.Categorical.from_codes(codes, categories=LABELS[kind](2))
    return pickle.dumps([pd.Series(values)] * 25 if holder == SHARED else pd.Series(values), 4)


def coded(kind, references):
    """A pandas object whose `references` codes all pick one category or level label."""
    marker = ["MARKER"] * references
    return {"categorical series": lambda: pd.Series(pd.Categorical(marker)),
            "categorical column": lambda: pd.DataFrame({"a": pd.Categorical(marker), "b": 1}),
            "categorical index": lambda: pd.Series(range(references), index=pd.CategoricalIndex(marker)),
            "multi-index level": lambda: pd.Series(range(references),
                                                   index=pd.MultiIndex.from_arrays([marker, range(references)])),
            }[kind]()


def costly_category(kind, references=20000, levels=12):
    """`coded` with its one label a tuple of 2**levels leaves, which writing out walks at every code."""
    blob = pickle.dumps(coded(kind, references), 2)
    return blob.replace(op_text("MARKER"), b"K\x01" + b"2\x86" * levels, 1)


CODES = {f"a {kind} of 20,000 codes picking one tuple of 2**12 leaves": (lambda k=kind: costly_category(k),
                                                                         "walked as a tree")
         for kind in ("categorical series", "categorical column", "categorical index", "multi-index level")}


# Codes over labels that writing out costs more than an integer: 200,000 codes over Periods
# are a 234 KB row that to_json writes in 17 s as 67 MB; 25 references to one series of
# 20,000 codes load over integers (test_objects_shared_within_the_budget_still_load).
CODES.update({f"{references:,} int8 codes over two {kind} labels, as a {holder}":
              (lambda k=kind, r=references, h=holder: coded_labels(k, r, h), "walked as a tree")
              for kind, references, holder in [("Period", 200_000, "series"), ("zoned Timestamp", 1_500_000, "series"),
                                                ("Timedelta", 3_000_000, "series"), ("Timestamp", 3_000_000, "series")]
              + [(kind, 20_000, SHARED) for kind in ("Period", "Interval", "zoned Timestamp", "Timedelta")]})


def interval_codes(breaks, references=300_000):
    """A series of int8 codes over two Intervals: to_json makes each bound of each code anew."""
    categories = pd.IntervalIndex.from_breaks(breaks)
    return pickle.dumps(pd.Series(pd.Categorical.from_codes(np.zeros(references, np.int8), categories)), 4)


CODES.update({f"300,000 codes over Intervals of {kind}": (lambda b=breaks: interval_codes(b()), "walked as a tree")
              for kind, breaks in [("dates", lambda: pd.date_range("2020", periods=3)),
                                   ("durations", lambda: pd.timedelta_range("1d", periods=3))]})


def text_category(kind, references=8000):
    """`coded` with its one label a 100,000-character text held by pandas' string dtype, which
    writing out copies at every code."""
    text = "x" * 100_000
    categories = pd.Index([text], dtype="string")
    if kind == "category of a categorical index":
        categories = pd.CategoricalIndex(categories)
    codes = np.zeros(references, np.int8)
    if kind == "multi-index level":
        value = pd.Series(range(references), index=pd.MultiIndex(levels=[categories, range(references)],
                                                                  codes=[codes, range(references)]))
    else:
        value = pd.Series(pd.Categorical.from_codes(codes, dtype=pd.CategoricalDtype(categories)))
    return pickle.dumps(value, 4)


CODES.update({f"8,000 codes picking a 100,000-character text of the string dtype, as a {kind}":
              (lambda k=kind: text_category(k), "walked as a tree")
              for kind in ("categorical", "multi-index level", "category of a categorical index")})

def shown_estimator(holder, references=500, levels=12):
    """A row of 400 KB whose frame holds `references` references to one estimator whose
    parameter C is a list of 2**levels leaves, which its repr (writing the frame out)
    prints through scikit-learn's pretty-printer at every reference."""
    from sklearn.linear_model import LogisticRegression

    c = [1]
    for _ in range(levels):
        c = [c, c]
    estimator = LogisticRegression(C=c)
    column = pd.Categorical([estimator] * references) if holder == "categorical" else [estimator] * references
    return pickle.dumps({"pad": b"x" * 400_000, "frame": pd.DataFrame({"a": column})}, 4)


SHOWN = {f"a {holder} column of 500 references to an estimator whose C is a list of 2**12 leaves":
         (lambda h=holder: shown_estimator(h), "walked as a tree") for holder in ("categorical", "object")}


def shared_cube():
    """A list of 30 references to a list of 30 references to one list of 30 zeros: 27,000
    leaves printed, a few bytes stored."""
    return [[[0] * 30] * 30] * 30


def printed_at_every_reference(what):
    """Objects that cost more to write out than to store, written at each reference: plain
    estimators in a stored frame's cells, each printing every parameter, a random generator
    that to_json writes by its attributes, a Period it writes with all its fields, and shared lists in XGBoost's parameters beyond its
    own signature and in an object array of a class_weight; and objects to_json writes by looking up
    every name they have: an offset, a class, an Interval, and a forest whose importances start threads."""
    import xgboost
    from sklearn.linear_model import LogisticRegression

    return pickle.dumps({
        "100,000 references to one LogisticRegression": lambda: pd.DataFrame({"a": [LogisticRegression()] * 100_000}),
        "30,000 references to one XGBClassifier": lambda: pd.DataFrame({"a": [xgboost.XGBClassifier()] * 30_000}),
        "100,000 references to one Generator": lambda: pd.DataFrame({"a": [np.random.default_rng(1)] * 100_000}),
        "200,000 references to one Period":
            lambda: pd.DataFrame({"a": pd.Series([pd.Period("2020-01", "M")] * 200_000, dtype=object)}),
        "100,000 references to one Period beside 1.5 MB": lambda: {
            "pad": b"x" * 1_500_000, "a": pd.Series([pd.Period("2020-01", "M")] * 100_000, dtype=object)},
        "XGBoost's extra keyword parameters": lambda: xgboost.XGBClassifier(extra=[shared_cube()] * 40),
        "XGBoost's monotone_constraints": lambda: xgboost.XGBClassifier(monotone_constraints=[shared_cube()] * 40),
        "an object array in a class_weight":
            lambda: LogisticRegression(class_weight={0: np.array([shared_cube()] * 150 + [None], dtype=object)}),
        # to_json writes what it has no encoding for by its attributes, running properties.
        "300,000 references to one Day offset": lambda: pd.DataFrame({"a": [pd.offsets.Day(2)] * 300_000}),
        "300,000 references to one class": lambda: pd.DataFrame({"a": [LogisticRegression] * 300_000}),
        "a cell of 1,000,000 references to one Interval of dates": lambda: pd.DataFrame({"a": [
            [pd.Interval(pd.Timestamp("2020-01-01"), pd.Timestamp("2020-01-02"))] * 1_000_000]}),
        "500 references to a forest that starts a pool of threads to compute its importances":
            lambda: pd.DataFrame({"a": [forest_on_threads()] * 500}),
        "500 references to an XGBClassifier fitted on 65,536 features": lambda: pd.DataFrame({"a": [wide_booster()] * 500}),
        "200,000 codes of a categorical series over Intervals": lambda: pd.Series(pd.Categorical.from_codes(
            np.arange(200_000, dtype=np.int8) % 2, pd.interval_range(0.0, 2.0, periods=2))),
        # to_json writes each value of a Period column as a Period object.
        "a column of 400,000 Periods": lambda: pd.DataFrame({"a": pd.period_range("2020", periods=400_000, freq="D")}),
        "a series of 100,000 Periods": lambda: pd.Series(pd.period_range("2020", periods=100_000, freq="D")),
        # A business hour's attributes go through its opening intervals again.
        "1,000 references to one business hour of 700 opening intervals":
            lambda: pd.DataFrame({"a": [business_hours(700)] * 1000}),
        # An array is written as a list within a list for each dimension, at every value here.
        "1,500 references to one bool array of 1,000 values in 32 dimensions":
            lambda: pd.DataFrame({"a": object_cells([deep_array()] * 1500)}),
        "500 bool arrays of 1,000 values in 32 dimensions, each its own":
            lambda: pd.DataFrame({"a": object_cells([deep_array(seed) for seed in range(500)])}),
        # A linear booster's coef_, intercept_ and importances write all its weights as JSON.
        "150 references to a linear XGBClassifier of 100 features and 1,000 classes":
            lambda: pd.DataFrame({"a": [linear_booster()] * 150}),
        # A frame's to_json copies an index label's text at each column, a column's at each row.
        "a 400 KB index label at each of 1,000 columns":
            lambda: pd.DataFrame(np.zeros((1, 1000)), index=["x" * 400_000]),
        "a 400 KB column label at each of 1,000 rows":
            lambda: pd.DataFrame({"y" * 400_000: np.zeros(1000)}),
        "400 KB column labels of a categorical index at each of 1,000 rows":
            lambda: pd.DataFrame(np.zeros((1000, 2)), columns=pd.CategoricalIndex(["y" * 200_000, "z" * 200_000])),
        "400 KB multi-index labels at each of 1,000 columns": lambda: pd.DataFrame(
            np.zeros((2, 1000)), index=pd.MultiIndex.from_arrays([["x" * 200_000, "y" * 200_000], [1, 2]])),
        "a 4,300-digit integer index label at each of 100,000 columns":
            lambda: pd.DataFrame(np.zeros((1, 100_000)), index=pd.Index([10**4299], dtype=object)),
        # to_json writes a complex value as an object of its attributes.
        "100 references to one complex64 array of 100,000 values":
            lambda: pd.DataFrame({"a": object_cells([np.full(100_000, 1 + 2j, np.complex64)] * 100)}),
        "2,000,000 codes over two complex labels": lambda: pd.DataFrame({"a": pd.Categorical.from_codes(
            np.arange(2_000_000) % 2, categories=[1.5 + 2.25j, -3.125 - 1e-7j])}),
        # A series' to_json makes each key of a complex index by a walk of the index.
        "a series over 200,000 complex labels": lambda: pd.Series(np.zeros(200_000), index=np.arange(200_000) * (1 + 1j)),
        # Each value is written as text however narrow: "true," for one byte.
        "130 references to one bool array of 2,000,000 values":
            lambda: pd.DataFrame({"a": object_cells([np.ones(2_000_000, dtype=bool)] * 130)}),
        # filled() and sort() copy a masked array's fill value into each masked slot.
        "a 100,000-character fill in each of 20,000 masked slots": lambda: np.ma.masked_array(
            np.ones(20_000, dtype=object), mask=True, fill_value="x" * 100_000),
        # pandas copies a frame's attrs, entry by entry, into each column it derives.
        "20,000 attrs entries at each of 300 columns": lambda: attributed(
            pd.DataFrame(np.zeros((5, 300))), {i: None for i in range(20_000)}),
        # numpy's printer (repr, and str in to_csv) formats every value of an array of up
        # to 1,000, every field of a record, and copies its text so far at each line.
        "3,200 references to one array of 1,000 dates":
            lambda: pd.DataFrame({"a": object_cells([random_values("M8[ns]", 1000)] * 3200)}),
        "300 references to one array of 1,000 records of 50 float16 fields":
            lambda: pd.DataFrame({"a": object_cells([random_values(float16_record(50), 1000)] * 300)}),
        "250 references to one record of 1,000 float16 fields":
            lambda: [random_values(float16_record(1000), 1)[0]] * 250,
        "an array of 1,000 values of 1,000 bytes each": lambda: [random_values("V1000", 1000)],
        "an array of 1,000 records of 1,000 float16 fields in a pipeline's caller key":
            lambda: victim(payload=random_values(float16_record(1000), 1000)),
        "100 references to an estimator whose parameter is an array of 1,000 dates":
            lambda: pd.DataFrame({"a": [dated_constant()] * 100}),
        # pandas' printer looks up two options for each sequence within three levels of a
        # cell, and formats each column and value a frame shows.
        "a cell of a list of 100 lists of 100 lists of one item":
            lambda: pd.DataFrame({"a": object_cells([[[[0]] * 100] * 100])}),
        "a cell of a bool array of shape (100, 100, 100, 1)":
            lambda: pd.DataFrame({"a": object_cells([np.zeros((100, 100, 100, 1), bool)])}),
        "200 references to a frame of one row and 100 columns": lambda: [pd.DataFrame(np.zeros((1, 100)))] * 200,
        "10 references to a frame of 60 rows and 100 complex columns": lambda: [complex_frame()] * 10,
        # Fitted to a terminal, a frame shows up to 80 columns.
        "80 object columns of a list of 100 lists of 10 lists beside 1.2 MB": lambda: {
            "pad": b"x" * 1_200_000, "a": pd.DataFrame(object_cells([[[[0]] * 10] * 100] * 80).reshape(1, 80))},
        # numpy's printer writes each item of an object array by its repr, copying its text so far at each line.
        "an object array of 1,000 references to one 10,000-character text": lambda: object_cells(["x" * 10_000] * 1000),
        "an object array of 1,000 references to one text of 2,500 NULs": lambda: [object_cells(["\0" * 2500] * 1000)],
        # CPython writes an integer's digits in time that grows with their square, numpy an
        # extended-precision scalar of an extreme exponent in 50-180 us.
        "20,000 references to a tuple of one 4,300-digit integer": lambda: [(10**4299 + 1,)] * 20_000,
        "130,000 references to one long double of an extreme exponent":
            lambda: [np.longdouble("1.2345678901234567e-4940")] * 130_000,
        # What a categorical's or a multi-index's codes pick is shown at each shown row.
        "60 codes of a categorical column picking nested tuples beside 600 KB": lambda: {
            "pad": b"x" * 600_000, "a": pd.DataFrame({"a": pd.Categorical.from_codes(
                np.zeros(60, dtype=np.int8), categories=[nested_tuples(), "b"])})},
        "60 codes of a multi-index picking nested tuples beside 600 KB": lambda: {
            "pad": b"x" * 600_000, "a": pd.DataFrame({"a": np.zeros(60)}, index=pd.MultiIndex.from_arrays(
                [pd.Index([nested_tuples(), "b"], dtype=object).take(np.zeros(60, int)), np.arange(60)]))},
    }[what](), 4)


def random_values(dtype, count):
    """`count` values of `dtype` made of random bytes."""
    dtype = np.dtype(dtype)
    data = np.random.default_rng(0).integers(0, 256, count * dtype.itemsize, dtype=np.uint8).tobytes()
    return np.frombuffer(data, dtype=dtype).copy()


def nested_tuples():
    """30 references to a tuple of 100 references to a tuple of one tuple: 3,031 sequences shown."""
    return (((0,),) * 100,) * 30


def complex_frame():
    """60 rows and 100 columns of complex numbers of exponents as far apart as they go."""
    rng = np.random.default_rng(0)
    return pd.DataFrame(rng.normal(size=(60, 100)) * 10.0 ** rng.integers(-300, 300, (60, 100))
                        + 1j * 10.0 ** rng.integers(-300, 300, (60, 100)))


def float16_record(fields):
    return np.dtype([(f"f{i}", "f2") for i in range(fields)])


def dated_constant():
    from sklearn.dummy import DummyClassifier

    return DummyClassifier(strategy="constant", constant=random_values("M8[ns]", 1000))


def attributed(table, attrs):
    table.attrs = attrs
    return table


def deep_array(seed=0):
    """1,000 random truth values of shape (1000, 1, ..., 1): 32 dimensions."""
    return (np.random.default_rng(seed).random(1000) < 0.5).reshape((1000,) + (1,) * 31)


def object_cells(items):
    """An object array holding `items` as they are (numpy would make arrays of arrays one array)."""
    cells = np.empty(len(items), dtype=object)
    cells[:] = items
    return cells


def business_hours(intervals):
    """A BusinessHour open `intervals` times a day, a minute each."""
    return pd.offsets.BusinessHour(start=[f"{2 * i // 60:02d}:{2 * i % 60:02d}" for i in range(intervals)],
                                   end=[f"{(2 * i + 1) // 60:02d}:{(2 * i + 1) % 60:02d}" for i in range(intervals)])


def linear_booster():
    """A fitted gblinear XGBClassifier of 100 features and 1,000 classes (101,000 weights)."""
    import xgboost

    x = np.random.default_rng(0).normal(size=(2000, 100))
    return xgboost.XGBClassifier(booster="gblinear", n_estimators=1, n_jobs=1).fit(x, np.arange(2000) % 1000)


def wide_booster():
    """A fitted XGBClassifier of one stump over 65,536 features, each of which its importances name."""
    import xgboost

    x = np.random.default_rng(0).normal(size=(8, 1 << 16))
    return xgboost.XGBClassifier(n_estimators=1, max_depth=1, n_jobs=1).fit(x, np.arange(8) % 2)


def forest_on_threads():
    """A fitted forest of one stump with n_jobs=-1 (as DefaultRandomForestClassifier holds)."""
    from sklearn.ensemble import RandomForestClassifier

    return RandomForestClassifier(n_estimators=1, max_depth=1, n_jobs=-1, random_state=0).fit(*fitted_tree_data())


SHOWN.update({f"printed at every reference: {what}": (lambda w=what: printed_at_every_reference(w), expected)
              for what, expected in [("100,000 references to one LogisticRegression", "walked as a tree"),
                                     ("30,000 references to one XGBClassifier", "walked as a tree"),
                                     ("100,000 references to one Generator", "walked as a tree"),
                                     ("200,000 references to one Period", "walked as a tree"),
                                     ("100,000 references to one Period beside 1.5 MB", "walked as a tree"),
                                     ("XGBoost's extra keyword parameters", "walked as a tree"),
                                     ("XGBoost's monotone_constraints", "walked as a tree"),
                                     ("an object array in a class_weight", "more work than its size"),
                                     ("300,000 references to one Day offset", "walked as a tree"),
                                     ("300,000 references to one class", "walked as a tree"),
                                     ("a cell of 1,000,000 references to one Interval of dates", "walked as a tree"),
                                     ("500 references to a forest that starts a pool of threads to compute its "
                                      "importances", "walked as a tree"),
                                     ("a column of 400,000 Periods", "walked as a tree"),
                                     ("500 references to an XGBClassifier fitted on 65,536 features", "walked as a tree"),
                                     ("200,000 codes of a categorical series over Intervals", "walked as a tree"),
                                     ("a series of 100,000 Periods", "walked as a tree"),
                                     ("1,000 references to one business hour of 700 opening intervals",
                                      "walked as a tree"),
                                     ("150 references to a linear XGBClassifier of 100 features and 1,000 classes",
                                      "walked as a tree"),
                                     ("1,500 references to one bool array of 1,000 values in 32 dimensions",
                                      "walked as a tree"),
                                     ("500 bool arrays of 1,000 values in 32 dimensions, each its own",
                                      "walked as a tree"),
                                     ("a 400 KB index label at each of 1,000 columns", "walked as a tree"),
                                     ("a 400 KB column label at each of 1,000 rows", "walked as a tree"),
                                     ("400 KB column labels of a categorical index at each of 1,000 rows",
                                      "walked as a tree"),
                                     ("400 KB multi-index labels at each of 1,000 columns", "walked as a tree"),
                                     ("a 4,300-digit integer index label at each of 100,000 columns",
                                      "walked as a tree"),
                                     ("130 references to one bool array of 2,000,000 values", "walked as a tree"),
                                     ("100 references to one complex64 array of 100,000 values", "walked as a tree"),
                                     ("2,000,000 codes over two complex labels", "walked as a tree"),
                                     ("a series over 200,000 complex labels", "walked as a tree"),
                                     ("a 100,000-character fill in each of 20,000 masked slots",
                                      "walked as a tree"),
                                     ("20,000 attrs entries at each of 300 columns", "walked as a tree"),
                                     ("3,200 references to one array of 1,000 dates", "walked as a tree"),
                                     ("300 references to one array of 1,000 records of 50 float16 fields",
                                      "walked as a tree"),
                                     ("250 references to one record of 1,000 float16 fields", "walked as a tree"),
                                     ("an array of 1,000 values of 1,000 bytes each", "walked as a tree"),
                                     ("an array of 1,000 records of 1,000 float16 fields in a pipeline's caller key",
                                      "walked as a tree"),
                                     ("100 references to an estimator whose parameter is an array of 1,000 dates",
                                      "walked as a tree"),
                                     ("a cell of a list of 100 lists of 100 lists of one item", "walked as a tree"),
                                     ("a cell of a bool array of shape (100, 100, 100, 1)", "walked as a tree"),
                                     ("200 references to a frame of one row and 100 columns", "walked as a tree"),
                                     ("10 references to a frame of 60 rows and 100 complex columns",
                                      "walked as a tree"),
                                     ("80 object columns of a list of 100 lists of 10 lists beside 1.2 MB",
                                      "walked as a tree"),
                                     ("an object array of 1,000 references to one 10,000-character text",
                                      "walked as a tree"),
                                     ("an object array of 1,000 references to one text of 2,500 NULs",
                                      "walked as a tree"),
                                     ("20,000 references to a tuple of one 4,300-digit integer",
                                      "walked as a tree"),
                                     ("130,000 references to one long double of an extreme exponent",
                                      "walked as a tree"),
                                     ("60 codes of a categorical column picking nested tuples beside 600 KB",
                                      "walked as a tree"),
                                     ("60 codes of a multi-index picking nested tuples beside 600 KB",
                                      "walked as a tree")]})


def nested_through(where, depth=6):
    """An estimator holding another in a parameter that takes none (the row's whole value)."""
    import xgboost
    from sklearn.ensemble import GradientBoostingClassifier
    from sklearn.linear_model import LogisticRegression as LR
    from sklearn.tree import DecisionTreeClassifier

    def chain(depth):
        inner = LR()
        for _ in range(depth):
            inner = LR(class_weight={0: [inner]})
        return inner

    return pickle.dumps({
        "a class_weight 6 deep": lambda: chain(depth),
        "a class_weight dict key": lambda: DecisionTreeClassifier(class_weight={LR(): 1.0}),
        "a tuple as C": lambda: LR(C=(1.0, LR())),
        "an object array in a class_weight": lambda: LR(class_weight={0: np.array([LR()], dtype=object)}),
        "a series in a class_weight": lambda: LR(class_weight={0: pd.Series([LR()])}),
        "XGBoost's extra keyword parameters": lambda: xgboost.XGBClassifier(extra=[LR()]),
        "gradient boosting's init, one deeper": lambda: GradientBoostingClassifier(init=chain(1)),
        "a frame cell": lambda: pd.DataFrame({"model": [chain(depth)]}),
        # A parameter that takes an estimator, holding one in a container: its repr is compared
        # whole with the default at each level, some twenty times a level (seven deep: 107 s).
        "a list as gradient boosting's init": lambda: GradientBoostingClassifier(init=[GradientBoostingClassifier()]),
        "a dict as gradient boosting's init": lambda: GradientBoostingClassifier(init={"a": LR()}),
        "a tuple as gradient boosting's init": lambda: GradientBoostingClassifier(init=(LR(),)),
    }[where](), 4)


SHOWN.update({f"an estimator in {where}": (lambda w=where: nested_through(w), "in a parameter that takes none")
              for where in ("a class_weight 6 deep", "a class_weight dict key", "a tuple as C",
                            "an object array in a class_weight", "a series in a class_weight",
                            "XGBoost's extra keyword parameters", "gradient boosting's init, one deeper",
                            "a frame cell")})
SHOWN.update({f"an estimator in {where}": (lambda w=where: nested_through(w), "where it takes one estimator")
              for where in ("a list as gradient boosting's init", "a dict as gradient boosting's init",
                            "a tuple as gradient boosting's init")})

def init_chain(depth, wrap=lambda model: model):
    """Gradient boosting models, each the init of the next (`wrap` of it), as a caller
    may keep them unfitted."""
    from sklearn.ensemble import GradientBoostingClassifier
    from sklearn.tree import DecisionTreeClassifier

    model = DecisionTreeClassifier(max_depth=1)
    for _ in range(depth):
        model = GradientBoostingClassifier(n_estimators=2, max_depth=1, init=wrap(model))
    return model


# scikit-learn's repr prints a nested estimator again for each level above it, and prints
# lists and dicts in a parameter with a default once more to compare them with it.
SHOWN.update({
    "gradient boosting inits 5 deep": (lambda: pickle.dumps(init_chain(5), 4), "more than 4 deep"),
    "gradient boosting inits 14 deep": (lambda: pickle.dumps(init_chain(14), 4), "more than 4 deep"),
    **{f"gradient boosting inits in a {kind}": (lambda w=wrap: pickle.dumps(init_chain(2, w), 4),
                                                 "where it takes one estimator")
       for kind, wrap in [("frame", lambda m: pd.DataFrame({"m": [m]})), ("series", lambda m: pd.Series([m])),
                          ("set", lambda m: {m}), ("object array", lambda m: np.array([m, None], dtype=object)),
                          ("list, two a level", lambda m: [m, m]),
                          ("dict four deep", lambda m: {"a": {"b": {"c": {"d": m}}}})]},
})

MEMORY = {
    "8 MiB of EMPTY_SET": (lambda: b"\x80\x04" + b"\x8f" * (8 << 20) + b".", "more memory than its size"),
    "8 MiB of EMPTY_DICT": (lambda: b"\x80\x04" + b"}" * (8 << 20) + b".", "more memory than its size"),
    "one set appended 8 Mi times": (lambda: repeated(b"\x8f" + b"a", 4 << 20), "more memory than its size"),
}

SEALED = {
    "a datetime array's cache filled after its check": (datetime_array_cache_filled_later,
                                                        "adds items to a builtins.dict after a check"),
    "an index's attributes changed after its check": (index_attributes_changed_later,
                                                      "adds items to a builtins.dict after a check"),
    "an object array's items appended after its check": (object_array_items_appended_later,
                                                         "adds items to a builtins.list after a check"),
}

class WeekWithoutWeekday(pickle.Pickler):
    """Pickles every Week offset as one without its weekday, as pandas makes no period of."""

    def reducer_override(self, obj):
        if type(obj) is pd.offsets.Week:
            return pd.offsets.Week, (obj.n, obj.normalize, None)
        return NotImplemented


def without_weekday(value):
    out = io.BytesIO()
    WeekWithoutWeekday(out, protocol=4).dump(value)
    return out.getvalue()


REFUSALS = {
    **{f"{what} over a Week without its weekday": (lambda v=value: without_weekday(v()),
                                                  "frequency is not one pandas makes periods of")
       for what, value in [("a Period", lambda: pd.Period("2020-01-06", "W")),
                           ("a period index", lambda: pd.Series(range(3), index=pd.period_range("2020", periods=3, freq="W"))),
                           ("a period column", lambda: pd.DataFrame({"p": pd.period_range("2020", periods=3, freq="W")}))]},
    **{f"{name} made by copyreg": (lambda m=module, n=name: reconstructed(m, n), "in a way its pickles never do")
       for module, name in [("pandas._libs.interval", "Interval"), ("pandas._libs.tslibs.period", "Period"),
                            ("pandas._libs.tslibs.offsets", "Day"), ("pandas.core.dtypes.dtypes", "PeriodDtype"),
                            ("pandas.core.arrays.interval", "IntervalArray")]},
    "IntervalArray made bare": (lambda: bare("pandas.core.arrays.interval", "IntervalArray"),
                                "in a way its pickles never do"),
    # Estimators, boosters, ids and the package's own objects are always stored with their state.
    **{f"{name} made bare": (lambda m=module, n=name: bare(m, n), "never given its state")
       for module, name in [("sklearn.tree._classes", "DecisionTreeClassifier"),
                            ("sklearn.linear_model._logistic", "LogisticRegression"),
                            ("sklearn.preprocessing._label", "LabelEncoder"), ("xgboost.sklearn", "XGBClassifier"),
                            ("xgboost.core", "Booster"), ("uuid", "UUID"),
                            ("ruvo_core.pipelines.steps", "FitModelStep"), ("ruvo_core.store", "Store"),
                            ("ruvo_core.pipelines.data_pipeline", "DataPipeline")]},
    "a record dtype with repeated names": (record_with_repeated_names, "fields have the wrong form"),
    # What str(), hashing and comparing a UUID read, wherever it stands.
    **{f"a UUID in a frame cell whose int is {what}": (lambda v=value: uuid_cell_with_int(v), "a UUID's int is not")
       for what, value in [("text", "x"), ("None", None), ("a float", 1.5), ("negative", -1), ("129 bits", 2**128)]},
    # What CPython makes no str of, and numpy prints no date of no unit but NaT.
    **{f"{what} holding {holds}": (lambda d=dtype, b=data, a=as_array: numpy_value(d, b, a), refusal)
       for what, dtype, data, as_array, holds, refusal in [
           ("a text array", "<U1", b"AAAA", True, "0x41414141", "a character beyond Unicode"),
           ("a text scalar", "<U1", b"AAAA", False, "0x41414141", "a character beyond Unicode"),
           ("a record array's text field", [("n", "<i4"), ("t", "<U1")], b"\0\0\0\0AAAA", True, "0x41414141",
            "a character beyond Unicode"),
           ("an array of dates of no unit", "<M8", (5).to_bytes(8, "little"), True, "5", "a date of no unit is not NaT"),
           ("a date scalar of no unit", "<M8", (5).to_bytes(8, "little"), False, "5", "a date of no unit is not NaT")]},
    # A check compares what the row holds with what the class holds: an array compares item by item.
    "a tree of lists under 100 one-item lists": (
        lambda: pickle.dumps(in_lists(doubled(list(range(1000)), 9), 100), 4), "walked as a tree"),
    "a frame cell of a tree of lists under 100 one-item lists": (
        lambda: pickle.dumps(pd.DataFrame({"a": [1, 2], "notes": [in_lists(doubled(list(range(1000)), 8), 100), None]}),
                             4), "walked as a tree"),
    "an estimator's parameter of 100 one-item lists around 20,000 integers": (
        lambda: pickle.dumps(logistic_regression(class_weight=in_lists(list(range(20_000)), 100)), 4),
        "walked as a tree"),
    "600 references to a tuple of 2,400 floats of an extreme exponent": (
        lambda: pickle.dumps([(2.2250738585072014e-308,) * 2400] * 600, 4), "walked as a tree"),
    "1,500 categorical codes picking a tuple of 2,400 floats of an extreme exponent": (
        lambda: pickle.dumps(pd.DataFrame({"a": pd.Categorical.from_codes(
            np.zeros(1500, dtype=np.int8), categories=pd.Index([(2.2250738585072014e-308,) * 2400], dtype=object,
                                                               tupleize_cols=False))}), 4), "walked as a tree"),
    **{f"a 60x20 frame whose columns share one label of {what}": (
        lambda label=label: pickle.dumps(pd.DataFrame(np.zeros((60, 20), dtype=np.int8), columns=pd.Index(
            [label] * 20, dtype=object, tupleize_cols=False)), 4), "walked as a tree")
       for what, label in [("60,000 characters", "y" * 60_000), ("16,000 NULs nested 4 deep", (((("\x00" * 16_000,),),),))]},
    # pandas' printer makes each item of a range it shows, and each label of a range index.
    **{f"a 60x4 frame of {what} of 4,300-digit integers in each cell": (
        lambda cell=cell: pickle.dumps(pd.DataFrame({f"c{j}": [cell(range(BIG, BIG + 100))] * 60 for j in range(4)}), 4),
        "walked as a tree")
       for what, cell in [("a range", lambda r: r), ("a one-item list of a range", lambda r: [r])]},
    "20 references to a 60x8 frame under range indexes of 4,300-digit integers": (
        lambda: pickle.dumps([pd.DataFrame(np.zeros((60, 8), dtype=np.int8), index=pd.RangeIndex(BIG, BIG + 60),
                                           columns=pd.RangeIndex(BIG, BIG + 8))] * 20, 4), "walked as a tree"),
    **{f"32 references to a series under {what} with one label of 60,000 characters": (
        lambda index=index: pickle.dumps([pd.Series(np.zeros(60, dtype=np.int8), index=index(
            ["y" * 60_000] + [f"r{i}" for i in range(1, 60)]))] * 32, 4), "walked as a tree")
       for what, index in [("a categorical index", pd.CategoricalIndex),
                           ("a multi-index", lambda labels: pd.MultiIndex.from_arrays([labels, range(60)]))]},
    # pandas' JSON writer escapes each character past ASCII as \u00XX, some 150 ns each.
    "100 index labels of 1,000 accented letters beside 500 columns": (
        lambda: pickle.dumps(pd.DataFrame(np.zeros((100, 500), dtype=np.int8),
                                          index=["é" * 1000 + str(i) for i in range(100)]), 4), "walked as a tree"),
    "800 object cells of one text of 8,000 accented letters": (
        lambda text="é" * 8000: pickle.dumps(pd.DataFrame({f"c{j}": [text] * 40 for j in range(20)}, dtype=object), 4),
        "walked as a tree"),
    "5,000 categorical codes picking one category of 1,000 accented letters": (
        lambda: pickle.dumps(pd.DataFrame({"c": pd.Categorical.from_codes(
            np.zeros(5000, dtype=np.int8), categories=["é" * 1000, "x"])}), 4), "walked as a tree"),
    # pandas' printer has no guard against a cell that holds itself: three levels deep it shows
    # the whole with str at each of k**3 paths.
    **{f"{what} holding itself 10 times beside 10,000 integers, {where}": (
        lambda cell=cell, holder=holder: pickle.dumps(holder(cell()), 4), "walked as a tree")
       for what, cell in [("a list", lambda: (lambda cycle: cycle.extend([cycle] * 10 + [0] * 10_000) or cycle)([])),
                          ("a dict", lambda: (lambda cycle: cycle.update(
                              {**{i: cycle for i in range(10)}, "pad": list(range(10_000))}) or cycle)({}))]
       for where, holder in [("in a series cell", lambda cell: pd.Series(object_cells([cell]))),
                             ("as an index label", lambda cell: pd.Index(object_cells([cell, "b"]), dtype=object))]},
    # to_json writes each value of an index held as a cell value as the object it makes of it
    # (60-80 us a Period), and pandas' printer makes each interval of one it shows in a list.
    **{f"an object cell of {what}": (lambda cells=cells: pickle.dumps(pd.DataFrame({"a": object_cells(cells())}), 4),
                                     "walked as a tree")
       for what, cells in [
           ("10 period indexes over one array of 10,000 periods",
            lambda: (lambda days: [pd.PeriodIndex(days) for _ in range(10)])(
                pd.period_range("2000", periods=10_000, freq="D").array)),
           *((f"{holder} of 10 references to one period index of 10,000 periods",
              lambda hold=hold: [hold([pd.period_range("2000", periods=10_000, freq="D")] * 10)])
             for holder, hold in [("a list", list), ("a deque", collections.deque),
                                  ("an OrderedDict", lambda items: collections.OrderedDict(enumerate(items)))]),
           ("an estimator whose class_weight holds 60 references to one period index of 1,000 periods",
            lambda: [logistic_regression(class_weight={0: [pd.period_range("2000", periods=1_000, freq="D")] * 60})]),
           *((f"a list of a {what} of 220,000 codes over two durations", lambda make=make: [[make(
               pd.Categorical.from_codes(np.zeros(220_000, np.int8), categories=pd.to_timedelta(["1d", "2d"])))]])
             for what, make in [("categorical", lambda values: values), ("categorical index", pd.CategoricalIndex),
                                ("categorical series", pd.Series)]),
           # to_json writes a frame or series held so with its labels as keys, at every reference.
           *((f"a list of 40 references to a {what} under 8,000 {labels}", lambda make=make, index=index: [
               [make(index())] * 40])
             for what, make in [("frame", lambda index: pd.DataFrame({"a": np.zeros(len(index), np.int8)}, index=index)),
                                ("series", lambda index: pd.Series(np.zeros(len(index), np.int8), index=index))]
             for labels, index in [
                 ("intervals of dates", lambda: pd.IntervalIndex.from_breaks(pd.date_range("2000", periods=8_001, freq="h"))),
                 ("intervals of durations", lambda: pd.IntervalIndex.from_breaks(pd.to_timedelta(np.arange(8_001), "s")))]),
           ("a categorical index picking one Period 28,000 times",
            lambda: [pd.CategoricalIndex(pd.period_range("2000", periods=1, freq="D").repeat(28_000))]),
           ("a multi-index picking one Period 28,000 times",
            lambda: [pd.MultiIndex.from_arrays([pd.period_range("2000", periods=1, freq="D").repeat(28_000)])]),
           ("18 interval indexes over one array of 10,000 intervals of zoned dates",
            lambda: (lambda spans: [pd.IntervalIndex(spans) for _ in range(18)])(pd.IntervalIndex.from_breaks(
                pd.date_range("2000", periods=10_001, freq="h", tz=PLUS_ONE)).array)),
           ("a list of 10 references to a frame whose columns are 10,000 intervals of zoned dates",
            lambda: [[pd.DataFrame(columns=pd.IntervalIndex.from_breaks(
                pd.date_range("2000", periods=10_001, freq="h", tz=PLUS_ONE)))] * 10])]},
    "200 columns sharing one array of 10,000 zoned dates": (lambda: pickle.dumps(shared_columns(
        pd.date_range("2000", periods=10_000, freq="h", tz=PLUS_ONE).array, 200), 4), "walked as a tree"),
    "a forest whose estimator_params are a text array": (
        lambda: pickle.dumps(forest_with(estimator_params=np.array(["criterion", "max_depth"])), 4),
        "estimator_params are not its class's"),
    "an object-dtype numpy scalar": (
        lambda: (b"\x80\x02" + op_global("numpy.core.multiarray", "scalar") + pickle.dumps(np.dtype(object), 2)[2:-1]
                 + b"K\x01\x86R."), "a numpy scalar holds an object"),
}


BIG = 10**4300 - 10**4299  # 4,300 digits


def shared_columns(values, n):
    """A frame of `n` columns whose blocks all hold the one array `values`."""
    frame = pd.DataFrame({f"c{i}": values for i in range(n)})
    held = frame._mgr.blocks[0].values
    for block in frame._mgr.blocks:
        block.values = held
    return frame


def doubled(value, times):
    """`value` under `times` levels of lists holding the level below twice."""
    for _ in range(times):
        value = [value, value]
    return value


def in_lists(value, depth):
    """`value` under `depth` one-item lists."""
    for _ in range(depth):
        value = [value]
    return value


def logistic_regression(**params):
    from sklearn.linear_model import LogisticRegression

    return LogisticRegression(**params)


def forest_with(**entries):
    """A fitted forest of one stump with `entries` set as they are."""
    from sklearn.ensemble import RandomForestClassifier

    forest = RandomForestClassifier(n_estimators=1, max_depth=1, random_state=0).fit(*fitted_tree_data())
    forest.__dict__.update(entries)
    return forest


def numpy_value(dtype, data, as_array):
    """A one-item array, or a scalar, of `dtype` whose buffer is `data`, as numpy pickles them."""
    dtype = np.dtype(dtype)
    if as_array:
        return spliced(Reduce(np.core.multiarray._reconstruct, (np.ndarray, (0,), b"b"), (1, (1,), dtype, False, data)))
    return spliced(Reduce(np.core.multiarray.scalar, (dtype, data)))


TABLES = {"nesting": NESTING, "work": WORK, "dags": DAGS, "own objects": OWN_OBJECTS, "walks": WALKS, "codes": CODES,
          "shown": SHOWN, "memory": MEMORY, "sealed": SEALED, "refusals": REFUSALS}
CASES = [(t, c) for t, rows in TABLES.items() for c in sorted(rows)]
CHUNKS = 4  # the rows take minutes in one child: a few workers share them


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    """{case: (outcome, message)} of loading every row of the chunks asked for, warnings as errors, in one
    child a chunk unless one kills it."""
    def load(cases):
        found = load_each({case: TABLES[table][case][0]() for table, case in cases}, tmp_path_factory.mktemp("bounds"),
                          prelude="import warnings\nwarnings.simplefilter('error')\n")
        return {(table, case): found[case] for table, case in cases if case in found}

    return ChunkedOutcomes(CASES, CHUNKS, load)


@pytest.mark.parametrize("table, case", in_chunks(CASES, CHUNKS, "bounds"))
def test_a_row_past_a_bound_is_refused_naming_its_row(outcomes, table, case):
    outcome, message = outcomes.get((table, case), ("not reached", ""))
    assert outcome == "UnpicklingError" and TABLES[table][case][1] in message, (case, outcome, message)
    assert message.startswith(f"could not load stored pipeline {ROW_ID}: "), message


def test_an_array_where_a_check_expects_a_value_is_refused_without_a_warning():
    import warnings

    from ruvo_core.db import models

    blob = REFUSALS["a forest whose estimator_params are a text array"][0]()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(pickle.UnpicklingError, match="estimator_params are not its class's"):
            models.restricted_loads(blob)
    assert not [str(w.message) for w in caught if "comparison" in str(w.message)]


@pytest.mark.parametrize("value", [
    np.array(["NaT", "NaT"], dtype="M8"), np.datetime64("NaT"), np.array(["a\U0010ffff", "\ud800"]),
    np.array([("\u00e9", 1)], dtype=[("t", "U2"), ("n", "i4")]), np.str_("\U0010ffff"),
], ids=["dates of no unit", "a date of no unit", "text to U+10FFFF and a lone surrogate", "a record's text",
        "a text scalar"])
def test_genuine_text_and_undated_values_load(value):
    from ruvo_core.db import models

    assert pickle.dumps(models.restricted_loads(pickle.dumps(value, 4)), 4) == pickle.dumps(value, 4)


def test_a_genuine_namedtuple_key_and_decimal_still_load():
    from ruvo_core.biasparams import BiasParams
    from ruvo_core.db import models

    params = BiasParams("sex", 1, 0, 1, 0)
    value = {params: frozenset([params]), "price": Decimal("12.34"), "seed": 2**128 + 1, "tiny": Decimal("1E-40")}
    assert models.restricted_loads(pickle.dumps(value, 4)) == value


def test_objects_shared_within_the_budget_still_load():
    """Sharing is charged per reference, not refused: a list holding itself, an array
    ten entries share, a forest whose two members are one tree and 25 references to one
    series of 20,000 codes over integers load as stored."""
    from ruvo_core.db import models

    cycle = []
    cycle.append(cycle)
    x = fitted_tree_data()[0]
    value = {"cycle": cycle, "shared": [np.arange(1000.0)] * 10, "forest": forest_of_one_tree(members=2),
             "codes": pickle.loads(coded_labels("integer", 20_000, SHARED))}
    loaded = models.restricted_loads(pickle.dumps(value, 4))
    assert all(series is loaded["codes"][0] for series in loaded["codes"])
    pd.testing.assert_series_equal(loaded["codes"][0], value["codes"][0])
    assert loaded["cycle"][0] is loaded["cycle"]
    assert all(a is loaded["shared"][0] for a in loaded["shared"]) and loaded["shared"][0].sum() == 499500
    np.testing.assert_array_equal(loaded["forest"].predict_proba(x), value["forest"].predict_proba(x))


def test_boosting_whose_trees_share_its_random_state_loads():
    """Each stage's tree holds the boosting model's one RandomState as its random_state,
    which printing the tree shows as one object, not its 624-word key."""
    from sklearn.ensemble import GradientBoostingClassifier

    from ruvo_core.db import models

    x, y = fitted_tree_data()
    model = GradientBoostingClassifier(n_estimators=200, max_depth=1).fit(x, y)
    assert model.estimators_[0, 0].random_state is model.estimators_[-1, 0].random_state
    loaded = models.restricted_loads(pickle.dumps(model, 4))
    np.testing.assert_array_equal(loaded.predict_proba(x), model.predict_proba(x))


def trusted_meta(make):
    """What `make` builds of trusted meta-estimators over a tree (their parameters are not
    checked, what printing them costs is)."""
    def build():
        from sklearn.ensemble import StackingClassifier
        from sklearn.pipeline import Pipeline
        from sklearn.tree import DecisionTreeClassifier

        return make(Pipeline, StackingClassifier, DecisionTreeClassifier(max_depth=1))
    return build


def meta_levels(depth, wrap):
    def make(pipeline, stacking, tree):
        model = tree
        for _ in range(depth):
            model = wrap(pipeline, stacking, model)
        return model
    return make


TRUSTED_SHOWN = {
    "a frame in a pipeline's steps": (meta_levels(2, lambda p, s, m: p([("m", pd.DataFrame({"m": [m]}))])), "inside a"),
    "an object array in a stacking's estimators":
        (meta_levels(2, lambda p, s, m: s([("m", np.array([m, None], dtype=object))])), "inside a"),
    "a set in a stacking's final estimator": (meta_levels(2, lambda p, s, m: s([("m", m)], final_estimator={m})), "inside a"),
    "pipelines 5 deep": (meta_levels(5, lambda p, s, m: p([("m", m)])), "more than 4 deep"),
    "stackings 5 deep, two a level": (meta_levels(5, lambda p, s, m: s([("a", m), ("b", m)])), "more than 4 deep"),
    # A list in a parameter with a default is printed whole once more at each level.
    "stackings 4 deep, three in the final estimator's list a level":
        (meta_levels(4, lambda p, s, m: s([("a", m)], final_estimator=[m, m, m])), "walked as a tree"),
    "pipelines 4 deep, four steps a level": (meta_levels(4, lambda p, s, m: p([(f"s{i}", m) for i in range(4)])),
                                             "walked as a tree"),
}


@pytest.mark.parametrize("case", sorted(TRUSTED_SHOWN))
def test_trusted_estimators_nest_as_printing_them_allows(monkeypatch, case):
    from ruvo_core.db import models

    make, refusal = TRUSTED_SHOWN[case]
    monkeypatch.setattr(models, "TRUSTED_MODULES", ["sklearn.pipeline", "sklearn.ensemble._stacking"])
    with pytest.raises(pickle.UnpicklingError, match=refusal):
        models.restricted_loads(pickle.dumps(trusted_meta(make)(), 4))


def test_estimators_nested_as_genuine_work_nests_them_still_load(monkeypatch):
    """Inits up to 4 deep, and a search over a pipeline of a stacking of eight pipelines, fitted."""
    import warnings

    from sklearn.ensemble import StackingClassifier
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import MinMaxScaler, StandardScaler
    from sklearn.tree import DecisionTreeClassifier

    from ruvo_core.db import models

    for depth in (1, 2, 4):
        model = init_chain(depth)
        assert repr(models.restricted_loads(pickle.dumps(model, 4))) == repr(model)
    monkeypatch.setattr(models, "TRUSTED_MODULES", [
        "sklearn.model_selection._search", "sklearn.pipeline", "sklearn.preprocessing._data",
        "sklearn.ensemble._stacking", "sklearn.model_selection._split", "sklearn.metrics._scorer",
        "sklearn.utils._bunch"])
    stack = StackingClassifier([(f"p{i}", Pipeline([("s", StandardScaler()), ("m", MinMaxScaler()),
                                                     ("lr", LogisticRegression(C=1.0 + i))])) for i in range(8)])
    search = GridSearchCV(Pipeline([("s", StandardScaler()), ("st", stack)]),
                          {"st__final_estimator": [LogisticRegression(), DecisionTreeClassifier()]}, cv=2)
    x, y = fitted_tree_data(200)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        search.fit(x, y)
    loaded = models.restricted_loads(pickle.dumps(search, 4))
    assert repr(loaded) == repr(search)
    np.testing.assert_array_equal(loaded.predict_proba(x), search.predict_proba(x))


def test_genuine_categorical_columns_and_multi_indexes_still_load():
    """Codes count what they pick, within the budget: categories of text and numbers
    under 100,000 codes, a categorical index, a multi-index of a product and indexes over
    Periods load as stored."""
    from ruvo_core.db import models

    n = 100_000
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"sex": pd.Categorical(rng.choice(["Female", "Male"], n)),
                          "band": pd.Categorical(rng.integers(0, 9, n), ordered=True),
                          "state": pd.Categorical(rng.choice([f"state number {i}" for i in range(50)], n)),
                          "age": rng.integers(17, 90, n)})
    value = {"table": frame, "by": frame.set_index(["sex", "state"]),
             "index": pd.Series(range(n), index=pd.CategoricalIndex(frame["state"])),
             "product": pd.Series(0.5, index=pd.MultiIndex.from_product([["a", "b"], range(n // 2)]))}
    loaded = models.restricted_loads(pickle.dumps(value, 4))
    pd.testing.assert_frame_equal(loaded["table"], frame)
    pd.testing.assert_frame_equal(loaded["by"], value["by"])
    # An index writes its Periods out as text, and checking a multi-index hashes each level
    # label once: 30,000 days as a level or as categories load alone.
    days = pd.period_range("2000", periods=30_000, freq="D")
    value["days"] = pd.Series(0.5, index=pd.MultiIndex.from_arrays([days, range(len(days))]))
    value["day categories"] = pd.Series(0.5, index=pd.CategoricalIndex(days))
    for name in ("days", "day categories"):
        loaded[name] = models.restricted_loads(pickle.dumps(value[name], 4))
    for name in ("index", "product", "days", "day categories"):
        pd.testing.assert_series_equal(loaded[name], value[name])


@pytest.mark.parametrize("kind", sorted(set(LABELS) - {"integer"}))
def test_the_sample_table_with_a_categorical_column_of_each_label_kind_loads(kind):
    """The sample table (32,541 rows, its text columns categorical) with a column of 12
    labels of each kind pandas holds as a category, and that column again as objects (but for
    Periods), loads and round-trips, and so does the categorical column alone but for Periods (35 KB whose
    to_json writes a Period object at each code, 2.4 s)."""
    import ruvo_core
    from ruvo_core.db import models

    table = ruvo_core.load_sample("adult")
    table = table.astype({name: "category" for name in table.select_dtypes(object)})
    labels = LABELS[kind](12)
    codes = np.arange(len(table)) % len(labels)
    table[kind] = pd.Categorical.from_codes(codes, categories=labels)
    if kind != "Period":  # a Period object counts what to_json's walk of it takes, at each reference
        table[f"{kind} objects"] = table[kind].astype(object)
    for value in (table, table[[kind]]) if kind != "Period" else (table,):
        pd.testing.assert_frame_equal(models.restricted_loads(pickle.dumps(value, 4)), value)


# Genuine tables whose labels a frame's to_json copies at each row or column: long
# questions as column names, a text index beside many columns.
GENUINE_LABELS = {
    "100,000 answers to 20 questions of 200 characters": lambda: pd.DataFrame(
        np.random.default_rng(0).integers(0, 2, (100_000, 20)).astype(bool),
        columns=[f"question {i:03d}: " + "how often do you " * 12 for i in range(20)]),
    "20,000 customers by 200 features": lambda: pd.DataFrame(
        np.random.default_rng(0).random((20_000, 200)), index=[f"customer-{i:08d}" for i in range(20_000)]),
}


def described_table():
    columns = [f"measure {i:04d}" for i in range(2000)]
    return attributed(pd.DataFrame(np.zeros((1000, 2000)), columns=columns), {
        "source": "survey 2020",
        "codebook": {column: f"the {column} of each respondent, in centimetres, as taken at intake" for column in columns}})


def grid_search_results():
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import GridSearchCV

    x = np.random.default_rng(0).random((200, 3))
    search = GridSearchCV(LogisticRegression(), {"C": list(np.logspace(-3, 3, 50)), "penalty": ["l2", None]}, cv=3)
    return search.fit(x, np.arange(200) % 2).cv_results_


# Genuine values that a frame's attrs and a masked array's fill value charges meet.
GENUINE_EXTRAS = {
    "2,000 columns that the attrs describe": described_table,
    "a grid search's results (masked arrays of its parameters)": grid_search_results,
    "a million masked floats with a fill value": lambda: np.ma.masked_array(
        np.arange(1_000_000.0), mask=np.arange(1_000_000) % 3 == 0, fill_value=-1.0),
    # numpy's printer shows every value of these.
    "floats of every exponent, and a 60x20 frame of 100-character column labels": lambda: {
        "floats": [float(f"1.2345678901234567e{e}") for e in range(-307, 308)],
        "frame": pd.DataFrame(np.zeros((60, 20)), columns=[f"{i:03d}" + "y" * 97 for i in range(20)])},
    "a caller's settings nested seven deep, shared": lambda: {
        "grid": [{"C": [[0.1, 1.0, 10.0]] * 4, "penalty": [["l2"]] * 4}] * 8, "lists": in_lists(list(range(1000)), 7),
        "pairs": doubled(list(range(1000)), 5)},
    "an array of 1,000 records of 50 floats": lambda: {"records": np.frombuffer(
        np.random.default_rng(0).normal(size=50_000).tobytes(), [(f"f{i}", "f8") for i in range(50)]).copy()},
    "100 arrays of 1,000 floats, dates and integers each": lambda: {
        (i, kind): np.arange(1000).astype(kind) for i in range(100) for kind in ("f8", "M8[s]", "i8")},
    # numpy's printer shows every item of these by its repr.
    "an object array of 1,000 texts of 100 characters": lambda: {
        "texts": object_cells([f"{i:03d}" + "é" * 97 for i in range(1000)])},
    # pandas' printer shows the cells, columns and labels of these.
    "a frame of 60 rows and 100 complex columns": complex_frame,
    "a frame of 1,000 rows of short lists and tuples": lambda: pd.DataFrame({
        "a": object_cells([[i, i + 1] for i in range(1000)]), "b": object_cells([(i, str(i)) for i in range(1000)])}),
    "a frame of 1,000 rows of a categorical column of pairs under a multi-index of text": lambda: pd.DataFrame(
        {"a": pd.Categorical([(i % 7, i % 3) for i in range(1000)])},
        index=pd.MultiIndex.from_arrays([[f"group {i % 5}" for i in range(1000)], [f"id {i}" for i in range(1000)]])),
    "a frame of 32,000 rows of Cyrillic text, as objects and as a categorical, under Cyrillic labels": lambda: (
        lambda names: pd.DataFrame({"город": names, "категория": pd.Categorical(names)},
                                   index=[f"строка {i}" for i in range(len(names))]))(
        [f"Санкт-Петербург {i % 40}" for i in range(32_000)]),
    "a frame of 1,000 rows of lists nested five deep": lambda: pd.DataFrame(
        {"a": object_cells([[[[[i, [i, i + 1]]]]] for i in range(1000)])}),
    "a frame of 6 cells of a range of 4,300-digit integers, and one of 60 rows under range indexes of them": lambda: {
        "cells": pd.DataFrame({"c": [range(BIG, BIG + 100)] * 6}),
        "labels": pd.DataFrame(np.zeros((60, 8)), index=pd.RangeIndex(BIG, BIG + 60), columns=pd.RangeIndex(BIG, BIG + 8))},
    **{f"a frame of 60 rows under {what} with one label of 60,000 characters": lambda index=index: pd.DataFrame(
        {"a": range(60)}, index=index(["y" * 60_000] + [f"r{i}" for i in range(1, 60)]))
       for what, index in [("a categorical index", pd.CategoricalIndex),
                           ("a multi-index", lambda labels: pd.MultiIndex.from_arrays([labels, range(60)]))]},
    # Indexes held as cell values count each value as to_json writes it, columns of zoned dates each date.
    "a frame of 300 cells of three-label period, interval and zoned-date indexes": lambda: pd.DataFrame(
        {"a": object_cells([pd.period_range("2020", periods=3, freq="D"), pd.interval_range(0, 3),
                            pd.date_range("2020", periods=3, tz=PLUS_ONE)] * 100)}),
    "a frame of 100,000 zoned dates and integers": lambda: pd.DataFrame(
        {"at": pd.date_range("2020", periods=100_000, freq="min", tz=PLUS_ONE), "n": range(100_000)}),
    "a frame of 60 rows and 100 columns under a multi-index at 3 levels on each axis": lambda: pd.DataFrame(
        np.zeros((60, 100)), index=pd.MultiIndex.from_arrays([np.arange(60) % 3, np.arange(60) % 7, np.arange(60)]),
        columns=pd.MultiIndex.from_arrays([np.arange(100) % 3, np.arange(100) % 7, [f"c{i}" for i in range(100)]])),
}


@pytest.mark.parametrize("case", sorted(GENUINE_EXTRAS))
def test_genuine_attrs_and_masked_arrays_load(case):
    from ruvo_core.db import models

    def plain(value):
        if isinstance(value, dict):
            return {key: plain(item) for key, item in value.items()}
        if isinstance(value, np.ma.MaskedArray):
            return value.dtype, value.data.tolist(), value.mask.tolist(), value.fill_value
        if isinstance(value, pd.DataFrame):
            return plain(value.to_dict("list")), value.index.tolist(), value.attrs
        if isinstance(value, list):
            return [plain(item) for item in value]
        if isinstance(value, pd.Index):
            return type(value), value.dtype, value.tolist()
        return value.tolist() if isinstance(value, np.ndarray) else value

    value = GENUINE_EXTRAS[case]()
    assert plain(models.restricted_loads(pickle.dumps(value, 4))) == plain(value)


def one_object_cell(item):
    """An object array of `item` and 1, `item` set alone (numpy would make an index's labels)."""
    cells = np.empty(2, dtype=object)
    cells[0], cells[1] = item, 1
    return cells


def range_past_int64():
    return pd.RangeIndex(BIG, BIG + 3)


# pandas cannot make the labels of a range index whose bounds lie past int64, yet holds one
# as a multi-index level or as categories; a load reads neither's labels, as pickle does not.
RANGE_LEVELS_AND_CATEGORIES = {
    "a series under a multi-index with such a level": lambda: pd.Series(
        range(60), index=pd.MultiIndex(levels=[range_past_int64(), ["a", "b"]], codes=[[0, 1, 2] * 20, [0, 1, 0] * 20])),
    "a frame's categorical column over such categories": lambda: pd.DataFrame(
        {"a": pd.Categorical.from_codes([0, 1, 2] * 20, dtype=pd.CategoricalDtype(range_past_int64()))}),
    "a frame whose columns are a categorical index over such categories": lambda: pd.DataFrame(
        [[1, 2, 3]], columns=pd.CategoricalIndex(
            pd.Categorical.from_codes([0, 1, 2], dtype=pd.CategoricalDtype(range_past_int64())))),
    # A cell is shown by iterating it, which makes its labels: pandas' printer raises too.
    **{f"a frame's object cell holding {what} over such categories or level": lambda held=held: pd.DataFrame(
        {"c": one_object_cell(held())})
       for what, held in [
           ("a categorical index", lambda: pd.CategoricalIndex(
               pd.Categorical.from_codes([0, 1, 2], dtype=pd.CategoricalDtype(range_past_int64())))),
           ("a list of a categorical", lambda: [
               pd.Categorical.from_codes([0, 1, 2], dtype=pd.CategoricalDtype(range_past_int64()))]),
           ("a multi-index", lambda: pd.MultiIndex(levels=[range_past_int64()], codes=[[0, 1, 2]])),
           ("such a range index", range_past_int64), ("a list of such a range index", lambda: [range_past_int64()]),
           ("a list of a frame whose columns are such a range index", lambda: [
               pd.DataFrame(np.zeros((2, 3)), columns=range_past_int64())])]},
}


@pytest.mark.parametrize("case", sorted(RANGE_LEVELS_AND_CATEGORIES))
def test_range_levels_and_categories_past_int64_load_as_pickle_loads_them(case):
    blob = pickle.dumps(RANGE_LEVELS_AND_CATEGORIES[case](), 4)
    assert pickle.dumps(models_loads(blob), 4) == pickle.dumps(pickle.loads(blob), 4)


@pytest.mark.parametrize("case", sorted(GENUINE_LABELS))
def test_genuine_tables_with_long_labels_load(case):
    from ruvo_core.db import models

    table = GENUINE_LABELS[case]()
    pd.testing.assert_frame_equal(models.restricted_loads(pickle.dumps(table, 4)), table)


def models_loads(blob):
    from ruvo_core.db import models

    return models.restricted_loads(blob)


# The work budget is 2**22 units plus 16 for each byte of the row, and the memory budget 64 MiB
# plus 64 bytes for each byte: the floor adds to what the row's size buys. The rows below are
# past both what their size buys alone and the floor alone; the first of each pair is within the sum.
def references_to_one_mebibyte(count):
    """A list holding one 1 MiB bytes object `count` times."""
    return pickle.dumps([bytes(1 << 20)] * count, 4)


def units_of_references_to_one_mebibyte(count):
    """1 + count x (1 + 2**17) units as a tree, and its repr copies each b'\x00...' (4 characters a
    byte) with its ", " into its own text, 16 characters a unit."""
    return 1 + count * (1 + 2**17) + (2 + count * (3 + 4 * 2**20 + 2)) // 16


def test_the_work_budget_is_its_floor_plus_16_units_a_byte():
    within, past = references_to_one_mebibyte(53), references_to_one_mebibyte(54)
    assert 16 * len(within) < units_of_references_to_one_mebibyte(53) <= 16 * len(within) + 2**22
    assert units_of_references_to_one_mebibyte(54) > 16 * len(past) + 2**22
    assert len(models_loads(within)) == 53
    with pytest.raises(pickle.UnpicklingError, match=f"counts more than {16 * len(past) + 2**22} units"):
        models_loads(past)


def empty_sets(count):
    return b"\x80\x04" + b"\x8f" * count + b"."


def test_the_memory_budget_is_its_floor_plus_64_bytes_a_byte():
    each = sys.getsizeof(set())  # the least an empty set is charged
    within, past = empty_sets(370_000), empty_sets(480_000)
    assert each * 370_000 > max(64 * len(within), 64 << 20)
    assert each * 480_000 > 64 * len(past) + (64 << 20)
    assert models_loads(within) == set()
    with pytest.raises(pickle.UnpicklingError, match="more memory than its size accounts for"):
        models_loads(past)


# Every form in which a row spells out an integer or a Decimal, at the edge of 4,300
# digits. Text is made from digits, never by str() of a long integer (which Python limits).
def nines(digits, sign):
    return ("-" if sign < 0 else "") + "9" * digits


def as_long4(digits, sign):
    return b"\x80\x02" + long4(sign * (10**digits - 1)) + b"."


def as_long1(digits, sign):
    value = sign * (10**digits - 1)
    raw = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
    return b"\x80\x02\x8a" + bytes([len(raw)]) + raw + b"."


def as_long_text(digits, sign):
    return b"\x80\x02L" + nines(digits, sign).encode() + b"L\n."


def as_int_text(digits, sign):
    return b"\x80\x02I" + nines(digits, sign).encode() + b"\n."


def as_decimal_digits(digits, sign):
    return decimal_of(op_text(nines(digits, sign)))


def as_decimal_fraction(digits, sign):
    return decimal_of(op_text(("-" if sign < 0 else "") + "0." + "9" * digits))


def as_decimal_exponent(exponent, sign):
    return decimal_of(op_text(f"{'-' if sign < 0 else ''}1.5E{exponent}"))


def as_decimal_negative_exponent(exponent, sign):
    return decimal_of(op_text(f"{'-' if sign < 0 else ''}1.5E-{exponent}"))


INTEGER_FORMS = [as_long4, as_long_text, as_int_text]
DECIMAL_FORMS = [as_decimal_digits, as_decimal_fraction, as_decimal_exponent, as_decimal_negative_exponent]


@pytest.mark.parametrize("sign", [1, -1], ids=["positive", "negative"])
@pytest.mark.parametrize("form", INTEGER_FORMS + DECIMAL_FORMS, ids=lambda form: form.__name__[3:])
@pytest.mark.parametrize("digits", [4300, 4301])
def test_a_number_has_at_most_4300_digits_in_every_form(digits, form, sign):
    blob = form(digits, sign)
    if digits > 4300:
        refusal = "Decimal of more than 4300 digits" if form in DECIMAL_FORMS else "integer of more than 4300 digits"
        with pytest.raises(pickle.UnpicklingError, match=refusal):
            models_loads(blob)
        return
    loaded = models_loads(blob)
    if form in INTEGER_FORMS:
        assert loaded == sign * (10**digits - 1)
    else:
        assert loaded == pickle.loads(blob)


@pytest.mark.parametrize("sign", [1, -1], ids=["positive", "negative"])
def test_the_longest_one_byte_length_integer_loads(sign):
    # LONG1 holds at most 255 bytes (613 digits of nines).
    assert models_loads(as_long1(613, sign)) == sign * (10**613 - 1)
