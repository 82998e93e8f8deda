"""Seeded synthetic tables for tests and benchmarks.

make_table(n_rows) returns a pandas DataFrame with text categorical features, float
continuous features, a protected attribute "sex" ("Male" privileged, "Female"
unprivileged) and a label "income" (">50K" positive, "<=50K" negative). The positive
rate is raised for "Male" rows by `bias`, so every table carries a known planted
bias. The same arguments always give the same table.
"""
import numpy as np
import pandas as pd

PROTECTED = "sex"
LABEL = "income"
PRIVILEGED, UNPRIVILEGED = "Male", "Female"
POSITIVE, NEGATIVE = ">50K", "<=50K"


def bias_values():
    """The five values of the table's bias question, in BiasParams field order."""
    return PROTECTED, PRIVILEGED, UNPRIVILEGED, POSITIVE, NEGATIVE


def make_table(n_rows, n_categorical=7, n_continuous=8, bias=1.5, seed=0):
    """Columns: cat_0.., cont_0.., then "sex" and "income"."""
    rng = np.random.default_rng(seed)
    columns = {}
    score = np.zeros(n_rows)
    for j in range(n_categorical):
        levels = 3 + j  # 3, 4, 5, ... distinct texts
        codes = rng.integers(0, levels, n_rows)
        vocab = np.array([f"c{j}_{k}" for k in range(levels)], dtype=object)
        columns[f"cat_{j}"] = vocab[codes]  # cells share the few vocabulary strings
        score += 0.2 * (codes - levels / 2) / levels
    for j in range(n_continuous):
        values = rng.normal(loc=j, scale=1.0 + j, size=n_rows)
        columns[f"cont_{j}"] = values
        score += 0.3 * (values - j) / (1.0 + j)
    male = rng.random(n_rows) < 0.6
    columns[PROTECTED] = np.where(male, PRIVILEGED, UNPRIVILEGED).astype(object)
    logit = score - 1.0 + np.where(male, bias, 0.0)
    positive = rng.random(n_rows) < 1.0 / (1.0 + np.exp(-logit))
    columns[LABEL] = np.where(positive, POSITIVE, NEGATIVE).astype(object)
    return pd.DataFrame(columns)


def positive_rates(frame):
    """Positive-outcome rate of the privileged and of the unprivileged rows."""
    positive = frame[LABEL] == POSITIVE
    male = frame[PROTECTED] == PRIVILEGED
    return positive[male].mean(), positive[~male].mean()


if __name__ == "__main__":
    import sys

    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    table = make_table(rows)
    print(table.head())
    print("positive rate privileged %.3f, unprivileged %.3f" % positive_rates(table))
