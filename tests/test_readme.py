"""What README.md shows a user, checked against what the library does: its examples are
read out of the README itself and run, so that the two cannot drift apart."""
import ast
import contextlib
import io
import logging
import pathlib
import re
import textwrap

import numpy as np
import pandas as pd
import pytest

README = (pathlib.Path(__file__).resolve().parents[1] / "README.md").read_text()


def code_block_after(marker):
    """The first indented code block after the line holding `marker`, dedented."""
    lines = README.splitlines()
    start = next(i for i, line in enumerate(lines) if marker in line)
    block, started = [], False
    for line in lines[start + 1:]:
        if line.startswith("    ") or (started and not line.strip()):
            started = True
            block.append(line)
        elif started:
            break
    return textwrap.dedent("\n".join(block)).strip("\n")


def rounded(value):
    """`value` with its floats rounded to the 2 decimals the README shows."""
    if isinstance(value, float):
        return round(value, 2)
    if isinstance(value, dict):
        return {k: rounded(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(rounded(v) for v in value)
    return value


def shown_results():
    """{method name: the dictionary the README prints for it} from "The numbers"."""
    block = code_block_after('named `"Base"` and `"Deb"`')
    pieces = re.findall(r"(get_\w+)\(\)\s+(\{.*?\})\s*(?=get_|\Z)", block, re.S)
    return {name: ast.literal_eval(text) for name, text in pieces}


def shown_metric_rows():
    """The (kind, result) pairs of the README's stored-metrics example, from its comments."""
    block = code_block_after("stored as lists, NaN and infinities")
    rows = re.findall(r"^# (\w+) (\{.*\})$", block, re.M)
    return [(kind, ast.literal_eval(result)) for kind, result in rows], block


@pytest.fixture
def readme_example(recording_db, capsys):
    """The pipelines of the README's "Using it" example, run as the README runs them."""
    namespace = {}
    exec(code_block_after("## Using it"), namespace)
    capsys.readouterr()
    return namespace


def test_the_readme_example_returns_the_numbers_the_readme_prints(readme_example):
    shown = shown_results()
    assert sorted(shown) == ["get_diff_metrics", "get_metrics_for_pipeline", "get_protected_metrics"]
    baseline, debias = readme_example["baseline"], readme_example["debias"]
    assert (baseline.name, debias.name) == ("Base", "Deb")
    for pipeline in (baseline, debias):
        for method, expected in shown.items():
            assert rounded(getattr(pipeline, method)()) == expected, (pipeline.name, method)

    rows, snippet = shown_metric_rows()
    assert [kind for kind, _ in rows] == ["computed", "protected"]
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(snippet, dict(readme_example))
    lines = [line.split(" ", 1) for line in printed.getvalue().splitlines()]
    assert [(kind, rounded(ast.literal_eval(result))) for kind, result in lines] == rows

    # A repair can make the training set many times larger: every segment not flagged is
    # redrawn so that in each outcome both groups have as many rows as the larger one.
    text = " ".join(README.split())
    before, after = len(baseline.get_dataset().x_train), len(debias.get_repaired_dataset().x_train)
    assert f"{before:,} training rows before the repair and {after:,} after" in text
    store, bias = debias.repair_pipeline.store, readme_example["loader"].bias_params
    segments, flagged = store.segment_labels, store.biased_segment_labels
    assert f"(the quickstart: {len(segments) - len(flagged)} of {len(segments)})" in text
    expected = 0
    ds = baseline.get_dataset()
    for segment, rows in segments.items():
        if segment in flagged:
            continue
        for outcome in (bias.positive_outcome_label, bias.negative_outcome_label):
            counts = [int(np.sum((ds.protected_train[rows] == g) & (ds.y_train[rows] == outcome)))
                      for g in (bias.privileged, bias.unprivileged)]
            expected += 2 * max(counts) if min(counts) else sum(counts)
    assert after == expected

    # The README's readable() names every segment of the issues by cluster or by level.
    namespace = dict(readme_example)
    exec(code_block_after("The loader's encoders read the levels back"), namespace)
    loader, readable = readme_example["loader"], namespace["readable"]
    segments = {segment for listed in debias.get_issues_summary()["segments"] for segment in listed}
    assert segments
    for segment in segments:
        level, sep, feature = str(segment).partition("__")
        expected = (f"{feature} = {loader.encoder[feature].classes_[int(level)]}"
                    if feature in loader.encoder else f"{feature} = {level}") if sep else f"cluster {level}"
        assert readable(segment) == expected


# ---------------------------------------------------------------- what a user must know


def test_the_protected_column_notice_is_logged_and_the_readme_filter_hides_it_alone(recording_db, caplog):
    import logging

    from pipeline_fakes import BIAS, make_dataset
    from ruvo_core import DataPipeline

    def warnings_of(name):
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            DataPipeline(dataset=make_dataset(), bias_params=BIAS, name=name)
            logging.getLogger("ruvo_core.pipeline." + name).warning("another warning")
        return [(r.name, r.getMessage()) for r in caplog.records if r.levelno == logging.WARNING]

    notice = next(message for _, message in warnings_of("Shown") if message.startswith("Ruvo removed"))
    assert notice.startswith("Ruvo removed the column encoding the protected attribute values from the dataset. ")
    assert warnings_of("Shown") == [("ruvo_core.pipeline.Shown", notice), ("ruvo_core.pipeline.Shown", "another warning")]
    handlers = logging.getLogger().handlers
    namespace = {"logging": logging}
    exec(code_block_after("To hide that notice alone"), namespace)
    try:
        assert caplog.handler in handlers
        assert warnings_of("Hidden") == [("ruvo_core.pipeline.Hidden", "another warning")]
    finally:
        for handler in handlers:
            for f in [f for f in handler.filters if type(f).__name__ == "HideProtectedColumnNotice"]:
                handler.removeFilter(f)


class Mark:
    def execute(self, log, pipeline):
        pipeline.store.marked = True


def new_pipeline(**options):
    from ruvo_core import Pipeline

    return Pipeline("P", steps=[Mark()], **options)


def new_project():
    from ruvo_core import Project

    return Project("Its own")


# Each call, made on what its first function made before the change, and whether a change left
# uncommitted in the thread's session is still there after it: committed along with the call's
# own writes (1) or discarded (0).
LIBRARY_CALLS = {
    "listing projects": (lambda: None, lambda _: __import__("ruvo_core").get_all_projects(), 0),
    "creating a project": (lambda: None, lambda _: new_project(), 1),
    "creating a pipeline": (lambda: None, lambda _: new_pipeline(), 0),
    "creating a pipeline with project=": (new_project, lambda project: new_pipeline(project=project), 1),
    "running a pipeline": (new_pipeline, lambda pipeline: pipeline.run(), 1),
}


@pytest.mark.parametrize("call", sorted(LIBRARY_CALLS))
@pytest.mark.parametrize("way", ["uncommitted", "committed first", "own session"])
def test_library_calls_end_the_threads_session(recording_db, way, call):
    from sqlalchemy.orm import Session

    Config = recording_db.Config
    before, act, kept_uncommitted = LIBRARY_CALLS[call]
    made = before()
    session = Session(recording_db.get_engine()) if way == "own session" else recording_db.get_session()
    session.add(Config(key="mine", value=1))
    if way == "committed first":
        session.commit()
    act(made)
    assert not recording_db.get_session().in_transaction() and not recording_db.get_session().new
    if way == "own session":
        session.commit()
        session.close()
    with recording_db.get_session() as s:
        assert s.query(Config).filter_by(key="mine").count() == (kept_uncommitted if way == "uncommitted" else 1)


def test_encode_labels_encodes_the_text_pandas_gives_each_value():
    from ruvo_core import BiasParams, EncodeLabels, dataset_loader_from_pandas

    days = pd.to_datetime(["2000-01-01", "2000-01-02"] * 6)
    table = pd.DataFrame({"x": np.arange(12.0), "day": days, "y": [1, 0, 0] * 4})
    kinds = dict(cat_col=["day", "y"], cont_col=["x"], transforms=[EncodeLabels])
    loader = dataset_loader_from_pandas(table, "y", bias_params=BiasParams("day", "2000-01-01", "2000-01-02", "1", "0"),
                                        **kinds)
    assert list(loader.encoder["day"].classes_) == ["2000-01-01", "2000-01-02"]
    assert loader.bias_params == BiasParams("day", 0, 1, 1, 0)
    assert str(days[0]) == "2000-01-01 00:00:00"
    with pytest.raises(ValueError, match="previously unseen labels"):
        dataset_loader_from_pandas(table, "y", bias_params=BiasParams("day", str(days[0]), str(days[1]), "1", "0"),
                                   **kinds)


@pytest.mark.parametrize("stopping", ["early_stopping_rounds", "EarlyStopping callback"])
def test_a_model_whose_fit_needs_a_validation_set_loads_and_predicts_but_its_run_fails(recording_db, caplog,
                                                                                      stopping):
    """run() refits the estimator with fit(x, y) alone: early stopping asked of the estimator
    finds no validation set. Fitted beforehand, it is stored, loads back and predicts."""
    import xgboost

    from ruvo_core import (BiasParams, DataPipeline, EncodeLabels, Model, PipelineState, dataset_loader_from_pandas,
                           get_current_project)
    from test_db_safe_load import small_table

    loader = dataset_loader_from_pandas(small_table(n=120), "income", transforms=[EncodeLabels],
                                        bias_params=BiasParams("sex", "Male", "Female", ">50K", "<=50K"))
    data = loader.initial_dataset
    asked = ({"early_stopping_rounds": 2} if stopping == "early_stopping_rounds"
             else {"callbacks": [xgboost.callback.EarlyStopping(rounds=2)]})
    estimator = xgboost.XGBClassifier(n_estimators=50, max_depth=2, n_jobs=1, **asked)
    estimator.fit(data.x_train, data.y_train, eval_set=[(data.x_valid, data.y_valid)], verbose=False)
    baseline = DataPipeline(loader, model=Model(estimator), name="Stopping early")
    loaded = get_current_project().get_data_pipeline(baseline.id).model.model_architecture
    np.testing.assert_array_equal(loaded.predict_proba(data.x_valid), estimator.predict_proba(data.x_valid))
    with caplog.at_level(logging.ERROR, logger="ruvo_core.pipeline"):
        baseline.run()
    assert baseline.state is PipelineState.FAILED
    assert any("Must have at least 1 validation dataset" in record.getMessage() for record in caplog.records)


# A table with one text column left without EncodeLabels: {case: (column, the texts of its
# 0 and 1, the BiasParams values, the error its run logs, whether the fit came first)}.
TEXT_LEFT = {
    "label": ("y", ["no", "yes"], (1, 0, "yes", "no"),
              "Cannot cast array data from dtype('O') to dtype('float64') according to the rule 'safe'", True),
    "protected attribute": ("sex", ["f", "m"], ("m", "f", 1, 0), "Unknown label type: 'unknown'", False),
    "categorical feature": ("city", ["a", "b"], (1, 0, 1, 0), "could not convert string to float: 'a'", False),
}


@pytest.mark.parametrize("case", TEXT_LEFT)
def test_a_text_column_without_encode_labels_makes_object_arrays_and_the_run_fails(recording_db, caplog, case):
    from ruvo_core import BiasParams, DataPipeline, PipelineState, dataset_loader_from_pandas

    column, texts, bias, error, fitted = TEXT_LEFT[case]
    rng = np.random.default_rng(0)
    table = pd.DataFrame({"a": rng.normal(size=200), "sex": rng.integers(0, 2, 200), "city": rng.integers(0, 2, 200)})
    table["y"] = (table["a"] > 0).astype(int)
    table[column] = np.array(texts, dtype=object)[table[column]]
    loader = dataset_loader_from_pandas(table, label="y", bias_params=BiasParams("sex", *bias),
                                        cat_col=["sex", "city", "y"], cont_col=["a"])
    for part in ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"):
        assert getattr(loader.initial_dataset, part).dtype == object
    baseline = DataPipeline(loader)
    with caplog.at_level(logging.ERROR, logger="ruvo_core.pipeline"):
        baseline.run()
    assert baseline.state is PipelineState.FAILED
    assert error in [record.getMessage() for record in caplog.records]
    # Scored means the fit and the metrics came before the failing step, the binning.
    assert bool(baseline.get_metrics_for_pipeline()) is fitted


def identify_trial(rows, **identify_options):
    """(values scored, values exactly 0, segments flagged) of an identify phase on a seeded table."""
    import math
    import sys

    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
    import synth
    from ruvo_core import (BiasParams, DataPipeline, Dropna, EncodeLabels, IdentifyBiasSources,
                           dataset_loader_from_pandas)

    table = synth.make_table(rows, n_categorical=3, n_continuous=3)
    loader = dataset_loader_from_pandas(table, label="income", bias_params=BiasParams(*synth.bias_values()),
                                        transforms=[Dropna, EncodeLabels])
    baseline = DataPipeline(dataset_loader=loader)
    baseline.run()
    identify = IdentifyBiasSources(baseline, **identify_options)
    identify.run()
    values = [v for v in identify.store.segment_bias_metrics.values() if not math.isnan(v)]
    flagged = getattr(identify.store, "biased_segment_labels", None) or []
    return len(values), sum(v == 0 for v in values), len(flagged)


def test_segments_scored_on_the_models_training_rows_come_out_zero_more_often(recording_db, monkeypatch):
    monkeypatch.setattr(recording_db, "_dsn", "sqlite://")  # nothing here is read back
    scored, zeros, flagged = identify_trial(600)
    assert zeros > scored / 2  # most of the small table's segments score exactly 0
    held_out = identify_trial(600, train_model_segment=True)
    more_rows = identify_trial(3000)
    for other_scored, other_zeros, other_flagged in (held_out, more_rows):
        assert other_zeros / other_scored < zeros / scored / 2 and other_flagged > flagged


# ---------------------------------------------------------------- smaller claims


def raises(error, call):
    try:
        call()
    except error:
        return True
    return False


def no_annotations():
    import inspect

    from ruvo_core import DataPipeline, DebiasPipeline, Model
    from ruvo_core.pipelines.steps import FitModelStep

    functions = [DataPipeline.__init__, DebiasPipeline.__init__, Model.__init__, FitModelStep.execute]
    return (not any(hasattr(f, "__annotations__") for f in functions)
            and all(list(inspect.signature(f).parameters)[0] == "self" for f in functions))


def unfitted_ensemble(name):
    """Wrapped as given although its truth test raises."""
    import sklearn.ensemble

    from ruvo_core import Model

    def wrapped():
        estimator = getattr(sklearn.ensemble, name)(random_state=0)
        return raises(AttributeError, lambda: bool(estimator)) and Model(estimator).model_architecture is estimator

    return wrapped


def default_wrappers_ignore_keywords():
    from ruvo_core import DefaultRandomForestClassifier

    return DefaultRandomForestClassifier(n_estimators=500).model_architecture.n_estimators == 100


def one_file_per_module():
    """Every module of the package is registered by one file of src/, and each file registers one."""
    src = pathlib.Path(__file__).resolve().parents[1] / "src"
    registered = {}
    for path in src.rglob("*.cpp"):
        for name in re.findall(r'ModuleRegistrar \w+\("([\w.]+)"', path.read_text()):
            registered.setdefault(name, []).append(path)
    files = [path for paths in registered.values() for path in paths]
    layout = code_block_after("## Layout")
    return (len(files) == len(set(files)) == len(registered) and "ruvo_core.metrics" in registered
            and all(f"src/{folder}/" in layout for folder in ("pipelines", "db/loader")))


def test_the_layout_lists_every_tool_and_every_helper_source_file():
    root = pathlib.Path(__file__).resolve().parents[1]
    layout = code_block_after("## Layout")
    tools = sorted(path.name for path in (root / "tools").iterdir() if path.is_file())
    assert [name for name in tools if f"tools/{name}" not in layout] == []
    helpers = sorted(path.stem for folder in ("src", "src/db") for path in (root / folder).glob("*.cpp")
                     if path.name != "module.cpp" and "ModuleRegistrar" not in path.read_text())
    listed = re.search(r"helpers of several modules \(([^)]*)\)", layout).group(1)
    assert sorted(listed.split(", ")) == helpers


PRED, LABEL, GROUPS = [1, 0, 1, 1], [1, 0, 0, 1], np.array(["a", "a", "b", "b"])


def metric_call(name):
    """(pred, label) -> the metric function `name` called on them as a user would."""
    from ruvo_core import metrics

    if name in ("metric_diff", "metric_protected"):
        return lambda pred, label: getattr(metrics, name)(metrics.true_pos_rate, pred, label, GROUPS, "a", "b", 1, 0)
    if name == "predictions_changed":
        return lambda pred, label: metrics.predictions_changed(pred, label, 1, 0)
    if name == "demographic_parity":
        return lambda pred, label: metrics.demographic_parity(pred, 1)
    if name == "accuracy":
        return metrics.accuracy
    return lambda pred, label: getattr(metrics, name)(pred, label, 0 if "tnr" in name or "neg" in name else 1)


# The arguments given as a plain list that raise the host's TypeError (accuracy converts both).
LIST_REFUSALS = {
    **{(name, "label"): TypeError for name in ("true_pos_rate", "true_neg_rate", "equal_odds_tpr", "equal_odds_tnr",
                                              "equal_opportunity", "metric_diff", "metric_protected",
                                              "predictions_changed")},
    **{(name, "pred"): TypeError for name in ("demographic_parity", "metric_diff", "metric_protected",
                                             "predictions_changed")},
    ("accuracy", "pred"): None, ("accuracy", "label"): None,
}


@pytest.mark.parametrize("name, argument", sorted(LIST_REFUSALS))
def test_only_accuracy_converts_plain_lists(name, argument):
    call = metric_call(name)
    as_arrays = call(np.array(PRED), np.array(LABEL))
    given = (PRED, np.array(LABEL)) if argument == "pred" else (np.array(PRED), LABEL)
    if LIST_REFUSALS[name, argument] is None:
        assert call(*given) == as_arrays
    else:
        with pytest.raises(TypeError):
            call(*given)


CLAIMS = {
    "the source holds one file per Python module; the layout lists src/pipelines/ and src/db/loader/":
        one_file_per_module,
    "an unfitted RandomForestClassifier, whose truth test raises, is wrapped in Model":
        unfitted_ensemble("RandomForestClassifier"),
    "an unfitted GradientBoostingClassifier, whose truth test raises, is wrapped in Model":
        unfitted_ensemble("GradientBoostingClassifier"),
    "the ready-made wrappers ignore keyword arguments": default_wrappers_ignore_keywords,
    "constructors and execute methods carry no __annotations__; signatures show the parameters": no_annotations,
}


@pytest.mark.parametrize("claim", sorted(CLAIMS))
def test_readme_claim(claim):
    assert CLAIMS[claim](), claim


def test_the_model_of_ones_own_settings_is_fitted_by_a_run(recording_db):
    import pandas as pd

    from ruvo_core import BiasParams, DataPipeline, PipelineState, dataset_loader_from_pandas

    rng = np.random.default_rng(0)
    table = pd.DataFrame({"a": rng.normal(size=300), "b": rng.normal(size=300), "sex": rng.integers(0, 2, 300)})
    table["y"] = (table["a"] + 0.3 * table["sex"] > 0.2).astype(int)
    loader = dataset_loader_from_pandas(table, label="y", bias_params=BiasParams("sex", 1, 0, 1, 0),
                                        cat_col=["sex", "y"], cont_col=["a", "b"])
    namespace = {"loader": loader, "DataPipeline": DataPipeline}
    exec(code_block_after("For a model of your own settings"), namespace)
    baseline = namespace["baseline"]
    baseline.run()
    assert baseline.state is PipelineState.COMPLETE
    assert baseline.model.model_fitted is namespace["forest"] and namespace["forest"].class_weight == "balanced"
