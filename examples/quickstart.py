"""Quickstart: is a model trained on the Adult census table fair to women, and does repairing
its training data help?

Loads the bundled sample table, states the bias question, measures a baseline model, finds the
segments where it is biased, repairs the training data by resampling, refits, and reads the
bias-source analysis again on the repaired data.
"""
import logging
import math
import time

from ruvo_core import (BiasParams, DataPipeline, DebiasPipeline, Dropna, EncodeLabels, EvaluateDebiasPipeline,
                       IdentifyBiasSources, RepairResamplePipeline, accuracy, dataset_loader_from_pandas,
                       demographic_parity, equal_opportunity, load_sample, true_neg_rate, true_pos_rate)

start = time.perf_counter()
# Keep the pipelines' progress lines out of the report; warnings still show.
logging.getLogger("ruvo_core").setLevel(logging.WARNING)

table = load_sample("adult")
# The bias question: does the model give women the positive outcome (an income above 50K)
# as reliably as it gives it to men?
bias = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                  positive_outcome_label=">50K", negative_outcome_label="<=50K")
loader = dataset_loader_from_pandas(table, label="income", bias_params=bias, transforms=[Dropna, EncodeLabels])
metrics = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_opportunity]

baseline = DataPipeline(dataset_loader=loader, metrics=metrics, name="Baseline")
baseline.run()

identify = IdentifyBiasSources(baseline, name="Identify")
repair = RepairResamplePipeline(baseline, name="Repair")
debias = DebiasPipeline(baseline, metrics=metrics, identify_pipeline=identify, repair_pipeline=repair,
                        name="Debias")
debias.run()

evaluate = EvaluateDebiasPipeline(debias_pipeline=debias, name="Evaluate")
evaluate.run()

for pipeline in (baseline, debias, evaluate):
    print("%-9s %s" % (pipeline.name, pipeline.state.name))


def as_dict(results):
    return {name: value for result in results for name, value in result.items()}


def show(value):
    return "%10s" % ("n/a" if isinstance(value, float) and math.isnan(value) else "%.3f" % value)


def training_rows(pipeline):
    try:
        return pipeline.get_repaired_dataset().x_train.shape[0]
    except IndexError:  # the repair produced no dataset
        return 0


computed, diffs = baseline.get_metrics_for_pipeline(), baseline.get_diff_metrics()
rows = [("", as_dict(computed.get("Baseline", [])), as_dict(computed.get("Debias", []))),
        ("privileged - unprivileged: ", as_dict(diffs.get("Baseline", [])), as_dict(diffs.get("Debias", [])))]
print("\nValidation metrics (%d training rows before repair, %d after)"
      % (baseline.get_dataset().x_train.shape[0], training_rows(debias)))
print("%-44s %10s %10s" % ("metric", "baseline", "repaired"))
for prefix, before, after in rows:
    for name in before:
        print("%-44s %s %s" % (prefix + name, show(before[name]), show(after.get(name, float("nan")))))


def short(cell):
    if isinstance(cell, list) and len(cell) > 4:
        return "%s, ... (%d segments)" % (", ".join(map(str, cell[:4])), len(cell))
    return cell


def top(table):
    return table.head(5).apply(lambda column: column.map(short)).to_string() if hasattr(table, "head") else table


print("\nTop issues found before the repair:")
print(top(debias.get_issues_summary()))
print("\nTop issues found on the repaired data:")
print(top(evaluate.get_issues_summary_after_repair()))
print("\nFinished in %.1f s" % (time.perf_counter() - start))
