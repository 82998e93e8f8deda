"""Damages genuine pickles of stored pipelines and loads them through the restricted
unpickler in child processes, counting the children that die by a signal.

Genuine pickles: every pipeline kind (DataPipeline, IdentifyBiasSources,
IdentifyFeatureLeakPipeline, RepairResamplePipeline, DebiasPipeline,
EvaluateDebiasPipeline) with each default model, run on a small synthetic table so
that fitted models and arrays are inside. Each mutation is seeded by its number:
random bytes overwritten, an integer operand (a length, a shape, an index) replaced
by a nearby or extreme value, a byte inserted or deleted. A loaded pipeline also
predicts with its models, so that a state that loads but crashes on first use
counts too.

    PYTHONPATH=build /usr/bin/python3 tools/fuzz_pickles.py [--mutations N] [--seed S] [--rows R] [--jobs J]

Exits 1 if any child died by a signal; the blobs that killed one are written to
--out (default: a temporary directory), and each can be replayed with
    PYTHONPATH=build /usr/bin/python3 tools/fuzz_pickles.py --replay FILE
"""
import argparse
import os
import pickle
import pickletools
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = ("DefaultRandomForestClassifier", "DefaultXGBoostClassifier", "DefaultLogisticRegression")
# Opcodes whose operand is an integer: lengths, counts, shapes and memo indices.
INT_OPS = {"BININT": "<i", "BININT1": "<B", "BININT2": "<H", "LONG_BINGET": "<I", "BINGET": "<B",
           "SHORT_BINBYTES": "<B", "BINBYTES": "<I", "SHORT_BINUNICODE": "<B", "BINUNICODE": "<I",
           "LONG_BINPUT": "<I", "BINPUT": "<B", "FRAME": "<Q"}


def genuine_pickles(rows=300, seed=0, models=MODELS):
    """{(kind, model): blob}. Creating and running pipelines records them in the
    current database: point HOME / XDG_DATA_HOME or set_dsn somewhere disposable."""
    import logging
    import warnings

    if HERE not in sys.path:
        sys.path.insert(0, HERE)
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
        model = getattr(rc, name)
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
    """(offset, size, format) of every integer operand in the blob."""
    found = []
    ops = list(pickletools.genops(blob))
    for (op, arg, pos), following in zip(ops, ops[1:] + [(None, None, len(blob))]):
        fmt = INT_OPS.get(op.name)
        if fmt and following[2] - pos > struct.calcsize(fmt):
            found.append((pos + 1, struct.calcsize(fmt), fmt))
    return found


def mutate(blob, sites, rng):
    data = bytearray(blob)
    choice = rng.random()
    if choice < 0.45 and sites:
        offset, size, fmt = rng.choice(sites)
        (value,) = struct.unpack_from(fmt, data, offset)
        bits = 8 * size
        low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if fmt[-1].islower() else (0, (1 << bits) - 1)
        candidates = [value + 1, value - 1, value * 2, value // 2, 0, 1, -1, 624, 625, low, high,
                      value + rng.randint(-100, 100)]
        new = min(max(rng.choice(candidates), low), high)
        struct.pack_into(fmt, data, offset, new)
    elif choice < 0.8:
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif choice < 0.9:
        del data[rng.randrange(len(data))]
    else:
        data.insert(rng.randrange(len(data)), rng.randrange(256))
    return bytes(data)


def worker(path, use):
    """Loads every blob of the batch file in order, printing each index first."""
    import logging
    import warnings

    import numpy as np

    import ruvo_core  # noqa: F401
    from ruvo_core.db import models

    logging.getLogger("ruvo_core").setLevel(logging.CRITICAL)
    warnings.simplefilter("ignore")
    # Progress goes to the real stdout; anything a library prints goes to stderr.
    progress = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    with open(path, "rb") as f:
        start, blobs = pickle.load(f)
    x = np.random.default_rng(0).normal(size=(5, 64))
    for i, blob in enumerate(blobs[start:], start):
        progress.write(f"{i}\n")
        progress.flush()
        try:
            pipe = models.restricted_loads(blob)
        except (Exception, RecursionError):
            continue
        if use:
            exercise(pipe, x)
    progress.write("done\n")
    progress.flush()


def exercise(pipe, x):
    """First use of the loaded models: predict, and draw from the generators."""
    import numpy as np

    seen = set()
    stack = [pipe]
    while stack:
        obj = stack.pop()
        if id(obj) in seen or len(seen) > 20000:
            continue
        seen.add(id(obj))
        try:
            if hasattr(obj, "predict") and hasattr(obj, "n_features_in_"):
                obj.predict(x[:, :int(obj.n_features_in_)])
            elif isinstance(obj, (np.random.Generator, np.random.RandomState)):
                obj.random(3)
            elif hasattr(obj, "query") and hasattr(obj, "data") and type(obj).__name__ in ("KDTree", "BallTree"):
                obj.query(np.zeros((1, np.asarray(obj.data).shape[1])), k=1)
        except Exception:
            pass
        items = vars(obj).values() if hasattr(obj, "__dict__") and not isinstance(obj, type) else ()
        if isinstance(obj, dict):
            items = obj.values()
        elif isinstance(obj, (list, tuple)):
            items = obj
        elif isinstance(obj, np.ndarray) and obj.dtype == object:
            items = obj.ravel().tolist()
        stack.extend(items)


def run_batches(blobs, count, seed, jobs, out, use, timeout=600):
    """Runs `count` mutations, spread over `jobs` children at a time; returns the
    (label, mutation number, signal) of each death."""
    keys = sorted(blobs)
    sites = {key: operands(blobs[key]) for key in keys}
    mutations = []
    for n in range(count):
        rng = random.Random(seed * 1_000_003 + n)
        key = keys[n % len(keys)]
        mutations.append((key, n, mutate(blobs[key], sites[key], rng)))
    tmp = tempfile.mkdtemp()
    try:
        return _run(mutations, jobs, tmp, out, use, timeout)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def _run(mutations, jobs, tmp, out, use, timeout):
    env = dict(os.environ, HOME=tmp, XDG_DATA_HOME=os.path.join(tmp, "data"))
    deaths = []
    chunks = [mutations[i::jobs] for i in range(jobs)]
    pending = [(c, 0) for c in chunks if c]
    while pending:
        running = []
        for chunk, start in pending:
            path = os.path.join(tmp, f"batch{len(running)}.pkl")
            with open(path, "wb") as f:
                pickle.dump((start, [m[2] for m in chunk]), f)
            args = [sys.executable, os.path.abspath(__file__), "--worker", path] + (["--use"] if use else [])
            proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
            running.append((chunk, proc))
        pending = []
        for chunk, proc in running:
            hung = False
            try:
                output, _ = proc.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                hung = True
                proc.kill()
                output, _ = proc.communicate()
            lines = [line for line in output.split() if line.isdigit() or line == "done"]
            if lines and lines[-1] == "done":
                continue
            last = int(lines[-1]) if lines else 0
            key, n, blob = chunk[last]
            if hung:
                deaths.append((key, n, f"still running after {timeout} s"))
            elif proc.returncode < 0:
                deaths.append((key, n, -proc.returncode))
                if out:
                    with open(os.path.join(out, f"{key[0]}-{key[1]}-{n}.pickle"), "wb") as f:
                        f.write(blob)
            else:
                deaths.append((key, n, f"stopped (exit {proc.returncode})"))
            if last + 1 < len(chunk):
                pending.append((chunk, last + 1))
    return deaths


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mutations", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rows", type=int, default=300)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--out", default=None)
    parser.add_argument("--use", action="store_true", help="predict with the loaded models")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--replay", help="load one saved blob in this process")
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker, args.use)
    if args.replay:
        from ruvo_core.db import models

        with open(args.replay, "rb") as f:
            print(models.restricted_loads(f.read()))
        return 0
    tmp = tempfile.mkdtemp()
    os.environ["HOME"], os.environ["XDG_DATA_HOME"] = tmp, os.path.join(tmp, "data")
    try:
        blobs = genuine_pickles(args.rows)
    finally:
        from ruvo_core.db import models

        models.get_engine().dispose()
        shutil.rmtree(tmp, ignore_errors=True)
    out = args.out or tempfile.mkdtemp(prefix="fuzz-pickles-")
    os.makedirs(out, exist_ok=True)
    deaths = run_batches(blobs, args.mutations, args.seed, args.jobs, out, args.use)
    for key, n, how in deaths:
        name = signal.Signals(how).name if isinstance(how, int) else how
        print(f"{key[0]} with {key[1]}, mutation {n}: {name}")
    killed = sum(isinstance(how, int) for _, _, how in deaths)
    print(f"{args.mutations} mutations of {len(blobs)} pickles: {killed} children died by a signal"
          + (f" (blobs in {out})" if killed else ""))
    if not os.listdir(out):
        os.rmdir(out)
    return 1 if killed else 0


if __name__ == "__main__":
    sys.exit(main())
