import logging
import re

import pytest

import ruvo_core.pipelines.data_pipeline as data_module
from pipeline_fakes import BIAS, FakeModel, make_dataset
from ruvo_core import (BinningStep, CalculateMetricsStep, DataPipeline, DefaultRandomForestClassifier, FitModelStep,
                       PipelineState, Store, true_pos_rate)

DATA_LEAK = ("Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that "
             "you used to train the model and you pass on just the training/validation/test split without passing "
             "on which was your validation dataset when you fitted the model, some observations that were "
             "previously in train can now be in test - which can skew your results")
PROTECTED_REMOVED = ("Ruvo removed the column encoding the protected attribute values from the dataset. The models "
                     "are fitted and metrics are computed on a dataset without the protected attribute column. The "
                     "protected attribute values can be found in the protected_train or protected_valid fields of "
                     "each dataset")


class Loader:
    def __init__(self, dataset, bias_params):
        self.initial_dataset, self.bias_params = dataset, bias_params


@pytest.fixture
def dataset():
    return make_dataset()


def warnings_of(caplog, pipeline):
    return [r.getMessage() for r in caplog.records
            if r.name.endswith(pipeline.name) and r.levelno == logging.WARNING]


@pytest.mark.parametrize("falsy", [None, "", [], 0])
def test_falsy_arguments_take_their_defaults(events_table, dataset, falsy):
    # The constructor's own work, before any persistence handler gives the pipeline an id.
    p = DataPipeline(dataset=dataset, bias_params=BIAS, model=falsy, metrics=falsy,
                     name=falsy, store=falsy)
    assert isinstance(p.model, DefaultRandomForestClassifier) and p.model.model_fitted is None
    assert p.metrics == [true_pos_rate]
    assert re.fullmatch(r"DataPipeline([1-9][0-9]{0,2}|1000)", p.name)
    assert isinstance(p.store, Store) and p.store.dataset is dataset and p.store.bias_params is BIAS
    assert p.store.model is falsy and p.get_model() is p.model
    assert p.TYPE == "data" and p.state is PipelineState.IDLE and p.parent_id is None and p.id is None
    assert p.steps is None and not hasattr(p, "dataset_loader") and not hasattr(p, "random_seed")
    assert p.store.repaired_datasets == [] and p.get_metrics_for_pipeline() == {}
    assert p.get_diff_metrics() == {} and p.get_protected_metrics() == {}


class Unsized(FakeModel):
    """A model whose truth test raises, as an unfitted ensemble's len() does."""

    def __len__(self):
        raise AttributeError("not built yet")


def test_a_model_whose_truth_test_raises_is_given(events_table, dataset):
    from ruvo_core import DebiasPipeline, IdentifyBiasSources

    model, identify_model, debias_model = Unsized(), Unsized(), Unsized()
    p = DataPipeline(dataset=dataset, bias_params=BIAS, model=model)
    assert p.model is model
    assert IdentifyBiasSources(p, identify_model=identify_model).model is identify_model
    assert DebiasPipeline(p, model=debias_model).model is debias_model
    p.run()
    assert p.state is PipelineState.COMPLETE and model.fits


def test_given_objects_are_kept_not_copied(dataset):
    model, metrics, store = FakeModel(), [true_pos_rate], Store()
    p = DataPipeline(dataset=dataset, bias_params=BIAS, model=model, metrics=metrics, store=store, name="Base")
    assert p.model is model and p.metrics is metrics and p.store is store and p.name == "Base"
    assert store.model is model and p.get_dataset() is dataset and p.get_debias_params_all() is BIAS
    assert p.get_model_architecture() == "rule" and p.get_model_fit() is None
    assert p.get_debias_params_by_key("protected") is None and p.auto_debias() is None
    assert p.store.base is p.store


def test_default_containers_are_new_per_pipeline(dataset):
    a = DataPipeline(dataset=dataset, bias_params=BIAS)
    b = DataPipeline(dataset=dataset, bias_params=BIAS)
    assert a.metrics is not b.metrics and a.model is not b.model
    assert a.store.computed_metrics is not b.store.computed_metrics


def test_loader_wins_over_dataset_arguments(events_table, dataset):
    # The stand-in loader has no splits to record.
    other = make_dataset(seed=1)
    loader = Loader(dataset, BIAS)
    p = DataPipeline(dataset_loader=loader, dataset=other, bias_params=None)
    assert p.dataset_loader is loader and p.store.dataset is dataset and p.store.bias_params is BIAS


@pytest.mark.parametrize("bound", [1, 1000])
def test_generated_name_ends(monkeypatch, dataset, bound):
    monkeypatch.setattr(data_module, "randint", lambda a, b: bound)
    assert DataPipeline(dataset=dataset, bias_params=BIAS).name == "DataPipeline%d" % bound


def test_missing_data_or_bias_parameters(events_table, dataset):
    announced = []
    from ruvo_core.db.events import Events, register_handler
    register_handler(Events.PIPELINE_CREATED, announced.append)
    with pytest.raises(ValueError) as err:
        DataPipeline()
    assert str(err.value) == "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from"
    store = Store()
    with pytest.raises(ValueError) as err:
        DataPipeline(dataset=dataset, store=store)
    assert str(err.value) == "A DataPipeline object needs bias parameters passed in the bias_params variable"
    assert store.dataset is dataset and store.bias_params is None and announced == []


def test_parent_store_keeps_its_metric_dicts(dataset):
    parent = Store()
    parent.computed_metrics = {"earlier": [1]}
    p = DataPipeline(dataset=dataset, bias_params=BIAS, store=Store(parent_store=parent))
    assert p.get_metrics_for_pipeline() is parent.computed_metrics
    assert "computed_metrics" not in p.store._db and "protected_metrics" in p.store._db


@pytest.mark.parametrize("fitted, expected", [(None, [PROTECTED_REMOVED]),
                                              ("fit", [DATA_LEAK, PROTECTED_REMOVED])])
def test_construction_warnings(caplog, dataset, fitted, expected):
    caplog.set_level(logging.INFO)
    p = DataPipeline(dataset=dataset, bias_params=BIAS, model=FakeModel(fitted), name="Warned%s" % fitted)
    assert warnings_of(caplog, p) == expected


def test_default_steps_are_built_once_at_the_first_run(dataset):
    p = DataPipeline(dataset=dataset, bias_params=BIAS, model=FakeModel(), steps=[])
    p.init_steps()
    fit, metrics, binning = p.steps
    assert (type(fit), type(metrics), type(binning)) == (FitModelStep, CalculateMetricsStep, BinningStep)
    assert fit.x is dataset.x_train and fit.y is dataset.y_train and fit.refit is True
    assert metrics.x is dataset.x_valid and metrics.label is dataset.y_valid
    assert metrics.protected is dataset.protected_valid and metrics.bias_params is BIAS
    assert metrics.metrics is p.metrics and metrics.pipeline_name == p.name and metrics.pred is None
    built = p.steps
    p.init_steps()
    assert p.steps is built


def test_run_files_metrics_under_the_pipeline_name(dataset):
    model = FakeModel()
    p = DataPipeline(dataset=dataset, bias_params=BIAS, model=model, name="Base")
    p.run()
    p.run()
    assert p.state is PipelineState.COMPLETE and len(model.fits) == 2
    assert list(p.get_metrics_for_pipeline()) == ["Base"]
    assert list(p.get_metrics_for_pipeline()["Base"][0]) == ["true_pos_rate"]
    assert p.get_diff_metrics() == {"Base": []}
    assert len(p.get_protected_metrics()["Base"]) == 1


def test_init_steps_needs_a_dataset_in_the_store(dataset):
    p = DataPipeline(dataset=dataset, bias_params=BIAS)
    del p.store.dataset
    with pytest.raises(AttributeError, match="^dataset$"):
        p.run()
    assert p.state is PipelineState.IDLE


def test_a_table_in_the_loaders_place_keeps_pandas_error_and_gets_a_note(events_table):
    import pandas as pd
    with pytest.raises(ValueError, match="truth value of a DataFrame is ambiguous") as info:
        DataPipeline(pd.DataFrame({"a": [1, 2]}))
    assert any("dataset_loader_from_pandas" in note for note in info.value.__notes__)
