"""The quickstart's workflow, run with every warning turned into an error, warns about
nothing the user did not cause."""
import os
import pathlib
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[1]

# Runs in a fresh interpreter: the warnings a first process prints are the point, and
# the filters installed at import must be those of a real first use.
WORKFLOW = textwrap.dedent("""
    import logging
    import sys
    import warnings

    sys.path.insert(0, sys.argv[1])
    import synth
    from ruvo_core import (BiasParams, DataPipeline, DebiasPipeline, DefaultLogisticRegression,
                           DefaultXGBoostClassifier, Dropna, EncodeLabels, EvaluateDebiasPipeline,
                           IdentifyBiasSources, RepairResamplePipeline, dataset_loader_from_pandas)

    # -W error comes first in the list; this puts it ahead of the "always" entries
    # numpy and SciPy add at import, so their warnings turn into errors as well.
    warnings.simplefilter("error")

    class Failures(logging.Handler):
        # run() never raises: a warning inside a step ends up here as a logged error.
        def emit(self, record):
            if record.levelno >= logging.ERROR:
                error = record.exc_info and record.exc_info[1]
                print("error:", "%s: %s" % (type(error).__name__, error) if error else record.getMessage())

    logging.getLogger().addHandler(Failures())
    logging.getLogger("ruvo_core").setLevel(logging.WARNING)

    table = synth.make_table(2000)
    loader = dataset_loader_from_pandas(table, label=synth.LABEL, bias_params=BiasParams(*synth.bias_values()),
                                        transforms=[Dropna, EncodeLabels])
    baseline = DataPipeline(dataset_loader=loader, name="Baseline")
    baseline.run()
    debias = DebiasPipeline(baseline, identify_pipeline=IdentifyBiasSources(baseline, name="Identify"),
                            repair_pipeline=RepairResamplePipeline(baseline, name="Repair"), name="Debias")
    debias.run()
    evaluate = EvaluateDebiasPipeline(debias_pipeline=debias, name="Evaluate")
    evaluate.run()
    # The other default models, as a user trying them would.
    others = [DataPipeline(dataset_loader=loader, model=model(), name=model.__name__)
              for model in (DefaultXGBoostClassifier, DefaultLogisticRegression)]
    for pipeline in others:
        pipeline.run()
    for pipeline in [baseline, debias, evaluate] + others:
        print("state:", pipeline.name, pipeline.state.name)
""")


def test_quickstart_workflow_warns_about_nothing(tmp_path):
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"), SQLALCHEMY_WARN_20="1",
               # XGBoost's threads spin for a long time on a busy machine; one is plenty here.
               OMP_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-W", "error", "-c", WORKFLOW, str(ROOT / "tools")], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-4000:]
    # The package's own log records (standard output, level INFO) may come in between.
    reported = [line for line in result.stdout.splitlines() if line.startswith(("state:", "error:"))]
    assert reported == ["state: " + line for line in [
        "Baseline COMPLETE", "Debias COMPLETE", "Evaluate COMPLETE",
        "DefaultXGBoostClassifier COMPLETE", "DefaultLogisticRegression COMPLETE"]], result.stdout
