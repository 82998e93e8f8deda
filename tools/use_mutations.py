"""Changes whose harm shows when a loaded pipeline is used rather than while it loads:
what it later shows, predicts, runs or allocates by. Each kind is seeded and described
in one line that starts with its kind:

  shared graphs    one object of any class a row may build (slice, tuple, list, dict,
                   estimator, tree, Series, DataFrame, BiasParams, Store, object array)
                   made of the one below it several times over, tens of levels deep, in a
                   store's metric dict or anywhere else
  shared members   one fitted tree (made a chain of splits, or as it was) held thousands
                   of times by a forest's estimators_, a gradient boosting's estimators_
                   array or a histogram booster's predictors
  param callables  classes and functions of the package, metrics and other callables a
                   row may name, as an estimator's objective, eval_metric, callbacks,
                   scoring or any other parameter, alone or inside lists, tuples and dicts
  store kinds      a store entry replaced by an int, a str, a list, a dict, None or an
                   object of another kind
  self references  a pipeline in its own steps, a phase (identify, repair, data, debias)
                   that is the pipeline itself or one that holds it
  stated counts    feature, output and class counts of trees, estimators, boosters and
                   histogram boosters stated huge and alike, and a fitted DummyClassifier
                   whose constant is huge
  walked calls     a call a row may make that hashes or walks what it is handed (set,
                   frozenset, dict, Counter, OrderedDict, defaultdict, deque, list) over an
                   object array, deque, list, tuple, series or categorical holding one costly
                   item thousands of times, its result kept in a store or popped at once
  coded parts      a categorical column, a categorical index or a multi-index level whose
                   one category or label is a costly object that thousands of codes pick,
                   in a store's table (shown by repr, to_json and to_csv)
"""
import copy
import functools

import numpy as np
import pandas as pd

from edge_mutations import callables, choose, dict_state, held_at, line, places, put, real_class, \
    reduced, with_state
from object_mutations import another, show
from reduce_graph import Raw, Reduce, render


def holding(graph, node):
    """Places that hold a template, or Absent."""
    return choose(held_at(graph, node), f"place of <{node.label}>")


def where(graph, node):
    """The text of a template's first path (the root has none)."""
    held = held_at(graph, node)
    return render(held[0].path) if held else node.label


def replace_everywhere(graph, overrides, node, new):
    for place in held_at(graph, node):
        put(overrides, place, new)


def models(graph):
    """Fitted estimators a package model holds (not the members of an ensemble)."""
    return [n for n in reduced(graph, ("sklearn", "xgboost")) if hasattr(graph.original.get(id(n)), "predict")
            and any(p.name in ("model_fitted", "model_architecture") for p in held_at(graph, n))]


def by_class(graph, nodes, rng):
    """A node, each class as likely as any other (a forest's hundred trees weigh as one)."""
    groups = {}
    for node in nodes:
        groups.setdefault(node.label, []).append(node)
    return rng.choice(groups[rng.choice(sorted(groups))])


def stores(graph):
    """(Store template, its _db dict) of every store of the graph."""
    found = []
    for node in reduced(graph, ("ruvo_core",)):
        state = dict_state(node)
        if node.label == "Store" and state is not None and type(state.get("_db")) is dict:
            found.append((node, state["_db"]))
    return found


# ---------------------------------------------------------------- shared graphs

SHARED_FORMS = ["slice", "tuple", "list", "dict", "estimator", "tree", "Series", "DataFrame", "BiasParams", "Store",
                "array"]
LEVELS = [20, 30, 40]
METRIC_KEYS = ("computed_metrics", "protected_metrics", "diff_metrics")


def objects(items):
    out = np.empty(len(items), object)
    for i, item in enumerate(items):
        out[i] = item
    return out


def level(form, items):
    """One object of `form` made of `items` (each the level below)."""
    import ruvo_core
    from sklearn.linear_model import LogisticRegression
    from sklearn.tree import DecisionTreeClassifier

    if form == "slice":
        return slice(*(items * 3)[:3])
    if form in ("tuple", "list"):
        return {"tuple": tuple, "list": list}[form](items)
    if form == "dict":
        return {f"k{i}": item for i, item in enumerate(items)}
    if form in ("estimator", "tree"):
        est = LogisticRegression() if form == "estimator" else DecisionTreeClassifier()
        for name, item in zip(["tol", "C", "max_iter"] if form == "estimator" else
                              ["max_depth", "min_samples_split", "ccp_alpha"], items):
            setattr(est, name, item)
        return est
    if form == "Series":
        return pd.Series(objects(items))
    if form == "DataFrame":
        return pd.DataFrame({"a": objects(items)})
    if form == "BiasParams":
        return tuple.__new__(ruvo_core.BiasParams, (items * 5)[:5])
    if form == "Store":
        store = ruvo_core.Store.__new__(ruvo_core.Store)
        store.__dict__.update(_db={f"k{i}": item for i, item in enumerate(items)}, _pipeline_name="x",
                              _parent_store=None)
        return store
    return objects(items)


def shared_graph(form, depth, width):
    """s(depth), where s(0) is None and s(i) is `form` made of s(i-1) `width` times."""
    value = None
    for _ in range(depth):
        value = level(form, [value] * width)
    return value


def shared_graphs(graph, overrides, rng):
    form = rng.choice(SHARED_FORMS)
    depth, width = rng.choice(LEVELS), 3 if form == "slice" else rng.choice([2, 3])
    what = f"{form} made of the one below {width} times, {depth} levels deep"
    new = graph.template(shared_graph(form, depth, width))
    metrics = [p for p in places(graph) if p.name in METRIC_KEYS and type(p.value) is dict
               and any(p.holder is db for _, db in stores(graph))]
    if metrics and rng.random() < 0.6:
        place = rng.choice(metrics)
        put(overrides, place, {**place.value, "victim": [new]})
        return f"[shared graphs] {render(place.path)}: one more entry 'victim', [{what}]"
    # Where an object's attribute or a dict's value stands, not inside the states of arrays or dtypes.
    place = rng.choice(choose([p for p in places(graph) if p.slot.realm is None and p.key[0] == "v"
                               and p.slot.owner[0] in ("ruvo_core", "sklearn", "xgboost")], "place"))
    put(overrides, place, new)
    # Its text would take as long as what it is there for.
    return f"[shared graphs] {render(place.path)}: {show(place.value)} -> {what}"


# ---------------------------------------------------------------- shared members

MEMBERS = [2_000, 20_000, 50_000]
CHAINS = [0, 500, 2_000]


def chain_tree(tree, splits):
    """A copy of a fitted tree estimator whose tree is a chain of `splits` splits that
    every row walks to its end."""
    from sklearn.tree._tree import Tree

    old = tree.tree_
    state = old.__getstate__()
    n = 2 * splits + 1
    nodes = np.zeros(n, state["nodes"].dtype)
    inner = np.arange(splits) * 2
    nodes["left_child"] = nodes["right_child"] = -1
    nodes["feature"] = nodes["threshold"] = -2
    nodes["left_child"][inner], nodes["right_child"][inner] = inner + 1, inner + 2
    nodes["feature"][inner] = np.arange(splits) % old.n_features
    nodes["threshold"][inner] = -1e9
    nodes["n_node_samples"] = nodes["weighted_n_node_samples"] = n - np.arange(n)
    nodes["impurity"] = 0.25
    values = np.repeat(state["values"][:1], n, axis=0)
    chain = Tree(old.n_features, np.asarray(old.n_classes), old.n_outputs)
    chain.__setstate__({"max_depth": splits, "node_count": n, "nodes": nodes, "values": values})
    out = copy.copy(tree)
    out.tree_ = chain
    return out


@functools.lru_cache(maxsize=8)
def boosting(n_features):
    """A small fitted GradientBoostingClassifier on n_features columns."""
    from sklearn.ensemble import GradientBoostingClassifier

    x = np.random.default_rng(0).normal(size=(40, n_features))
    return GradientBoostingClassifier(n_estimators=2, max_depth=3, random_state=0).fit(x, np.arange(40) % 2)


def shared_members(graph, overrides, rng):
    n, splits = rng.choice(MEMBERS), rng.choice(CHAINS)
    ensembles = [node for node in reduced(graph, ("sklearn",)) if held_at(graph, node)
                 and (type(getattr(graph.original.get(id(node)), "estimators_", None)) is list
                      or hasattr(graph.original.get(id(node)), "_predictors"))]
    fitted = [node for node in models(graph) if hasattr(graph.original.get(id(node)), "n_features_in_")]
    if ensembles and rng.random() < 0.6:
        node = rng.choice(ensembles)
        real = copy.copy(graph.original[id(node)])
        if hasattr(real, "_predictors"):
            real._predictors, real.max_iter = [rng.choice(real._predictors)] * n, n
            what = f"one iteration's predictors {n} times"
        else:
            tree = rng.choice(real.estimators_)
            tree = chain_tree(tree, splits) if splits else tree
            real.estimators_, real.n_estimators = [tree] * n, n
            what = f"one tree{f' (a chain of {splits} splits)' if splits else ''} {n} times"
    else:
        node = rng.choice(choose(fitted, "fitted estimator"))
        real = copy.copy(boosting(int(graph.original[id(node)].n_features_in_)))
        tree = real.estimators_[0, 0]
        tree = chain_tree(tree, splits) if splits else tree
        real.estimators_ = np.full((n, 1), None, object)
        real.estimators_[:, 0] = [tree] * n
        real.n_estimators = real.n_estimators_ = n
        real.train_score_ = np.zeros(n)
        what = f"a GradientBoostingClassifier holding one tree{f' (a chain of {splits} splits)' if splits else ''} " \
               f"{n} times"
    new = graph.template(real)
    place = holding(graph, node)[0]
    replace_everywhere(graph, overrides, node, new)
    return f"[shared members] {render(place.path)}: <{node.label}> -> {what}"


# ---------------------------------------------------------------- callables in parameters

PARAMETERS = {"XGBClassifier": ["objective", "eval_metric", "callbacks", "feval", "custom_metric"],
              "HistGradientBoostingClassifier": ["scoring", "loss"],
              "LogisticRegression": ["solver", "penalty", "class_weight"],
              "RandomForestClassifier": ["criterion", "max_features", "class_weight"]}
NESTED = [lambda f: f, lambda f: [f], lambda f: (f,), lambda f: {"k": f}, lambda f: [[f]],
          lambda f: {"a": [f, f]}, lambda f: ("x", {"b": (f,)})]


def metric_functions():
    import ruvo_core

    return [f for f in callables() if getattr(f, "__module__", "").startswith("ruvo_core.metrics")] or \
        [getattr(ruvo_core, "true_pos_rate", None) or callables()[0]]


def param_callables(graph, overrides, rng):
    pool = [n for n in reduced(graph, ("sklearn", "xgboost")) if dict_state(n) is not None and held_at(graph, n)
            and hasattr(real_class(graph, n), "get_params")]
    node = by_class(graph, choose(pool, "estimator"), rng)
    cls, state = real_class(graph, node), dict_state(node)
    own = PARAMETERS.get(cls.__name__, [])
    names = own + sorted(k for k in state if type(k) is str and not k.endswith("_")) + ["victim"]
    name = rng.choice(own if own and rng.random() < 0.6 else names)
    fn = rng.choice(metric_functions() if rng.random() < 0.3 else callables())
    new = rng.choice(NESTED)(fn)
    extra = {}
    if name == "scoring":
        extra["early_stopping"] = True
    if name not in state and type(state.get("kwargs")) is dict and rng.random() < 0.5:
        changed = {**state, "kwargs": {**state["kwargs"], name: new}, **extra}
        into = "kwargs"
    else:
        changed = {**state, name: new, **extra}
        into = "state"
    overrides[(id(node), ("f", "state"))] = with_state(node, changed)
    return f"[param callables] {where(graph, node)}: {name} = {show(new)} in the {into} of a " \
           f"{cls.__name__}{' (early_stopping=True)' if extra else ''} ({fn.__module__}.{fn.__qualname__})"


# ---------------------------------------------------------------- store entries of other kinds

def store_kinds(graph, overrides, rng):
    entries = [(node, key) for node, db in stores(graph) for key in db]
    node, key = rng.choice(choose(entries, "store entry"))
    place = next(p for p in places(graph) if p.holder is dict_state(node)["_db"] and p.key == ("v", key))
    old = place.value
    others = [n for n in graph.nodes[None] if type(n) is Reduce and n.origin is None and n.label != getattr(
        old, "label", None)]
    new = rng.choice([7, -1, 0, "x", "", [], [1, 2], {}, {"a": 1}, None, 1.5, (),
                      rng.choice(others) if others else None, another(graph, None, rng)])
    put(overrides, place, new)
    return line("store kinds", place, new)


# ---------------------------------------------------------------- self references

PHASES = ("identify_pipeline", "repair_pipeline", "data_pipeline", "debias_pipeline")


def pipelines(graph):
    """The root and every other pipeline of the graph."""
    return [n for n in [graph.root] + reduced(graph, ("ruvo_core",)) if type(n) is Reduce and dict_state(n) is not None
            and type(dict_state(n).get("steps")) is list and "store" in dict_state(n)]


def self_references(graph, overrides, rng):
    pool = pipelines(graph)
    top = rng.choice(choose(pool, "pipeline"))
    # The pipeline that is changed, and the one it is made to reach: itself or a pipeline that holds it.
    inner = [dict_state(top)[k] for k in PHASES if dict_state(top).get(k) in pool] + \
        [s for s in dict_state(top)["steps"] if s in pool]
    node, target = (rng.choice(inner), top) if inner and rng.random() < 0.5 else (top, top)
    state = dict_state(node)
    how = rng.choice(["append", "insert", "replace", "phase"])
    steps = state["steps"]
    if how == "phase":
        phases = [k for k in PHASES if k in state] or [rng.choice(PHASES)]
        name = rng.choice(phases)
        changed, what = {**state, name: target}, f"{name} = "
    elif how == "replace" and steps:
        i = rng.randrange(len(steps))
        changed, what = {**state, "steps": steps[:i] + [target] + steps[i + 1:]}, f"steps[{i}] = "
    elif how == "insert":
        changed, what = {**state, "steps": [target] + steps}, "steps start with "
    else:
        changed, what = {**state, "steps": steps + [target]}, "steps end with "
    overrides[(id(node), ("f", "state"))] = with_state(node, changed)
    who = "itself" if target is node else f"the <{target.label}> that holds it"
    return f"[self references] {where(graph, node)}: {what}{who}"


# ---------------------------------------------------------------- stated counts

HUGE = [402_653_184, 402_653_184, 2**31 - 1, 2**33]


def stated_counts(graph, overrides, rng):
    value = rng.choice(HUGE)
    trees = [n for n in reduced(graph, ("sklearn",)) if n.label == "Tree" and type(n.args) is tuple
             and len(n.args) == 3]
    boosters = [p for p in places(graph) if p.slot.realm is not None and p.name in ("num_feature", "num_class")]
    hist = [n for n in reduced(graph, ("sklearn",)) if n.label.startswith("HistGradientBoosting")
            and dict_state(n) is not None]
    fitted = models(graph)
    forms = [f for f, pool in [("tree", trees), ("booster", boosters), ("hist", hist), ("dummy", fitted)] if pool]
    form = rng.choice(choose(forms, "stated count"))
    if form == "tree":
        return tree_counts(graph, overrides, rng, trees, value)
    if form == "booster":
        names = sorted({p.name for p in boosters})
        name = rng.choice(names)
        for place in boosters:
            if place.name == name:
                put(overrides, place, str(value) if type(place.value) is str else value)
        return f"[stated counts] {render(boosters[0].path)}: {name} = {value} in every booster"
    if form == "hist":
        node = rng.choice(hist)
        state = dict_state(node)
        names = rng.choice([("n_features_in_", "_n_features"), ("n_trees_per_iteration_",)])
        overrides[(id(node), ("f", "state"))] = with_state(node, {**state, **{k: value for k in names}})
        return f"[stated counts] {where(graph, node)}: {' = '.join(names)} = {value}"
    return dummy_constant(graph, overrides, rng, fitted)


def tree_counts(graph, overrides, rng, trees, value):
    """A tree's feature, output or class count, with those of its estimator, its
    ensemble and the ensemble's other trees, so that they all agree."""
    node = rng.choice(trees)
    # The counts whose arrays a row cannot make as large come less often.
    which = rng.choice(["n_features", "n_features", "n_outputs", "n_classes"])
    names = {"n_features": ("n_features_in_", "n_features_"), "n_outputs": ("n_outputs_",),
             "n_classes": ("n_classes_",)}[which]
    sklearn = [n for n in reduced(graph, ("sklearn",)) if dict_state(n) is not None]
    direct = [n for n in sklearn if dict_state(n).get("tree_") is node]
    ensembles = [n for n in sklearn if type(dict_state(n).get("estimators_")) is list
                 and any(v is d for v in dict_state(n)["estimators_"] for d in direct)]
    members = direct + [m for e in ensembles for m in dict_state(e)["estimators_"]
                        if type(m) is Reduce and dict_state(m) is not None and m not in direct]
    changed = [node] + [dict_state(m).get("tree_") for m in members if dict_state(m).get("tree_") is not node]
    for tree in changed:
        if type(tree) is not Reduce or type(tree.args) is not tuple or len(tree.args) != 3:
            continue
        n_features, n_classes, n_outputs = tree.args
        if which == "n_features":
            args = (value, n_classes, n_outputs)
        elif which == "n_outputs":
            args = (n_features, n_classes, value)
        else:
            args = (n_features, graph.template(np.array([value] * _length(graph, n_classes), np.intp)), n_outputs)
        overrides[(id(tree), ("f", "args"))] = args
    for est in members + ensembles:
        state = dict_state(est)
        overrides[(id(est), ("f", "state"))] = with_state(est, {**state, **{k: value for k in names if k in state}})
    return f"[stated counts] {where(graph, node)}: {which} = {value} in {len(changed)} trees, and " \
           f"{'/'.join(names)} of {len(members + ensembles)} estimators"


def _length(graph, array):
    real = getattr(array, "origin", None)
    return len(real) if real is not None else 1


# (width, rows, as a range): a list is written once and referred to by every row.
CONSTANTS = [(65_535, 400, False), (65_535, 4_000, False), (65_535, 40, True), (100_000, 1_000, True)]


def dummy_constant(graph, overrides, rng, fitted):
    from sklearn.dummy import DummyClassifier

    node = rng.choice(fitted)
    real = graph.original[id(node)]
    classes = np.asarray(getattr(real, "classes_", [0, 1]))
    x = np.zeros((len(classes), int(getattr(real, "n_features_in_", 1))))
    dummy = DummyClassifier(strategy="constant", constant=[classes[0]]).fit(x, classes)
    width, rows, lazy = rng.choice(CONSTANTS)
    dummy.constant = [range(width) if lazy else list(range(width))] * rows
    new = graph.template(dummy)
    replace_everywhere(graph, overrides, node, new)
    return f"[stated counts] {where(graph, node)}: <{node.label}> -> a fitted DummyClassifier " \
           f"whose constant is [{'range' if lazy else 'list(range'}({width}){'' if lazy else ')'}] * {rows}"


# ---------------------------------------------------------------- costly items shared by reference

COSTLY = ["tuple", "BiasParams", "text", "estimator"]
REFERENCES = [1_000, 8_000, 20_000]


def costly(form, rng):
    """(an object that hashing, showing or writing out walks at length, its description)."""
    from sklearn.linear_model import LogisticRegression

    if form == "text":
        size = rng.choice([1 << 12, 1 << 16])
        return "x" * size, f"a text of {size} characters"
    levels = rng.choice([12, 16, 19])
    if form == "estimator":
        est = LogisticRegression()
        est.C = shared_graph("list", levels, 2)
        return est, f"a LogisticRegression whose C is a list DAG of 2**{levels} leaves"
    if form == "BiasParams":
        # Each level holds the one below five times.
        levels = rng.choice([5, 7, 8])
        return shared_graph(form, levels, 2), f"a BiasParams DAG of 5**{levels} leaves"
    return shared_graph(form, levels, 2), f"a {form} DAG of 2**{levels} leaves"


def victim_place(graph, rng):
    """A store's metric dict, which any value may join."""
    return rng.choice(choose([p for p in places(graph) if p.name in METRIC_KEYS and type(p.value) is dict
                              and any(p.holder is db for _, db in stores(graph))], "stored metric dict"))


def table_place(graph, rng):
    """A store's entry that holds a frame."""
    entries = [(node, key) for node, db in stores(graph) for key in db if getattr(db[key], "label", None) == "DataFrame"]
    node, key = rng.choice(choose(entries, "store table"))
    return next(p for p in places(graph) if p.holder is dict_state(node)["_db"] and p.key == ("v", key))


WALKERS = [("builtins", "set"), ("builtins", "frozenset"), ("builtins", "dict"), ("builtins", "list"),
           ("collections", "Counter"), ("collections", "OrderedDict"), ("collections", "defaultdict"),
           ("collections", "deque")]
# Containers are filled from what a row spells out (arrays, lists, tuples); the others
# are refused, and come less often.
HOLDERS = ["array", "array", "2-D array", "list", "tuple", "deque", "Series", "categorical"]


def holder(form, item, n):
    """`n` references to `item` held as `form`."""
    import collections

    if form == "array":
        return objects([item] * n)
    if form == "2-D array":
        return objects([item] * n).reshape(-1, 2 if n % 2 == 0 else 1)
    if form == "deque":
        return collections.deque([item] * n)
    if form in ("list", "tuple"):
        return {"list": list, "tuple": tuple}[form]([item] * n)
    if form == "Series":
        return pd.Series(objects([item] * n))
    return pd.Categorical.from_codes(np.zeros(n, np.int16), pd.Index(objects([item]), dtype=object))


def walked_calls(graph, overrides, rng):
    import importlib

    module, name = rng.choice(WALKERS)
    fn = getattr(importlib.import_module(module), name)
    form = rng.choice(["tuple", "BiasParams", "text"])
    item, what = costly(form, rng)
    n, kind = rng.choice(REFERENCES), rng.choice(HOLDERS)
    if kind == "2-D array" and name in ("dict", "OrderedDict", "defaultdict"):
        kind = "array"
    # A dict is filled from (key, value) pairs: the pair is what is shared.
    shared = (item, 1) if name in ("dict", "OrderedDict", "defaultdict", "Counter") and rng.random() < 0.5 else item
    if name in ("dict", "OrderedDict", "defaultdict") and shared is item:
        shared = (item, item)
    args = (None, holder(kind, shared, n)) if name == "defaultdict" else (holder(kind, shared, n),)
    call = Reduce(fn, graph.template(args), label=name)
    kept = rng.random() < 0.5
    new = call if kept else Raw([("save", call), b"0N"], label=f"{name} popped")
    place = victim_place(graph, rng)
    put(overrides, place, {**place.value, "victim": [new]})
    return f"[walked calls] {render(place.path)}: one more entry 'victim', [{module}.{name} over a {kind} of {n} " \
           f"references to {'a pair holding ' if shared is not item else ''}{what}, " \
           f"{'kept' if kept else 'popped'}]"


CODED = ["categorical column", "categorical series", "categorical index", "multi-index level"]


def coded(form, item, n):
    """A frame or series in which `n` codes pick `item`."""
    categories = pd.Index(objects([item]), dtype=object)
    codes = np.zeros(n, np.int8)
    if form == "categorical column":
        return pd.DataFrame({"a": pd.Categorical.from_codes(codes, categories), "b": np.arange(n)})
    if form == "categorical series":
        return pd.Series(pd.Categorical.from_codes(codes, categories))
    if form == "categorical index":
        return pd.Series(np.arange(n), index=pd.CategoricalIndex(pd.Categorical.from_codes(codes, categories)))
    index = pd.MultiIndex(levels=[categories, pd.Index(np.arange(n))], codes=[codes, np.arange(n)],
                          verify_integrity=False)
    return pd.DataFrame({"a": np.arange(n)}, index=index)


def coded_parts(graph, overrides, rng):
    form, n = rng.choice(CODED), rng.choice(REFERENCES)
    item, what = costly(rng.choice(COSTLY), rng)
    new = graph.template(coded(form, item, n))
    what = f"a {form} of {n} codes picking {what}"
    if form != "categorical series" and rng.random() < 0.7:
        place = table_place(graph, rng)
        put(overrides, place, new)
        return f"[coded parts] {render(place.path)}: {show(place.value)} -> {what}"
    place = victim_place(graph, rng)
    put(overrides, place, {**place.value, "victim": [new]})
    return f"[coded parts] {render(place.path)}: one more entry 'victim', [{what}]"


KINDS = {
    "shared graphs": shared_graphs, "shared members": shared_members, "param callables": param_callables,
    "store kinds": store_kinds, "self references": self_references, "stated counts": stated_counts,
    "walked calls": walked_calls, "coded parts": coded_parts,
}
