import copy
import gc
import inspect
import operator
import pickle
import pydoc
import re
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import ruvo_core
from ruvo_core import DataPipeline, Step, Store

P = inspect.Parameter
MODULES = [ruvo_core] + [m for name, m in sorted(sys.modules.items()) if name.startswith("ruvo_core.")]
# Implicitly static or class-bound: no instance first.
NOT_BOUND_TO_INSTANCE = {"__new__", "__init_subclass__", "__class_getitem__"}
FOREIGN_TEXT = re.compile(r"detail::|pybind11|PyCapsule|\barg\d+\b")


def public_names(module):
    """(dotted name, object) for the module's public functions and classes."""
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n in vars(module) if not n.startswith("_")]
    for name in names:
        obj = getattr(module, name)
        if (inspect.isclass(obj) or callable(obj)) and str(getattr(obj, "__module__", "")).startswith("ruvo_core"):
            yield f"{module.__name__}.{name}", obj


def walk():
    """Every public function, class and class member of the package, once each:
    (dotted name, object as reached from its owner, raw namespace entry or None)."""
    seen = set()
    for module in MODULES:
        for qual, obj in public_names(module):
            if id(obj) in seen:
                continue
            seen.add(id(obj))
            yield qual, obj, None
            if not inspect.isclass(obj):
                continue
            for name, raw in vars(obj).items():
                if name.startswith("_") and not name.startswith("__"):
                    continue
                member = getattr(obj, name)
                if isinstance(raw, property) or inspect.isroutine(member):
                    yield f"{qual}.{name}", member, raw


WALK = list(walk())


def test_every_public_name_has_a_signature_with_real_parameter_names():
    problems = []
    for qual, obj, raw in WALK:
        if isinstance(raw, property):
            continue
        try:
            params = list(inspect.signature(obj).parameters.values())
        except (ValueError, TypeError) as e:
            problems.append(f"{qual}: {e!r}")
            continue
        if any(re.fullmatch(r"arg\d+", p.name) for p in params):
            problems.append(f"{qual}: unnamed parameter in {[p.name for p in params]}")
        instance_method = raw is not None and not isinstance(raw, (staticmethod, classmethod))
        if instance_method and qual.rsplit(".", 1)[1] not in NOT_BOUND_TO_INSTANCE:
            if not params or params[0].name != "self":
                problems.append(f"{qual}: first parameter is not self: {params}")
    assert problems == []
    walked = {qual for qual, _, _ in WALK}
    assert {"ruvo_core.DataPipeline.get_model", "ruvo_core.Store.__getattr__", "ruvo_core.db.models.set_dsn",
            "ruvo_core.db.models.User.lookup", "ruvo_core.pipelines.data_pipeline.generate_cluster_labels"} <= walked


@pytest.mark.parametrize("obj, expected", [
    (DataPipeline.__init__, "(self, dataset_loader=None, dataset=None, bias_params=None, model=None, metrics=None, "
                            "store=None, steps=None, name=None, project=None)"),
    (DataPipeline, "(dataset_loader=None, dataset=None, bias_params=None, model=None, metrics=None, store=None, "
                   "steps=None, name=None, project=None)"),
    (ruvo_core.DebiasPipeline, "(data_pipeline=None, model=None, metrics=None, store=None, steps=None, "
                               "identify_pipeline=None, repair_pipeline=None, name=None, random_seed=4)"),
    (ruvo_core.metric_diff, "(metric, pred, label, protected, privileged, unprivileged, positive_outcome_label, "
                            "negative_outcome_label)"),
    (ruvo_core.accuracy, "(pred=None, label=None, **kwargs)"),
    (Store, "(parent_store=None)"),
    (Store.set_default, "(self, field, default_value)"),
    (Store().set_default, "(field, default_value)"),
    (DataPipeline.run, "(self, /)"),
    (Step, "()"),
    (Step.execute, "(self, log, pipeline, **kwargs)"),
    (ruvo_core.FitModelStep, "(x, y, refit=True)"),
    (ruvo_core.DefaultRandomForestClassifier, "(**kwargs)"),
    (ruvo_core.Project.from_record, "(record)"),
])
def test_signatures_name_the_real_parameters_and_defaults(obj, expected):
    assert str(inspect.signature(obj)) == expected


@pytest.mark.parametrize("obj, name, default", [
    (ruvo_core.FitSegmentStep, "bias_metric", ruvo_core.true_pos_rate),
    (ruvo_core.ProfilerStep, "descriptive_metric", np.mean),
    (ruvo_core.TargetLeakageStep.__init__, "issue_metric", np.corrcoef),
])
def test_defaults_that_are_objects_are_the_objects_themselves(obj, name, default):
    assert inspect.signature(obj).parameters[name].default is default


def test_parameter_kinds_match_how_arguments_bind():
    store = Store(parent_store=None)
    assert inspect.signature(Store.set_default).parameters["field"].kind is P.POSITIONAL_OR_KEYWORD
    Store.set_default(self=store, field="x", default_value=1)
    assert store.x == 1
    # Without parameter names the C++ function refuses keywords, and says so.
    assert inspect.signature(Step.__repr__).parameters["self"].kind is P.POSITIONAL_ONLY
    with pytest.raises(TypeError):
        Step.__repr__(self=ruvo_core.EvaluateSourcesBiasStep())


def test_subclasses_report_their_own_constructor():
    class Custom(DataPipeline):
        def __init__(self, loader, extra=1):
            super().__init__(dataset_loader=loader)

    class Plain(DataPipeline):
        pass

    assert str(inspect.signature(Custom)) == "(loader, extra=1)"
    assert inspect.signature(Plain) == inspect.signature(DataPipeline)


def test_docstrings_carry_no_cpp_text():
    docs = {qual: (raw.__doc__ if isinstance(raw, property) else obj.__doc__) for qual, obj, raw in WALK}
    assert {q: d for q, d in docs.items() if d and FOREIGN_TEXT.search(d)} == {}


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_help_texts_carry_no_cpp_text(module):
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert [line for line in text.splitlines() if FOREIGN_TEXT.search(line)] == []


@pytest.mark.parametrize("path, doc", [
    ("DataPipeline", "The Data Pipeline"),
    ("DataPipeline.get_debias_params_all", "used to return all bias params artefacts in project"),
    ("DataPipeline.get_metrics_for_pipeline", "return metrics calculated on dataset in pipeline"),
    ("DataPipeline.get_diff_metrics", "return metrics calculated as the difference between privileged and\n"
                                      "        unprivileged"),
    ("DataPipeline.get_protected_metrics", "return dict with protected metrics"),
    ("DataPipeline.get_model_architecture", "Return the model's architecture"),
    ("DataPipeline.get_model_fit", "Return the model's fit"),
    ("DataPipeline.get_model", "Get the model from the pipeline"),
    ("DataPipeline.get_debias_params_by_key", "used to return bias params artefacts logged by Name"),
    ("DataPipeline.get_dataset", None),
    ("DataPipeline.init_steps", None),
    ("EvaluateDebiasPipeline.get_debias_params_all", "used to return all bias params artefacts in project"),
    ("EvaluateDebiasPipeline.get_identify_segment_labels",
     " Return segment labels from the Identify method ran on the repaired dataset"),
    ("EvaluateDebiasPipeline.get_identify_segment_all_labels",
     " Return all segment labels from the Identify method ran on the repaired dataset"),
    ("EvaluateDebiasPipeline.get_identify_segment_by_label",
     " Returns the rows in the dataset that were flagged by the Identify" + " " * 9
     + "method ran on the repaired dataset based on segment label "),
    ("EvaluateDebiasPipeline.get_issues_list_after_repair", None),
    ("EvaluateDebiasPipeline.get_dataset", None),
    ("EvaluateDebiasPipeline.init_steps", None),
    ("EvaluateSourcesBiasStep", " Apply an identify method on a repaired dataset"),
    ("FitModelStep", "Step for training the model"),
    ("FitRepairedModelStep", "Fit the model to a repaired dataset in the pipeline store."),
    ("CalculateMetricsStep", None),
    ("RankBiasedSegmentsStep", None),
    ("CalculateRepairedMetricsStep", None),
    ("resample_group", None),
    ("make_repaired_dataset", None),
    ("Dataset.get_dataset_x_train", None),
    ("Dataset.get_dataset_checksum", None),
    ("Step.execute", None),
    ("Project.name", None),
])
def test_doc_is_the_given_docstring_or_none(path, doc):
    assert operator.attrgetter(path)(ruvo_core).__doc__ == doc


@pytest.mark.parametrize("path, module", [
    ("DataPipeline.get_model", "ruvo_core.pipelines.data_pipeline"),
    ("DataPipeline.run", "ruvo_core.pipeline"),
    ("Step.execute", "ruvo_core.pipeline"),
    ("Store.set_default", "ruvo_core.store"),
    ("EncodeLabels.decode", "ruvo_core.transforms"),
])
def test_methods_are_referenced_like_functions(path, module):
    method = operator.attrgetter(path)(ruvo_core)
    assert method.__module__ == module
    assert copy.copy(method) is method
    assert copy.deepcopy({"f": method})["f"] is method
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(method, protocol)) is method
    assert weakref.ref(method)() is method


def test_weak_methods_follow_their_instance():
    store = Store()
    ref = weakref.WeakMethod(store.set_default)
    assert ref() == store.set_default
    del store
    gc.collect()
    assert ref() is None


MISUSES = [
    ("DataPipeline.run()", "TypeError"),
    ("DataPipeline.run.__get__(None, None)", "TypeError"),
    ("DataPipeline.run.__get__(1)()", "AttributeError"),
    ("type(DataPipeline.run)()", "TypeError"),
    ("type('X', (type(DataPipeline.run),), {})", "TypeError"),
    ("Step.execute(log=1)", "TypeError"),
    ("DataPipeline.run.__doc__ = 'x'", "AttributeError"),
    ("del DataPipeline.run.__signature__", "AttributeError"),
    ("Store.set_default(self=Store(), field='x', default_value=1, extra=2)", "TypeError"),
]


def test_method_misuse_raises_without_harming_the_interpreter():
    # One child for the table: a crash shows as a signal, not as a failed assertion.
    child = textwrap.dedent(f"""
        import gc
        from ruvo_core import DataPipeline, Step, Store
        for code in {[code for code, _ in MISUSES]!r}:
            try:
                exec(code)
                print(None)
            except Exception as e:
                print(type(e).__name__)
            gc.collect()
            [m.__signature__ for m in (DataPipeline.run, Step.execute, Store.set_default)]
    """)
    out = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [error for _, error in MISUSES]
