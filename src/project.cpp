// ruvo_core.project: the user-facing project handle, the current project and the
// look-ups that load stored pipelines back.
#include "db/safe_pickle.hpp"
#include "db/support.hpp"
#include "db/with_block.hpp"
#include "pyclass.hpp"

#include <functional>

using namespace pybind11::literals;

namespace ruvo {
namespace {

ModuleGlobals global;

py::object models() { return global("models"); }


py::object project_record_by_id(py::object session, py::handle id) {
    return record_by_id(session, models().attr("ProjectRecord"), id, "project");
}

py::object project_record_or_raise(py::object self, py::object session) {
    return project_record_by_id(session, self.attr("id"));
}

// The id of an existing project row as a plain int, from the id a caller's project
// carries. Anything else would be stored as it is and break every later reading of the
// current project (and every pipeline created without a project), in every process.
py::object existing_project_id(py::object session, py::object id) {
    auto refuse = [&]() {
        raise_with(PyExc_ValueError, py::str("set_current_project: the project id {!r} names no stored project; "
                                             "nothing was stored")
                                         .format(id));
    };
    py::object number = integer_id(id);
    if (!number || !fits_row_id(number)) refuse();
    if (session.attr("get")(models().attr("ProjectRecord"), number).is_none()) refuse();
    return number;
}

void set_current_project(py::object project) {
    PyObject* found = PyObject_GetAttrString(project.ptr(), "id");
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        raise_with(PyExc_TypeError, py::str("set_current_project takes a Project (as get_all_projects() lists them), "
                                            "not {}")
                                        .format(py::type::of(project).attr("__name__")));
    }
    py::object id = py::reinterpret_steal<py::object>(found);
    with_block(models().attr("get_session")(), [&](py::object session) {
        // An unset id stores no project: the default project then stands in.
        py::object stored = id.is_none() ? id : existing_project_id(session, id);
        models().attr("Config").attr("set_current_project_id")(session, stored);
    });
}

py::object get_current_project() {
    py::object result;
    with_block(models().attr("get_session")(), [&](py::object session) {
        py::object record_id = models().attr("Config").attr("get_current_project_id")(session);
        py::object record;
        if (record_id.is_none()) {
            record = models().attr("ProjectRecord").attr("get_default_project")(session);
        } else {
            record = project_record_by_id(session, record_id);
        }
        result = global("Project").attr("from_record")(record);
    });
    return result;
}

py::list get_all_projects() {
    py::list projects;
    with_block(models().attr("get_session")(), [&](py::object session) {
        py::object from_record = global("Project").attr("from_record");
        for (py::handle record : session.attr("query")(models().attr("ProjectRecord")).attr("all")())
            projects.append(from_record(record));
    });
    return projects;
}

void project_init(py::object self, py::object name, py::object id) {
    self.attr("_name") = name;
    if (!id.is_none()) {
        // Kept as a plain int: the handle's id goes into queries and rows as it is.
        py::object number = integer_id(id);
        if (!number)
            raise_with(PyExc_TypeError, py::str("Project's _id should be an integer id or None, not {}")
                                            .format(py::type::of(id).attr("__name__")));
        self.attr("id") = number;
        return;
    }
    self.attr("id") = id;
    global("handle_event")(global("Events").attr("PROJECT_CREATED"), self);
    global("set_current_project")(self);
}

py::object loaded(py::handle record) {
    if (record.is_none()) return py::none();
    return record.attr("pipeline_object");
}

py::object initial_or_final(py::object self, const char* relationship, const char* id_column) {
    py::object result;
    with_block(models().attr("get_session")(), [&](py::object session) {
        py::object project = project_record_or_raise(self, session);
        py::object id = project.attr(id_column);
        result = reading_stored_pipeline(id, [&] {
            return loaded(reading_pipeline_columns(session, id, [&]() -> py::object { return project.attr(relationship); }));
        });
    });
    return result;
}

py::object get_data_pipeline(py::object self, py::object id) {
    (void)self;
    py::object result;
    with_block(models().attr("get_session")(), [&](py::object session) {
        py::object Record = models().attr("PipelineRecord");
        // The row's id first: an error in any other column of the row then names it.
        std::function<py::object()> execute_query;
        if (py::isinstance(id, import("builtins").attr("str"))) {  // py::str would take bytes too
            execute_query = [&]() -> py::object {
                py::object row = session.attr("query")(Record.attr("id"))
                                     .attr("filter")(equal_to(Record.attr("name"), id))
                                     .attr("one")();
                return row[py::int_(0)];
            };
        } else if (py::object number = integer_id(id)) {
            // An id no row can have loads nothing, as an id no row has.
            if (!fits_row_id(number)) return;
            execute_query = [number] { return number; };
        } else {
            raise(PyExc_TypeError, "id should either be an integer id or string name");
        }
        py::object row_id;
        try {
            row_id = execute_query();
        } catch (py::error_already_set& e) {
            py::object NoResultFound = models().attr("NoResultFound");
            py::object MultipleResultsFound = global("MultipleResultsFound");
            if (e.matches(NoResultFound))
                raise_during(e.value(), NoResultFound.ptr(), py::str("There are no pipelines matching ") + py::str(id));
            if (e.matches(MultipleResultsFound))
                raise_during(e.value(), MultipleResultsFound.ptr(),
                             py::str("Found more than one pipeline with the name ") + py::str(id));
            throw;
        }
        reading_stored_pipeline(row_id, [&] {
            py::object record =
                reading_pipeline_columns(session, row_id, [&] { return session.attr("get")(Record, row_id); });
            if (!record.is_none()) result = record.attr("pipeline_object");
        });
    });
    return result ? result : py::none();
}

// A row whose pipeline does not load must not hide the others from a listing,
// whatever the load raised: the loader's refusals (hostile, damaged, naming a module
// the caller does not trust) and what numpy, pandas, scikit-learn or XGBoost raise
// while building the row's objects. It is skipped with a warning that says why
// (naming the module to trust where trusting one would resolve it). The row's bytes
// are read from the database before, so a database error still raises; so do
// MemoryError and what is no Exception (KeyboardInterrupt, SystemExit).
py::object refused_or_loaded(py::handle raw, py::handle id) {
    try {
        return load_stored_pipeline(raw, id);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        py::object reason;
        if (e.matches(import("pickle").attr("UnpicklingError"))) {
            // The message names the row already; the warning names it once.
            reason = py::str(e.value()).attr("removeprefix")(
                "could not load stored pipeline " + py::str(id).cast<std::string>() + ": ");
        } else {
            reason = py::str(describe_error(e.value()));
        }
        models().attr("logger").attr("warning")("skipped stored pipeline %s: %s", id, reason);
        return py::object();
    }
}

// A row's columns decoded: a value the column's type cannot read back (a state no
// enum member names, a date that is not one, text that is not UTF-8, as SQLite lets
// any column hold) is the row's damage, which must not hide the other rows; an error
// of the database itself (SQLAlchemy's, the driver's) and MemoryError still raise.
// None for a skipped row.
py::object readable_record(py::handle session, py::handle Record, py::handle id) {
    try {
        return reading_pipeline_columns(session, id, [&] { return session.attr("get")(Record, id); });
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError) ||
            e.matches(import("sqlalchemy.exc").attr("SQLAlchemyError")) ||
            e.matches(session.attr("get_bind")().attr("dialect").attr("dbapi").attr("Error")))
            throw;
        models().attr("logger").attr("warning")("skipped stored pipeline %s: %s", id,
                                                py::str(describe_error(e.value())));
        return py::none();
    }
}

py::list get_all_data_pipelines(py::object self) {
    py::list pipelines;
    with_block(models().attr("get_session")(), [&](py::object session) {
        py::object project = project_record_or_raise(self, session);
        py::object Record = models().attr("PipelineRecord");
        // The ids first, then one row at a time, so that an error in any column names
        // its row. The database gives no order; ascending ids keep creation order.
        py::object ids = session.attr("query")(Record.attr("id"))
                             .attr("filter")(equal_to(Record.attr("project_id"), project.attr("id")))
                             .attr("order_by")(Record.attr("id"))
                             .attr("all")();
        for (py::handle row : ids) {
            py::object id = row[py::int_(0)];
            reading_stored_pipeline(id, [&] {
                py::object record = readable_record(session, Record, id);
                if (record.is_none()) return;
                py::object raw = raw_pipeline_of(record);
                if (raw.is_none()) {
                    models().attr("logger").attr("warning")("skipped stored pipeline %s: it holds no pipeline", id);
                    return;
                }
                py::object pipeline = refused_or_loaded(raw, id);
                if (pipeline) pipelines.append(pipeline);
            });
        }
    });
    return pipelines;
}

py::list get_all_pipelines_by_type(py::object self, py::object pipeline_type) {
    // isinstance's own test of its second argument, made before any row is loaded.
    if (PyObject_IsInstance(Py_None, pipeline_type.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError,
              "get_all_pipelines_by_type's pipeline_type must be a class (or a tuple of classes), not " +
                  type_name_of(pipeline_type) +
                  ": give a pipeline class, Pipeline, DataPipeline, DebiasPipeline, IdentifyBiasSources, "
                  "IdentifyFeatureLeakPipeline, RepairResamplePipeline or EvaluateDebiasPipeline");
    }
    py::list matching;
    for (py::handle pipe : self.attr("get_all_data_pipelines")()) {
        if (py::isinstance(pipe, pipeline_type)) matching.append(pipe);
    }
    return matching;
}

void define_project(py::module_ m) {
    ClassBuilder(m, "Project", "A handle on one stored project: its name and the id of its row.")
        .method("__init__", &project_init, py::arg("name"), py::arg("_id") = py::none())
        .property(
            "name", [](py::object self) -> py::object { return self.attr("_name"); },
            [](py::object self, py::object new_value) {
                self.attr("_name") = new_value;
                global("handle_event")(global("Events").attr("PROJECT_UPDATED"), self);
            })
        .method("__repr__",
                [](py::object self) {
                    return py::str("<RUVO:Project [") + py::str(self.attr("id")) + py::str("] ") +
                           py::str(self.attr("name")) + py::str(">");
                })
        .class_method(
            "from_record",
            [](py::object cls, py::object record) {
                return cls("name"_a = record.attr("name"), "_id"_a = record.attr("id"));
            },
            py::arg("record"))
        .method(
            "__eq__",
            [](py::object self, py::object o) -> py::object {
                if (!py::isinstance(o, global("Project"))) return py::bool_(false);
                return equal_to(self.attr("id"), o.attr("id"));
            },
            py::arg("o"))
        .method(
            "_get_project_record",
            [](py::object self, py::object session) -> py::object {
                // An unset id names no row; asking the session would only add a warning.
                py::object number = integer_id(self.attr("id"));
                if (!number || !fits_row_id(number)) return py::none();
                return session.attr("get")(models().attr("ProjectRecord"), number);
            },
            py::arg("session"))
        .method("get_initial_pipeline",
                [](py::object self) { return initial_or_final(self, "initial_pipeline", "initial_pipeline_id"); })
        .method("get_final_pipeline",
                [](py::object self) { return initial_or_final(self, "final_pipeline", "final_pipeline_id"); })
        .method("get_data_pipeline", &get_data_pipeline, py::arg("id"))
        .method("get_all_data_pipelines", &get_all_data_pipelines)
        .method("get_all_pipelines_by_type", &get_all_pipelines_by_type, py::arg("pipeline_type"))
        .build();
}

void init_project(py::module_ m) {
    global.bind(m);
    import_module("ruvo_core.db.events");
    m.attr("models") = import_module("ruvo_core.db.models");
    import_names(m, {{"ruvo_core.db.events", "Events"}, {"ruvo_core.db.events", "handle_event"}});
    m.attr("MultipleResultsFound") = import("sqlalchemy.orm.exc").attr("MultipleResultsFound");
    m.attr("NoResultFound") = import("sqlalchemy.orm.exc").attr("NoResultFound");

    def_function(m, "set_current_project", &set_current_project, py::arg("project"));
    def_function(m, "get_current_project", &get_current_project);
    def_function(m, "get_all_projects", &get_all_projects);
    define_project(m);
}

ModuleRegistrar registrar("ruvo_core.project", init_project);

}  // namespace
}  // namespace ruvo
