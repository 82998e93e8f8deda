"""Bias-source and leakage steps: ruvo_core against the same computation in numpy/pandas.

On 10^6 training rows, 15 features and 40 segments (10 disjoint clusters and 30
feature levels), runs ProfilerStep, ProtectedStatsStep, TargetLeakageStep and
DemographicLeakageStep (a) with ruvo_core and (b) as a competent numpy/pandas user
writes them: the features copied column-major once, each segment's rows taken once,
whole-column statistics and group masks made once, then the steps' loops with
np.mean, scipy.stats.entropy and np.corrcoef per (segment, feature) and the same
table plumbing. Checks that the tables and JSON texts agree (labels and issue words
identical, numbers within 1e-9 relative) and prints the best time of each and the
ratio (b)/(a).

    PYTHONPATH=build /usr/bin/python3 bench/bench_analysis.py [--rows N] [--repeat N]
"""
import argparse
import json
import time
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
from scipy.stats import entropy

from ruvo_core import BiasParams, Store
from ruvo_core.pipelines.steps import (DemographicLeakageStep, ProfilerStep, ProtectedStatsStep,
                                       TargetLeakageStep)

BIAS = BiasParams("p", 1, 0, 1, 0)


class BenchDataset:
    def __init__(self, x, y, p, names):
        self.x_train, self.y_train, self.protected_train, self.names = x, y, p, names

    def get_dataset_column_names(self):
        return list(self.names)


def make_store(rows, seed=3):
    rng = np.random.default_rng(seed)
    n_features = 15
    x = np.empty((rows, n_features))
    x[:, :10] = rng.normal(size=(rows, 10)) * rng.uniform(0.5, 5, 10) + rng.uniform(-2, 5, 10)
    x[:, 10:] = rng.integers(0, 10, size=(rows, 5))
    p = (rng.random(rows) < 0.45).astype(np.int64)
    y = ((x[:, 0] + 0.8 * p + rng.normal(size=rows)) > 1.5).astype(np.int64)
    x[:, 1] = x[:, 1] + 0.9 * p  # a feature that leans on the protected attribute
    segments = {}
    clusters = rng.integers(0, 10, rows)
    for c in range(10):
        segments[c] = clusters == c
    for j in range(10, 13):
        for level in range(10):
            segments["%d__f%d" % (level, j)] = x[:, j] == level
    store = Store()
    store.dataset = BenchDataset(x, y, p, ["f%d" % i for i in range(n_features)])
    store.bias_params = BIAS
    store.segment_labels = segments
    store.segment_bias_metrics = {k: float(v) for k, v in zip(segments, rng.uniform(-0.5, 0.5, len(segments)))}
    return store


# ---------------------------------------------------------------- (b) numpy and pandas
# What a competent numpy user writes: the features copied column-major once, each
# segment's rows (and group rows) taken once for all features, whole-column
# statistics and the outcome/group masks made once, then the same per-cell calls
# (np.mean, scipy.stats.entropy, np.corrcoef) and the same table plumbing.


def columns(ds):
    return np.ascontiguousarray(ds.x_train[:, :len(ds.get_dataset_column_names())].T)


def ref_profiler(store, descriptive_metric=np.mean, index_threshold=20, limited_features_threshold=0.2,
                 group_threshold=1000):
    ds = store.dataset
    xt = columns(ds)
    names = ds.get_dataset_column_names()
    all_stat = [descriptive_metric(c) for c in xt]
    all_entropy = []
    for c in xt:
        try:
            all_entropy.append(entropy(c))
        except Exception:
            all_entropy.append(None)
    rows, failed, rel_failed = [], [], []
    for label, mask in store.segment_labels.items():
        seg = xt[:, mask]
        volume = seg.shape[1]
        for i, name in enumerate(names):
            try:
                seg_entropy = entropy(seg[i])
            except Exception:
                failed.append((label, name))
                seg_entropy = None
            try:
                seg_entropy / all_entropy[i]
            except Exception:
                rel_failed.append((label, name))
            s, a = descriptive_metric(seg[i]), all_stat[i]
            d = s - a
            q = d / 0.1 if a == 0 else d / a
            index = int(100 * (1 + q))
            comparison = ("above_average" if index > 100 + index_threshold
                          else "below_average" if index < 100 - index_threshold else "within_avg_interval")
            rows.append((label, name, a, s, index, np.absolute(index - 100), comparison, volume))
    df = pd.DataFrame(rows, columns=["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                                     "feature_segment_index", "feature_index_ranking", "comparison_with_average",
                                     "group_volume"])
    df["rank_index"] = df.groupby(["segment"])["feature_index_ranking"].rank(ascending=False)
    bias = pd.DataFrame.from_dict(store.segment_bias_metrics, orient="index")
    bias["segment"] = bias.index
    df = df.merge(bias, how="outer", left_on=["segment"], right_on=["segment"]).rename(columns={0: "equal_opp_diff"})
    df["limited_features_issue"] = np.where(df["equal_opp_diff"] > limited_features_threshold,
                                            "limited_features_issue", "no_issue")
    df = df.sort_values(["segment", "rank_index"], ascending=False)
    clean = df.loc[df["group_volume"] >= group_threshold].copy()
    top5 = clean.sort_values(["segment", "rank_index"], ascending=True).groupby("segment").head(5)
    return {"profiler_dataframe_clean": clean, "profiler_json": clean.to_json(orient="split"),
            "profiler_json_top5": top5.to_json(orient="split")}


def corr(a, b):
    return np.corrcoef(a, b)[0][1]


def ref_protected_stats(store, sampling_threshold=80, skew_threshold=0.2, limited_features_threshold=0.2,
                        correlation_threshold=0.2, proxy_threshold=0.5, group_threshold=1000):
    ds, b = store.dataset, store.bias_params
    y, p = ds.y_train, ds.protected_train
    xt = columns(ds)
    names = ds.get_dataset_column_names()
    priv, unpriv = p == b.privileged, p == b.unprivileged
    pos, neg = y == b.positive_outcome_label, y == b.negative_outcome_label
    cells = [pos & priv, neg & priv, pos & unpriv, neg & unpriv]
    sampling = []
    for label, m in store.segment_labels.items():
        volume = np.count_nonzero(m)
        v = [np.count_nonzero(c & m) for c in cells]
        missing = any(c == 0 for c in v)
        n_priv, n_unpriv = v[0] + v[1], v[2] + v[3]
        if missing:
            i1 = i2 = i3 = "missing_sample"
        else:
            i1 = "no_issue"
            if 100 * (1 + (n_unpriv - n_priv) / (n_unpriv + n_priv)) < sampling_threshold:
                i2 = "low_unpriv_sample"
            elif 100 * (1 + (n_priv - n_unpriv) / (n_unpriv + n_priv)) < sampling_threshold:
                i2 = "low_priv_sample"
            else:
                i2 = "no_issue"
            ru, rp = v[2] / n_unpriv, v[0] / n_priv
            i3 = ("skewed_priv_sample" if ru - rp > skew_threshold
                  else "skewed_unpriv_sample" if rp - ru > skew_threshold else "no_issue")
        sampling.append((label, *v, i1, i2, i3, volume))
    sampling_df = pd.DataFrame(sampling, columns=["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos",
                                                  "vol_unpriv_neg", "sample_issue1", "sample_issue2",
                                                  "sample_issue3", "group_volume"])
    sampling_clean = sampling_df[sampling_df["group_volume"] >= group_threshold].copy()

    proxy = []
    for label, m in store.segment_labels.items():
        seg, ps = xt[:, m], p[m]
        volume = seg.shape[1]
        for i, name in enumerate(names):
            c = corr(seg[i], ps)
            proxy.append((label, name, c, "proxy_issue" if np.absolute(c) > proxy_threshold else "no_issue", volume))
    proxy_df = pd.DataFrame(proxy, columns=["segment", "feature_name", "correlation", "proxy_issue", "group_volume"])
    proxy_df["rank_proxy"] = proxy_df.groupby(["segment"])["correlation"].rank(ascending=False)
    proxy_df = proxy_df.sort_values(["segment", "rank_proxy"], ascending=True)

    corr_rows = []
    for label, m in store.segment_labels.items():
        volume = np.count_nonzero(m)
        mp, mu = priv & m, unpriv & m
        xp, yp, xu, yu = xt[:, mp], y[mp], xt[:, mu], y[mu]
        for i, name in enumerate(names):
            cp = np.absolute(corr(xp[i], yp))
            cu = np.absolute(corr(xu[i], yu))
            diff = np.absolute(cu - cp)
            corr_rows.append((label, name, cp, cu, diff,
                              "no_issue" if diff < correlation_threshold else "correlation_issue", volume))
    corr_df = pd.DataFrame(corr_rows, columns=["segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                               "correlation_difference", "correlation_issue", "group_volume"])
    corr_df["rank_corr_diff"] = corr_df.groupby(["segment"])["correlation_difference"].rank(ascending=False)
    corr_df = corr_df.sort_values(["segment", "rank_corr_diff"], ascending=False)

    bias = pd.DataFrame.from_dict(store.segment_bias_metrics, orient="index")
    bias["segment"] = bias.index
    bias = bias.rename(columns={0: "equal_opp_diff"})
    bias["limited_features_issue"] = np.where(bias["equal_opp_diff"] > limited_features_threshold,
                                              "limited_features_issue", "no_issue")
    sampling_df["group_volume_issue"] = np.where(sampling_df["group_volume"] >= group_threshold, "no_volume_issue",
                                                 "low_volume_group")

    def by_issue(df, col):
        g = df.groupby(["segment", col])["feature_name"].agg(list).reset_index(name="Features")
        return g[g[col] != "no_issue"]

    ci, pi = by_issue(corr_df, "correlation_issue"), by_issue(proxy_df, "proxy_issue")
    low = sampling_df[["segment", "sample_issue2"]].rename(columns={"sample_issue2": "issue"})
    skew = sampling_df[["segment", "sample_issue3"]].rename(columns={"sample_issue3": "issue"})
    group = sampling_df[["segment", "group_volume_issue"]].rename(columns={"group_volume_issue": "issue"})
    biasi = bias[["segment", "limited_features_issue"]].rename(columns={"limited_features_issue": "issue"})
    frames = [skew[skew.issue == "skewed_unpriv_sample"], group, biasi[biasi.issue != "no_issue"],
              ci.rename(columns={"correlation_issue": "issue", "Features": "Features_correlation"}),
              pi.rename(columns={"proxy_issue": "issue", "Features": "Features_proxy"})]
    issues = sampling_df[["segment"]].merge(low[low.issue != "no_issue"], how="outer", on=["segment"])
    for f in frames:
        issues = issues.merge(f, how="outer", on=["segment", "issue"])
    issues["features"] = issues["Features_proxy"].combine_first(issues["Features_correlation"])
    final = issues[["segment", "issue", "features"]].sort_values(["segment", "issue"])
    init = final.merge(sampling_df[["group_volume_issue", "segment", "sample_issue1"]], how="outer", on="segment")
    init = init[(init.sample_issue1 != "missing_sample") & (init.group_volume_issue != "low_volume_group")]
    init = init.explode("features")
    init["features"] = init["features"].fillna("N/A")
    summary = init[["segment", "issue", "features"]].groupby(["issue", "features"])["segment"].agg(list) \
        .reset_index(name="segments")
    lacking = final[(final.issue == "missing_sample") | (final.issue == "low_volume_group")]
    lacking = lacking.groupby("issue")["segment"].agg(list).reset_index(name="segments")
    summary = pd.concat([summary, lacking])
    summary = summary[summary.issue != "no_volume_issue"]
    proxy_clean = proxy_df[proxy_df.group_volume >= group_threshold].copy()
    corr_clean = corr_df[corr_df.group_volume >= group_threshold].copy()
    return {"sampling_dataframe_clean": sampling_clean, "proxy_dataframe_clean": proxy_clean,
            "corr_dataframe_clean": corr_clean, "issues_dataframe_final": final, "issues_summary": summary,
            "json": [t.to_json(orient="split") for t in (sampling_clean, proxy_clean, corr_clean, final, summary)]}


def ref_leakage(store, compared, word, issue_threshold=0.9, group_threshold=1000):
    ds = store.dataset
    xt, other = columns(ds), getattr(ds, compared)
    names = ds.get_dataset_column_names()
    entries = []
    for label, m in store.segment_labels.items():
        seg, o = xt[:, m], other[m]
        volume = seg.shape[1]
        volume_issue = "no_issue" if volume > group_threshold else "low_volume_group"
        for i, name in enumerate(names):
            value = corr(seg[i], o)
            entries.append((label, name, value, word if np.absolute(value) > issue_threshold else "no_issue", volume,
                            volume_issue))
    return entries


# ---------------------------------------------------------------- comparison


def close(a, b):
    if isinstance(a, (float, np.floating)) or isinstance(b, (float, np.floating)):
        if pd.isna(a) and pd.isna(b):
            return True
        return a == b or abs(a - b) <= 1e-9 * max(abs(a), abs(b))
    return a == b


def same_frame(a, b):
    if list(a.columns) != list(b.columns) or list(a.index) != list(b.index):
        return False
    for ra, rb in zip(a.itertuples(index=False), b.itertuples(index=False)):
        for va, vb in zip(ra, rb):
            if isinstance(va, list) or isinstance(vb, list):
                if va != vb:
                    return False
            elif not close(va, vb) and not (pd.isna(va) and pd.isna(vb)):
                return False
    return True


def same_json(a, b):
    # to_json rounds to ten decimals: one unit of the last place apart is agreement.
    def cell(va, vb):
        if isinstance(va, float) and isinstance(vb, (int, float)):
            return abs(va - vb) <= 1.01e-10 or close(va, vb)
        return va == vb

    a, b = json.loads(a), json.loads(b)
    if a["columns"] != b["columns"] or a["index"] != b["index"] or len(a["data"]) != len(b["data"]):
        return False
    return all(len(ra) == len(rb) and all(
        cell(va, vb) for va, vb in zip(ra, rb))
        for ra, rb in zip(a["data"], b["data"]))


def best_of_both(native, reference, repeat):
    """Best times of the two, run in turns so that both see the same load."""
    t_native, t_ref = [], []
    for _ in range(repeat):
        for fn, times in ((native, t_native), (reference, t_ref)):
            t = time.perf_counter()
            out = fn()
            times.append(time.perf_counter() - t)
            if fn is native:
                s = out
            else:
                r = out
    return min(t_native), min(t_ref), s, r


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10**6)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    store = make_store(args.rows)
    print("rows %d, features %d, segments %d" % (args.rows, 15, len(store.segment_labels)))
    pipe = SimpleNamespace(store=store)

    def native_profiler():
        ProfilerStep().execute(None, pipe)
        return store

    def native_protected():
        ProtectedStatsStep().execute(None, pipe)
        return store

    def native_leakage():
        TargetLeakageStep().execute(None, pipe)
        DemographicLeakageStep().execute(None, pipe)
        return store

    def ref_both_leakage():
        return (ref_leakage(store, "y_train", "target_leakage_issue"),
                ref_leakage(store, "protected_train", "demograhic_leakage_issue"))

    ok_all = True
    cases = [
        ("ProfilerStep", native_profiler, lambda: ref_profiler(store),
         lambda s, r: same_frame(s.profiler_dataframe_clean, r["profiler_dataframe_clean"])
         and same_json(s.profiler_json, r["profiler_json"]) and same_json(s.profiler_json_top5, r["profiler_json_top5"])),
        ("ProtectedStatsStep", native_protected, lambda: ref_protected_stats(store),
         lambda s, r: all(same_frame(getattr(s, k), v) for k, v in r.items() if k != "json")
         and all(same_json(getattr(s, k), t) for k, t in zip(
             ("sampling_json", "proxy_json", "corr_json", "issues_json", "issues__summary_json"), r["json"]))),
        ("TargetLeakageStep+DemographicLeakageStep", native_leakage, ref_both_leakage,
         lambda s, r: all(len(a) == len(b) and all(
             ea[:2] == eb[:2] and ea[3:] == eb[3:] and close(ea[2], eb[2]) for ea, eb in zip(a, b))
             for a, b in ((s.target_leakage_data, r[0]), (s.demographic_leakage_data, r[1])))),
    ]
    for name, native, reference, check in cases:
        t_native, t_ref, s, r = best_of_both(native, reference, args.repeat)
        ok = check(s, r)
        ok_all &= ok
        print("%-42s ruvo_core %8.3f s   numpy/pandas %8.3f s   x%6.1f   tables agree: %s"
              % (name, t_native, t_ref, t_ref / t_native, ok))
    if not ok_all:
        raise SystemExit("tables differ")


if __name__ == "__main__":
    main()
