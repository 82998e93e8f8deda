"""Time and peak memory of dataset_loader_from_pandas against the size of its input.

Each case runs in a fresh interpreter: a seeded synthetic table (15 features, 7 text
categorical and 8 continuous, plus "sex" and "income") is built, then one loader is
made from it, with or without EncodeLabels. Reported per case:

  input MB      the frame's own memory (pandas memory_usage, shallow: text cells are
                references to a few shared strings)
  seconds       wall time of the loader call
  lib share     share of that time spent inside pandas', scikit-learn's and numpy's
                Python-level functions (from a separate profiled run); the rest is
                mostly numpy's C-level row selection, copies and frees of the arrays,
                which the profiler cannot see from a native caller
  own kernels   seconds of the library's own kernels on the same data: the column-kind
                count over the numeric columns and the checksums of a Dataset built
                from the loader's six arrays
  peak/input    peak resident memory above the level before the call, over input MB
  traced/input  the same from tracemalloc (allocations only, no allocator slack;
                separate run)

Usage: PYTHONPATH=build /usr/bin/python3 bench/bench_dataset_loader.py [rows ...] [--no-profile]
"""
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_ROWS = [10**5, 10**6, 5 * 10**6]

CHILD = r"""
import cProfile, json, pstats, sys, time, tracemalloc
sys.path.insert(0, TOOLS)
import synth
import ruvo_core
from ruvo_core import BiasParams, Dataset, EncodeLabels, dataset_loader_from_pandas, guess_cont_cat_col

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
    return 0

frame = synth.make_table(ROWS, seed=1)
bias = BiasParams(*synth.bias_values())
transforms = [EncodeLabels] if ENCODE else None
input_bytes = int(frame.memory_usage(index=True, deep=False).sum())

if MODE == "profile":
    profiler = cProfile.Profile()
    start = time.perf_counter()
    profiler.runcall(dataset_loader_from_pandas, frame, synth.LABEL, bias_params=bias, transforms=transforms)
    total = time.perf_counter() - start
    stats = pstats.Stats(profiler).stats
    # Direct callees of the (C++) loader and of its C++ helpers: their cumulative time
    # is time spent in pandas / scikit-learn / numpy Python code.
    library = 0.0
    for key, (cc, nc, tt, ct, callers) in stats.items():
        if key[0] != "~" and any(c[0] == "~" for c in callers):
            library += sum(v[3] for c, v in callers.items() if c[0] == "~")
    print(json.dumps({"profiled_seconds": total, "library_seconds": library}))
elif MODE == "traced":
    tracemalloc.start()
    loader = dataset_loader_from_pandas(frame, synth.LABEL, bias_params=bias, transforms=transforms)
    print(json.dumps({"traced_bytes": tracemalloc.get_traced_memory()[1]}))
else:
    before = status("VmRSS")
    open("/proc/self/clear_refs", "w").write("5")  # restart the high-water mark here
    start = time.perf_counter()
    loader = dataset_loader_from_pandas(frame, synth.LABEL, bias_params=bias, transforms=transforms)
    seconds = time.perf_counter() - start
    peak = status("VmHWM") - before
    ds = loader.initial_dataset
    numeric = frame[[c for c in frame.columns if c.startswith("cont_")]]
    start = time.perf_counter()
    guess_cont_cat_col(data=numeric, names_col=numeric.columns.values)
    Dataset(x_train=ds.x_train, y_train=ds.y_train, protected_train=ds.protected_train, x_valid=ds.x_valid,
            y_valid=ds.y_valid, protected_valid=ds.protected_valid, col=ds.col)
    kernels = time.perf_counter() - start
    print(json.dumps({"input_bytes": input_bytes, "seconds": seconds, "peak_bytes": peak, "kernels": kernels,
                      "x_train": list(ds.x_train.shape), "x_test": list(loader.test_data[0].shape)}))
"""


def run(rows, encode, mode):
    code = f"TOOLS = {str(ROOT / 'tools')!r}\nROWS = {rows}\nENCODE = {encode}\nMODE = {mode!r}\n" + CHILD
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main(argv):
    profile = "--no-profile" not in argv
    sizes = [int(float(a)) for a in argv if not a.startswith("--")] or DEFAULT_ROWS
    print(f"{'rows':>9} {'EncodeLabels':>12} {'input MB':>9} {'seconds':>8} {'lib share':>9} {'own kernels':>11} "
          f"{'peak MB':>8} {'peak/input':>10} {'traced/input':>12}  x_train / x_test")
    for rows in sizes:
        for encode in (False, True):
            r = run(rows, encode, "measure")
            share = traced = ""
            if profile:
                p = run(rows, encode, "profile")
                share = f"{100 * p['library_seconds'] / p['profiled_seconds']:.0f}%"
                traced = f"{run(rows, encode, 'traced')['traced_bytes'] / r['input_bytes']:.2f}"
            mb = r["input_bytes"] / 2**20
            print(f"{rows:>9} {str(encode):>12} {mb:>9.1f} {r['seconds']:>8.2f} {share:>9} {r['kernels']:>11.3f} "
                  f"{r['peak_bytes'] / 2**20:>8.1f} {r['peak_bytes'] / r['input_bytes']:>10.2f} {traced:>12}  "
                  f"{tuple(r['x_train'])} / {tuple(r['x_test'])}", flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
