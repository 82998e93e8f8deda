import collections
import datetime
import enum
import getpass
import importlib
import os
import pickle
import sys
import threading
import uuid
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa

from child_cases import outcomes_fixture
from ruvo_core.db import models
from ruvo_core.db.models import (BiasParamsRecord, DatasetKind, DatasetLoaderRecord, DatasetRecord,
                                 PipelineRecord, ProjectRecord, User)
from ruvo_core.pipeline import Pipeline, PipelineState, Step


class Mark(Step):
    def execute(self, log, pipeline):
        pipeline.store.marked = True


class Colour(enum.Enum):
    RED = 1


@pytest.fixture
def session(recording_db):
    with recording_db.get_session() as s:
        yield s


@pytest.fixture
def trust_tests(monkeypatch):
    monkeypatch.setattr(models, "TRUSTED_MODULES", [__name__])


# ---------------------------------------------------------------- users and projects


@pytest.mark.parametrize("roles, names", [
    ("admin,viewer", ["admin", "viewer"]), ("admin, viewer", ["admin", " viewer"]), ("", [""]), (None, [])])
def test_rolenames(roles, names):
    assert User(username="u", roles=roles).rolenames == names


def test_user_surface(session):
    me = User.get_current_user(session)
    assert User.lookup(getpass.getuser()) is me and User.identify(me.id) is me and me.identity == me.id
    assert User.lookup("nobody-here") is None and User.identify(10_000) is None
    assert User.__json__(me) == ("id", "username", "full_name", "is_active", "roles")
    assert repr(me) == f'<User [{me.id}] {me.username} "None">'


def test_user_lookups_need_a_session_registry(monkeypatch):
    monkeypatch.setattr(models, "_Session", None)
    for call in (lambda: User.lookup("x"), lambda: User.identify(1)):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("dsn", ["in-memory", "selected"])
def test_user_lookups_hold_no_connection_once_they_return(recording_db, monkeypatch, dsn):
    if dsn == "in-memory":
        monkeypatch.setattr(models, "_dsn", "sqlite://")
    name = getpass.getuser()
    with models.get_session() as s:
        my_id = s.query(User).filter_by(username=name).one().id
    engine = models.get_engine()
    if dsn == "in-memory":
        engine.pool._wait = 0.5  # a held connection fails the other thread at once
    held = []
    sa.event.listen(engine, "checkout", lambda *args: held.append(1))
    sa.event.listen(engine, "checkin", lambda *args: held.pop())
    found, looked_up, finish = {}, threading.Event(), threading.Event()

    def look_up_and_stay():
        try:
            found["lookup"], found["identify"] = User.lookup(name), User.identify(my_id)
            found["nobody"], found["no id"] = User.lookup("nobody-here"), User.identify(10_000)
        finally:
            looked_up.set()
            finish.wait(60)

    thread = threading.Thread(target=look_up_and_stay)
    thread.start()
    try:
        assert looked_up.wait(60) and held == []
        with models.get_session() as s:  # another thread uses the database at once
            assert s.query(User).filter_by(username=name).count() == 1
        if engine.dialect.name == "postgresql":
            with engine.connect() as conn:
                idle = conn.execute(sa.text("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() "
                                            "AND state = 'idle in transaction'")).scalar()
            assert idle == 0
    finally:
        finish.set()
        thread.join()
    assert found["nobody"] is None and found["no id"] is None
    for user in (found["lookup"], found["identify"]):
        assert sa.inspect(user).detached
        assert (user.id, user.username, user.full_name, user.is_active, user.roles) == (my_id, name, None, True, None)


def test_project_to_db_commits_nothing(session):
    User.get_current_user(session)
    record = ProjectRecord.to_db(session, SimpleNamespace(name="Credit"))
    assert record.id is None and record.name == "Credit" and record.owner.username == getpass.getuser()
    with models.get_engine().connect() as conn:
        assert conn.execute(sa.text("SELECT COUNT(*) FROM project WHERE name = 'Credit'")).scalar() == 0
    assert record.__json__() == ("id", "name", "owner_id", "created_date", "end_date", "owner")


# ---------------------------------------------------------------- loader, bias parameters, datasets


def test_loader_and_bias_params_rows(session):
    bias = SimpleNamespace(protected="sex", privileged=np.int64(1), unprivileged="F",
                           positive_outcome_label=1, negative_outcome_label=0)
    loader = DatasetLoaderRecord.to_db(session, SimpleNamespace(label="income", splits=[0.6, 0.2, 0.2],
                                                                bias_params=bias))
    assert loader in session and loader.bias_params[0].dataloader is loader
    loader.data_pipeline = PipelineRecord(name="p")
    session.commit()
    session.expire_all()
    params = session.query(BiasParamsRecord).one()
    assert (params.dataloader_id, params.protected, params.privileged, params.unprivileged) == (
        loader.id, "sex", 1, "F")
    assert (params.positive_outcome_label, params.negative_outcome_label) == ("1", "0")
    assert loader.test_splits == [0.6, 0.2, 0.2] and repr(loader) == f"<DatasetLoaderRecord {loader.id} income>"


def test_loader_without_bias_params_raises():
    with pytest.raises(AttributeError):
        DatasetLoaderRecord.to_db(SimpleNamespace(add=lambda r: None), SimpleNamespace(label="y", splits=[]))


def test_dataset_row(session):
    record = DatasetRecord.to_db(session, SimpleNamespace(name="d1"))
    session.commit()
    assert (record.name, record.kind, record.loader_id) == ("d1", DatasetKind.INITIAL, None)


# ---------------------------------------------------------------- pipeline rows


class FakeModel:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Modelled(Pipeline):
    TYPE = "modelled"

    def __init__(self, name, model):
        self.model = model
        super().__init__(name, steps=[Mark()])


@pytest.mark.parametrize("make, algorithm", [
    (lambda: Pipeline("plain", steps=[Mark()]), None),
    (lambda: Modelled("m", FakeModel(NAME="RandomForest")), "RandomForest"),
    (lambda: Modelled("m", FakeModel()), None),
    (lambda: Modelled("m", None), None),
])
def test_pipeline_row_fields(recording_db, trust_tests, make, algorithm):
    pipe = make()
    with recording_db.get_session() as s:
        record = s.query(PipelineRecord).get(pipe.id)
        assert (record.name, record.type, record.state, record.algorithm_class) == (
            pipe.name, pipe.TYPE, PipelineState.IDLE, algorithm)
        assert record.project_id == pipe.project_id and record.datasets == []
        loaded, again = record.pipeline_object, record.pipeline_object
        assert loaded is not again and type(loaded) is type(pipe)
        assert (loaded.id, loaded.state, loaded.project_id, loaded.start_date) == (
            pipe.id, PipelineState.IDLE, pipe.project_id, None)
        assert not record.is_complete


def test_is_complete_and_text_form():
    record = PipelineRecord(type="data")
    assert repr(record) == "<PipelineRecord None data>"
    assert [PipelineRecord(state=s).is_complete for s in (None, *PipelineState)] == [False] * 4 + [True]


def test_blob_is_taken_at_creation(recording_db, trust_tests):
    pipe = Pipeline("Once", steps=[Mark()])
    pipe.store.before_run = 1
    pipe.run()
    with recording_db.get_session() as s:
        loaded = s.query(PipelineRecord).get(pipe.id).pipeline_object
    assert loaded.state is PipelineState.IDLE and loaded.store.once is loaded.store
    for key in ("marked", "before_run"):
        assert not hasattr(loaded.store, key)


@pytest.fixture
def stored_pipeline(recording_db, trust_tests):
    """A genuine pipeline's row and its bytes."""
    pipe = Pipeline("Cut", steps=[Mark()])
    with recording_db.get_session() as s:
        return pipe.id, bytes(s.get(PipelineRecord, pipe.id).raw_pipeline)


@pytest.mark.parametrize("keep", [0.02, 0.25, 0.5, 0.75, 0.99, -1])
def test_a_truncated_row_is_refused_naming_its_row(recording_db, stored_pipeline, keep):
    from ruvo_core import get_current_project

    pipe_id, raw = stored_pipeline
    cut = raw[:keep] if keep == -1 else raw[:int(len(raw) * keep)]
    with recording_db.get_session() as s:
        s.get(PipelineRecord, pipe_id).raw_pipeline = cut
        s.commit()
    message = f"^could not load stored pipeline {pipe_id}: pickle data was truncated$"
    with pytest.raises(pickle.UnpicklingError, match=message):
        get_current_project().get_data_pipeline(pipe_id)


def test_row_without_blob_loads_as_none():
    assert PipelineRecord(raw_pipeline=None).pipeline_object is None
    with pytest.raises(pickle.UnpicklingError, match="^pickle data was truncated$"):
        PipelineRecord(raw_pipeline=b"").pipeline_object


# ---------------------------------------------------------------- restricted unpickler


class Call:
    """Pickles as a call of `fn` with `args`, as a hostile blob would."""

    def __init__(self, fn, *args):
        self.fn, self.args = fn, args

    def __reduce__(self):
        return self.fn, self.args


def hostile_calls(marker):
    import subprocess

    from ruvo_core.project import Project

    return [Call(os.system, f"touch {marker}"), Call(eval, f"open({str(marker)!r}, 'w')"),
            Call(np.load, str(marker)), Call(pd.read_pickle, str(marker)),
            Call(subprocess.check_call, ["touch", str(marker)]),
            Call(models.set_dsn, f"sqlite:///{marker}"), Call(Project, str(marker))]


@pytest.mark.parametrize("index", range(7))
def test_foreign_globals_are_refused_without_running(tmp_path, index):
    marker = tmp_path / "ran"
    call = hostile_calls(marker)[index]
    blob = pickle.dumps(call)
    refused = f"{call.fn.__module__}.{call.fn.__name__}"
    with pytest.raises(pickle.UnpicklingError, match=f"^refused to load {refused} from a stored pipeline: ") as error:
        models.restricted_loads(blob)
    # The package's modules are never trusted: their refusal names no module to trust.
    assert str(error.value).endswith("TRUSTED_MODULES") is not call.fn.__module__.startswith("ruvo_core")
    with pytest.raises(pickle.UnpicklingError):
        PipelineRecord(raw_pipeline=blob).pipeline_object
    assert not marker.exists() and models._dsn != f"sqlite:///{marker}"


@pytest.mark.parametrize("index", [5, 6], ids=["set_dsn", "Project"])
def test_no_module_of_the_package_is_trusted_whatever_trusted_modules_say(recording_db, tmp_path, monkeypatch,
                                                                          index):
    marker = tmp_path / "ran"
    call = hostile_calls(marker)[index]
    monkeypatch.setattr(models, "TRUSTED_MODULES", [call.fn.__module__])
    with recording_db.get_session() as s:
        before = s.query(ProjectRecord).count()
    with pytest.raises(pickle.UnpicklingError, match=f"^refused to load {call.fn.__module__}.{call.fn.__name__} "):
        models.restricted_loads(pickle.dumps(call))
    assert models._dsn != f"sqlite:///{marker}"
    with recording_db.get_session() as s:
        assert s.query(ProjectRecord).count() == before


# A caller's step module, as they trust it: it imports the package it extends, and more.
USERS_STEPS = """
import os
from os import system

import ruvo_core
from ruvo_core.pipeline import Step
from ruvo_core.project import Project


class Marking(Step):
    def execute(self, log, pipeline):
        pipeline.store.marked = True

    class Options:
        pass


def scaled(*values):
    return values
"""


@pytest.fixture
def users_steps(tmp_path, monkeypatch):
    """The caller's trusted step module, written to tmp_path and imported afresh."""
    (tmp_path / "users_steps.py").write_text(USERS_STEPS)
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "users_steps", raising=False)
    monkeypatch.setattr(models, "TRUSTED_MODULES", ["users_steps"])
    return importlib.import_module("users_steps")


@pytest.mark.parametrize("name, why", [
    ("ruvo_core.project.Project", "it reaches the module ruvo_core"),
    ("os.system", "it reaches the module os"),
    ("ruvo_core", "it reaches the module ruvo_core"),
    ("system", "it is no class or function that users_steps defines"),
    ("Project", "it is no class or function that users_steps defines"),
    ("Marking.__init__", "it is no class or function that users_steps defines"),
    ("scaled.__globals__", "it is no class or function that users_steps defines"),
], ids=["path through an imported module", "function of an imported module", "imported module",
        "function imported into it", "package class it re-exports", "method inherited from a package class",
        "a function's globals"])
def test_a_trusted_module_lends_its_trust_only_to_what_it_defines(recording_db, users_steps, tmp_path, name, why):
    marker = tmp_path / "ran"
    call = b"\x80\x02" + global_op("users_steps", name) + b"(" + text_op(f"touch {marker}") + b"tR."
    with recording_db.get_session() as s:
        before = s.query(ProjectRecord).count()
    with pytest.raises(pickle.UnpicklingError, match=f"^refused to load users_steps.{name} from a stored pipeline: {why}$"):
        models.restricted_loads(call)
    assert not marker.exists()
    with recording_db.get_session() as s:
        assert s.query(ProjectRecord).count() == before


@pytest.mark.parametrize("name", ["Marking", "scaled", "Marking.Options"])
def test_what_a_trusted_module_defines_loads(users_steps, name):
    defined = users_steps
    for part in name.split("."):
        defined = getattr(defined, part)
    assert models.restricted_loads(pickle.dumps(defined)) is defined


def test_the_package_objects_of_a_trusted_package_module_are_checked_all_the_same(monkeypatch):
    monkeypatch.setattr(models, "TRUSTED_MODULES", ["ruvo_core.pipeline"])
    nameless = b"\x80\x02" + global_op("ruvo_core.pipeline", "Pipeline") + b")\x81}" + text_op("name") + b"K\x05sb."
    with pytest.raises(pickle.UnpicklingError, match="a Pipeline's name is not a str$"):
        models.restricted_loads(nameless)


def test_getattr_reaches_only_enum_members():
    assert models.restricted_loads(pickle.dumps(PipelineState.FAILED)) is PipelineState.FAILED
    with pytest.raises(pickle.UnpicklingError, match="enumerations"):
        models.restricted_loads(pickle.dumps(Call(getattr, collections.OrderedDict, "fromkeys")))
    with pytest.raises(pickle.UnpicklingError, match="no member"):
        models.restricted_loads(pickle.dumps(Call(getattr, PipelineState, "_missing_")))


def test_callers_classes_load_once_their_module_is_trusted(monkeypatch):
    assert models.TRUSTED_MODULES == []
    blob = pickle.dumps([Mark(), Colour.RED])
    with pytest.raises(pickle.UnpicklingError, match=f"{__name__}.Mark.*'{__name__}'.*TRUSTED_MODULES"):
        models.restricted_loads(blob)
    monkeypatch.setattr(models, "TRUSTED_MODULES", [__name__])
    step, colour = models.restricted_loads(blob)
    assert type(step) is Mark and colour is Colour.RED


def test_plain_data_and_fitted_estimators_load(monkeypatch):
    from sklearn.cluster import KMeans
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.linear_model import LogisticRegression
    from sklearn.neighbors import NearestNeighbors
    from xgboost import XGBClassifier

    rng = np.random.default_rng(0)
    x = rng.normal(size=(60, 3))
    y = (x[:, 0] > 0).astype(int)
    frame = pd.DataFrame({"a": [1, 2], "b": [0.5, np.nan], "c": pd.Categorical(["u", "v"]),
                          "d": pd.to_datetime(["2020-01-01", "2021-01-01"])})
    value = {
        "frame": frame, "grouped": frame.groupby("c").size(), "cut": pd.cut(pd.Series([1.0, 2.0, 3.0]), 2),
        "array": x, "scalar": np.float64(1.5), "rng": np.random.default_rng(1), "state": np.random.RandomState(2),
        "when": datetime.datetime(2020, 1, 1), "id": uuid.uuid4(), "ordered": collections.OrderedDict(a=1),
        "rf": RandomForestClassifier(n_estimators=3).fit(x, y), "lr": LogisticRegression().fit(x, y),
        "xgb": XGBClassifier(n_estimators=3).fit(x, y), "km": KMeans(n_clusters=2, n_init=3).fit(x),
        "nn": NearestNeighbors().fit(x), "sets": ({1}, frozenset([2]), complex(1, 2), bytearray(b"b")),
    }
    # The loader does not check these two whole: they load from trusted modules.
    monkeypatch.setattr(models, "TRUSTED_MODULES", ["sklearn.cluster._kmeans", "sklearn.neighbors._unsupervised"])
    loaded = models.restricted_loads(pickle.dumps(value))
    pd.testing.assert_frame_equal(loaded["frame"], frame)
    np.testing.assert_array_equal(loaded["rf"].predict(x), value["rf"].predict(x))
    np.testing.assert_array_equal(loaded["xgb"].predict(x), value["xgb"].predict(x))
    assert type(loaded["xgb"].get_booster()) is type(value["xgb"].get_booster())
    assert loaded["when"] == value["when"] and loaded["id"] == value["id"] and loaded["sets"] == value["sets"]


def global_op(module, name):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def text_op(s):
    return b"X" + len(s.encode()).to_bytes(4, "little") + s.encode()


@pytest.fixture
def model_file(tmp_path):
    import xgboost

    x = np.arange(20.0).reshape(10, 2)
    path = tmp_path / "model.json"
    xgboost.XGBClassifier(n_estimators=1).fit(x, np.arange(10) % 2).get_booster().save_model(str(path))
    return path


@pytest.mark.parametrize("args", [
    lambda path: b"NN" + path + b"\x87",                # Booster(None, None, path)
    lambda path: b"}" + path + b"N" + b"s\x85",         # Booster({path: None})
])
def test_booster_is_never_called_with_arguments(model_file, args):
    blob = b"\x80\x02" + global_op("xgboost.core", "Booster") + args(text_op(str(model_file))) + b"R."
    with pytest.raises(pickle.UnpicklingError, match="xgboost.core.Booster"):
        models.restricted_loads(blob)


def test_booster_base_of_a_reconstructor_is_refused():
    # _reconstructor(Booster, Booster, params) runs Booster.__init__(obj, params)
    blob = (b"\x80\x02" + global_op("copyreg", "_reconstructor") + global_op("xgboost.core", "Booster")
            + global_op("xgboost.core", "Booster") + b"}" + text_op("nthread") + b"K\x01s\x87R.")
    with pytest.raises(pickle.UnpicklingError, match="xgboost.core.Booster"):
        models.restricted_loads(blob)


@pytest.mark.parametrize("module, name", [
    ("ruvo_core", "Project"),               # re-exported persistence class: constructing it writes rows
    ("ruvo_core.utils", "Path"),            # a standard-library class imported into a package module
    ("ruvo_core.pipeline", "ABCMeta"),      # a metaclass: builds classes out of loaded callables
    ("ruvo_core", "__class__"),             # the module type
])
def test_only_classes_defined_in_the_package_load_by_package_path(recording_db, module, name):
    blob = b"\x80\x02" + global_op(module, name) + text_op("x") + b"\x85R."
    with recording_db.get_session() as s:
        before = s.query(ProjectRecord).count()
    with pytest.raises(pickle.UnpicklingError, match=f"refused to load {module}.{name} "):
        models.restricted_loads(blob)
    with recording_db.get_session() as s:
        assert s.query(ProjectRecord).count() == before


ARRAY_ATTACK = r'''
import collections, pickle
import numpy as np
from sklearn.linear_model import LogisticRegression
import ruvo_core
from ruvo_core.db import models

interface = {"shape": (4,), "typestr": "<f8", "data": (16, False), "version": 3}

class Call:
    def __init__(self, f, *args):
        self.f, self.args = f, args
    def __reduce__(self):
        return self.f, self.args

scaler = LogisticRegression.__new__(LogisticRegression)
scaler.__dict__["__array_interface__"] = interface
attacks = {
    "instance state": Call(np.mean, scaler),
    "dict literal": Call(np.mean, {KEY: interface}),
    "dict from a callable": Call(np.mean, Call(collections.OrderedDict, [(KEY, interface)])),
}

def run(protocol):
    for label, attack in attacks.items():
        try:
            models.restricted_loads(pickle.dumps(attack, protocol=protocol))
        except pickle.UnpicklingError as error:
            assert "__array_interface__" in str(error), error
        else:
            return label + " loaded"
    return "refused"
'''.replace("KEY", repr("__array_interface__"))

ARRAY_PROTOCOLS = [2, 4, 5]
array_attacks = outcomes_fixture(ARRAY_ATTACK, ARRAY_PROTOCOLS)


@pytest.mark.parametrize("protocol", ARRAY_PROTOCOLS)
def test_array_protocol_keys_in_loaded_state_are_refused(array_attacks, protocol):
    outcome = array_attacks[protocol]
    assert (outcome.status, outcome.value) == ("done", "refused"), outcome
