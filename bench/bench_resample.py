"""resample_group against the same work written as a competent numpy user would: the
same masks, counts and rng.choice draws in the same order, the four position arrays
joined, and every array gathered once with np.take. Both must give identical rows,
labels, protected values and positions. Prints reference time / library time.

    PYTHONPATH=build /usr/bin/python3 bench/bench_resample.py [--columns 8] [--sizes 1e6,1e7]
"""
import argparse
import time

import numpy as np

from ruvo_core.pipelines.steps import resample_group


def numpy_resample_group(data, label, protected, pos, neg, priv, unpriv, ratio, seed):
    masks = [(protected == unpriv) & (label == pos), (protected == priv) & (label == pos),
             (protected == unpriv) & (label == neg), (protected == priv) & (label == neg)]
    counts = [np.count_nonzero(m) for m in masks]
    targets = [int(min(counts[i:i + 2]) * (1 - ratio) + max(counts[i:i + 2]) * ratio) for i in (0, 2)]
    rng = np.random.default_rng(seed=seed)
    samples = [np.flatnonzero(m) for m in masks]
    for side, target in enumerate(targets):
        if target > 0 and counts[2 * side] > 0 and counts[2 * side + 1] > 0:
            for i in (2 * side, 2 * side + 1):
                samples[i] = rng.choice(samples[i], size=target, replace=True)
    rows = np.concatenate(samples)
    return np.take(data, rows, axis=0), np.take(label, rows), np.take(protected, rows), tuple(samples)


def table(rows, columns, seed=0):
    rng = np.random.default_rng(seed)
    protected = (rng.random(rows) < 0.3).astype(np.int64)  # 30% privileged
    # the privileged group gets the positive outcome more often
    label = (rng.random(rows) < np.where(protected == 1, 0.6, 0.35)).astype(np.int64)
    data = rng.standard_normal((rows, columns))
    return data, label, protected


def best_of_each(repeats, f, g):
    """Best times of f and g, run in turns so that both see the same machine load."""
    best, results = [float("inf"), float("inf")], [None, None]
    for _ in range(repeats):
        for i, h in enumerate((f, g)):
            start = time.perf_counter()
            results[i] = h()
            best[i] = min(best[i], time.perf_counter() - start)
    return best, results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--columns", type=int, default=8)
    parser.add_argument("--sizes", default="1e6,1e7")
    parser.add_argument("--ratio", type=float, default=0.7)
    args = parser.parse_args()

    print("%10s %8s %12s %12s %7s  %s" % ("rows", "columns", "library s", "numpy s", "ratio", "identical"))
    for size in args.sizes.split(","):
        rows = int(float(size))
        data, label, protected = table(rows, args.columns)
        call = (data, label, protected, 1, 0, 1, 0, args.ratio, 4)
        repeats = 15 if rows <= 10**6 else 5
        (t_numpy, t_native), (reference, native) = best_of_each(
            repeats, lambda: numpy_resample_group(*call), lambda: resample_group(*call))
        same = all(np.array_equal(a, b) and a.dtype == b.dtype for a, b in zip(native[:3], reference[:3]))
        same = same and all(np.array_equal(a, b) for a, b in zip(native[3], reference[3]))
        print("%10d %8d %12.4f %12.4f %7.2f  %s" % (rows, args.columns, t_native, t_numpy, t_numpy / t_native, same))
        if not same:
            raise SystemExit("outputs differ")
        del native, reference, data, label, protected


if __name__ == "__main__":
    main()
