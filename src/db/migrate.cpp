// ruvo_core.db.migrate: brings a database to the schema the record classes declare.
#include "db/with_block.hpp"
#include "pyclass.hpp"

using namespace pybind11::literals;

namespace ruvo {
namespace {

ModuleGlobals global;

// The upgrade to version 2: the only raw statements the library runs, all constant.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* statement;
    const char* postgres_statement;  // PostgreSQL has no BLOB type
};
const AddedColumn kVersion2Columns[] = {
    {"project", "initial_pipeline_id", "ALTER TABLE project ADD COLUMN initial_pipeline_id INT", nullptr},
    {"project", "final_pipeline_id", "ALTER TABLE project ADD COLUMN final_pipeline_id INT", nullptr},
    {"pipeline", "raw_pipeline", "ALTER TABLE pipeline ADD COLUMN raw_pipeline BLOB",
     "ALTER TABLE pipeline ADD COLUMN raw_pipeline BYTEA"},
};

// Runs on the caller's connection, inside its transaction; an engine gets a transaction
// of its own for the three statements.
void migrate_version_2(py::object bind) {
    if (py::isinstance(bind, global("sqlalchemy").attr("engine").attr("Engine"))) {
        with_block(bind.attr("begin")(), [](py::object connection) { migrate_version_2(connection); });
        return;
    }
    py::object inspector = global("sqlalchemy").attr("inspect")(bind);
    bool postgres = py::str(bind.attr("dialect").attr("name")).cast<std::string>() == "postgresql";
    for (const AddedColumn& added : kVersion2Columns) {
        // A column that is already there (an upgrade cut short, or added by hand)
        // is skipped; adding it again would fail this upgrade in every process.
        bool present = false;
        for (py::handle info : inspector.attr("get_columns")(added.table))
            if (py::str(info["name"]).cast<std::string>() == added.column) present = true;
        if (present) continue;
        const char* statement = postgres && added.postgres_statement ? added.postgres_statement : added.statement;
        bind.attr("exec_driver_sql")(statement);
    }
}

// Whether every table is there and the one version row is the latest: then there is
// nothing to create or upgrade, and a process starting on a database in use only reads,
// so it does not wait for (or fail on) another connection's write transaction.
bool schema_is_current(py::object engine) {
    py::object models = global("models");
    bool current = false;
    with_block(engine.attr("connect")(), [&](py::object connection) {
        py::object present = import("builtins").attr("set")(
            global("sqlalchemy").attr("inspect")(connection).attr("get_table_names")());
        for (py::handle name : models.attr("Base").attr("metadata").attr("tables"))
            if (!present.contains(name)) return;
        py::object version = models.attr("SchemaVersion").attr("__table__").attr("c").attr("version");
        py::list rows = connection.attr("execute")(global("sqlalchemy").attr("select")(version)).attr("scalars")().attr("all")();
        current = rows.size() == 1 && py::object(rows[0]) >= global("LATEST_SCHEMA_VERSION");
    });
    return current;
}

// One transaction under the creation lock: processes that start together on a new
// database wait for each other here, and the later ones find the schema, the version
// row, the user and the default project that the first one committed. A failure
// leaves nothing half made. A database that needs none of this is only read.
void migrate(py::object engine, py::object Session) {
    if (schema_is_current(engine)) return;
    py::object models = global("models");
    py::object factory = py::getattr(Session, "session_factory", Session);
    with_block(engine.attr("begin")(), [&](py::object connection) {
        lock_for_creation(connection);
        models.attr("Base").attr("metadata").attr("create_all")("bind"_a = connection);
        // A session on this connection joins its transaction: its commits only flush.
        with_block(factory("bind"_a = connection), [&](py::object session) {
            py::object row;
            try {
                row = session.attr("query")(models.attr("SchemaVersion")).attr("one")();
            } catch (py::error_already_set& e) {
                if (!e.matches(global("NoResultFound"))) throw;
            }
            if (!row) {
                // Tables left without a version row may predate version 2; stamping them
                // 2 without their columns would break every later query on them. On a
                // really new database create_all made every column, so nothing runs.
                global("migrate_version_2")(connection);
                session.attr("add")(models.attr("SchemaVersion")("version"_a = global("LATEST_SCHEMA_VERSION")));
                session.attr("commit")();
                py::object project = models.attr("ProjectRecord").attr("get_default_project")(session);
                session.attr("add")(project);
                session.attr("commit")();
                return;
            }
            py::int_ two(2);
            if (py::object(row.attr("version")) < two) {
                global("migrate_version_2")(connection);
                row.attr("version") = two;
                session.attr("commit")();
            }
        });
    });
}

void init_migrate(py::module_ m) {
    global.bind(m);
    m.attr("sqlalchemy") = import("sqlalchemy");
    m.attr("NoResultFound") = import("sqlalchemy.orm.exc").attr("NoResultFound");
    // Only the module: its names are looked up when the migration runs, since the
    // two modules import each other.
    m.attr("models") = import_module("ruvo_core.db.models");
    m.attr("LATEST_SCHEMA_VERSION") = 2;

    def_function(m, "migrate", &migrate, py::arg("engine"), py::arg("Session"));
    def_function(m, "migrate_version_2", &migrate_version_2, py::arg("engine"));
}

ModuleRegistrar registrar("ruvo_core.db.migrate", init_migrate);

}  // namespace
}  // namespace ruvo
