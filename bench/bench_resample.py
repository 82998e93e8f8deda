"""resample_group against the same algorithm written with numpy masks and rng.choice, on
10^6 and 10^7 rows; both must give identical rows, labels, protected values and positions.

    PYTHONPATH=build /usr/bin/python3 bench/bench_resample.py [--columns 8] [--sizes 1e6,1e7]
"""
import argparse
import time

import numpy as np

from ruvo_core.pipelines.steps import resample_group


def numpy_resample_group(data, label, protected, pos, neg, priv, unpriv, ratio, seed):
    masks = [(protected == unpriv) & (label == pos), (protected == priv) & (label == pos),
             (protected == unpriv) & (label == neg), (protected == priv) & (label == neg)]
    counts = [int(m.sum()) for m in masks]
    targets = [int(min(counts[i:i + 2]) * (1 - ratio) + max(counts[i:i + 2]) * ratio) for i in (0, 2)]
    rng = np.random.default_rng(seed=seed)
    samples = [m.nonzero()[0] for m in masks]
    for side, target in enumerate(targets):
        if target > 0 and counts[2 * side] > 0 and counts[2 * side + 1] > 0:
            for i in (2 * side, 2 * side + 1):
                samples[i] = rng.choice(samples[i], size=target, replace=True)
    parts = lambda a: np.concatenate([a[(s,)] for s in samples], axis=0)
    return parts(data), parts(label), parts(protected), tuple(samples)


def table(rows, columns, seed=0):
    rng = np.random.default_rng(seed)
    protected = (rng.random(rows) < 0.3).astype(np.int64)  # 30% privileged
    # the privileged group gets the positive outcome more often
    label = (rng.random(rows) < np.where(protected == 1, 0.6, 0.35)).astype(np.int64)
    data = rng.standard_normal((rows, columns))
    return data, label, protected


def best_of(repeats, f):
    best, result = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        result = f()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--columns", type=int, default=8)
    parser.add_argument("--sizes", default="1e6,1e7")
    parser.add_argument("--ratio", type=float, default=0.7)
    args = parser.parse_args()

    print("%10s %8s %12s %12s %7s  %s" % ("rows", "columns", "native s", "numpy s", "ratio", "identical"))
    for size in args.sizes.split(","):
        rows = int(float(size))
        data, label, protected = table(rows, args.columns)
        call = (data, label, protected, 1, 0, 1, 0, args.ratio, 4)
        repeats = 5 if rows <= 10**6 else 3
        t_native, native = best_of(repeats, lambda: resample_group(*call))
        t_numpy, reference = best_of(repeats, lambda: numpy_resample_group(*call))
        same = all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(native[:3], reference[:3]))
        same = same and all(np.array_equal(a, b) for a, b in zip(native[3], reference[3]))
        print("%10d %8d %12.4f %12.4f %7.2f  %s" % (rows, args.columns, t_native, t_numpy, t_numpy / t_native, same))
        if not same:
            raise SystemExit("outputs differ")
        del native, reference, data, label, protected


if __name__ == "__main__":
    main()
