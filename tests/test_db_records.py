import collections
import datetime
import enum
import getpass
import os
import pickle
import uuid
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa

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


def test_row_without_blob_loads_as_none():
    assert PipelineRecord(raw_pipeline=None).pipeline_object is None
    with pytest.raises(EOFError):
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
    with pytest.raises(pickle.UnpicklingError, match=f"^refused to load {refused} .*TRUSTED_MODULES$"):
        models.restricted_loads(blob)
    with pytest.raises(pickle.UnpicklingError):
        PipelineRecord(raw_pipeline=blob).pipeline_object
    assert not marker.exists() and models._dsn != f"sqlite:///{marker}"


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
import collections, pickle, sys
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
for label, attack in attacks.items():
    try:
        models.restricted_loads(pickle.dumps(attack, protocol=PROTOCOL))
    except pickle.UnpicklingError as error:
        assert "__array_interface__" in str(error), error
    else:
        sys.exit(label + " loaded")
print("refused")
'''


@pytest.mark.parametrize("protocol", [2, 4, 5])
def test_array_protocol_keys_in_loaded_state_are_refused(tmp_path, protocol):
    import subprocess
    import sys

    code = ARRAY_ATTACK.replace("KEY", repr("__array_interface__")).replace("PROTOCOL", str(protocol))
    env = dict(os.environ, HOME=str(tmp_path), XDG_DATA_HOME=str(tmp_path / "data"))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "refused", (done.returncode, done.stdout, done.stderr)
