"""Changes aimed at the edges of the loader's checks, each kind seeded and described in
one line that starts with its kind:

  nests           tuples, frozensets, lists, dicts and tuple or dict subclasses (a
                  package class such as BiasParams, OrderedDict) nested up to a million
                  deep, as a dict key, a frozenset item or a value
  big ints        integers of hundreds of KB, alone or handed to Decimal, range, complex
  memo edits      a dict or list an object holds, changed by a later opcode through the
                  memo after the object got its state
  class counts    class, feature and output counts of estimators and trees, and arrays
                  whose widths follow them (estimators_, classes_, coef_, _n_support...)
  threads         thread counts (n_jobs, nthread...) of wrappers, estimators and boosters
  booster counts  iteration, tree, class, feature and parallel-tree counts of boosters
  lazy lengths    ranges, RangeIndex axes and categories or levels of 10**10 and more
  pandas claims   frequencies the values do not follow, repeated categories, codes past
                  the categories, intervals whose ends are swapped
  step callables  other callables the loader may allow where a step holds a function
  hidden methods  instance attributes named like a method of the object's class

Changes whose harm shows only when a loaded pipeline is used are in use_mutations.
"""
import collections
import datetime
import decimal
import importlib
import pickle
import types

import numpy as np
import pandas as pd

import object_mutations
from object_mutations import another, show
from reduce_graph import Raw, Reduce, Unrepresentable, child, render

# ---------------------------------------------------------------- places


class Place:
    """holder[key], the value it holds, its path and the slot it belongs to."""

    __slots__ = ("holder", "key", "path", "value", "slot")

    def __init__(self, holder, key, path, value, slot):
        self.holder, self.key, self.path, self.value, self.slot = holder, key, path, value, slot

    @property
    def name(self):
        return self.key[1] if self.key[0] == "v" else None


def places(graph):
    """Every place of the graph, the items of a list each on its own (cached on the graph)."""
    found = getattr(graph, "edge_places", None)
    if found is None:
        found = []
        for slot in graph.slots:
            if slot.key == ("i", None):
                for i, item in enumerate(slot.holder):
                    found.append(Place(slot.holder, ("i", i), (slot.path[0], ("i", i)), item, slot))
            else:
                found.append(Place(slot.holder, slot.key, slot.path, child(slot.holder, slot.key), slot))
        graph.edge_places = found
        held = graph.edge_held = collections.defaultdict(list)
        for place in found:
            held[id(place.value)].append(place)
    return found


def held_at(graph, node):
    places(graph)
    return graph.edge_held.get(id(node), [])


class Absent(Unrepresentable):
    """The pipeline holds nothing a kind of change needs (no booster, say)."""


def choose(items, what):
    if not items:
        raise Absent(f"no {what} in this pipeline")
    return items


def put(overrides, place, new):
    overrides[(id(place.holder), place.key)] = new


def line(kind, place, new, note=""):
    return f"[{kind}] {render(place.path)}: {show(place.value)} -> {show(new)}{note}"


def real_class(graph, node):
    """The class a reduced template stands for."""
    obj = graph.original.get(id(node))
    if obj is not None:
        return type(obj)
    if getattr(node.fn, "__name__", None) == "__newobj__" and type(node.args) is tuple and node.args:
        return node.args[0]
    return None


def dict_state(node):
    """The instance dict of a template's state, or None."""
    state = node.state
    if type(state) is tuple and len(state) == 2 and type(state[0]) is dict:
        state = state[0]
    return state if type(state) is dict else None


def with_state(node, state):
    """The template's state with its instance dict replaced."""
    old = node.state
    return (state, old[1]) if type(old) is tuple else state


def reduced(graph, libraries=None):
    """Reduced templates outside XGBoost models, optionally of the given libraries."""
    return [n for n in graph.nodes[None] if type(n) is Reduce and n.origin is None
            and (libraries is None or n.library in libraries)]


# ---------------------------------------------------------------- opcodes

MARK, STOP, POP, TUPLE, TUPLE1, EMPTY_TUPLE = b"(", b".", b"0", b"t", b"\x85", b")"
EMPTY_LIST, APPEND, EMPTY_DICT, SETITEM, FROZENSET, NEWOBJ, REDUCE, NONE = \
    b"]", b"a", b"}", b"s", b"\x91", b"\x81", b"R", b"N"


def ops(value):
    """The opcodes of a plain value, without the protocol header, STOP or memo."""
    import io

    out = io.BytesIO()
    pickler = pickle.Pickler(out, 2)
    pickler.fast = True
    pickler.dump(value)
    return out.getvalue()[2:-1]


def atom(value):
    """A part that pushes a value pickled before: its opcodes if the pickler does not
    memoize its type, else its memo opcode."""
    return ops(value) if type(value) in (int, float, bool, type(None)) else ("get", value)


# ---------------------------------------------------------------- nests

DEPTHS = [3_000, 60_000, 250_000, 1_000_000]
ROW = 4_000_000  # bytes a nest may take, so that the row stays one a database would hold


def tuple_classes(graph):
    """(class, fields) of instances of tuple subclasses in the graph (BiasParams...)."""
    found = {}
    for node in reduced(graph):
        if getattr(node.fn, "__name__", None) == "__newobj__" and type(node.args) is tuple and node.args \
                and isinstance(node.args[0], type) and issubclass(node.args[0], tuple) and node.args[0] is not tuple:
            found.setdefault(node.args[0], node.args[1:])
    return sorted(found.items(), key=lambda item: item[0].__qualname__)


def nest_forms(graph):
    return ["tuple", "frozenset", "list", "dict", "OrderedDict"] + \
        [cls.__qualname__ for cls, fields in tuple_classes(graph) if fields]


def nest(graph, depth, rng, form=None):
    """A Raw value nested `depth` deep (fewer if the row would pass ROW bytes), and its
    description."""
    form = form or rng.choice(nest_forms(graph))
    key = ops("k")
    classes = dict(tuple_classes(graph))
    per_level = {"tuple": 1, "frozenset": 2, "list": 2, "dict": 5, "OrderedDict": 10}
    depth = min(depth, ROW // per_level.get(form, 5 * len(next((f for c, f in classes.items()
                                                                if c.__qualname__ == form), ())) + 8))
    # `depth` containers, the innermost empty (or holding None, or the genuine fields).
    if form == "tuple":
        parts = [EMPTY_TUPLE, ("repeat", [TUPLE1], depth - 1)]
    elif form == "frozenset":
        parts = [("repeat", [MARK], depth), ("repeat", [FROZENSET], depth)]
    elif form == "list":
        parts = [("repeat", [EMPTY_LIST], depth), ("repeat", [APPEND], depth - 1)]
    elif form == "dict":
        parts = [("repeat", [EMPTY_DICT + key], depth), NONE, ("repeat", [SETITEM], depth)]
    elif form == "OrderedDict":
        parts = [("save", collections.OrderedDict), POP,
                 ("repeat", [("get", collections.OrderedDict), EMPTY_TUPLE + REDUCE + key], depth), NONE,
                 ("repeat", [SETITEM], depth)]
    else:
        cls, fields = next((c, f) for c, f in tuple_classes(graph) if c.__qualname__ == form)
        # Each level is cls(inner, *other fields): the classes and marks first, then
        # the innermost instance, then the other fields and NEWOBJ of every level.
        parts = [("save", cls), POP, ("repeat", [("get", cls), MARK], depth)]
        parts += [("save", f) for f in fields] + [TUPLE + NEWOBJ]
        parts += [("repeat", [atom(f) for f in fields[1:]] + [TUPLE + NEWOBJ], depth - 1)]
    return Raw(parts, f"{form} nested {depth} deep"), f"{form} nested {depth} deep"


def nests(graph, overrides, rng):
    depth = rng.choice(DEPTHS)
    raw, what = nest(graph, depth, rng)
    how = rng.choice(["key", "frozenset key", "value", "frozenset value"])
    if how.endswith("key"):
        place = rng.choice(choose([p for p in places(graph) if type(p.value) is dict and p.slot.realm is None],
                                  "dict"))
        key = raw if how == "key" else frozenset([raw])
        new = dict(place.value)
        new[key] = rng.choice([None, 0, "x"])
        put(overrides, place, new)
        return f"[nests] {render(place.path)}: one more key, {'a frozenset of ' if how != 'key' else ''}{what}"
    # Tuple-subclass instances (BiasParams) are replaced first of all.
    held = [p for p in places(graph) if p.slot.realm is None and type(p.value) is Reduce
            and p.value.origin is None and isinstance(real_class(graph, p.value), type)
            and issubclass(real_class(graph, p.value), tuple)]
    if not held or rng.random() < 0.5:
        held = [p for p in places(graph) if p.slot.realm is None and p.key[0] != "f"]
    place = rng.choice(choose(held, "place"))
    new = raw if how == "value" else frozenset([raw])
    put(overrides, place, new)
    return line("nests", place, new, f" ({'a frozenset of ' if how != 'value' else ''}{what})")


# ---------------------------------------------------------------- big integers

BYTES = [40_000, 150_000, 500_000]


def big_ints(graph, overrides, rng):
    size = rng.choice(BYTES)
    big = rng.choice([1, -1]) * ((1 << (8 * size - 1)) - 12345)
    digits = "9" * (size * 12 // 5)
    forms = {
        "int": lambda: big,
        "Decimal(int)": lambda: Reduce(decimal.Decimal, (big,), label="Decimal", library="python"),
        "Decimal(text)": lambda: Reduce(decimal.Decimal, (digits,), label="Decimal", library="python"),
        "range(int)": lambda: Reduce(range, (big,), label="range", library="python"),
        "complex(int)": lambda: Reduce(complex, (big,), label="complex", library="python"),
        "timedelta(int)": lambda: Reduce(datetime.timedelta, (0, 0, big), label="timedelta", library="python"),
    }
    form = rng.choice(sorted(forms))
    pool = [p for p in places(graph) if p.slot.realm is None and type(p.value) in (int, float, str)
            and p.key[0] != "f"]
    place = rng.choice(choose(pool, "number or text"))
    new = forms[form]()
    put(overrides, place, new)
    return line("big ints", place, new, f" ({form}, {size} bytes)")


# ---------------------------------------------------------------- changes through the memo

AFTER_KEYS = ["_reso", "_freq", "_cache", "_dtype", "_ndarray", "_mgr", "_data", "_codes", "_items", "dtype",
              "classes_", "n_classes_", "_n_support", "n_jobs", "nthread", "best_iteration", "predict",
              "__len__", "values", "_typ", "freq", "name"]
AFTER_VALUES = [99, -1, 0, 2**31 - 1, 2**63 - 1, 10**12, None, "x", float("nan"), (), [], {}]


def containers(value, path, depth=3):
    """(container, path) of the dicts and lists in a state, not inside other objects."""
    found = []
    t = type(value)
    if t in (dict, list):
        found.append((value, path))
    if depth and t in (dict, list, tuple):
        items = value.items() if t is dict else enumerate(value)
        for k, v in items:
            found += containers(v, f"{path}[{object_mutations.show(k, 20)}]", depth - 1)
    return found


def memo_edits(graph, overrides, rng):
    pool = [n for n in reduced(graph) if held_at(graph, n) and (dict_state(n) is not None or any(
        type(v) in (dict, list) for v in (n.state, n.args) + (tuple(n.args) if type(n.args) is tuple else ())))]
    node = rng.choice(choose(pool, "object"))
    found = containers(node.state, ".state") + containers(node.args, ".args")
    state = dict_state(node)
    if state is not None and (not found or rng.random() < 0.3):
        # A dict the object keeps (a pandas array's _cache), added to its state.
        name = rng.choice(["_cache", "_attrs", "_data", "attrs"])
        fresh = {}
        overrides[(id(node), ("f", "state"))] = with_state(node, {**state, name: fresh})
        found = [(fresh, f".state[{name!r}] (added)")]
    if not found:
        raise Unrepresentable("no dict or list in this object")
    container, where = rng.choice(found)
    parts, notes = [("save", node)], []
    for _ in range(rng.randint(1, 3)):
        value = rng.choice(AFTER_VALUES + [another(graph, None, rng), rng.choice(object_mutations.INTS)])
        if type(container) is dict:
            keys = list(container)
            key = rng.choice(keys) if keys and rng.random() < 0.5 else rng.choice(AFTER_KEYS + keys)
        elif container and rng.random() < 0.5:
            key = rng.randrange(len(container))
        else:
            key = None
        if key is None:
            parts += [("get", container), ("save", value), APPEND + POP]
            notes.append(f".append({show(value, 30)})")
        else:
            parts += [("get", container), ("save", key), ("save", value), SETITEM + POP]
            notes.append(f"[{show(key, 30)}] = {show(value, 30)}")
    place = rng.choice(held_at(graph, node))
    put(overrides, place, Raw(parts, node.label))
    return f"[memo edits] {render(place.path)}: after <{node.label}> got its state, {where}" + ", ".join(notes)


# ---------------------------------------------------------------- counts against arrays

COUNTS = {"n_classes_", "n_features_in_", "n_outputs_", "n_estimators", "n_features_", "max_features_",
          "node_count", "max_depth", "n_iter_", "n_support_", "_n_support", "classes_", "coef_", "intercept_",
          "_intercept_", "estimators_", "support_", "support_vectors_", "dual_coef_", "_dual_coef_",
          "probA_", "probB_", "_probA", "_probB", "class_weight_", "feature_importances_", "fit_status_",
          "shape_fit_", "_gamma", "class_count_", "n_trees_per_iteration_", "_predictors", "train_score_",
          "oob_improvement_", "init_", "estimators_samples_", "n_classes"}
SUMS = {"n_support_", "_n_support"}
# What predict and a warm-started fit hand to native code by these counts: drawn half the time.
NATIVE = {"_n_support", "estimators_", "classes_", "n_classes_", "coef_", "intercept_", "_dual_coef_",
          "support_", "_intercept_", "_probA", "_probB"}


def widths(n):
    return sorted({0, 1, max(n - 1, 0), n + 1, 2 * n + 1, 4000, 100_000} - {n})


def other_count(old, rng):
    return rng.choice(sorted({0, 1, 2, old - 1, old + 1, 2 * old + 1, 4000, 100_000, 2**31 - 1, -1} - {old}))


def class_counts(graph, overrides, rng):
    pool = [p for p in places(graph) if p.slot.realm is None and (
        (p.name in COUNTS and p.slot.owner[0] in ("sklearn", "xgboost", "ruvo_core"))
        or (p.slot.owner[1] == "Tree" and type(p.holder) is tuple))]
    # Each (class, name) as likely as any other, so that a forest's hundred trees do not
    # drown an SVC's one _n_support.
    groups = collections.defaultdict(list)
    for p in choose(pool, "estimator count"):
        groups[(p.slot.owner[1], p.name, p.name in NATIVE)].append(p)
    native = sorted(g for g in groups if g[2])
    group = rng.choice(native if native and rng.random() < 0.5 else sorted(groups, key=str))
    place = rng.choice(groups[group])
    old, t = place.value, type(place.value)
    if t is int:
        new = other_count(old, rng)
        put(overrides, place, new)
        return line("class counts", place, new)
    if t is list:
        n = len(old)
        w = rng.choice(widths(n))
        new = [old[i % n] for i in range(w)] if n else [None] * w
        put(overrides, place, new)
        return line("class counts", place, new, f" ({w} items instead of {n})")
    if t is not Reduce or old.origin is None:
        raise Unrepresentable("not a count")
    a = old.origin
    n = a.shape[0] if a.ndim else 1
    w = rng.choice(widths(n))
    if place.name in SUMS and a.ndim == 1 and a.dtype.kind in "iu":
        b = np.zeros(w, a.dtype)
        if w:
            b[0] = a.sum()
        how = f"{w} entries, same sum"
    else:
        axis = rng.randrange(a.ndim) if a.ndim else 0
        b = a.reshape(1) if a.ndim == 0 else a
        n = b.shape[axis]
        rows = b.size // n if n else 1
        w = min(w, max(1, 4_000_000 // max(rows, 1)))
        b = np.take(b, np.arange(w) % n, axis=axis) if n else np.zeros(b.shape[:axis] + (w,) + b.shape[axis + 1:],
                                                                          b.dtype)
        how = f"{w} along axis {axis} instead of {n}"
    new = graph.template(np.array(b, copy=True))
    put(overrides, place, new)
    return line("class counts", place, new, f" ({how})")


# ---------------------------------------------------------------- thread counts

THREAD_NAMES = {"n_jobs", "nthread", "n_threads", "num_threads", "nthreads", "_n_threads"}
THREADS = [1000, 1024, 1025, 4096, 100_000, 2**31 - 1, 2**63 - 1, -1, -2, -1000, -100_000]


def in_kind(old, value):
    return str(value) if type(old) is str else value


def threads(graph, overrides, rng):
    value = rng.choice(THREADS)
    pool = [p for p in places(graph) if p.name in THREAD_NAMES]
    if pool and rng.random() < 0.7:
        place = rng.choice(pool)
        new = in_kind(place.value, value)
        put(overrides, place, new)
        return line("threads", place, new)
    # A thread count where the genuine object has none: estimators, and the wrapper's kwargs.
    nodes = [n for n in reduced(graph, ("sklearn", "xgboost", "ruvo_core")) if dict_state(n) is not None
             and held_at(graph, n)]
    node = rng.choice(choose(nodes, "estimator"))
    state = dict_state(node)
    name = rng.choice(sorted(THREAD_NAMES))
    if type(state.get("kwargs")) is dict and rng.random() < 0.5:
        state = {**state, "kwargs": {**state["kwargs"], name: value}}
        where = "kwargs"
    else:
        state = {**state, name: value}
        where = "state"
    overrides[(id(node), ("f", "state"))] = with_state(node, state)
    return f"[threads] {render(held_at(graph, node)[0].path)}: {name} = {value} added to its {where}"


# ---------------------------------------------------------------- booster counts

BOOSTER_COUNTS = {"best_iteration", "best_ntree_limit", "num_class", "num_parallel_tree", "num_feature",
                  "num_trees", "num_target", "size_leaf_vector", "num_nodes", "num_deleted", "n_classes_",
                  "n_estimators", "num_roots", "best_score"}


def booster_counts(graph, overrides, rng):
    models = [m for m in graph.nodes if m is not None]
    pool = [p for p in places(graph) if p.name in BOOSTER_COUNTS and (p.slot.realm is not None or p.slot.owner[0] in
                                                                      ("xgboost",))]
    tree_info = [p for p in places(graph) if p.name == "tree_info" and p.slot.realm is not None]
    if tree_info and rng.random() < 0.15:
        place = rng.choice(tree_info)
        group = rng.choice([1, 2, 3, 1000, -1, 2**31 - 1])
        new = object_mutations.like(place.value, [group] * len(place.value))
        put(overrides, place, new)
        return line("booster counts", place, new, f" (every tree in group {group})")
    if models and rng.random() < 0.2:
        # best_iteration where the booster has none, as an attribute.
        holders = [p for p in places(graph) if p.name == "attributes" and type(p.value) is dict]
        if holders:
            place = rng.choice(holders)
            value = str(rng.choice([1000, 2**31 - 1, -1, 0]))
            new = {**place.value, rng.choice(["best_iteration", "best_ntree_limit"]): value}
            put(overrides, place, new)
            return line("booster counts", place, new, f" (attributes {sorted(new)} at {value})")
    place = rng.choice(choose(pool, "booster count"))
    try:
        old = int(float(place.value))
    except (TypeError, ValueError, OverflowError):
        old = 0
    value = rng.choice(sorted({0, 1, 2, 3, old - 1, old + 1, 2 * old + 1, 1000, 65536, 20_000_000, 100_000_000,
                               2**31 - 1, 2**32, -1} - {old}))
    new = in_kind(place.value, value)
    put(overrides, place, new)
    return line("booster counts", place, new)


# ---------------------------------------------------------------- pandas objects

PANDAS = (pd.DataFrame, pd.Series, pd.Index)
BIG = [10**10, 10**12, 2**62]


def pandas_place(graph, rng):
    """A place holding a DataFrame, Series or Index of the graph, and the real object."""
    pool = [p for p in places(graph) if p.slot.realm is None and type(p.value) is Reduce
            and isinstance(graph.original.get(id(p.value)), PANDAS)]
    place = rng.choice(choose(pool, "pandas object"))
    return place, graph.original[id(place.value)]


def huge_categories(n, rng):
    return pd.Categorical.from_codes(np.zeros(n, np.int64), categories=pd.RangeIndex(rng.choice(BIG[:2])))


def lazy(obj, rng):
    """(an object like `obj` whose lazy length is huge, what it is)."""
    n = len(obj)
    big = rng.choice(BIG)
    if isinstance(obj, pd.DataFrame):
        what = rng.choice(["index", "column", "categories index"])
        if what == "index":
            return pd.DataFrame(index=pd.RangeIndex(big)), f"DataFrame(index=RangeIndex({big}))"
        out = obj.copy()
        if what == "column" and len(out.columns):
            cat = huge_categories(n, rng)
            out[out.columns[0]] = cat
            return out, f"column {out.columns[0]!r} with categories RangeIndex({len(cat.categories)})"
        out.index = pd.CategoricalIndex(huge_categories(n, rng))
        return out, "index of categories RangeIndex(...)"
    if isinstance(obj, pd.Series):
        cat = huge_categories(n, rng)
        return pd.Series(cat, index=obj.index, name=obj.name), f"categories RangeIndex({len(cat.categories)})"
    what = rng.choice(["range", "categories", "level"])
    if what == "range":
        return pd.RangeIndex(big), f"RangeIndex({big})"
    if what == "categories":
        cat = huge_categories(n, rng)
        return pd.CategoricalIndex(cat), f"CategoricalIndex of categories RangeIndex({len(cat.categories)})"
    level = pd.RangeIndex(rng.choice(BIG[:2]))
    return pd.MultiIndex(levels=[level], codes=[np.zeros(n, np.int64)], verify_integrity=False), \
        f"MultiIndex of level RangeIndex({len(level)})"


def lazy_lengths(graph, overrides, rng):
    try:
        if rng.random() < 0.2:
            raise Absent("a value anywhere")
        place, real = pandas_place(graph, rng)
        obj, what = lazy(real, rng)
    except Absent:
        # A range or a lazy index where any value stands.
        place = rng.choice(choose([p for p in places(graph) if p.slot.realm is None and p.key[0] != "f"], "place"))
        big = rng.choice(BIG)
        obj, what = rng.choice([(range(big), f"range({big})"), (pd.RangeIndex(big), f"RangeIndex({big})"),
                                (pd.DataFrame(index=pd.RangeIndex(big)), f"DataFrame(index=RangeIndex({big}))")])
    new = graph.template(obj)
    put(overrides, place, new)
    return line("lazy lengths", place, new, f" ({what})")


def lying_times(n, rng, kind="M"):
    """n times a frequency claims to follow, the last one far off."""
    from pandas.core.arrays import DatetimeArray, TimedeltaArray
    from pandas.tseries.frequencies import to_offset

    freq = rng.choice(["S", "D"])
    step = to_offset(freq).nanos
    values = np.arange(max(n, 2), dtype=np.int64) * step + (1_600_000_000 * 10**9 if kind == "M" else 0)
    gap = rng.choice([10**5, 10**8, 5 * 10**9])
    values[-1] += gap * 10**9
    if kind == "M":
        arr = DatetimeArray._simple_new(values.view("M8[ns]"), freq=to_offset(freq), dtype=np.dtype("M8[ns]"))
        return pd.DatetimeIndex._simple_new(arr), f"DatetimeIndex of freq {freq} whose last value is {gap} s off"
    arr = TimedeltaArray._simple_new(values.view("m8[ns]"), freq=to_offset(freq), dtype=np.dtype("m8[ns]"))
    return pd.TimedeltaIndex._simple_new(arr), f"TimedeltaIndex of freq {freq} whose last value is {gap} s off"


def lying_values(n, rng):
    """(values of length n that break what their public constructor checks, what)."""
    what = rng.choice(["repeated categories", "codes past the categories", "swapped intervals"])
    if what == "swapped intervals":
        good = pd.arrays.IntervalArray.from_breaks(np.arange(n + 1))
        return pd.arrays.IntervalArray._simple_new(good.right, good.left, closed="right", verify_integrity=False), what
    cat = pd.Categorical.from_codes(np.zeros(n, np.int64), categories=["a", "b", "c"])
    if what == "repeated categories":
        cat.dtype._categories = pd.Index(["a", "a", "b"])
        return cat, what
    return cat._from_backing_data(np.full(n, rng.choice([3, 100, -5]), np.int8)), what


def pandas_claims(graph, overrides, rng):
    try:
        place, real = pandas_place(graph, rng)
    except Absent:
        # No pandas object in this pipeline: a lying index where any value stands.
        place = rng.choice(choose([p for p in places(graph) if p.slot.realm is None and p.key[0] != "f"], "place"))
        real = pd.Index([0, 1, 2])
    n = len(real)
    try:
        if isinstance(real, pd.Index) or n < 2 or rng.random() < 0.5:
            index, what = lying_times(n, rng, rng.choice("Mm"))
            if isinstance(real, pd.Index) or n < 2:
                obj = index
            else:
                obj = real.copy()
                obj.index = index
        else:
            values, what = lying_values(n, rng)
            if isinstance(real, pd.Series):
                obj = pd.Series(values, index=real.index, name=real.name)
            else:
                obj = real.copy()
                obj[real.columns[0] if len(real.columns) and rng.random() < 0.5 else "claimed"] = values
    except (ValueError, TypeError) as error:
        raise Unrepresentable(f"pandas refused the claim: {error}") from None
    new = graph.template(obj)
    put(overrides, place, new)
    return line("pandas claims", place, new, f" ({what})")


# ---------------------------------------------------------------- callables

NAMED = [("numpy", "mean"), ("numpy", "corrcoef"), ("numpy", "ndarray"), ("numpy", "dtype"),
         ("numpy.core.multiarray", "_reconstruct"), ("numpy.core.multiarray", "scalar"),
         ("numpy.core.numeric", "_frombuffer"), ("numpy.ma.core", "_mareconstruct"),
         ("numpy.random._pickle", "__bit_generator_ctor"), ("builtins", "range"), ("builtins", "complex"),
         ("builtins", "bytearray"), ("builtins", "object"), ("builtins", "list"), ("builtins", "dict"),
         ("builtins", "set"), ("builtins", "frozenset"), ("builtins", "slice"), ("builtins", "getattr"),
         ("decimal", "Decimal"), ("datetime", "timedelta"), ("datetime", "datetime"), ("uuid", "UUID"),
         ("logging", "getLogger"), ("collections", "OrderedDict"), ("collections", "Counter"),
         ("collections", "deque"), ("collections", "defaultdict"), ("copyreg", "__newobj__"),
         ("_codecs", "encode"), ("pandas.core.frame", "DataFrame"), ("pandas.core.series", "Series"),
         ("pandas.core.indexes.base", "_new_Index"), ("pandas.core.indexes.range", "RangeIndex"),
         ("pandas._libs.interval", "Interval"), ("pandas._libs.tslibs.period", "Period"),
         ("pandas._libs.internals", "_unpickle_block"), ("sklearn.tree._tree", "Tree"),
         ("sklearn.neighbors._kd_tree", "KDTree"), ("sklearn.svm._classes", "SVC"),
         ("sklearn.linear_model._logistic", "LogisticRegression"), ("xgboost.core", "Booster")]
_CALLABLES = []


def callables():
    """Callables a row may name: those above and the package's own public ones, each one
    that pickles by its name."""
    if not _CALLABLES:
        import ruvo_core

        found = []
        for module, name in NAMED:
            try:
                found.append(getattr(importlib.import_module(module), name))
            except (ImportError, AttributeError):
                pass
        found += [getattr(ruvo_core, name) for name in sorted(dir(ruvo_core))
                  if not name.startswith("_") and callable(getattr(ruvo_core, name))]
        for value in found:
            try:
                if pickle.loads(pickle.dumps(value)) is value and value not in _CALLABLES:
                    _CALLABLES.append(value)
            except Exception:
                pass
    return _CALLABLES


def is_callable_value(value):
    return type(value) in (types.FunctionType, types.BuiltinFunctionType) or \
        (type(value) is list and value and all(is_callable_value(v) for v in value))


def step_callables(graph, overrides, rng):
    pool = [p for p in places(graph) if p.slot.realm is None and p.key[0] != "f" and is_callable_value(p.value)]
    place = rng.choice(choose(pool, "callable"))
    fn = rng.choice(callables())
    if type(place.value) is list:
        new = rng.choice([[fn], place.value + [fn], [fn] * 3])
    else:
        new = fn
    put(overrides, place, new)
    return line("step callables", place, new, "" if type(new) is not list else f" (with {show(fn)})")


# ---------------------------------------------------------------- methods hidden by attributes

METHODS = ["predict", "predict_proba", "fit", "transform", "decision_function", "apply", "score", "run",
           "__len__", "__iter__", "__getitem__", "__repr__", "__eq__", "__hash__", "copy", "to_numpy", "__array__",
           "astype", "get_params", "set_params", "get_booster", "inplace_predict", "__sklearn_is_fitted__",
           "_check_n_features", "_validate_data", "_more_tags", "__setstate__", "__getstate__", "__reduce_ex__",
           "keys", "items", "get", "values", "sum", "groupby", "reset_index", "_get_values", "__array_ufunc__",
           "_constructor", "set_current_project", "save", "to_dict", "_predict_proba_lr", "_decision_function"]


def hidden_methods(graph, overrides, rng):
    pool = [n for n in reduced(graph) if dict_state(n) is not None and held_at(graph, n)
            and isinstance(real_class(graph, n), type)]
    node = rng.choice(choose(pool, "object with an instance dict"))
    cls = real_class(graph, node)
    own = [m for m in METHODS if callable(getattr(cls, m, None))]
    every = [m for m in dir(cls) if callable(getattr(cls, m, None)) and m not in ("__class__", "__init_subclass__")]
    name = rng.choice(own if own and rng.random() < 0.7 else every or METHODS)
    value = rng.choice([rng.choice(callables()), rng.choice(callables()), None, 0, "x",
                        another(graph, None, rng)])
    state = dict_state(node)
    overrides[(id(node), ("f", "state"))] = with_state(node, {**state, name: value})
    return f"[hidden methods] {render(held_at(graph, node)[0].path)}: {name} = {show(value)} in the dict of " \
           f"a {cls.__qualname__}"


KINDS = {
    "nests": nests, "big ints": big_ints, "memo edits": memo_edits, "class counts": class_counts,
    "threads": threads, "booster counts": booster_counts, "lazy lengths": lazy_lengths,
    "pandas claims": pandas_claims, "step callables": step_callables, "hidden methods": hidden_methods,
}
