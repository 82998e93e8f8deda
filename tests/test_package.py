import collections
import enum
import pickle
import subprocess
import sys

import pytest

import ruvo_core
from ruvo_core import BiasParams, PipelineState


def test_submodules_are_registered_and_importable():
    import ruvo_core.biasparams
    import ruvo_core.db.events
    import ruvo_core.pipeline
    import ruvo_core.store

    for name in ("ruvo_core.biasparams", "ruvo_core.db", "ruvo_core.db.events", "ruvo_core.store",
                 "ruvo_core.pipeline"):
        assert sys.modules[name].__name__ == name
    assert ruvo_core.db.events is sys.modules["ruvo_core.db.events"]
    assert ruvo_core.Pipeline is ruvo_core.pipeline.Pipeline and ruvo_core.Store is ruvo_core.store.Store
    assert ruvo_core.__version__ == "1.1.0"
    assert all(hasattr(ruvo_core, n) for n in ruvo_core.__all__)
    assert ruvo_core.__all__[0] == "BiasParams"


def test_import_configures_root_logging_to_stdout():
    code = ("import logging, sys, ruvo_core; h = logging.getLogger().handlers;"
            "print(logging.getLogger().level, h[0].stream is sys.stdout, len(h))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["20", "True", "1"]


def test_bias_params_is_a_named_tuple():
    values = ("sex", "Male", "Female", ">50K", "<=50K")
    by_position = BiasParams(*values)
    by_keyword = BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                            positive_outcome_label=">50K", negative_outcome_label="<=50K")
    assert by_position == by_keyword == values and hash(by_position) == hash(values)
    assert BiasParams._fields == ("protected", "privileged", "unprivileged", "positive_outcome_label",
                                  "negative_outcome_label")
    assert BiasParams.__module__ == "ruvo_core.biasparams" and issubclass(BiasParams, tuple)
    assert ruvo_core.biasparams.namedtuple is collections.namedtuple
    assert ruvo_core.biasparams.__doc__ is None
    assert repr(by_position) == ("BiasParams(protected='sex', privileged='Male', unprivileged='Female', "
                                 "positive_outcome_label='>50K', negative_outcome_label='<=50K')")
    assert BiasParams(None, None, None, None, None) == (None,) * 5
    with pytest.raises(AttributeError):
        by_position.protected = "race"
    assert pickle.loads(pickle.dumps(by_position)) == by_position


@pytest.mark.parametrize("args, kwargs", [((1, 2, 3, 4), {}), ((1, 2, 3, 4, 5, 6), {}),
                                          ((1, 2, 3, 4), {"label": 5})])
def test_bias_params_wrong_arguments(args, kwargs):
    with pytest.raises(TypeError):
        BiasParams(*args, **kwargs)


def test_pipeline_state_enum():
    assert issubclass(PipelineState, enum.Enum)
    assert [(m.name, m.value) for m in PipelineState] == [("IDLE", 0), ("RUNNING", 1), ("FAILED", 2),
                                                          ("COMPLETE", 3)]
    assert pickle.loads(pickle.dumps(PipelineState.FAILED)) is PipelineState.FAILED


def test_module_functions_are_distinct_objects_that_pickle_as_themselves():
    functions = [ruvo_core.accuracy, ruvo_core.true_pos_rate, ruvo_core.metric_diff,
                 ruvo_core.db.events.handle_event, ruvo_core.db.events.register_handler]
    assert len(set(functions)) == len(functions)
    assert ruvo_core.accuracy != ruvo_core.true_pos_rate
    for f in functions:
        assert pickle.loads(pickle.dumps(f)) is f
