"""Group metrics: ruvo_core's native counting against competent numpy.

For each dtype and size, calls metric_diff and metric_protected for each of the
seven metrics (14 calls) (a) with ruvo_core and (b) as a competent numpy user
would: per call, the group masks and the masks the metric needs built once,
combined with &, counted with np.count_nonzero, no row selection. Checks the
values are identical and prints per call the best time of each, the ratio
(b)/(a), and (a) against one plain read of the arrays the call reads (np.max, or
np.count_nonzero for bool: the memory floor of any pass over those arrays).

    PYTHONPATH=build /usr/bin/python3 bench/bench_metrics.py [--repeat N] [--sizes 1000000 ...]
                                                             [--dtypes int64 int8 bool float64]
"""
import argparse
import math
import time

import numpy as np

import ruvo_core
from ruvo_core import metrics

POS, NEG, PRIV, UNPRIV = 1, 0, 0, 1
NAMES = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity",
         "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity"]


# ---------------------------------------------------------------- (b) competent numpy

def rate(num, den):
    return num / den if den else np.nan


def np_counts(name, pred, label, gp, gu):
    """(privileged value, unprivileged value) from the masks the metric needs."""
    cnt = np.count_nonzero
    if name == "accuracy":
        eq = pred == label
        n_p, n_u = cnt(gp), cnt(gu)
        acc = [round(np.float64(cnt(eq & g) / n), 2) if n else np.nan for g, n in ((gp, n_p), (gu, n_u))]
        return acc[0], acc[1]
    if name == "demographic_parity":
        ppos = pred == POS
        return rate(cnt(ppos & gp), cnt(gp)), rate(cnt(ppos & gu), cnt(gu))
    outcome = NEG if name in ("true_neg_rate", "equal_odds_tnr") else POS
    is_outcome = label == outcome
    correct = (pred == label) & is_outcome
    return (rate(cnt(correct & gp), cnt(is_outcome & gp)),
            rate(cnt(correct & gu), cnt(is_outcome & gu)))


def np_groups(name, pred, label, protected):
    return np_counts(name, pred, label, protected == PRIV, protected == UNPRIV)


def np_metric_diff(name, pred, label, protected):
    priv, unpriv = np_groups(name, pred, label, protected)
    return {name: np.nan if unpriv == 0 else priv - unpriv}


def np_metric_protected(name, pred, label, protected):
    priv, unpriv = np_groups(name, pred, label, protected)
    return {name: ("privileged", priv, "unprivileged", unpriv)}


def plain_read(name, pred, label, protected):
    """One plain pass over the arrays the call reads."""
    arrays = (pred, protected) if name == "demographic_parity" else (pred, label, protected)
    for a in arrays:
        np.count_nonzero(a) if a.dtype == bool else a.max()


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


def best_time(fn, repeat, number):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best


def synthetic(rows, dtype, seed=7):
    rng = np.random.default_rng(seed)
    label = rng.integers(0, 2, rows)
    # predictions agree with the label about 80% of the time
    pred = np.where(rng.random(rows) < 0.8, label, 1 - label)
    # bool has no third value: there every row is in one of the two groups
    protected = rng.choice(2 if dtype == "bool" else 3, rows, p=[0.55, 0.45] if dtype == "bool" else [0.55, 0.4, 0.05])
    return tuple(a.astype(dtype) for a in (pred, label, protected))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10**6])
    parser.add_argument("--dtypes", nargs="+", default=["int64", "int8", "bool", "float64"])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    print(f"ruvo_core {ruvo_core.__version__}, numpy {np.__version__}; per call, best of {args.repeat}; "
          f"(b)/(a): competent numpy time / ruvo_core time; (a)/read: ruvo_core time / one plain read")
    header = (f"{'rows':>9} {'dtype':<8}{'call':<36}{'(a) ms':>9}{'(b) ms':>9}{'read ms':>9}"
              f"{'(b)/(a)':>9}{'(a)/read':>9}  values")
    print(header)
    print("-" * len(header))
    all_identical = True
    summary = []
    for rows in args.sizes:
        number = max(1, 10**6 // rows)
        for dtype in args.dtypes:
            data = synthetic(rows, dtype)
            ratios = []
            for name in NAMES:
                for kind, lib, ref in (("metric_diff", lib_metric_diff, np_metric_diff),
                                       ("metric_protected", lib_metric_protected, np_metric_protected)):
                    same = identical(lib(name, *data), ref(name, *data))
                    all_identical &= same
                    ta = best_time(lambda: lib(name, *data), args.repeat, number)
                    tb = best_time(lambda: ref(name, *data), args.repeat, number)
                    tr = best_time(lambda: plain_read(name, *data), args.repeat, number)
                    ratios.append(tb / ta)
                    print(f"{rows:>9} {dtype:<8}{kind + '(' + name + ')':<36}{ta * 1e3:>9.3f}{tb * 1e3:>9.3f}"
                          f"{tr * 1e3:>9.3f}{tb / ta:>9.2f}{ta / tr:>9.2f}  {'identical' if same else 'DIFFERENT'}")
            summary.append((rows, dtype, min(ratios), float(np.median(ratios)), max(ratios)))
            print()
    print(f"{'rows':>9} {'dtype':<8}{'(b)/(a) min':>12}{'median':>8}{'max':>8}")
    for rows, dtype, lo, mid, hi in summary:
        print(f"{rows:>9} {dtype:<8}{lo:>12.2f}{mid:>8.2f}{hi:>8.2f}")
    print("all values identical" if all_identical else "VALUES DIFFER")
    return 0 if all_identical else 1


if __name__ == "__main__":
    raise SystemExit(main())
