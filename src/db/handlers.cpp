// ruvo_core.db.handlers: turns the pipeline and project events into rows, so the
// pipeline and project classes need no database code of their own.
#include "db/support.hpp"
#include "db/with_block.hpp"
#include "pyclass.hpp"

using namespace pybind11::literals;

namespace ruvo {
namespace {

ModuleGlobals global;

// A row looked up by an id that names none stops the handler before anything of its
// work is committed.
py::object project_record(py::object session, py::handle id) {
    return record_by_id(session, global("ProjectRecord"), id, "project");
}

void store_pipeline(py::object pipeline) {
    if (!truthy(pipeline.attr("project_id")))
        pipeline.attr("project_id") = global("project").attr("get_current_project")().attr("id");
    with_block(global("get_session")(), [&](py::object session) {
        // Looked up first, so a missing project is reported as such rather than as
        // the foreign-key failure of the insert.
        py::object project = project_record(session, pipeline.attr("project_id"));
        // The row's own id, whatever integer the caller's project handle held.
        pipeline.attr("project_id") = project.attr("id");
        py::object record = global("PipelineRecord").attr("to_db")(session, pipeline);
        session.attr("add")(record);
        // Explicitly: the project row is now in the session, and reading it does not
        // autoflush, so the new row would still have no id.
        session.attr("flush")();
        // Taken before the commit, which expires the record: reading it afterwards would
        // reload the row.
        py::object id = record.attr("id");
        if (!truthy(project.attr("initial_pipeline_id"))) project.attr("initial_pipeline_id") = id;
        session.attr("commit")();
        pipeline.attr("id") = id;
    });
}

// SQLite builds that zero every page they free (Debian's do) would write a pipeline's
// blob twice more when its run columns are updated: the row is rewritten elsewhere, and
// its old pages are journaled and zeroed. Those pages hold only a copy of the blob the
// row keeps, so for that update they are freed without zeroing ("fast" mode still
// clears the row's other old values); the connection's setting is restored after.
template <typename F>
void without_zeroing_freed_pages(py::object session, F&& f) {
    py::object connection = session.attr("connection")();
    py::object dialect = connection.attr("dialect").attr("name");
    if (!dialect.equal(py::str("sqlite"))) return f();
    auto pragma = [&](const char* sql) { return connection.attr("exec_driver_sql")(sql).attr("scalar")(); };
    if (!pragma("PRAGMA secure_delete").equal(py::int_(1))) return f();
    pragma("PRAGMA secure_delete = FAST");
    try {
        f();
    } catch (...) {
        // The update's own error is the one to report.
        try {
            pragma("PRAGMA secure_delete = ON");
        } catch (py::error_already_set&) {
        }
        throw;
    }
    pragma("PRAGMA secure_delete = ON");
}

// One UPDATE of the row's run columns, without loading the row: on SQLite every
// rewrite of a row also rewrites its serialized pipeline, and loading it would read it.
void update_run_columns(py::object session, py::object pipeline, py::object id) {
    py::object table = global("PipelineRecord").attr("__table__");
    py::dict values;
    values["start_date"] = pipeline.attr("start_date");
    values["last_modified_date"] = naive_utc_now();
    values["state"] = pipeline.attr("state");
    py::object parent_id = pipeline.attr("parent_id");
    if (truthy(parent_id)) values["parent_id"] = parent_id;
    py::object where = equal_to(table.attr("c").attr("id"), id);
    py::object update = table.attr("update")().attr("where")(where);
    py::object result;
    without_zeroing_freed_pages(session, [&] { result = session.attr("execute")(update.attr("values")(**values)); });
    if (result.attr("rowcount").cast<long long>() == 0) no_record("pipeline", id);
}

// Inserted by key, in one statement, rather than appended to the row's collection,
// which would first load every metric row of earlier runs.
void insert_metric_rows(py::object session, py::object pipeline, py::object id) {
    py::object results[3] = {pipeline.attr("get_metrics_for_pipeline")(), pipeline.attr("get_diff_metrics")(),
                             pipeline.attr("get_protected_metrics")()};
    const char* kinds[3] = {"computed", "diff", "protected"};
    py::object name = pipeline.attr("name");
    py::list metric_rows;
    for (int i = 0; i < 3; ++i) {
        py::object values = results[i];
        if (py::isinstance<py::dict>(values)) {
            // Metric dictionaries are shared along a store chain and keyed by
            // pipeline name; only this pipeline's entry is its own.
            if (!values.contains(name)) continue;
            values = values[name];
        }
        for (py::handle result : values) {
            py::dict row;
            row["pipeline_id"] = id;
            row["kind"] = kinds[i];
            row["result"] = result;
            metric_rows.append(row);
        }
    }
    if (!metric_rows.empty())
        session.attr("execute")(global("MetricsRecord").attr("__table__").attr("insert")(), metric_rows);
}

void record_pipeline_run(py::object pipeline) {
    with_block(global("get_session")(), [&](py::object session) {
        py::object id = pipeline.attr("id");
        if (id.is_none()) no_record("pipeline", id);
        update_run_columns(session, pipeline, id);
        insert_metric_rows(session, pipeline, id);
        session.attr("commit")();
    });
}

void store_created_project(py::object project) {
    with_block(global("get_session")(), [&](py::object session) {
        py::object record = global("ProjectRecord").attr("to_db")(session, project);
        session.attr("add")(record);
        session.attr("flush")();
        py::object id = record.attr("id");  // before the commit expires the record
        session.attr("commit")();
        project.attr("id") = id;
    });
}

void store_updated_project(py::object project) {
    with_block(global("get_session")(), [&](py::object session) {
        py::object record = project_record(session, project.attr("id"));
        record.attr("name") = project.attr("name");
        session.attr("commit")();
    });
}

void assign_final_pipeline(py::object pipeline) {
    with_block(global("get_session")(), [&](py::object session) {
        py::object record = project_record(session, pipeline.attr("project_id"));
        record.attr("final_pipeline_id") = pipeline.attr("id");
        session.attr("commit")();
    });
}

void init_handlers(py::module_ m) {
    global.bind(m);
    import_module("ruvo_core.db.events");
    m.attr("datetime") = import("datetime");
    import_names(m, {{"ruvo_core.db.events", "Events"}, {"ruvo_core.db.events", "register_handler"},
                     {"ruvo_core.db.models", "MetricsRecord"}, {"ruvo_core.db.models", "PipelineRecord"},
                     {"ruvo_core.db.models", "ProjectRecord"}, {"ruvo_core.db.models", "get_session"},
                     {"ruvo_core.db.models", "NoResultFound"}});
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
        const char* table[][2] = {{"PIPELINE_CREATED", "store_pipeline"},
                                  {"PIPELINE_FINISHED", "record_pipeline_run"},
                                  {"PROJECT_CREATED", "store_created_project"},
                                  {"PROJECT_UPDATED", "store_updated_project"},
                                  {"ASSIGN_FINAL", "assign_final_pipeline"}};
        py::object handlers = import_module("ruvo_core.db.events").attr("EVENT_HANDLERS");
        for (auto& entry : table) {
            py::object event = Events.attr(entry[0]);
            py::object handler = mod.attr(entry[1]);
            // A second call registers nothing: each event would otherwise be recorded twice.
            py::object registered = handlers.attr("get")(event, py::list());
            if (!registered.contains(handler)) register_handler(event, handler);
        }
    });

    py::list all;
    all.append("startup");
    m.attr("__all__") = all;
}

ModuleRegistrar registrar("ruvo_core.db.handlers", init_handlers);

}  // namespace
}  // namespace ruvo
