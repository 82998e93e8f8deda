"""Every entry of every object of genuine stored pipelines, taken away or mistyped one at a
time (not drawn at random), each changed row loaded in a child process by a look-up
and by a listing.

Genuine rows (recorded by a child in a SQLite database): every pipeline kind of the
package over a logistic regression; a pipeline over each other class that loads by
default (a random forest and the package's default models, extra trees, gradient
boosting, histogram gradient boosting plain and stopped early on a score, a decision
tree, a dummy classifier) and each XGBoost booster kind (gbtree, dart, gblinear) and
documented recipe (continued from another model, stopped early by its callback); and a
pipeline whose store holds, under a caller's own keys, a random generator of every bit
generator (RandomState, and Generator over MT19937, PCG64, PCG64DXSM, Philox and SFC64)
and a table of every pandas column and index kind.

Each row's object graph is taken as the pickler sees it (reduce_graph). For every dict
in it (instance dicts, the state of numpy's generators and pandas' objects, XGBoost's
model) and each of its keys: the entry deleted, its name renamed by one flipped bit,
its value replaced by None, a number, text and an empty container; for every tuple and
list (states, arguments) and each item: the item replaced the same four ways; for every
reduced object: its state left out. Objects at places that differ only in list or tuple
positions (the trees of a forest, the entries of an array of nodes) are the same
checks: the first of them stands for all.

Findings are fuzz_children's (deaths, hangs, memory, an exception escaping a listing).

    PYTHONPATH=build /usr/bin/python3 tools/missing_entries.py [--jobs J] [--out DIR]
        [--only SUBSTRING] [--where REGEX] [--part SUBSTRING] [--limit N] [--hang SECONDS] [--count]

Exits 1 if there is any finding.
"""
import argparse
import os
import pickle
import re
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import fuzz_children  # noqa: E402
import reduce_graph  # noqa: E402
import ubj_codec  # noqa: E402
from reduce_graph import ATOMS, Model, Reduce, Unrepresentable, render  # noqa: E402

LOOKUP, LISTING = "get_data_pipeline", "get_all_data_pipelines"
CHUNK = 150

# The estimators of the rows beyond every pipeline kind over DefaultLogisticRegression.
ESTIMATORS = {
    "DefaultRandomForestClassifier": "rc.DefaultRandomForestClassifier()",
    "DefaultXGBoostClassifier": "rc.DefaultXGBoostClassifier()",
    "ExtraTreesClassifier": "rc.Model(sklearn.ensemble.ExtraTreesClassifier(n_estimators=3, max_depth=3))",
    "GradientBoostingClassifier": "rc.Model(sklearn.ensemble.GradientBoostingClassifier(n_estimators=3, "
                                  "max_depth=2, random_state=0))",
    "HistGradientBoostingClassifier": "rc.Model(sklearn.ensemble.HistGradientBoostingClassifier(max_iter=3))",
    "HistGradientBoostingClassifier stopped early": "rc.Model(sklearn.ensemble.HistGradientBoostingClassifier("
                                                    "max_iter=30, early_stopping=True, scoring='roc_auc', "
                                                    "n_iter_no_change=2, random_state=0))",
    "DecisionTreeClassifier": "rc.Model(sklearn.tree.DecisionTreeClassifier(max_depth=3))",
    "DummyClassifier": "rc.Model(sklearn.dummy.DummyClassifier())",
    "XGBClassifier dart": "rc.Model(xgboost.XGBClassifier(booster='dart', n_estimators=3, max_depth=2, n_jobs=1))",
    "XGBClassifier gblinear": "rc.Model(xgboost.XGBClassifier(booster='gblinear', n_estimators=3, n_jobs=1))",
    "XGBClassifier continued": "kept(continued_xgboost())",
    "XGBClassifier stopped by its callback": "kept(early_stopped_xgboost())",
}
GENERATORS = ("MT19937", "PCG64", "PCG64DXSM", "Philox", "SFC64")


# ---------------------------------------------------------------- genuine rows


def _record_genuine(folder):
    import logging
    import warnings

    import numpy as np
    import pandas as pd
    import sklearn.dummy  # noqa: F401
    import sklearn.ensemble  # noqa: F401
    import sklearn.tree  # noqa: F401
    import synth
    import xgboost

    import ruvo_core as rc
    from ruvo_core.db import models as db

    logging.getLogger("ruvo_core").setLevel(logging.CRITICAL)
    warnings.simplefilter("ignore")
    path = os.path.join(folder, "genuine.db")
    db.set_dsn("sqlite:///" + path)
    table = synth.make_table(200, n_categorical=2, n_continuous=3, bias=2.5, seed=0)
    loader = rc.dataset_loader_from_pandas(table, synth.LABEL, bias_params=rc.BiasParams(*synth.bias_values()),
                                           transforms=[rc.Dropna, rc.EncodeLabels])
    x = np.random.default_rng(0).normal(size=(120, 3))
    y = (x[:, 0] + x[:, 1] > 0).astype(int)

    def continued_xgboost():
        first = xgboost.XGBClassifier(n_estimators=4, max_depth=2, n_jobs=1).fit(x, y)
        return xgboost.XGBClassifier(n_estimators=3, max_depth=2, n_jobs=1).fit(x, y, xgb_model=first.get_booster())

    def early_stopped_xgboost():
        stop = xgboost.callback.EarlyStopping(rounds=2, save_best=True)
        return xgboost.XGBClassifier(n_estimators=50, max_depth=2, n_jobs=1, callbacks=[stop]).fit(
            x[:80], y[:80], eval_set=[(x[80:], y[80:])], verbose=False)

    def kept(fitted):
        return rc.Model(fitted, fitted)

    def pipeline(name, model):
        pipe = rc.DataPipeline(dataset_loader=loader, model=model, name=name)
        if model.model_fitted is not None:
            # A recipe's fit needs what only its own call is given: the pipeline keeps it.
            pipe.init_steps()
            for step in pipe.steps:
                if type(step).__name__ == "FitModelStep":
                    step.refit = False
        pipe.run()
        return pipe

    made = {}
    base = pipeline("Base", rc.DefaultLogisticRegression())
    identify, leak = rc.IdentifyBiasSources(base), rc.IdentifyFeatureLeakPipeline(base)
    repair = rc.RepairResamplePipeline(base)
    debias = rc.DebiasPipeline(base, model=rc.DefaultLogisticRegression(), identify_pipeline=identify,
                               repair_pipeline=repair, name="Debias")
    debias.run()
    leak.run()
    evaluate = rc.EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluate.run()
    for pipe in (base, identify, leak, repair, debias, evaluate):
        made[(type(pipe).__name__, "DefaultLogisticRegression")] = pipe
    for name, code in ESTIMATORS.items():
        made[("DataPipeline", name)] = pipeline(name, eval(code))
    keys = pipeline("Caller keys", rc.DefaultLogisticRegression())
    keys.store.legacy = np.random.RandomState(1)
    for name in GENERATORS:
        setattr(keys.store, "generator_" + name, np.random.Generator(getattr(np.random, name)(1)))
    keys.store.table = pandas_kinds(np, pd)
    made[("DataPipeline", "caller keys")] = keys
    found = {}
    for key, pipe in made.items():
        blob = pickle.dumps(pipe)
        fuzz_children.plant(path, pipe.id, blob)
        found[key] = (pipe.id, blob)
    db.get_engine().dispose()
    with open(os.path.join(folder, "genuine.pickle"), "wb") as f:
        pickle.dump(found, f)


def pandas_kinds(np, pd):
    """A frame with a column of every kind a stored table holds, on an index of each kind,
    and a series of its own."""
    n = 4
    frame = pd.DataFrame({
        "int": np.arange(n), "float": np.linspace(0, 1, n), "text": list("abca"), "bool": [True, False] * 2,
        "category": pd.Categorical(list("xyxz")), "date": pd.date_range("2020-01-01", periods=n),
        "zoned": pd.date_range("2020-01-01", periods=n, tz="UTC"),
        "span": pd.to_timedelta(np.arange(n), unit="s"), "period": pd.period_range("2020-01", periods=n, freq="M"),
        "interval": pd.interval_range(0, n), "Int64": pd.array([1, None, 3, 4], dtype="Int64"),
        "Float64": pd.array([1.5, None, 3.0, 4.0], dtype="Float64"), "boolean": pd.array([True, None, False, True]),
        "string": pd.array(["a", None, "c", "d"], dtype="string"),
    })
    indexes = [pd.RangeIndex(n), pd.Index(list("pqrs")), pd.date_range("2021", periods=n, freq="D"),
               pd.MultiIndex.from_arrays([list("aabb"), [1, 2, 1, 2]]), pd.CategoricalIndex(list("abcd")),
               pd.interval_range(0, n), pd.period_range("2020", periods=n, freq="Y"),
               pd.timedelta_range("1s", periods=n)]
    return {"frame": frame, "series": pd.Series(np.arange(n, dtype=float), name="s"),
            "indexed": [pd.Series(np.arange(n), index=index) for index in indexes]}


# ---------------------------------------------------------------- changes


def _canonical(path):
    """A path with list and tuple positions and numeric keys left out."""
    return re.sub(r"\[-?\d+\]", "[*]", render(path))


def _walk(graph, places):
    """(value, path) of every dict, list, tuple and reduced object of the graph, each once,
    and only the first of each place: its class (or the class of the reduced object it
    lies in) and its path inside that object, list and tuple positions left out. `places`
    holds the places taken before (by other rows)."""
    seen, out = set(), []
    root = graph.root
    stack = [(root, (None, root.label if type(root) is Reduce else ""), None)]
    while stack:
        value, path, inside = stack.pop()
        t = type(value)
        if t not in (Reduce, Model, dict, list, tuple, ubj_codec.Typed) or id(value) in seen:
            continue
        seen.add(id(value))
        if t is Model:
            stack.append((value.model, (path, ".model"), inside))
            continue
        if t is Reduce:
            inside = (value.label, path)
        place = (inside[0], _canonical(path)[len(_canonical(inside[1])):]) if inside else _canonical(path)
        if place not in places:
            places.add(place)
            out.append((value, path))
        if t is Reduce:
            for name in reduce_graph.FIELDS:
                held = getattr(value, name)
                if held is not None:
                    stack.append((held, (path, "." + name), inside))
        elif t is dict:
            stack.extend((v, (path, ("v", k)), inside) for k, v in reversed(list(value.items())))
        elif t in (list, tuple, ubj_codec.Typed):
            stack.extend((v, (path, ("i", i)), inside) for i, v in reversed(list(enumerate(value))))
    return out


def _flipped(key):
    """The key with one bit of its last character flipped."""
    if type(key) is str and key:
        return key[:-1] + chr(ord(key[-1]) ^ 1)
    if type(key) is bytes and key:
        return key[:-1] + bytes([key[-1] ^ 1])
    return None


def _empty(old):
    return {dict: {}, tuple: (), list: [], ubj_codec.Typed: []}.get(type(old), [])


REPLACEMENTS = (("None", lambda old: None), ("a number", lambda old: 0), ("text", lambda old: "x"),
                ("empty", _empty))


def changes(graph, places):
    """(description, apply) of every change of the graph; apply(overrides) makes the change
    (in place for a dict's keys) and returns a function that undoes it."""
    out = []
    for value, path in _walk(graph, places):
        t = type(value)
        where = render(path)
        if t is Reduce:
            if value.state is not None:
                out.append((f"{where}: state left out", _override(value, ("f", "state"), None)))
            continue
        if t is dict:
            for key in list(value):
                out.append((f"{where}: {key!r} deleted", _rekey(value, key, None)))
                renamed = _flipped(key)
                if renamed is not None and renamed not in value:
                    out.append((f"{where}: {key!r} renamed {renamed!r}", _rekey(value, key, renamed)))
                for how, new in REPLACEMENTS:
                    out.append((f"{where}[{key!r}]: {how}", _override(value, ("v", key), new(value[key]), value[key])))
            continue
        for i, item in enumerate(value):
            if t is not tuple and i > 0:
                break  # a list's items sit in one place: its first stands for all
            for how, new in REPLACEMENTS:
                out.append((f"{where}[{i}]: {how}", _override(value, ("i", i), new(item), item)))
    return out


def _override(holder, key, new, old=object()):
    def apply(overrides):
        if type(new) is type(old) and type(new) in ATOMS and new == old:
            raise Unrepresentable("no change")
        overrides[(id(holder), key)] = new
        return lambda: None
    return apply


def _rekey(d, key, renamed):
    def apply(overrides):
        items = list(d.items())
        d.clear()
        d.update((renamed if k == key else k, v) for k, v in items if renamed is not None or k != key)

        def undo():
            d.clear()
            d.update(items)
        return undo
    return apply


def all_changes(genuine, only=None, where=None):
    """{key: (graph, [(description, apply)])} of the genuine rows, each place changed in the
    first row that holds it; `where`, a regular expression, keeps the changes it finds in
    their descriptions."""
    places, out = set(), {}
    for key in sorted(genuine):
        if not only or only in " ".join(key):
            graph = reduce_graph.Graph(pickle.loads(genuine[key][1]))
            out[key] = (graph, [c for c in changes(graph, places) if not where or re.search(where, c[0])])
    return out


class Mutations:
    """Mutation n of one genuine row: its change n // 2, loaded by a look-up (even n) or by
    a listing (odd n)."""

    def __init__(self, key, row_id, blob, graph, items):
        self.key, self.row_id, self.blob, self.graph, self.items, self.skipped = key, row_id, blob, graph, items, 0

    def __len__(self):
        return 2 * len(self.items)

    def __call__(self, n):
        description, apply = self.items[n // 2]
        undo = None
        try:
            overrides = {}
            undo = apply(overrides)
            blob = self.graph.dumps(overrides)
        except Unrepresentable:
            # Nothing changed (a tuple that cannot hold it, no change): the genuine row.
            self.skipped += 1
            blob = self.blob
        finally:
            if undo:
                undo()
        return self.key, self.row_id, LOOKUP if n % 2 == 0 else LISTING, blob, [description]

    def notes(self):
        return [f"({self.skipped} changes could not be pickled and loaded the genuine row instead)"]


def alone(folder, key, row_id):
    """A folder whose genuine database holds the one row: a listing loads it alone."""
    import sqlite3

    mine = os.path.join(folder, re.sub(r"\W+", "-", " ".join(key)))
    os.makedirs(mine, exist_ok=True)
    shutil.copyfile(os.path.join(folder, "genuine.db"), os.path.join(mine, "genuine.db"))
    with sqlite3.connect(os.path.join(mine, "genuine.db")) as conn:
        conn.execute("DELETE FROM pipeline WHERE id != ?", (row_id,))
    conn.close()
    return mine


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--out", default=None)
    parser.add_argument("--only", default=None, help="rows whose kind or model holds this text")
    parser.add_argument("--where", default=None, help="changes whose description this regular expression finds")
    parser.add_argument("--part", default=None,
                        help="the rows a whole campaign plans (each place in the first row holding it), run only "
                             "for the rows whose kind or model holds this text: to split one campaign")
    parser.add_argument("--limit", type=int, default=None, help="the first N mutations only")
    parser.add_argument("--hang", type=float, default=fuzz_children.HANG, help="seconds")
    parser.add_argument("--memory", type=float, default=fuzz_children.MEMORY / 2**30, help="GiB")
    parser.add_argument("--count", action="store_true", help="print the rows per genuine row and stop")
    parser.add_argument("--genuine", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.genuine:
        return _record_genuine(args.genuine)
    out = args.out or tempfile.mkdtemp(prefix="missing-entries-")
    folder = tempfile.mkdtemp(prefix="missing-entries-genuine-")
    started = time.monotonic()
    try:
        os.environ.update(fuzz_children.child_env(folder))
        import subprocess

        subprocess.run([sys.executable, os.path.abspath(__file__), "--genuine", folder], check=True, env=os.environ)
        genuine = fuzz_children.load_genuine(folder)
        planned = all_changes(genuine, args.only, args.where)
        if args.part:
            planned = {key: value for key, value in planned.items() if args.part in " ".join(key)}
        for key, (_, items) in planned.items():
            print(f"{2 * len(items):7d} rows  {key[0]} with {key[1]}")
        total = sum(2 * len(items) for _, items in planned.values())
        print(f"{total} rows of {len(genuine)} genuine rows", flush=True)
        if args.count:
            return 0
        findings, tried, left = [], 0, total if args.limit is None else args.limit
        for key, (graph, items) in planned.items():
            mutations = Mutations(key, genuine[key][0], genuine[key][1], graph, items)
            count = min(len(mutations), left)
            if count <= 0:
                continue
            rows = os.path.join(out, os.path.basename(alone(folder, key, genuine[key][0])))
            findings += fuzz_children.run_campaign(
                os.path.dirname(os.path.join(folder, os.path.basename(rows), "genuine.db")), mutations, count,
                args.jobs, rows, args.hang, int(args.memory * 2**30), use=True, run=False, chunk=CHUNK)
            tried, left = tried + count, left - count
            print(f"{key[0]} with {key[1]}: {count} rows, {len(findings)} findings so far, "
                  f"{time.monotonic() - started:.0f} s", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for f in findings:
        print(f"{f['name']}: {f['how']}")
    print(f"{tried} rows in {time.monotonic() - started:.0f} s: {len(findings)} findings (in {out})")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
