"""Group metrics: ruvo_core's native counting against the same computation in numpy.

For 10^5, 10^6 and 10^7 rows with a protected column, computes metric_diff and
metric_protected for all seven metrics (a) with ruvo_core and (b) written as plain
vectorised numpy masks and means, checks the values are identical and prints the
best time of each and the ratio (b)/(a).

    PYTHONPATH=build /usr/bin/python3 bench/bench_metrics.py [--repeat N] [--sizes 100000 ...]
"""
import argparse
import math
import time

import numpy as np

import ruvo_core
from ruvo_core import metrics

POS, NEG, PRIV, UNPRIV = 1, 0, 0, 1


# ---------------------------------------------------------------- (b) plain numpy

def np_accuracy(pred, label):
    return round(np.mean(pred == label), 2) if len(pred) else np.nan


def np_rate(pred, label, outcome):
    is_outcome = label == outcome
    total = is_outcome.sum()
    return ((pred == label) & is_outcome).sum() / total if total else np.nan


def np_demographic_parity(pred, label):
    return (pred == POS).mean() if len(pred) else np.nan


NUMPY = {
    "accuracy": np_accuracy,
    "true_pos_rate": lambda p, l: np_rate(p, l, POS),
    "true_neg_rate": lambda p, l: np_rate(p, l, NEG),
    "demographic_parity": np_demographic_parity,
    "equal_odds_tpr": lambda p, l: np_rate(p, l, POS),
    "equal_odds_tnr": lambda p, l: np_rate(p, l, NEG),
    "equal_opportunity": lambda p, l: np_rate(p, l, POS),
}


def np_groups(fn, pred, label, protected):
    mask_priv = protected == PRIV
    priv = fn(pred[mask_priv], label[mask_priv])
    mask_unpriv = protected == UNPRIV
    unpriv = fn(pred[mask_unpriv], label[mask_unpriv])
    return priv, unpriv


def np_metric_diff(name, pred, label, protected):
    priv, unpriv = np_groups(NUMPY[name], pred, label, protected)
    return {name: np.nan if unpriv == 0 else priv - unpriv}


def np_metric_protected(name, pred, label, protected):
    priv, unpriv = np_groups(NUMPY[name], pred, label, protected)
    return {name: ("privileged", priv, "unprivileged", unpriv)}


# ---------------------------------------------------------------- (a) ruvo_core

def lib_metric_diff(name, pred, label, protected):
    return metrics.metric_diff(getattr(metrics, name), pred, label, protected, PRIV, UNPRIV, POS, NEG)


def lib_metric_protected(name, pred, label, protected):
    return metrics.metric_protected(getattr(metrics, name), pred, label, protected, PRIV, UNPRIV, POS, NEG)


# ---------------------------------------------------------------- harness

def identical(a, b):
    if isinstance(a, dict):
        return list(a) == list(b) and all(identical(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return len(a) == len(b) and all(identical(x, y) for x, y in zip(a, b))
    if isinstance(a, str):
        return a == b
    if math.isnan(a):
        return math.isnan(b)
    return a == b


def best_time(fn, repeat):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def synthetic(rows, seed=7):
    rng = np.random.default_rng(seed)
    label = rng.integers(0, 2, rows)
    # predictions agree with the label about 80% of the time
    pred = np.where(rng.random(rows) < 0.8, label, 1 - label)
    protected = rng.choice(3, rows, p=[0.55, 0.4, 0.05])  # 2 is in neither group
    return pred, label, protected


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**5, 10**6, 10**7])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    names = list(NUMPY)
    print(f"ruvo_core {ruvo_core.__version__}, numpy {np.__version__}; "
          f"metric_diff + metric_protected per metric, best of {args.repeat}")
    header = f"{'rows':>10}  {'metric':<20}{'(a) ruvo_core ms':>18}{'(b) numpy ms':>15}{'(b)/(a)':>10}  values"
    print(header)
    print("-" * len(header))
    all_identical = True
    for rows in args.sizes:
        data = synthetic(rows)
        total_a = total_b = 0.0
        for name in names:
            ours = (lib_metric_diff(name, *data), lib_metric_protected(name, *data))
            theirs = (np_metric_diff(name, *data), np_metric_protected(name, *data))
            same = identical(ours[0], theirs[0]) and identical(ours[1], theirs[1])
            all_identical &= same
            ta = best_time(lambda: (lib_metric_diff(name, *data), lib_metric_protected(name, *data)), args.repeat)
            tb = best_time(lambda: (np_metric_diff(name, *data), np_metric_protected(name, *data)), args.repeat)
            total_a += ta
            total_b += tb
            print(f"{rows:>10}  {name:<20}{ta * 1e3:>18.3f}{tb * 1e3:>15.3f}{tb / ta:>10.1f}  "
                  f"{'identical' if same else 'DIFFERENT'}")
        print(f"{rows:>10}  {'all seven':<20}{total_a * 1e3:>18.3f}{total_b * 1e3:>15.3f}{total_b / total_a:>10.1f}")
        print()
    print("all values identical" if all_identical else "VALUES DIFFER")
    return 0 if all_identical else 1


if __name__ == "__main__":
    raise SystemExit(main())
