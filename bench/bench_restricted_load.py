"""Loading stored pipelines back: the restricted loader against plain pickle.loads on
genuine rows of every pipeline kind with each default model (ratio = pickle.loads time /
restricted_loads time, best of several repeats), then the load time of rows shaped to
make a loader work more than linearly (the loader refuses them or loads them in time
linear in their size).

    PYTHONPATH=build /usr/bin/python3 bench/bench_restricted_load.py [--rows R] [--save DIR | --load DIR]

To compare two builds on the same rows, save the genuine rows once with --save and time
each build on them with --load (the rows of two runs differ otherwise).
"""
import argparse
import os
import pickle
import sys
import tempfile
import time

tmp = tempfile.mkdtemp()
os.environ["HOME"] = tmp
os.environ["XDG_DATA_HOME"] = os.path.join(tmp, "data")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))

import fuzz_pickles  # noqa: E402

from ruvo_core.db import models  # noqa: E402


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def hostile_rows():
    setitems = b"\x80\x02}" + b"".join(b"J" + i.to_bytes(4, "little") + b"Ns" for i in range(160000)) + b"."
    appends = b"\x80\x02]" + b"Na" * 500000 + b"."
    memo = b"\x80\x02N" + b"".join(b"r" + i.to_bytes(4, "little") for i in range(200000)) + b"."
    return {"160,000 single SETITEMs": setitems, "500,000 single APPENDs": appends, "200,000 memo entries": memo}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--save", help="write the genuine rows to this folder")
    parser.add_argument("--load", help="time the rows of this folder instead of new ones")
    args = parser.parse_args()
    if args.load:
        blobs = {}
        for name in os.listdir(args.load):
            kind, _, model = name[:-len(".row")].partition("__")
            with open(os.path.join(args.load, name), "rb") as f:
                blobs[kind, model] = f.read()
    else:
        blobs = fuzz_pickles.genuine_pickles(rows=args.rows)
    if args.save:
        os.makedirs(args.save, exist_ok=True)
        for (kind, model), blob in blobs.items():
            with open(os.path.join(args.save, f"{kind}__{model}.row"), "wb") as f:
                f.write(blob)
    print(f"{'row':48} {'size':>9} {'pickle.loads':>13} {'restricted':>11} {'ratio':>6}")
    for (kind, model), blob in sorted(blobs.items()):
        plain = best(lambda: pickle.loads(blob), args.repeats)
        restricted = best(lambda: models.restricted_loads(blob), args.repeats)
        print(f"{kind + ' / ' + model:48} {len(blob) / 1e6:8.2f}M {plain * 1e3:11.2f}ms {restricted * 1e3:9.2f}ms "
              f"{plain / restricted:6.2f}")
    for name, blob in hostile_rows().items():
        plain = best(lambda: pickle.loads(blob), 3)
        t = time.perf_counter()
        try:
            models.restricted_loads(blob)
            outcome = "loaded"
        except pickle.UnpicklingError as error:
            outcome = f"refused: {error}"[:60]
        restricted = time.perf_counter() - t
        print(f"{name:48} {len(blob) / 1e6:8.2f}M {plain * 1e3:11.2f}ms {restricted * 1e3:9.2f}ms  {outcome}")


if __name__ == "__main__":
    main()
