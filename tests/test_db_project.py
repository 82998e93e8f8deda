import getpass
import pickle

import numpy as np
import pytest
import sqlalchemy as sa
from sqlalchemy.orm.exc import MultipleResultsFound, NoResultFound

from pipeline_fakes import Holder
import ruvo_core
from ruvo_core import Pipeline, Project, Step, get_all_projects, get_current_project, set_current_project
from ruvo_core.db import models
from ruvo_core.db.events import Events, register_handler
from ruvo_core.db.models import ProjectRecord


class Mark(Step):
    def execute(self, log, pipeline):
        pipeline.store.marked = True


class Special(Pipeline):
    TYPE = "special"


@pytest.fixture
def db(recording_db, monkeypatch):
    monkeypatch.setattr(models, "TRUSTED_MODULES", [__name__])
    return recording_db


def project_rows():
    models.get_session()
    with models.get_engine().connect() as conn:
        return conn.execute(sa.text(
            'SELECT p.id, p.name, u.username FROM project p JOIN "user" u ON u.id = p.owner_id ORDER BY p.id')).all()


def current_row():
    with models.get_session() as s:
        return models.Config.get_current_project_id(s)


def test_root_exports_the_project_api():
    assert ruvo_core.__all__[-4:] == ["get_current_project", "get_all_projects", "set_current_project", "Project"]
    assert ruvo_core.Project is ruvo_core.project.Project and ruvo_core.__all__[-5] == "__version__"
    assert pickle.loads(pickle.dumps(get_current_project)) is get_current_project


def test_new_database_falls_back_to_the_default_project(db):
    project = get_current_project()
    assert project.name == "Default Project" and project.id is not None
    assert current_row() is None and get_current_project() == project
    assert project_rows() == [(project.id, "Default Project", getpass.getuser())]


def test_created_project_is_stored_owned_and_current(db):
    credit = Project("Credit")
    assert credit.id is not None and (credit.id, "Credit", getpass.getuser()) in project_rows()
    current = get_current_project()
    assert current == credit and current is not credit and current.name == "Credit"
    assert current_row() == credit.id
    assert repr(credit) == f"<RUVO:Project [{credit.id}] Credit>"
    names = sorted(p.name for p in get_all_projects())
    assert names == ["Credit", "Default Project"]


def test_renaming_announces_every_assignment(db):
    credit = Project("Credit")
    seen = []
    register_handler(Events.PROJECT_UPDATED, lambda p: seen.append(p.name))
    try:
        credit.name = "Credit"
        credit.name = "Credit risk"
    finally:
        ruvo_core.db.events.EVENT_HANDLERS[Events.PROJECT_UPDATED].pop()
    assert seen == ["Credit", "Credit risk"] and credit.name == "Credit risk"
    assert (credit.id, "Credit risk", getpass.getuser()) in project_rows()


def test_project_with_an_id_is_only_a_handle(db):
    before = project_rows(), current_row()
    handle = Project("Anything", _id=9999)
    zero = Project("Zero", _id=0)
    assert (handle.id, handle.name, zero.id) == (9999, "Anything", 0)
    assert (project_rows(), current_row()) == before


@pytest.mark.parametrize("a, b, equal", [
    (Project("a", _id=1), Project("b", _id=1), True),
    (Project("a", _id=1), Project("a", _id=2), False),
    (Project("a", _id=1), 1, False),
])
def test_equality_is_by_id(a, b, equal):
    assert (a == b) is equal and (a != b) is not equal


def test_equality_of_unstored_projects(events_table):
    a, b = Project("a"), Project("b")  # no handlers: the ids stay unset
    assert a == b and repr(a) == "<RUVO:Project [None] a>"


def test_set_current_project_of_any_owner_and_none(db):
    credit = Project("Credit")
    with models.get_session() as s:
        other = models.User(username="someone-else")
        s.add(ProjectRecord(name="Theirs", owner=other))
        s.commit()
        theirs = Project.from_record(s.query(ProjectRecord).filter_by(name="Theirs").one())
    set_current_project(theirs)
    assert get_current_project() == theirs
    unset = Project("Unset", _id=credit.id)
    unset.id = None
    set_current_project(unset)
    assert current_row() is None and get_current_project().name == "Default Project"


@pytest.mark.parametrize("bad_id", [999, -1, float("nan"), "x", 2.0, True, np.True_, np.int64(999), 2 ** 64, b"2"])
def test_set_current_project_refuses_an_id_that_names_no_project(db, bad_id):
    credit, other = Project("Credit"), Project("Other")
    assert credit.id == 2 and current_row() == other.id
    # A handle's id is read when it is made (see the table of id forms) and again here,
    # whatever the caller bound to it since.
    ghost = Project("Ghost", _id=999)
    ghost.id = bad_id
    with pytest.raises(ValueError, match=r"^set_current_project: the project id (.*) names no stored project") as info:
        set_current_project(ghost)
    assert repr(bad_id) in str(info.value)
    assert current_row() == other.id and get_current_project() == other
    # A genuine id of another integer type is stored as the row's own id.
    set_current_project(Project("Credit", _id=np.int64(credit.id)))
    assert current_row() == credit.id and type(current_row()) is int


@pytest.mark.parametrize("value", [999, "Credit", None, {"id": 2}])
def test_set_current_project_takes_a_project(db, value):
    other = Project("Other")
    with pytest.raises(TypeError, match=r"^set_current_project takes a Project .*not " + type(value).__name__):
        set_current_project(value)
    assert current_row() == other.id


def test_set_current_project_reads_the_id_of_any_object_that_has_one(db):
    credit, _ = Project("Credit"), Project("Other")

    class Carrier:
        id = credit.id

    set_current_project(Carrier())
    assert current_row() == credit.id


def test_empty_project_table_lists_nothing(db):
    with models.get_session() as s:
        s.query(ProjectRecord).delete()
        s.commit()
    assert get_all_projects() == []


# ---------------------------------------------------------------- stored-pipeline look-ups


def test_new_project_has_nothing_stored(db):
    credit = Project("Credit")
    assert credit.get_initial_pipeline() is None and credit.get_final_pipeline() is None
    assert credit.get_all_data_pipelines() == [] and credit.get_all_pipelines_by_type(Pipeline) == []


def test_initial_and_final_pipelines_load_back(db):
    credit = Project("Credit")
    first, second = Pipeline("First", steps=[Mark()]), Special("Second", steps=[Mark()])
    initial = credit.get_initial_pipeline()
    assert (type(initial), initial.id, initial.name) == (Pipeline, first.id, "First") and initial is not first
    assert credit.get_final_pipeline() is None
    second.assign_final()
    final = credit.get_final_pipeline()
    assert (type(final), final.id, final.store.second) == (Special, second.id, final.store)


def test_get_data_pipeline_by_id_and_by_name(db):
    credit = Project("Credit")
    p = Pipeline("3", steps=[Mark()])
    Project("Other")
    elsewhere = Pipeline("Elsewhere", steps=[Mark()])
    assert credit.get_data_pipeline(p.id).name == "3" and credit.get_data_pipeline("3").id == p.id
    assert credit.get_data_pipeline("Elsewhere").id == elsewhere.id
    assert credit.get_data_pipeline(elsewhere.id).name == "Elsewhere"
    assert credit.get_data_pipeline(10_000) is None
    if p.id != 3:
        with pytest.raises(NoResultFound):
            credit.get_data_pipeline(str(p.id))


def test_get_data_pipeline_errors(db):
    credit = Project("Credit")
    Pipeline("Twin", steps=[Mark()])
    with pytest.raises(NoResultFound, match="^There are no pipelines matching Nothing$") as none:
        credit.get_data_pipeline("Nothing")
    assert isinstance(none.value.__context__, NoResultFound)
    Project("Other")
    Pipeline("Twin", steps=[Mark()])
    with pytest.raises(MultipleResultsFound, match="^Found more than one pipeline with the name Twin$") as many:
        credit.get_data_pipeline("Twin")
    assert isinstance(many.value.__context__, MultipleResultsFound)
    for bad in (True, np.True_, 2.0, None):
        with pytest.raises(TypeError, match="^id should either be an integer id or string name$"):
            credit.get_data_pipeline(bad)


def test_all_pipelines_in_id_order_and_by_type(db, monkeypatch):
    credit = Project("Credit")
    made = [Pipeline("A", steps=[Mark()]), Special("B", steps=[Mark()]), Pipeline("C", steps=[Mark()])]
    monkeypatch.setenv("PYTEST_CURRENT_TEST", "x")
    Pipeline("Blobless", steps=[Holder(lambda: 0)])
    loaded, again = credit.get_all_data_pipelines(), credit.get_all_data_pipelines()
    assert [p.id for p in loaded] == [p.id for p in made] == [p.id for p in again]
    assert all(a is not b for a, b in zip(loaded, again))
    assert [p.name for p in credit.get_all_pipelines_by_type(Special)] == ["B"]
    assert len(credit.get_all_pipelines_by_type(Pipeline)) == 3
    assert credit.get_all_pipelines_by_type(int) == []
    assert [p.name for p in credit.get_all_pipelines_by_type((Special, int))] == ["B"]
    assert credit.get_data_pipeline("Blobless") is None


PIPELINE_CLASSES = sorted(name for name, value in vars(ruvo_core).items()
                          if isinstance(value, type) and issubclass(value, Pipeline))


@pytest.mark.parametrize("given, kind", [("data", "str"), ("Special", "str"), (None, "NoneType"),
                                         ((Pipeline, "data"), "tuple")])
def test_pipelines_by_type_takes_a_class_and_refuses_anything_else_before_loading(db, given, kind):
    ghost = Project("Ghost", _id=4242)  # loading its rows would raise NoResultFound
    with pytest.raises(TypeError) as info:
        ghost.get_all_pipelines_by_type(given)
    prefix = f"get_all_pipelines_by_type's pipeline_type must be a class (or a tuple of classes), not {kind}: "
    assert str(info.value).startswith(prefix + "give a pipeline class, Pipeline, ")
    named = str(info.value)[len(prefix + "give a pipeline class, "):].replace(" or ", ", ").split(", ")
    assert sorted(named) == PIPELINE_CLASSES


def test_blobless_initial_pipeline_loads_as_none(db, monkeypatch):
    monkeypatch.setenv("PYTEST_CURRENT_TEST", "x")
    credit = Project("Credit")
    Pipeline("Blobless", steps=[Holder(lambda: 0)])
    assert credit.get_initial_pipeline() is None


def test_look_ups_of_a_project_without_row_name_its_id(db):
    ghost = Project("Ghost", _id=4242)
    for look_up in (ghost.get_initial_pipeline, ghost.get_final_pipeline, ghost.get_all_data_pipelines,
                    lambda: ghost.get_all_pipelines_by_type(Pipeline)):
        with pytest.raises(NoResultFound, match="^No project with id 4242$"):
            look_up()
    assert ghost.get_data_pipeline(10_000) is None


# Every form a caller may hold an id in (one read from a DataFrame is a numpy integer),
# with what it names: its row, no row (an id no row has, or can have: row ids are
# 64-bit, and a wider one must not wrap onto a row), or no id at all.
ID_FORMS = {
    "int": (int, "row"),
    "numpy int64": (np.int64, "row"),
    "numpy int32": (np.int32, "row"),
    "numpy uint64": (np.uint64, "row"),
    "negative": (lambda i: -1, "no row"),
    "the row's plus 2**64": (lambda i: 2**64 + i, "no row"),
    "2**70": (lambda i: 2**70, "no row"),
    "numpy uint64 past 63 bits": (lambda i: np.uint64(2**64 - 1), "no row"),
    "bool": (lambda i: True, "no id"),
    "numpy bool": (lambda i: np.True_, "no id"),
    "float": (float, "no id"),
}


@pytest.mark.parametrize("form", sorted(ID_FORMS))
def test_every_look_up_by_id_reads_the_id_alike(db, form):
    convert, names = ID_FORMS[form]
    credit = Project("Credit")
    stored = Pipeline("Stored", steps=[Mark()])
    me = models.User.lookup(getpass.getuser())
    project_id, pipeline_id, user_id = convert(credit.id), convert(stored.id), convert(me.id)
    if names == "no id":
        kind = type(project_id).__name__
        with pytest.raises(TypeError, match=f"^Project's _id should be an integer id or None, not {kind}$"):
            Project("Handle", _id=project_id)
        with pytest.raises(TypeError, match="^id should either be an integer id or string name$"):
            credit.get_data_pipeline(pipeline_id)
        with pytest.raises(TypeError, match=f"^User.identify: id should be an integer id, not {kind}$"):
            models.User.identify(user_id)
        assert stored.undelete(pipeline_id) is None
        return
    handle = Project("Handle", _id=project_id)
    assert type(handle.id) is int and handle.id == project_id
    found = names == "row"
    assert (credit.get_data_pipeline(pipeline_id) or stored).name == "Stored"
    assert (credit.get_data_pipeline(pipeline_id) is None) is not found
    assert (models.User.identify(user_id) is None) is not found
    assert (stored.undelete(pipeline_id) is stored) is found
    if found:
        assert handle == credit and [p.id for p in handle.get_all_data_pipelines()] == [stored.id]
        made = Pipeline("Made", steps=[Mark()], project=handle)
        assert made.project_id == credit.id and type(made.project_id) is int
        set_current_project(handle)
        assert current_row() == credit.id
    else:
        for look_up in (handle.get_all_data_pipelines, handle.get_initial_pipeline,
                        lambda: Pipeline("Lost", steps=[Mark()], project=handle)):
            with pytest.raises(NoResultFound, match=f"^No project with id {handle.id}$"):
                look_up()
        with pytest.raises(ValueError, match="names no stored project"):
            set_current_project(handle)


def test_stored_pipeline_of_an_untrusted_module_is_refused(recording_db):
    credit = Project("Credit")
    Pipeline("Mine", steps=[Mark()])
    with pytest.raises(pickle.UnpicklingError, match=f"{__name__}.Mark"):
        credit.get_initial_pipeline()
