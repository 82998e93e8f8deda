"""Damages genuine pickles of stored pipelines, plants each as a row of a SQLite
database, and loads it in child processes, counting the children that die, hang or
outgrow their memory.

Genuine pickles: every pipeline kind (DataPipeline, IdentifyBiasSources,
IdentifyFeatureLeakPipeline, RepairResamplePipeline, DebiasPipeline,
EvaluateDebiasPipeline) with each default model, run on a small synthetic table so
that fitted models and arrays are inside, and recorded in a SQLite database. Each
mutation is seeded by its number: random bytes overwritten, an integer operand (a
length, a shape, an index) replaced by a nearby or extreme value, a byte inserted or
deleted. The damaged pickle is written over its row in a copy of the genuine database,
and a child (fuzz_children) loads the row with
get_current_project().get_data_pipeline(id) (every fourth round over the pipelines
with get_all_data_pipelines()); with --use, a loaded pipeline also predicts with its
models, so that a state that loads but crashes on first use counts too.

Findings: a child killed by a signal or stopped abnormally, an exception escaping a
listing (a listing skips a row whatever its load raises), a row still loading or
used after --hang seconds, a child whose resident memory passes --memory GiB, and a
load that fails to allocate (MemoryError; each child's address space is capped at
twice --memory above its size at start). Each finding's row is saved in --out
(default: a temporary directory) as NAME.row, with NAME.txt (what was damaged, what
happened, the child's faulthandler stack) and NAME.json; summary.txt groups them by
where the child was. Replay one in this process with

    PYTHONPATH=build /usr/bin/python3 -X faulthandler tools/fuzz_pickles.py --replay OUT/NAME.row

(a blob without its NAME.json is loaded with restricted_loads).

    PYTHONPATH=build /usr/bin/python3 tools/fuzz_pickles.py [--mutations N] [--seed S] [--rows R]
        [--jobs J] [--out DIR] [--use] [--hang SECONDS] [--memory GIB]

Exits 1 if there is any finding.
"""
import argparse
import os
import pickle
import pickletools
import random
import shutil
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import fuzz_children  # noqa: E402
from fuzz_children import HANG, MEMORY, genuine_rows  # noqa: E402,F401

MODELS = ("DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "DefaultLogisticRegression")


def _hist_gb(rc):
    from sklearn.ensemble import HistGradientBoostingClassifier

    return rc.Model(HistGradientBoostingClassifier(max_iter=10, random_state=0))


def _dart(rc):
    from xgboost import XGBClassifier

    return rc.Model(XGBClassifier(booster="dart", n_estimators=4, random_state=0))


# Other genuine models, by name: fitted states the defaults do not have (a histogram
# booster's node arrays, bin mapper and loss, a dart booster's dropped-tree weights).
EXTRA_MODELS = {"HistGradientBoosting": _hist_gb, "XGBoostDart": _dart}

# Opcodes whose operand is an integer: lengths, counts, shapes and memo indices.
INT_OPS = {"BININT": "<i", "BININT1": "<B", "BININT2": "<H", "LONG_BINGET": "<I", "BINGET": "<B",
           "SHORT_BINBYTES": "<B", "BINBYTES": "<I", "SHORT_BINUNICODE": "<B", "BINUNICODE": "<I",
           "LONG_BINPUT": "<I", "BINPUT": "<B", "FRAME": "<Q"}


def genuine_pickles(rows=300, seed=0, models=MODELS):
    """{(kind, model): blob}. Creating and running pipelines records them in the
    current database: point HOME / XDG_DATA_HOME or set_dsn somewhere disposable."""
    import logging
    import warnings

    import synth

    import ruvo_core as rc

    log = logging.getLogger("ruvo_core")
    level = log.level
    log.setLevel(logging.CRITICAL)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return _run_pipelines(rc, synth, rows, seed, models)
    finally:
        log.setLevel(level)


def _run_pipelines(rc, synth, rows, seed, models):
    table = synth.make_table(rows, n_categorical=2, n_continuous=3, bias=2.5, seed=seed)
    bias = rc.BiasParams(*synth.bias_values())
    loader = rc.dataset_loader_from_pandas(table, synth.LABEL, bias_params=bias,
                                           transforms=[rc.Dropna, rc.EncodeLabels])
    blobs = {}
    for name in models:
        model = (lambda: EXTRA_MODELS[name](rc)) if name in EXTRA_MODELS else getattr(rc, name)
        base = rc.DataPipeline(dataset_loader=loader, model=model(), name="Base" + name)
        base.run()
        identify, leak, repair = rc.IdentifyBiasSources(base), rc.IdentifyFeatureLeakPipeline(base), \
            rc.RepairResamplePipeline(base)
        debias = rc.DebiasPipeline(base, model=model(), identify_pipeline=identify, repair_pipeline=repair,
                                   name="Debias" + name)
        debias.run()
        leak.run()
        evaluate = rc.EvaluateDebiasPipeline(debias_pipeline=debias)
        evaluate.run()
        for pipe in (base, identify, leak, repair, debias, evaluate):
            blobs[(type(pipe).__name__, name)] = pickle.dumps(pipe)
    return blobs


def operands(blob):
    """(offset, size, format, opcode name) of every integer operand in the blob."""
    found = []
    ops = list(pickletools.genops(blob))
    for (op, arg, pos), following in zip(ops, ops[1:] + [(None, None, len(blob))]):
        fmt = INT_OPS.get(op.name)
        if fmt and following[2] - pos > struct.calcsize(fmt):
            found.append((pos + 1, struct.calcsize(fmt), fmt, op.name))
    return found


def mutate(blob, sites, rng):
    """(damaged blob, what was damaged)."""
    data = bytearray(blob)
    choice = rng.random()
    if choice < 0.45 and sites:
        offset, size, fmt, name = rng.choice(sites)
        (value,) = struct.unpack_from(fmt, data, offset)
        bits = 8 * size
        low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if fmt[-1].islower() else (0, (1 << bits) - 1)
        candidates = [value + 1, value - 1, value * 2, value // 2, 0, 1, -1, 624, 625, low, high,
                      value + rng.randint(-100, 100)]
        new = min(max(rng.choice(candidates), low), high)
        struct.pack_into(fmt, data, offset, new)
        change = f"{name} operand at byte {offset}: {value} -> {new}"
    elif choice < 0.8:
        written = []
        for _ in range(rng.randint(1, 4)):
            offset, byte = rng.randrange(len(data)), rng.randrange(256)
            written.append(f"{offset}: {data[offset]:#04x} -> {byte:#04x}")
            data[offset] = byte
        change = "bytes overwritten at " + ", ".join(written)
    elif choice < 0.9:
        offset = rng.randrange(len(data))
        change = f"byte {offset} ({data[offset]:#04x}) deleted"
        del data[offset]
    else:
        offset, byte = rng.randrange(len(data)), rng.randrange(256)
        data.insert(offset, byte)
        change = f"byte {byte:#04x} inserted at {offset}"
    return bytes(data), change


class Mutations:
    """Mutation n of the genuine rows: (key, row id, how it is loaded, blob, changes)."""

    def __init__(self, genuine, seed):
        self.genuine, self.seed = genuine, seed
        self.keys = sorted(genuine)
        self.sites = {key: operands(blob) for key, (_, blob) in genuine.items()}

    def __call__(self, n):
        rng = random.Random(self.seed * 1_000_003 + n)
        key = self.keys[n % len(self.keys)]
        row_id, blob = self.genuine[key]
        damaged, change = mutate(blob, self.sites[key], rng)
        return key, row_id, fuzz_children.loaded_by(n, len(self.keys)), damaged, [change]


def run_campaign(folder, count, seed=1, jobs=3, out=None, use=False, hang=HANG, memory=MEMORY, log=None,
                 chunk=None):
    """Runs mutations 0..count-1 of the genuine rows in `folder` (genuine_rows) in up to
    `jobs` children at a time; returns the findings, each also saved in `out` if given."""
    mutations = Mutations(fuzz_children.load_genuine(folder), seed)
    return fuzz_children.run_campaign(folder, mutations, count, jobs, out, hang, memory, use=use, run=False,
                                      log=log, chunk=chunk)


def replay_blob(path):
    from ruvo_core.db import models

    with open(path, "rb") as f:
        print(models.restricted_loads(f.read()))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mutations", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rows", type=int, default=300)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--out", default=None)
    parser.add_argument("--use", action="store_true", help="predict with the loaded models")
    parser.add_argument("--hang", type=float, default=HANG, help="seconds")
    parser.add_argument("--memory", type=float, default=MEMORY / 2**30, help="GiB")
    parser.add_argument("--replay", help="load one saved row in this process")
    args = parser.parse_args()
    if args.replay:
        base = args.replay[:-len(".row")] if args.replay.endswith(".row") else args.replay
        if os.path.exists(base + ".json"):
            return fuzz_children.replay(args.replay, args.hang)
        return replay_blob(args.replay)
    out = args.out or tempfile.mkdtemp(prefix="fuzz-pickles-")
    folder = tempfile.mkdtemp(prefix="fuzz-pickles-genuine-")
    try:
        os.environ.update(fuzz_children.child_env(folder))
        genuine = genuine_rows(folder, args.rows, 0, MODELS)
        findings = run_campaign(folder, args.mutations, args.seed, args.jobs, out, args.use, args.hang,
                                int(args.memory * 2**30), log=lambda s: print(s, file=sys.stderr, flush=True),
                                chunk=fuzz_children.CHUNK)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for f in findings:
        print(f"{f['name']}: {f['how']}")
    print(f"{args.mutations} mutations of {len(genuine)} pickles: {len(findings)} findings (in {out})")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
