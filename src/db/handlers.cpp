// ruvo_core.db.handlers: turns the pipeline and project events into rows, so the
// pipeline and project classes need no database code of their own.
#include "db/with_block.hpp"
#include "pyclass.hpp"

using namespace pybind11::literals;

namespace ruvo {
namespace {

PyObject* g_module = nullptr;  // ruvo_core.db.handlers, alive for the process

py::object global(const char* name) { return py::handle(g_module).attr(name); }

// A row looked up by an id that names none: the handler stops with this error
// before anything of its work is committed.
[[noreturn]] void no_row(const char* what, py::handle id) {
    raise(global("NoResultFound").ptr(),
          std::string("No ") + what + " with id " + py::str(id).cast<std::string>());
}

py::object get_or_raise(py::object session, const char* record_class, const char* what, py::object id) {
    if (id.is_none()) no_row(what, id);
    py::object record = session.attr("query")(global(record_class)).attr("get")(id);
    if (record.is_none()) no_row(what, id);
    return record;
}

void store_pipeline(py::object pipeline) {
    if (!truthy(pipeline.attr("project_id")))
        pipeline.attr("project_id") = global("project").attr("get_current_project")().attr("id");
    with_block(global("get_session")(), [&](py::object session) {
        // Looked up first, so a missing project is reported as such rather than as
        // the foreign-key failure of the insert.
        py::object project = get_or_raise(session, "ProjectRecord", "project", pipeline.attr("project_id"));
        py::object record = global("PipelineRecord").attr("to_db")(session, pipeline);
        session.attr("add")(record);
        // Explicitly: the project row is now in the session, and reading it does not
        // autoflush, so the new row would still have no id.
        session.attr("flush")();
        if (!truthy(project.attr("initial_pipeline_id"))) project.attr("initial_pipeline_id") = record.attr("id");
        session.attr("commit")();
        pipeline.attr("id") = record.attr("id");
    });
}

void record_pipeline_run(py::object pipeline) {
    with_block(global("get_session")(), [&](py::object session) {
        py::object record = get_or_raise(session, "PipelineRecord", "pipeline", pipeline.attr("id"));
        record.attr("start_date") = pipeline.attr("start_date");
        record.attr("last_modified_date") = global("datetime").attr("datetime").attr("utcnow")();
        record.attr("state") = pipeline.attr("state");
        py::object parent_id = pipeline.attr("parent_id");
        if (truthy(parent_id)) record.attr("parent_id") = parent_id;
        session.attr("add")(record);

        py::object results[3] = {pipeline.attr("get_metrics_for_pipeline")(), pipeline.attr("get_diff_metrics")(),
                                 pipeline.attr("get_protected_metrics")()};
        const char* kinds[3] = {"computed", "diff", "protected"};
        py::object MetricsRecord = global("MetricsRecord");
        py::object name = pipeline.attr("name");
        py::object rows = record.attr("metrics");
        for (int i = 0; i < 3; ++i) {
            py::object values = results[i];
            if (PyDict_Check(values.ptr())) {
                // Metric dictionaries are shared along a store chain and keyed by
                // pipeline name; only this pipeline's entry is its own.
                if (!values.contains(name)) continue;
                values = values[name];
            }
            for (py::handle result : values) rows.attr("append")(MetricsRecord("kind"_a = kinds[i], "result"_a = result));
        }
        session.attr("commit")();
    });
}

void store_created_project(py::object project) {
    with_block(global("get_session")(), [&](py::object session) {
        py::object record = global("ProjectRecord").attr("to_db")(session, project);
        session.attr("add")(record);
        session.attr("commit")();
        project.attr("id") = record.attr("id");
    });
}

void store_updated_project(py::object project) {
    with_block(global("get_session")(), [&](py::object session) {
        py::object record = get_or_raise(session, "ProjectRecord", "project", project.attr("id"));
        record.attr("name") = project.attr("name");
        session.attr("commit")();
    });
}

void assign_final_pipeline(py::object pipeline) {
    with_block(global("get_session")(), [&](py::object session) {
        py::object record = get_or_raise(session, "ProjectRecord", "project", pipeline.attr("project_id"));
        record.attr("final_pipeline_id") = pipeline.attr("id");
        session.attr("commit")();
    });
}

void init_handlers(py::module_ m) {
    g_module = m.inc_ref().ptr();
    py::module_ events = import_module("ruvo_core.db.events");
    m.attr("datetime") = import("datetime");
    m.attr("Events") = events.attr("Events");
    m.attr("register_handler") = events.attr("register_handler");
    py::module_ models = import_module("ruvo_core.db.models");
    for (const char* name : {"MetricsRecord", "PipelineRecord", "ProjectRecord", "get_session", "NoResultFound"})
        m.attr(name) = models.attr(name);
    m.attr("project") = import_module("ruvo_core.project");

    def_function(m, "store_pipeline", &store_pipeline, py::arg("pipeline"));
    def_function(m, "record_pipeline_run", &record_pipeline_run, py::arg("pipeline"));
    def_function(m, "store_created_project", &store_created_project, py::arg("project"));
    def_function(m, "store_updated_project", &store_updated_project, py::arg("project"));
    def_function(m, "assign_final_pipeline", &assign_final_pipeline, py::arg("pipeline"));

    py::module_ mod = m;
    def_function(m, "startup", [mod]() {
        py::object Events = mod.attr("Events");
        py::object register_handler = mod.attr("register_handler");
        register_handler(Events.attr("PIPELINE_CREATED"), mod.attr("store_pipeline"));
        register_handler(Events.attr("PIPELINE_FINISHED"), mod.attr("record_pipeline_run"));
        register_handler(Events.attr("PROJECT_CREATED"), mod.attr("store_created_project"));
        register_handler(Events.attr("PROJECT_UPDATED"), mod.attr("store_updated_project"));
        register_handler(Events.attr("ASSIGN_FINAL"), mod.attr("assign_final_pipeline"));
    });

    py::list all;
    all.append("startup");
    m.attr("__all__") = all;
}

ModuleRegistrar registrar("ruvo_core.db.handlers", init_handlers);

}  // namespace
}  // namespace ruvo
