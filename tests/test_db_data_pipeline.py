import datetime
import decimal
import pickle
import re

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa

import ruvo_core
from ruvo_core import BiasParams, DataPipeline, EncodeLabels, Project, dataset_loader_from_pandas
from ruvo_core.db import models
from ruvo_core.db.models import PipelineRecord


def small_table(n=400, seed=3):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["Male", "Female"], size=n)
    age = rng.integers(18, 70, size=n)
    hours = rng.integers(10, 60, size=n)
    score = 0.04 * (age - 40) + 0.05 * (hours - 35) + np.where(sex == "Male", 0.8, -0.2) + rng.normal(size=n)
    return pd.DataFrame({"sex": sex, "age": age, "hours": hours,
                         "income": np.where(score > 0, ">50K", "<=50K")})


@pytest.fixture(scope="module")
def loader():
    return dataset_loader_from_pandas(small_table(), "income",
                                      bias_params=BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
                                      transforms=[EncodeLabels])


def rows(sql):
    models.get_session()
    with models.get_engine().connect() as conn:
        return conn.execute(sa.text(sql)).mappings().all()


def test_data_pipeline_from_a_loader_is_recorded_with_its_runs(recording_db, loader):
    credit = Project("Credit")
    pipe = DataPipeline(loader, name="Baseline",
                        metrics=[ruvo_core.accuracy, ruvo_core.true_pos_rate, ruvo_core.demographic_parity])
    [stored] = rows(f"SELECT * FROM pipeline WHERE id = {pipe.id}")
    assert (stored["name"], stored["type"], stored["state"], stored["algorithm_class"], stored["project_id"]) == (
        "Baseline", "data", "IDLE", "RandomForest", credit.id)
    [loader_row] = rows(f"SELECT * FROM datasetloader WHERE data_pipeline_id = {pipe.id}")
    assert loader_row["label"] == "income"
    with models.get_session() as s:
        record = s.query(PipelineRecord).get(pipe.id)
        assert record.datasets[0].test_splits == [0.6, 0.2, 0.2]
        params = record.datasets[0].bias_params[0]
        assert (params.protected, params.positive_outcome_label) == ("sex", str(loader.bias_params[3]))
    assert rows(f"SELECT initial_pipeline_id FROM project WHERE id = {credit.id}")[0]["initial_pipeline_id"] == pipe.id

    pipe.run()
    expected = ([("computed", r) for r in pipe.get_metrics_for_pipeline()["Baseline"]]
                + [("diff", r) for r in pipe.get_diff_metrics()["Baseline"]]
                + [("protected", r) for r in pipe.get_protected_metrics()["Baseline"]])
    assert expected and {k for k, _ in expected} == {"computed", "diff", "protected"}
    with models.get_session() as s:
        record = s.query(PipelineRecord).get(pipe.id)
        assert record.is_complete and record.start_date == pipe.start_date
        assert [m.kind for m in record.metrics] == [k for k, _ in expected]
        first_run = [(m.id, m.result) for m in record.metrics]
        protected = [m.result for m in record.metrics if m.kind == "protected"][0]
        assert list(protected.values())[0][0] == "privileged"

    pipe.run()
    with models.get_session() as s:
        record = s.query(PipelineRecord).get(pipe.id)
        assert len(record.metrics) == 2 * len(expected)
        assert [(m.id, m.result) for m in record.metrics[:len(expected)]] == first_run


def test_stored_data_pipelines_load_back_without_extra_trust(recording_db, loader):
    assert models.TRUSTED_MODULES == []
    credit = Project("Credit")
    pipe = DataPipeline(loader, name="Loadable", model=ruvo_core.DefaultLogisticRegression())
    pipe.run()
    by_id, by_name = credit.get_data_pipeline(pipe.id), credit.get_data_pipeline("Loadable")
    for loaded in (by_id, by_name, credit.get_initial_pipeline()):
        assert type(loaded) is DataPipeline and loaded.id == pipe.id and loaded.model.NAME == "LogisticRegression"
        assert loaded.metrics == [ruvo_core.true_pos_rate]
        np.testing.assert_array_equal(loaded.store.dataset.x_train, loader.initial_dataset.x_train)
    assert [p.id for p in credit.get_all_pipelines_by_type(DataPipeline)] == [pipe.id]
    # The blob is the pipeline as created: the loaded copy runs again on its own.
    by_id.run()
    assert by_id.state is ruvo_core.PipelineState.COMPLETE


def test_read_back_pipeline_is_as_created_and_its_results_are_its_metric_rows(recording_db, loader):
    credit = Project("Credit")
    pipe = DataPipeline(loader, name="Scored")
    pipe.run()
    again = credit.get_data_pipeline("Scored")
    assert again.state is ruvo_core.PipelineState.IDLE
    assert again.get_metrics_for_pipeline() == again.get_diff_metrics() == again.get_protected_metrics() == {}
    with models.get_session() as session:
        rows = session.query(models.MetricsRecord).filter_by(pipeline_id=pipe.id).order_by(models.MetricsRecord.id)
        results = [(row.kind, row.result) for row in rows]
    [computed], [protected] = pipe.get_metrics_for_pipeline()["Scored"], pipe.get_protected_metrics()["Scored"]
    assert results == [("computed", computed), ("protected", {"true_pos_rate": list(protected["true_pos_rate"])})]


def dataset_parts(rows=30, valid=12, width=3, x=lambda a: a, y=lambda a: a, protected=lambda a: a):
    """Parts of a small dataset whose label follows the first feature, each given in the form x, y or protected makes."""
    rng = np.random.default_rng(rows + width)
    parts = {}
    for kind, n in (("train", rows), ("valid", valid)):
        features = rng.normal(size=(n, width))
        parts.update({"x_" + kind: x(features), "y_" + kind: y((features[:, 0] > 0).astype(int)),
                      "protected_" + kind: protected(np.arange(n) % 2)})
    names = [f"f{i}" for i in range(width)]
    return dict(parts, col={"features_col": names, "cat_col": [], "cont_col": names})


# Datasets the constructor accepts, in the forms callers and the package's own steps give.
ACCEPTED_DATASETS = {
    "floats": lambda: dataset_parts(),
    "integer features": lambda: dataset_parts(x=lambda a: np.round(a * 10).astype(np.int32)),
    "fortran order": lambda: dataset_parts(x=np.asfortranarray),
    "strided views": lambda: dataset_parts(x=lambda a: np.repeat(a, 2, axis=0)[::2], y=lambda a: a[::-1]),
    "big-endian float32": lambda: dataset_parts(x=lambda a: a.astype(">f4")),
    "bool labels": lambda: dataset_parts(y=lambda a: a.astype(bool)),
    "text protected values": lambda: dataset_parts(protected=lambda a: np.array(["b", "a"], dtype=object)[a]),
    "dates and decimals as protected values": lambda: dataset_parts(
        protected=lambda a: np.array([datetime.date(2000, 1, 1), decimal.Decimal("1.5")], dtype=object)[a]),
    "missing values in an object column": lambda: dataset_parts(
        x=lambda a: np.where(a > 1, None, a).astype(object), y=lambda a: np.where(a, 1, pd.NA).astype(object)),
    "one feature": lambda: dataset_parts(width=1),
    "seventeen features, cut": lambda: dataset_parts(width=17),
    "no validation rows": lambda: dataset_parts(valid=0),
}


@pytest.mark.parametrize("case", ACCEPTED_DATASETS)
def test_every_dataset_the_constructor_accepts_loads_back_once_run_and_stored(recording_db, case):
    parts = ACCEPTED_DATASETS[case]()
    dataset = ruvo_core.Dataset(**parts)
    privileged, unprivileged = dataset.protected_train[1], dataset.protected_train[0]
    credit = Project("Credit")
    pipe = DataPipeline(dataset=dataset, bias_params=BiasParams("p", privileged, unprivileged, 1, 0),
                        model=ruvo_core.DefaultLogisticRegression())
    pipe.run()
    loaded = credit.get_data_pipeline(pipe.id).store.dataset
    assert loaded.id == dataset.id
    for name in ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"):
        back, given = getattr(loaded, name), getattr(dataset, name)
        # In native byte order, as numpy's pickles come back; item by item, as pd.NA compares with nothing.
        assert back.dtype == given.dtype.newbyteorder("=") and back.shape == given.shape
        assert list(map(repr, back.ravel())) == list(map(repr, given.ravel()))


@pytest.fixture(scope="module")
def adult_loader():
    table = ruvo_core.load_sample("adult").sample(1500, random_state=1)
    return dataset_loader_from_pandas(table, "income", bias_params=BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
                                      transforms=[ruvo_core.Dropna, EncodeLabels])


def test_every_pipeline_kind_loads_back(recording_db, adult_loader):
    loader = adult_loader
    assert models.TRUSTED_MODULES == []
    credit = Project("Kinds")
    unrun = [DataPipeline(loader, model=model()) for model in (
        ruvo_core.DefaultRandomForestClassifier, ruvo_core.DefaultXGBoostClassifier,
        ruvo_core.DefaultLogisticRegression)]
    baseline = DataPipeline(loader, name="Baseline", metrics=[ruvo_core.accuracy, ruvo_core.equal_opportunity])
    baseline.run()
    identify = ruvo_core.IdentifyBiasSources(baseline, name="Identify")
    repair = ruvo_core.RepairResamplePipeline(baseline, name="Repair")
    debias = ruvo_core.DebiasPipeline(baseline, identify_pipeline=identify, repair_pipeline=repair, name="Debias")
    debias.run()
    evaluate = ruvo_core.EvaluateDebiasPipeline(debias_pipeline=debias, name="Evaluate")
    evaluate.run()
    leak = ruvo_core.IdentifyFeatureLeakPipeline(baseline, name="Leak")
    leak.run()
    made = unrun + [baseline, identify, repair, debias, evaluate, leak]
    assert [p.state.name for p in made[3:]] == ["COMPLETE"] * 6

    # As stored at creation, and as they stand after their runs (fitted models,
    # segment labels, repaired datasets and analysis tables in their stores).
    loaded = {p.id: type(p) for p in credit.get_all_data_pipelines()}  # with pipelines made inside others
    assert all(loaded[p.id] is type(p) for p in made) and len(loaded) >= len(made)
    # The evaluation's own data and debias pipelines, under generated names.
    inner = sorted(p.name for p in credit.get_all_data_pipelines() if p.id not in {q.id for q in made})
    assert [re.sub(r"[0-9]+$", "", name) for name in inner] == ["DataPipeline", "DebiasPipeline"]
    for pipe in made:
        again = models.restricted_loads(pickle.dumps(pipe))
        assert type(again) is type(pipe) and again.state is pipe.state and again.name == pipe.name
    assert [p.name for p in credit.get_all_pipelines_by_type(ruvo_core.IdentifyBiasSources)] == ["Identify"]


def test_a_run_model_of_thousands_of_stumps_loads_back_with_the_debias_built_on_it(recording_db, adult_loader):
    """Once run, a model's architecture is its fitted estimator: one object the row
    holds in two attributes, counted once."""
    from sklearn.ensemble import GradientBoostingClassifier

    credit = Project("Stumps")
    baseline = DataPipeline(adult_loader, model=ruvo_core.Model(GradientBoostingClassifier(n_estimators=3000, max_depth=1)),
                            name="Stumps")
    baseline.run()
    assert baseline.model.model_architecture is baseline.model.model_fitted
    debias = ruvo_core.DebiasPipeline(baseline, identify_pipeline=ruvo_core.IdentifyBiasSources(baseline),
                                      repair_pipeline=ruvo_core.RepairResamplePipeline(baseline), name="Debias")
    debias.run()
    assert debias.state is ruvo_core.PipelineState.COMPLETE
    x = baseline.store.dataset.x_valid
    # The baseline's own row is stored as it was made; the debias rows hold it fitted.
    again = credit.get_data_pipeline(debias.id).data_pipeline
    assert again.model.model_fitted.predict_proba(x).tolist() == baseline.model.model_fitted.predict_proba(x).tolist()
    assert len(credit.get_all_data_pipelines()) == 4


def test_a_loaded_run_without_a_store_entry_its_steps_read_fails_its_run(recording_db, loader, caplog):
    pipeline = DataPipeline(loader, name="Lost")
    pipeline.run()
    del pipeline.store._db["dataset"]
    loaded = models.restricted_loads(pickle.dumps(pipeline))
    with pytest.raises(AttributeError, match="^dataset$"):
        loaded.get_dataset()
    loaded.run()
    assert loaded.state is ruvo_core.PipelineState.FAILED
    assert any(r.levelname == "ERROR" and r.exc_info and "dataset" in str(r.exc_info[1]) for r in caplog.records)


# A user iterating builds a debias pipeline on the last one, each run, each stored as it is
# created (holding the run before it); an evaluation of some levels is run and stored too.
# A new process lists every row and reads the chain back from the top evaluation: each
# level predicts and scores as it did.
CHAIN_CHILD = r"""
import sys
import ruvo_core
from ruvo_core.db import models
models.set_dsn(sys.argv[1])
project = ruvo_core.get_current_project()
listed = sorted(p.name for p in project.get_all_data_pipelines())


def results(pipeline):
    x = pipeline.store.dataset.x_valid
    return [pipeline.model.model_fitted.predict(x).tolist(), repr(pipeline.get_metrics_for_pipeline()[pipeline.name])]


def run(top):
    chain, pipeline = {}, project.get_data_pipeline(top).debias_pipeline
    while pipeline is not None:
        if pipeline.state is ruvo_core.PipelineState.COMPLETE:
            chain[pipeline.name[1:]] = results(pipeline)
        pipeline = getattr(pipeline, "data_pipeline", None)
    return {"listed": listed, "chain": chain}
"""


def chain_results(pipeline):
    """A run pipeline's predictions on its validation rows and its own metrics (repr: NaN equals NaN)."""
    x = pipeline.store.dataset.x_valid
    return [pipeline.model.model_fitted.predict(x).tolist(), repr(pipeline.get_metrics_for_pipeline()[pipeline.name])]


def debias_chain(table, levels, ran, evaluated):
    """A data pipeline "L0" and `levels` debias pipelines "L1", "L2", ... each built on the
    last (LogisticRegression, with an identify phase "I1", ... whose model is a depth-4
    tree). The levels in `ran` are run, those in `evaluated` with a repair phase, then
    evaluated ("E<level>"). Returns the predictions and metrics of every level run, by
    level, and the pipelines run, by name."""
    from sklearn.linear_model import LogisticRegression
    from sklearn.tree import DecisionTreeClassifier

    loader = dataset_loader_from_pandas(table, "income", bias_params=BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
                                        transforms=[ruvo_core.Dropna, EncodeLabels])
    pipeline = DataPipeline(loader, model=ruvo_core.Model(LogisticRegression(max_iter=1000)), name="L0")
    pipeline.run()
    chain, made = {0: chain_results(pipeline)}, {"L0": pipeline}
    for level in range(1, levels + 1):
        identify = ruvo_core.IdentifyBiasSources(
            pipeline, identify_model=ruvo_core.Model(DecisionTreeClassifier(max_depth=4, random_state=0)),
            name=f"I{level}")
        repair = ruvo_core.RepairResamplePipeline(pipeline, name=f"R{level}") if level in evaluated else None
        pipeline = ruvo_core.DebiasPipeline(pipeline, model=ruvo_core.Model(LogisticRegression(max_iter=1000)),
                                            identify_pipeline=identify, repair_pipeline=repair, name=f"L{level}")
        if level in ran | evaluated:
            pipeline.run()
            assert pipeline.state is ruvo_core.PipelineState.COMPLETE, level
            chain[level], made[pipeline.name] = chain_results(pipeline), pipeline
        if level in evaluated:
            evaluate = ruvo_core.EvaluateDebiasPipeline(debias_pipeline=pipeline, name=f"E{level}")
            evaluate.run()
            assert evaluate.state is ruvo_core.PipelineState.COMPLETE, level
            made[evaluate.name] = evaluate
    return chain, made


def test_a_chain_built_on_default_models_and_never_run_loads(recording_db):
    """The default forest would start a pool of threads for its importances once fitted: unfitted,
    each link's models count as what they hold, and 100 links with both phases load by id."""
    Project("Unrun chain")
    loader = dataset_loader_from_pandas(ruvo_core.load_sample("adult").head(300), "income",
                                        bias_params=BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
                                        transforms=[ruvo_core.Dropna, EncodeLabels])
    pipeline = DataPipeline(loader, name="L0")
    for level in range(1, 101):
        pipeline = ruvo_core.DebiasPipeline(pipeline, identify_pipeline=ruvo_core.IdentifyBiasSources(pipeline),
                                            repair_pipeline=ruvo_core.RepairResamplePipeline(pipeline), name=f"L{level}")
    loaded = ruvo_core.get_current_project().get_data_pipeline(pipeline.id)
    assert loaded.name == "L100" and loaded.data_pipeline.name == "L99"


def test_a_chain_of_debias_pipelines_to_the_store_limit_loads_back_in_a_new_process(recording_db, db_url):
    """Each level adds a parent store: 100 levels reach the loader's limit of 100 parents."""
    from child_cases import run_cases

    Project("Chain")
    chain, _ = debias_chain(ruvo_core.load_sample("adult").head(300), 100, ran={0, 50, 99}, evaluated={100})
    found = run_cases(CHAIN_CHILD, ["E100"], args=[db_url], timeout=600)["E100"]
    assert found.done, (found.status, found.value, found.stderr[-3000:])
    names = {"L0", "R100", "E100"} | {f"{kind}{level}" for kind in "LI" for level in range(1, 101)}
    assert names <= set(found.value["listed"]), names - set(found.value["listed"])
    assert found.value["chain"] == {str(k): v for k, v in chain.items()}
