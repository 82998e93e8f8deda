"""What a load costs as a row grows by references: rows whose calls walk shared items
(builtins.set over an object array of N references to one tuple) and rows whose codes
pick one category (a categorical series of N codes), each at 1,000 / 8,000 / 64,000
references, with a costly item (a tuple of 2**19 leaves, 2**12 for a category: refused)
and a cheap one (a tuple of 2**2 leaves: loaded); and rows that name a refused estimator,
then 1,000 / 20,000 / 170,000 modules that exist nowhere, which its refusal's hint could
look up on the module search path. Each row is loaded in a child process
(--timeout seconds at most; the best of 3 loads); the time includes refusals. Then genuine tables with
categorical columns and multi-indexes: restricted_loads against pickle.loads (best of
--repeats). Then, with --labels, what writing out one code costs for each label kind pandas
can hold as a category, the costliest writer against the costliest over integer categories
(whose code a load counts one unit): the constants src/db/loader/references.cpp charges each
code by.

    PYTHONPATH=build /usr/bin/python3 bench/bench_load_costs.py [--timeout S] [--repeats R]

Run it with PYTHONPATH=<other build> to compare two builds side by side.

With --chain LEVELS it times a user's chain instead: a debias pipeline built on the
last, LEVELS times over --chain-rows rows of the adult sample (LogisticRegression,
identify model a depth-4 tree), each level run and evaluated every 10 levels. Each row
(a level as run, an evaluation as run) loads in a new process, which checks that the
loaded pipeline predicts and scores as the one stored; the table shows the row's size,
the units its load counts (per byte: flat across the levels) and pickle.loads against
restricted_loads (best of --repeats). --chain-save DIR keeps the rows, and
--chain-load DIR times another build on them (the units need a build that reports them).
"""
import argparse
import datetime
import decimal
import os
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

from bench_restricted_load import best

REFERENCES = [1_000, 8_000, 64_000]
CHILD = """
import sys, time
from ruvo_core.db import models
blob = open(sys.argv[1], "rb").read()
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    try:
        models.restricted_loads(blob)
        outcome = "loaded"
    except Exception as error:
        outcome = type(error).__name__
    times.append(time.perf_counter() - t)
print("%.4f %s" % (min(times), outcome))
"""


def put(slot):
    return b"r" + slot.to_bytes(4, "little")


def get(slot):
    return b"j" + slot.to_bytes(4, "little")


def op_global(module, name):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def set_over_array(references, levels):
    """set(array of `references` references to t), t a tuple of 2**levels leaves made by DUP."""
    shared = b"K\x01" + b"2\x86" * levels + put(20000) + b"0"
    dtype = pickle.dumps(np.dtype(object), 2)[2:-1]
    state = (b"(K\x01J" + references.to_bytes(4, "little") + b"\x85" + dtype + b"\x89](" + get(20000) * references
             + b"et")
    array = (op_global("numpy.core.multiarray", "_reconstruct") + op_global("numpy", "ndarray") + b"K\x00\x85C\x01b"
             + b"\x87R" + state + b"b")
    return b"\x80\x02" + shared + op_global("builtins", "set") + array + b"\x85R."


def categorical_codes(references, levels):
    """A categorical series of `references` codes, all picking one tuple of 2**levels leaves."""
    blob = pickle.dumps(pd.Series(pd.Categorical(["MARKER"] * references)), 2)
    marker = b"X\x06\x00\x00\x00MARKER"
    return blob.replace(marker, b"K\x01" + b"2\x86" * levels, 1)


def refused_then_absent(names):
    """An estimator the loader refuses (its hint names the module to trust), then
    `names` globals of modules that exist nowhere: what its refusal's hint looks up."""
    return (b"\x80\x02" + op_global("sklearn.svm._classes", "SVC") +
            b"".join(op_global(f"absent_{i}", "Step") + b"0" for i in range(names)) + b".")


def in_child(blob, timeout, repeats):
    with tempfile.NamedTemporaryFile(suffix=".row") as f:
        f.write(blob)
        f.flush()
        start = time.perf_counter()
        try:
            out = subprocess.run([sys.executable, "-c", CHILD, f.name, str(repeats)], capture_output=True, text=True,
                                 timeout=timeout, env=os.environ)
        except subprocess.TimeoutExpired:
            return f"> {timeout:.0f} s", "still loading"
        if out.returncode != 0:
            return f"{time.perf_counter() - start:.2f} s", f"child died ({out.returncode})"
        seconds, outcome = out.stdout.split()
        return f"{float(seconds) * 1000:.1f} ms", outcome


CHAIN_CHILD = """
import pickle, sys, time
from ruvo_core.db import models
from test_db_data_pipeline import chain_results
with open(sys.argv[1], "rb") as f:
    blob, expected = pickle.load(f)
loads = []
for load in [pickle.loads] + [models.restricted_loads] * int(sys.argv[2]):
    t = time.perf_counter()
    try:
        loaded = load(blob)
    except pickle.UnpicklingError as error:
        print("refused", str(error)[-80:])
        sys.exit()
    loads.append(time.perf_counter() - t)
units = models._counted_units(blob) if hasattr(models, "_counted_units") else 0
pipeline = getattr(loaded, "debias_pipeline", loaded)
same = chain_results(pipeline) == expected
print("%.4f %.4f %d %s" % (loads[0], min(loads[1:]), units, "same" if same else "DIFFERENT"))
"""


def chain_rows(levels, rows):
    """{name: (row, predictions and metrics)} of every level of a chain as run, and of its evaluations."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
    import ruvo_core
    from ruvo_core.db import events
    from test_db_data_pipeline import chain_results, debias_chain

    events.EVENT_HANDLERS.clear()
    _, made = debias_chain(ruvo_core.load_sample("adult").head(rows), levels, ran=set(range(levels + 1)),
                           evaluated=set(range(10, levels + 1, 10)))
    return {name: (pickle.dumps(pipeline), chain_results(getattr(pipeline, "debias_pipeline", pipeline)))
            for name, pipeline in made.items()}


def time_chain(rows, repeats, timeout):
    tests = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
    env = dict(os.environ, PYTHONPATH=os.environ.get("PYTHONPATH", "") + os.pathsep + tests)
    print(f"{'row':<6} {'bytes':>10} {'units':>10} {'per byte':>8} {'pickle.loads':>12} {'restricted':>10}  loaded")
    for name, row in sorted(rows.items(), key=lambda item: len(item[1][0])):
        with tempfile.NamedTemporaryFile(suffix=".row") as f:
            pickle.dump(row, f)
            f.flush()
            out = subprocess.run([sys.executable, "-c", CHAIN_CHILD, f.name, str(repeats)], capture_output=True,
                                 text=True, timeout=timeout, env=env)
        fields = out.stdout.split()
        if len(fields) != 4:
            print(f"{name:<6} {len(row[0]):>10}  {out.stdout.strip() or out.stderr.strip()[-200:]}", flush=True)
            continue
        plain, restricted, units, same = float(fields[0]), float(fields[1]), int(fields[2]), fields[3]
        print(f"{name:<6} {len(row[0]):>10} {units:>10} {units / len(row[0]):>8.3f} {plain * 1000:>9.1f} ms "
              f"{restricted * 1000:>7.1f} ms  {same}", flush=True)


def genuine_tables(n=200_000):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"sex": pd.Categorical(rng.choice(["Female", "Male"], n)),
                          "state": pd.Categorical(rng.choice([f"state number {i}" for i in range(50)], n)),
                          "band": pd.Categorical(rng.integers(0, 9, n), ordered=True),
                          "age": rng.integers(17, 90, n), "text": rng.choice(["a", "bb", "ccc"], n).astype(object)})
    return {"frame of 3 categorical columns, 200,000 rows": frame,
            "the same by a 2-level multi-index": frame.set_index(["sex", "state"]),
            "series on a categorical index": pd.Series(range(n), index=pd.CategoricalIndex(frame["state"])),
            "series on a multi-index product": pd.Series(0.5, index=pd.MultiIndex.from_product(
                [["a", "b"], range(n // 2)]))}


PLUS_ONE = datetime.timezone(datetime.timedelta(hours=1))
LABELS = {
    "integer": [1, 2],
    "Period": [pd.Period("2020-01", "M"), pd.Period("2021-02", "M")],
    "Interval": [pd.Interval(0.0, 1.5), pd.Interval(1.5, 3.0)],
    "Timestamp": [pd.Timestamp("2020-01-01 10:00"), pd.Timestamp("2021-02-03 11:00")],
    "Timestamp with zone": [pd.Timestamp("2020-01-01 10:00", tz=PLUS_ONE), pd.Timestamp("2021-02-03 11:00", tz=PLUS_ONE)],
    "Timedelta": [pd.Timedelta("1 days 02:00:00"), pd.Timedelta("3 days")],
    "Decimal": [decimal.Decimal("1.25"), decimal.Decimal("22.5")],
    "text": ["Female", "Male"],
    "tuple": [("a", 1), ("b", 2)],
}
WRITERS = {"Series.to_json": lambda s: s.to_json(), "DataFrame.to_json": lambda s: s.to_frame().to_json(),
           "to_csv": lambda s: s.to_csv(), "repr": repr}


def label_costs(n, repeats):
    """Per label kind: microseconds a code costs each writer, categorical and plain column, and
    the categorical's costliest writer against an integer category's costliest (to_csv)."""
    codes = np.tile(np.array([0, 1], np.int8), n // 2)
    rows, reference = {}, {}
    for kind, labels in LABELS.items():
        categorical = pd.Series(pd.Categorical.from_codes(codes, categories=labels))
        plain = categorical.astype(object) if kind in ("Decimal", "text", "tuple") else categorical.astype(
            categorical.cat.categories.dtype)
        costs = {}
        for writer, write in WRITERS.items():
            costs[writer] = tuple(best(lambda s=s: write(s), repeats) / n * 1e6 for s in (categorical, plain))
        if kind == "integer":
            reference = costs
        rows[kind] = (costs, len(pickle.dumps(categorical, 4)) / n, len(pickle.dumps(plain, 4)) / n)
    print(f"\n{'label kind':<20} " + " ".join(f"{w + ' cat/plain us':>30}" for w in WRITERS)
          + f" {'bytes/code':>10} {'plain':>6} {'x integer':>9}")
    for kind, (costs, row_bytes, plain_bytes) in rows.items():
        # repr prints 60 rows whatever the length: it costs no code anything.
        ratio = (max(costs[w][0] for w in WRITERS if w != "repr")
                 / max(reference[w][0] for w in WRITERS if w != "repr"))
        print(f"{kind:<20} " + " ".join(f"{costs[w][0]:>14.2f} /{costs[w][1]:>14.2f}" for w in WRITERS)
              + f" {row_bytes:>10.2f} {plain_bytes:>6.2f} {ratio:>9.1f}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--labels", type=int, default=0, metavar="N",
                        help="only measure writing N codes of each label kind")
    parser.add_argument("--chain", type=int, default=0, help="levels of a chain of debias pipelines to time instead")
    parser.add_argument("--chain-rows", type=int, default=2000)
    parser.add_argument("--chain-save", help="keep the chain's rows in this folder")
    parser.add_argument("--chain-load", help="time the chain rows of this folder")
    args = parser.parse_args()
    if args.labels:
        label_costs(args.labels, 3)
        return
    if args.chain or args.chain_load:
        if args.chain_load:
            with open(os.path.join(args.chain_load, "chain.pickle"), "rb") as f:
                rows = pickle.load(f)
        else:
            start = time.perf_counter()
            rows = chain_rows(args.chain, args.chain_rows)
            print(f"{args.chain} levels over {args.chain_rows} rows made and run in {time.perf_counter() - start:.0f} s")
        if args.chain_save:
            os.makedirs(args.chain_save, exist_ok=True)
            with open(os.path.join(args.chain_save, "chain.pickle"), "wb") as f:
                pickle.dump(rows, f)
        time_chain(rows, args.repeats, args.timeout * 10)
        return
    from ruvo_core.db import models

    print(f"{'row':<58} {'refs':>7} {'bytes':>9} {'time':>10}  outcome")
    for name, make, levels in [("set over an object array, tuple of 2**19 leaves", set_over_array, 19),
                               ("set over an object array, tuple of 2**2 leaves", set_over_array, 2),
                               ("categorical codes picking a tuple of 2**12 leaves", categorical_codes, 12),
                               ("categorical codes picking a tuple of 2**2 leaves", categorical_codes, 2)]:
        for references in REFERENCES:
            blob = make(references, levels)
            took, outcome = in_child(blob, args.timeout, 3)
            print(f"{name:<58} {references:>7} {len(blob):>9} {took:>10}  {outcome}", flush=True)
    for names in [1_000, 20_000, 170_000]:
        blob = refused_then_absent(names)
        took, outcome = in_child(blob, args.timeout, 3)
        print(f"{'refused estimator, then names of absent modules':<58} {names:>7} {len(blob):>9} {took:>10}  "
              f"{outcome}", flush=True)
    print(f"\n{'genuine table':<50} {'bytes':>9} {'pickle.loads':>13} {'restricted':>11} {'ratio':>6}")
    for name, value in genuine_tables().items():
        blob = pickle.dumps(value, 4)
        plain = best(lambda: pickle.loads(blob), args.repeats)
        restricted = best(lambda: models.restricted_loads(blob), args.repeats)
        print(f"{name:<50} {len(blob):>9} {plain * 1000:>10.1f} ms {restricted * 1000:>8.1f} ms "
              f"{plain / restricted:>6.2f}", flush=True)


if __name__ == "__main__":
    main()
