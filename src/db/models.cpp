// ruvo_core.db.models: where the database lives, the process's one engine and
// session registry, the declarative Base and the record classes declared on it.
#include "db/loader/names.hpp"
#include "db/memory_pool.hpp"
#include "db/safe_pickle.hpp"
#include "db/support.hpp"
#include "pyclass.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

using namespace pybind11::literals;

namespace ruvo {
namespace {

ModuleGlobals global;

// format(value, "") as text, so unset values show as None.
std::string text(py::handle value) { return py::str("{}").format(value).cast<std::string>(); }

// A __repr__ giving "<`start`<first> <second>>" from two attributes of the record.
auto repr_of(const char* start, const char* first, const char* second) {
    return [=](py::object self) {
        return start + text(self.attr(first)) + " " + text(self.attr(second)) + ">";
    };
}

// Runs `query` and returns its single row, or an empty object when there is none;
// every other error of the query reaches the caller.
template <typename Query>
py::object one_or_nothing(Query&& query) {
    try {
        return query();
    } catch (py::error_already_set& e) {
        if (!e.matches(global("NoResultFound"))) throw;
    }
    return py::object();
}

// `one_or_nothing(query)`, asked again under the creation lock when it finds nothing:
// another process may have made the row while this one waited for the lock.
template <typename Query>
py::object one_or_nothing_locked(py::object session, Query&& query) {
    py::object found = one_or_nothing(query);
    if (found) return found;
    lock_for_creation(session.attr("connection")());
    return one_or_nothing(query);
}

// ---------------------------------------------------------------- engine and sessions

void set_dsn(py::object dsn) { global.set("_dsn", dsn); }

// Pipeline rows hold blobs of many MB, and SQLite rewrites a row's whole blob on
// every update of the row: the largest pages make that about a third cheaper. The
// setting takes effect only on a database file that has no content yet.
void large_pages(py::handle dbapi_connection, py::handle /*record*/) {
    dbapi_connection.attr("execute")("PRAGMA page_size = 65536");
}

// How long a SQLite connection waits for another connection's write to end before it
// fails with "database is locked". It must outlast the library's own longest write:
// storing or rewriting a pipeline row near SQLite's 1 GB limit for one value took about
// 10 s on an SSD (the insert, then the run's update that moves the row), so a
// disk several times slower still fits.
constexpr double kBusyTimeoutSeconds = 60;

// A database that SQLite keeps in the connection itself, as SQLAlchemy tells them apart.
bool in_memory(py::object dsn) {
    py::object url = import("sqlalchemy.engine").attr("make_url")(dsn);
    py::object database = url.attr("database");
    return !truthy(database) || database.equal(py::str(":memory:")) ||
           url.attr("query").attr("get")("mode").equal(py::str("memory"));
}

// Under the creation lock: threads that start together make one engine and one registry.
py::object make_engine_locked() {
    py::object engine = global("_engine");
    if (!engine.is_none()) return engine;
    py::object dsn = global("_dsn");
    py::object create_engine = global("create_engine");
    if (truthy(dsn.attr("startswith")("sqlite:"))) {
        py::dict connect_args;
        connect_args["check_same_thread"] = false;
        connect_args["timeout"] = kBusyTimeoutSeconds;
        if (in_memory(dsn)) {
            // Every thread must see the one database, which lives in one connection.
            engine = create_engine(dsn, "json_serializer"_a = global("json_serializer"),
                                   "connect_args"_a = connect_args, "poolclass"_a = global("_SharedConnectionPool"));
        } else {
            engine = create_engine(dsn, "json_serializer"_a = global("json_serializer"), "connect_args"_a = connect_args);
        }
        import("sqlalchemy").attr("event").attr("listen")(engine, "connect", py::cpp_function(&large_pages));
    } else {
        engine = create_engine(dsn, "json_serializer"_a = global("json_serializer"));
    }
    global.set("_engine", engine);
    return engine;
}

py::object make_engine() {
    py::object engine = global("_engine");
    if (!engine.is_none()) return engine;
    with_statement(global("_creation_lock"), [&](py::object) { engine = make_engine_locked(); });
    return engine;
}

py::object get_engine() { return secrets_hidden(&make_engine); }

py::object make_session() {
    if (global("_Session").is_none()) {
        with_statement(global("_creation_lock"), [&](py::object) {
            if (!global("_Session").is_none()) return;
            py::object engine = make_engine();
            py::object registry = global("scoped_session")(global("sessionmaker")("bind"_a = engine));
            // The registry is published only once the migration has succeeded, so a
            // failed migration is retried by the next call instead of leaving the
            // process working on an unmigrated schema.
            global("migrate").attr("migrate")(engine, registry);
            global.set("_Session", registry);
        });
    }
    return global("_Session")();
}

py::object get_session() { return secrets_hidden(&make_session); }

void close_session() { global("_Session").attr("close")(); }

// ---------------------------------------------------------------- record classes

py::object column(py::object type) { return global("Column")(type); }

py::tuple names_tuple(std::initializer_list<const char*> names) {
    py::list out;
    for (const char* n : names) out.append(py::str(n));
    return py::tuple(out);
}

// A record class: a declarative subclass of Base made by Base's own metaclass.
ClassBuilder record(py::module_ m, const char* name, const char* table, const char* doc) {
    py::object base = m.attr("Base");
    ClassBuilder b(m, name, doc);
    b.base(base).metaclass(py::type::handle_of(base)).attr("__tablename__", py::str(table));
    return b;
}

py::object fk(const char* target) { return global("ForeignKey")(target); }

py::object int_key(bool index) {
    if (index) return global("Column")(global("Integer"), "primary_key"_a = true, "index"_a = true);
    return global("Column")(global("Integer"), "primary_key"_a = true);
}

py::object fk_column(const char* target) { return global("Column")(global("Integer"), fk(target)); }

void define_schema_version(py::module_ m) {
    record(m, "SchemaVersion", "schema_version", "The single row holding the schema version of the database.")
        .attr("version", int_key(false))
        .method("__repr__",
                [](py::object self) { return "<RUVO:Schema version " + text(self.attr("version")) + ">"; })
        .build();
}

py::object config_query(py::object cls, py::object session) {
    return session.attr("query")(cls)
        .attr("filter")(equal_to(cls.attr("key"), cls.attr("CURRENT_PROJECT")))
        .attr("one")();
}

void define_config(py::module_ m) {
    record(m, "Config", "config", "Persistent key/value configuration; holds the current project's id.")
        .attr("CURRENT_PROJECT", py::str("current-project"))
        .attr("key", global("Column")(global("String"), "primary_key"_a = true))
        .attr("value", column(global("JSON")))
        .class_method(
            "get_current_project_id",
            [](py::object cls, py::object session) -> py::object {
                py::object row = one_or_nothing([&] { return config_query(cls, session); });
                if (!row) return py::none();
                return row.attr("value");
            },
            py::arg("session"))
        .class_method(
            "set_current_project_id",
            [](py::object cls, py::object session, py::object project_id) {
                py::object row = one_or_nothing_locked(session, [&] { return config_query(cls, session); });
                if (row)
                    row.attr("value") = project_id;
                else
                    row = cls("key"_a = cls.attr("CURRENT_PROJECT"), "value"_a = project_id);
                session.attr("add")(row);
                session.attr("commit")();
            },
            py::arg("session"), py::arg("project_id"))
        .build();
}

// A read for User's own look-ups, which leaves no connection checked out: inside the
// calling thread's transaction it runs there (that connection is the caller's already);
// otherwise in a short session of its own, closed before returning, so the row comes
// back detached with its columns loaded. A session kept open would hold an in-memory
// database's one connection against every other thread, and a server's connection
// idle in transaction.
template <typename Read>
py::object user_read(Read&& read) {
    py::object thread_session = global("_Session")();
    if (truthy(thread_session.attr("in_transaction")())) return read(thread_session);
    py::object own = import("sqlalchemy.orm").attr("Session")("bind"_a = thread_session.attr("get_bind")());
    py::object result;
    with_statement(own, [&](py::object session) { result = read(session); });
    return result;
}

void define_user(py::module_ m) {
    record(m, "User", "user", "A login name that owns projects.")
        .attr("id", int_key(true))
        .attr("username", column(global("String")))
        .attr("password", global("Column")(global("String"), "nullable"_a = true))
        .attr("full_name", column(global("String")))
        .attr("is_active", global("Column")(global("Boolean"), "default"_a = true, "server_default"_a = "true"))
        .attr("roles", column(global("String")))
        .class_method(
            "get_current_user",
            [](py::object cls, py::object session) -> py::object {
                py::object login = global("getpass").attr("getuser")();
                py::object user = one_or_nothing_locked(session, [&] {
                    return session.attr("query")(cls)
                        .attr("filter")(equal_to(cls.attr("username"), login))
                        .attr("one")();
                });
                if (user) return user;
                user = cls("username"_a = login);
                session.attr("add")(user);
                session.attr("commit")();
                return user;
            },
            py::arg("session"))
        .method("__json__",
                [](py::object) { return names_tuple({"id", "username", "full_name", "is_active", "roles"}); })
        .property("rolenames",
                  [](py::object self) -> py::object {
                      try {
                          return self.attr("roles").attr("split")(",");
                      } catch (py::error_already_set& e) {
                          if (!error_is(e, PyExc_Exception)) throw;
                      }
                      return py::list();
                  })
        .class_method(
            "lookup",
            [](py::object cls, py::object username) {
                return user_read([&](py::object session) {
                    return session.attr("query")(cls).attr("filter_by")("username"_a = username).attr("one_or_none")();
                });
            },
            py::arg("username"))
        .class_method(
            "identify",
            [](py::object cls, py::object id) -> py::object {
                py::object number = integer_id(id);
                if (!number)
                    raise_with(PyExc_TypeError, py::str("User.identify: id should be an integer id, not {}")
                                                    .format(py::type::of(id).attr("__name__")));
                if (!fits_row_id(number)) return py::none();
                return user_read([&](py::object session) { return session.attr("get")(cls, number); });
            },
            py::arg("id"))
        .property("identity", [](py::object self) -> py::object { return self.attr("id"); })
        .method("__repr__",
                [](py::object self) {
                    return "<User [" + py::str(self.attr("id")).cast<std::string>() + "] " +
                           py::str(self.attr("username")).cast<std::string>() + " \"" +
                           py::str(self.attr("full_name")).cast<std::string>() + "\">";
                })
        .build();
}

// Added before its owner is linked: linking first would pull the new record into the
// owner's session along the backref, a cascade that SQLAlchemy 2.0 drops.
py::object new_project(py::object cls, py::object session, py::object name, py::object owner) {
    py::object project = cls("name"_a = name);
    session.attr("add")(project);
    project.attr("owner") = owner;
    return project;
}

// Columns are made in their declaration order before the class, since that order
// (not the namespace's) decides the order of the table's columns.
void define_project(py::module_ m) {
    py::object Column = global("Column");
    py::object utcnow = py::cpp_function(&naive_utc_now);
    py::object id = int_key(true);
    py::object name = column(global("String"));
    py::object owner_id = fk_column("user.id");
    py::object created_date = Column(global("DateTime"), "index"_a = true, "default"_a = utcnow);
    py::object end_date = Column(global("DateTime"), "index"_a = true);
    py::object initial_pipeline_id = fk_column("pipeline.id");
    py::object final_pipeline_id = fk_column("pipeline.id");
    py::object relationship = global("relationship");
    record(m, "ProjectRecord", "project", "A stored project, owned by a user.")
        .attr("DEFAULT_NAME", py::str("Default Project"))
        .attr("id", id)
        .attr("name", name)
        .attr("owner_id", owner_id)
        .attr("created_date", created_date)
        .attr("end_date", end_date)
        .attr("initial_pipeline_id", initial_pipeline_id)
        .attr("final_pipeline_id", final_pipeline_id)
        .attr("owner",
              relationship("User", "foreign_keys"_a = py::list(py::make_tuple(owner_id)), "backref"_a = "projects"))
        .attr("initial_pipeline",
              relationship("PipelineRecord", "foreign_keys"_a = py::list(py::make_tuple(initial_pipeline_id))))
        .attr("final_pipeline",
              relationship("PipelineRecord", "foreign_keys"_a = py::list(py::make_tuple(final_pipeline_id))))
        .class_method(
            "get_default_project",
            [](py::object cls, py::object session) -> py::object {
                py::object user = global("User").attr("get_current_user")(session);
                py::object project = one_or_nothing_locked(session, [&] {
                    return session.attr("query")(cls)
                        .attr("filter")(equal_to(cls.attr("name"), cls.attr("DEFAULT_NAME")),
                                        equal_to(cls.attr("owner"), user))
                        .attr("one")();
                });
                if (project) return project;
                project = new_project(cls, session, cls.attr("DEFAULT_NAME"), user);
                session.attr("commit")();
                return project;
            },
            py::arg("session"))
        .class_method(
            "to_db",
            [](py::object cls, py::object session, py::object project) {
                py::object name = project.attr("name");
                py::object owner = global("User").attr("get_current_user")(session);
                return new_project(cls, session, name, owner);
            },
            py::arg("session"), py::arg("project"))
        .method("__json__",
                [](py::object) { return names_tuple({"id", "name", "owner_id", "created_date", "end_date", "owner"}); })
        .build();
}

// The pickle of a pipeline that cannot be serialized is left out only inside a
// test run; the row is then kept without it, and the log says which pipeline.
template <typename Pickle>
py::object serialize_pipeline(py::object pipeline, Pickle&& pickle) {
    try {
        return pickle();
    } catch (py::error_already_set& e) {
        bool absorbable = e.matches(global("pickle").attr("PicklingError")) || e.matches(PyExc_AttributeError);
        if (!absorbable || !global("os").attr("environ").contains("PYTEST_CURRENT_TEST")) throw;
        global("logger").attr("warning")(
            "Pipeline %r could not be serialized (%s: %s); its record is stored without the serialized pipeline",
            py::getattr(pipeline, "name", py::none()), e.type().attr("__name__"), e.value());
    }
    return py::none();
}

// Pieces of a pickle waiting for their row's INSERT, by instance attribute.
const char* const kBlobPieces = "_blob_pieces";

// Through Python's own SQLite driver a pickle can be streamed into its row: the
// INSERT reserves a zero-filled blob of its length, and the pieces the pickler wrote
// are copied into it once. Binding one bytes object instead copies the whole blob
// four times (the pickler's buffer, the result, the driver's bind, the row).
bool streams_blobs(py::object session) {
    py::object dialect = session.attr("get_bind")().attr("dialect");
    py::object name = dialect.attr("name"), driver = dialect.attr("driver");
    return name.equal(py::str("sqlite")) && driver.equal(py::str("pysqlite")) &&
           py::hasattr(import("sqlite3").attr("Connection"), "blobopen");
}

// The bytes pickle.dumps would give, as the pieces the pickler writes to a file: the
// same stream (framing does not depend on where it goes), with large payloads kept as
// the objects they are rather than copied into one buffer.
py::list pickle_pieces(py::object pipeline) {
    py::list pieces;
    py::object builtins = import("builtins");
    py::cpp_function write([pieces, builtins](py::object data) mutable {
        // Views reach into objects that may be gone once the pickler moves on.
        pieces.append(py::isinstance<py::bytes>(data) ? data : builtins.attr("bytes")(data));
        return py::len(data);
    });
    py::object file = import("types").attr("SimpleNamespace")("write"_a = write);
    global("pickle").attr("Pickler")(file).attr("dump")(pipeline);
    return pieces;
}

// After the row's INSERT, in its transaction: the reserved blob filled.
void write_blob_pieces(py::object /*mapper*/, py::object connection, py::object target) {
    py::dict attrs = target.attr("__dict__");
    if (!attrs.contains(kBlobPieces)) return;
    py::object pieces = attrs.attr("pop")(kBlobPieces);
    py::object driver = connection.attr("connection").attr("driver_connection");
    py::object table = target.attr("__table__").attr("name");
    with_statement(driver.attr("blobopen")(table, "raw_pipeline", target.attr("id")), [&](py::object blob) {
        for (py::handle piece : pieces) blob.attr("write")(piece);
    });
}

py::object pipeline_to_db(py::object cls, py::object session, py::object pipeline) {
    py::object pieces;
    py::object pickled;
    if (streams_blobs(session)) {
        pieces = serialize_pipeline(pipeline, [&] { return pickle_pieces(pipeline); });
        if (!pieces.is_none()) {
            py::ssize_t total = 0;
            for (py::handle piece : pieces) total += py::len(piece);
            pickled = import("sqlalchemy").attr("func").attr("zeroblob")(total);
        }
    } else {
        pickled = serialize_pipeline(pipeline, [&] { return global("pickle").attr("dumps")(pipeline); });
    }
    if (!pickled) pickled = py::none();
    py::object record = cls("id"_a = pipeline.attr("id"), "name"_a = pipeline.attr("name"),
                            "type"_a = pipeline.attr("TYPE"), "state"_a = pipeline.attr("state"),
                            "project_id"_a = pipeline.attr("project_id"), "raw_pipeline"_a = pickled);
    if (pieces && !pieces.is_none()) py::setattr(record, kBlobPieces, pieces);
    if (py::hasattr(pipeline, "model"))
        record.attr("algorithm_class") = py::getattr(pipeline.attr("model"), "NAME", py::none());
    session.attr("add")(record);
    if (py::hasattr(pipeline, "dataset_loader")) {
        // No query between adding the loader row and linking it: an autoflush there
        // would insert it without its (NOT NULL) pipeline id.
        py::object loader = global("DatasetLoaderRecord").attr("to_db")(session, pipeline.attr("dataset_loader"));
        loader.attr("data_pipeline") = record;
    }
    return record;
}

// The record's columns and relationships, in their declaration order (the table's).
ClassBuilder& pipeline_columns(ClassBuilder& b) {
    py::object Column = global("Column");
    py::object relationship = global("relationship");
    py::object utcnow = py::cpp_function(&naive_utc_now);
    py::object state_enum = import_module("ruvo_core.pipeline").attr("PipelineState");
    // SQLite keeps its BLOB; PostgreSQL has no such type and stores bytes as BYTEA.
    py::object blob = global("PipelineBlob")().attr("with_variant")(
        import("sqlalchemy.dialects.postgresql").attr("BYTEA")(), "postgresql");
    py::object id = int_key(true);
    py::object name = column(global("String"));
    py::object type = column(global("String"));
    py::object state = Column(global("Enum")(state_enum));
    py::object created_date = Column(global("DateTime"), "default"_a = utcnow);
    py::object start_date = column(global("DateTime"));
    py::object last_modified_date = column(global("DateTime"));
    py::object project_id = fk_column("project.id");
    py::object algorithm_class = column(global("String"));
    // Deferred: only the look-ups that rebuild the pipeline read the blob; every other
    // load of a row (a run being recorded, a refresh after a commit) leaves it alone.
    py::object raw_pipeline = global("deferred")(Column(blob));
    py::object project = relationship("ProjectRecord", "foreign_keys"_a = py::list(py::make_tuple(project_id)),
                                      "backref"_a = "data_pipelines");
    py::object metrics = relationship("MetricsRecord", "back_populates"_a = "pipeline");
    py::object parent_id = fk_column("pipeline.id");
    py::object children = relationship(
        "PipelineRecord", "backref"_a = global("backref")("parent", "remote_side"_a = py::list(py::make_tuple(id))));
    return b.attr("id", id)
        .attr("name", name)
        .attr("type", type)
        .attr("state", state)
        .attr("created_date", created_date)
        .attr("start_date", start_date)
        .attr("last_modified_date", last_modified_date)
        .attr("project_id", project_id)
        .attr("algorithm_class", algorithm_class)
        .attr("raw_pipeline", raw_pipeline)
        .attr("project", project)
        .attr("metrics", metrics)
        .attr("parent_id", parent_id)
        .attr("children", children);
}

// SQLite lets a BLOB column hold text and numbers too, which the stock type turns
// into bytes by bytes(value): a TypeError for text, and for a number n a block of n
// zero bytes (a few digits make gigabytes). This type hands such a value on as the
// row holds it, and loading refuses it by its type.
void define_pipeline_blob(py::module_ m) {
    ClassBuilder(m, "PipelineBlob", "BLOB column whose non-bytes values are read as the row holds them.")
        .base(global("BLOB"))
        .method(
            "result_processor",
            [](py::object, py::object, py::object) {
                return py::cpp_function([](py::object value) -> py::object {
                    if (PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr()))
                        return import("builtins").attr("bytes")(value);
                    return value;
                });
            },
            py::arg("dialect"), py::arg("coltype"))
        .build();
}

// The id of a record's row without loading it: reading `id` of an expired record
// would reload every column, and a damaged one would fail before the id is known.
py::object row_id(py::object record) {
    py::object identity = import("sqlalchemy").attr("inspect")(record).attr("identity");
    if (!identity.is_none()) return identity[py::int_(0)];
    return record.attr("id");
}

void define_pipeline(py::module_ m) {
    ClassBuilder b = record(m, "PipelineRecord", "pipeline", "A stored pipeline: its kind, state, runs and serialized form.");
    pipeline_columns(b)
        .class_method("to_db", &pipeline_to_db, py::arg("session"), py::arg("pipeline"))
        .property("pipeline_object",
                  [](py::object self) -> py::object {
                      py::object id = row_id(self);
                      return reading_stored_pipeline(id, [&]() -> py::object {
                          py::object raw = raw_pipeline_of(self);
                          if (raw.is_none()) return py::none();
                          return load_stored_pipeline(raw, id);
                      });
                  })
        .property("is_complete",
                  [](py::object self) {
                      py::object complete = import_module("ruvo_core.pipeline").attr("PipelineState").attr("COMPLETE");
                      return py::object(self.attr("state")).equal(complete);
                  })
        .method("__repr__", repr_of("<PipelineRecord ", "id", "type"))
        .build();
    import("sqlalchemy").attr("event").attr("listen")(m.attr("PipelineRecord"), "after_insert",
                                                      py::cpp_function(&write_blob_pieces));
}

void define_dataset_loader(py::module_ m) {
    py::object id = int_key(true);
    py::object label = column(global("String"));
    py::object test_splits = column(global("JSON"));
    py::object data_pipeline_id = global("Column")(
        global("Integer"), global("ForeignKey")("pipeline.id", "ondelete"_a = "CASCADE"), "nullable"_a = false);
    record(m, "DatasetLoaderRecord", "datasetloader", "The label and split shares of a data pipeline's loader.")
        .attr("id", id)
        .attr("label", label)
        .attr("test_splits", test_splits)
        .attr("data_pipeline_id", data_pipeline_id)
        .attr("data_pipeline",
              global("relationship")("PipelineRecord", "foreign_keys"_a = py::list(py::make_tuple(data_pipeline_id)),
                                     "backref"_a = "datasets"))
        .class_method(
            "to_db",
            [](py::object cls, py::object session, py::object dataset_loader) {
                py::object loader =
                    cls("label"_a = dataset_loader.attr("label"), "test_splits"_a = dataset_loader.attr("splits"));
                session.attr("add")(loader);
                py::object bias_params =
                    global("BiasParamsRecord").attr("to_db")(session, dataset_loader.attr("bias_params"));
                bias_params.attr("dataloader") = loader;
                return loader;
            },
            py::arg("session"), py::arg("dataset_loader"))
        .method("__repr__", repr_of("<DatasetLoaderRecord ", "id", "label"))
        .build();
}

void define_metrics(py::module_ m) {
    record(m, "MetricsRecord", "metrics", "One metric result of one recorded run of a pipeline.")
        .attr("id", int_key(true))
        .attr("pipeline_id", fk_column("pipeline.id"))
        .attr("pipeline", global("relationship")("PipelineRecord", "back_populates"_a = "metrics"))
        .attr("kind", column(global("String")))
        .attr("result", column(global("JSON")))
        .method("__repr__", repr_of("<Metric: ", "kind", "result"))
        .build();
}

void define_bias_params(py::module_ m) {
    py::object id = int_key(false);
    py::object dataloader_id = fk_column("datasetloader.id");
    record(m, "BiasParamsRecord", "biasparams", "The bias parameters of a loader row.")
        .attr("id", id)
        .attr("dataloader_id", dataloader_id)
        .attr("dataloader",
              global("relationship")("DatasetLoaderRecord", "foreign_keys"_a = py::list(py::make_tuple(dataloader_id)),
                                     "backref"_a = "bias_params"))
        .attr("protected", column(global("JSON")))
        .attr("privileged", column(global("JSON")))
        .attr("unprivileged", column(global("JSON")))
        .attr("positive_outcome_label", column(global("String")))
        .attr("negative_outcome_label", column(global("String")))
        .class_method(
            "to_db",
            [](py::object cls, py::object session, py::object bias_params) {
                py::object record = cls("protected"_a = bias_params.attr("protected"),
                                        "privileged"_a = bias_params.attr("privileged"),
                                        "unprivileged"_a = bias_params.attr("unprivileged"),
                                        "positive_outcome_label"_a = py::str(bias_params.attr("positive_outcome_label")),
                                        "negative_outcome_label"_a = py::str(bias_params.attr("negative_outcome_label")));
                session.attr("add")(record);
                return record;
            },
            py::arg("session"), py::arg("bias_params"))
        .build();
}

void define_dataset(py::module_ m) {
    py::list members;
    members.append(py::make_tuple("INITIAL", "initial"));
    members.append(py::make_tuple("REPAIRED", "repaired"));
    m.attr("DatasetKind") = import("enum").attr("Enum")("DatasetKind", members, "module"_a = m.attr("__name__"),
                                                        "qualname"_a = "DatasetKind");
    record(m, "DatasetRecord", "datasetrecord", "A dataset by name and kind.")
        .attr("id", int_key(false))
        .attr("name", column(global("String")))
        .attr("kind", global("Column")(global("Enum")(m.attr("DatasetKind"))))
        .attr("loader_id", fk_column("datasetloader.id"))
        .attr("loader", global("relationship")("DatasetLoaderRecord"))
        .class_method(
            "to_db",
            [](py::object cls, py::object session, py::object dataset) {
                py::object record = cls("name"_a = dataset.attr("name"), "kind"_a = global("DatasetKind").attr("INITIAL"));
                session.attr("add")(record);
                return record;
            },
            py::arg("session"), py::arg("dataset"))
        .build();
}

// ---------------------------------------------------------------- module body

void bind_dependencies(py::module_ m) {
    py::module_ sqlalchemy = import("sqlalchemy");
    py::module_ orm = import("sqlalchemy.orm");
    m.attr("os") = import("os");
    m.attr("getpass") = import("getpass");
    m.attr("datetime") = import("datetime");
    m.attr("pickle") = import("pickle");
    m.attr("logger") = import("logging").attr("getLogger")(m.attr("__name__"));
    for (const char* name :
         {"Column", "Integer", "String", "DateTime", "Boolean", "JSON", "BLOB", "Enum", "ForeignKey", "create_engine"})
        m.attr(name) = sqlalchemy.attr(name);
    for (const char* name : {"declarative_base", "relationship", "backref", "deferred", "sessionmaker", "scoped_session"})
        m.attr(name) = orm.attr(name);
    m.attr("NoResultFound") = import("sqlalchemy.orm.exc").attr("NoResultFound");
    m.attr("user_data_dir") = import("platformdirs").attr("user_data_dir");
    m.attr("migrate") = import_module("ruvo_core.db.migrate");
    m.attr("json_serializer") = import_module("ruvo_core.db.serializer").attr("json_serializer");
}

// The default database: a SQLite file in the user's data directory.
void place_database(py::module_ m) {
    py::object os = m.attr("os");
    py::object data_dir = m.attr("user_data_dir")("appname"_a = "ruvo_core", "appauthor"_a = "ruvo");
    m.attr("USER_DATA_DIR") = data_dir;
    // Owner-only: the database holds pickled datasets with protected attributes.
    if (!truthy(os.attr("path").attr("exists")(data_dir)))
        os.attr("makedirs")(data_dir, "mode"_a = 0700, "exist_ok"_a = true);
    m.attr("SQLITE_DB_PATH") = os.attr("path").attr("join")(data_dir, "ruvo.db");
    m.attr("_dsn") = py::str("sqlite:///").attr("__add__")(m.attr("SQLITE_DB_PATH"));
    m.attr("_engine") = py::none();
    m.attr("_Session") = py::none();
    m.attr("_creation_lock") = import("threading").attr("RLock")();
}

void init_models(py::module_ m) {
    global.bind(m);
    bind_dependencies(m);
    place_database(m);

    def_function(m, "set_dsn", &set_dsn, py::arg("dsn"));
    def_function(m, "get_engine", &get_engine);
    def_function(m, "get_session", &get_session);
    def_function(m, "close_session", &close_session);

    define_restricted_unpickler(m);
    // The (module, name) of every estimator class loads may name, for the test that
    // regenerates them from the installed libraries.
    def_function(m, "_estimator_globals", [] {
        py::set pairs;
        for (const auto& entry : loader::estimator_classes())
            for (const std::string& name : entry.second) pairs.add(py::make_tuple(entry.first, name));
        return py::frozenset(pairs);
    });
    // Those of them whose whole fitted state the loader checks.
    def_function(m, "_checked_estimators", [] {
        py::set pairs;
        for (const auto& entry : loader::checked_estimator_classes()) pairs.add(py::make_tuple(entry.first, entry.second));
        return py::frozenset(pairs);
    });
    define_shared_connection_pool(m, kBusyTimeoutSeconds);
    define_pipeline_blob(m);

    m.attr("Base") = m.attr("declarative_base")();
    define_schema_version(m);
    define_config(m);
    define_user(m);
    define_project(m);
    define_pipeline(m);
    define_dataset_loader(m);
    define_metrics(m);
    define_bias_params(m);
    define_dataset(m);
}

ModuleRegistrar registrar("ruvo_core.db.models", init_models);

// ---------------------------------------------------------------- connection secrets

void add_secret(py::list& secrets, py::handle text) {
    if (!py::isinstance<py::str>(text) || py::len(text) == 0 || secrets.contains(text)) return;
    secrets.append(text);
}

Py_ssize_t find_in(py::handle text, const char* method, const char* what) {
    return text.attr(method)(what).cast<Py_ssize_t>();
}

// The password as the text itself places it: between the first ':' after "//" (or after
// the start) and the last '@'. This covers a text the URL parser rejects, and a password
// holding an unescaped '@', which the parser cuts short (its pieces are secrets too).
void secrets_of_text(py::handle text, py::list& secrets) {
    Py_ssize_t start = find_in(text, "find", "//");
    start = start < 0 ? 0 : start + 2;
    Py_ssize_t at = find_in(text, "rfind", "@");
    if (at < start) return;
    Py_ssize_t colon = text.attr("find")(":", start, at).cast<Py_ssize_t>();
    if (colon < 0) return;
    py::object password = text[py::slice(colon + 1, at, 1)];
    add_secret(secrets, password);
    for (py::handle piece : password.attr("split")("@")) add_secret(secrets, piece);
}

void secrets_of(py::handle dsn, py::list& secrets) {
    if (dsn.is_none()) return;
    if (py::isinstance<py::str>(dsn)) secrets_of_text(dsn, secrets);
    py::object url;
    try {
        url = import("sqlalchemy.engine").attr("make_url")(dsn);
    } catch (py::error_already_set&) {
        return;  // not a URL: the text alone says where its password is
    }
    py::object password = url.attr("password");
    if (!password.is_none()) add_secret(secrets, py::str(password));
    py::object in_query = url.attr("query").attr("get")("password");
    if (py::isinstance<py::str>(in_query)) {
        add_secret(secrets, in_query);
    } else if (!in_query.is_none()) {
        for (py::handle value : in_query) add_secret(secrets, value);
    }
    secrets_of_text(url.attr("render_as_string")(py::arg("hide_password") = false), secrets);
}

py::object masked(py::handle text, const py::list& secrets) {
    py::object out = py::reinterpret_borrow<py::object>(text);
    for (py::handle secret : secrets) out = out.attr("replace")(secret, "***");
    return out;
}

void mask_exception(py::handle exc, const py::list& secrets, py::set& seen) {
    if (!exc || !py::isinstance(exc, PyExc_BaseException)) return;
    py::int_ key(reinterpret_cast<std::uintptr_t>(exc.ptr()));
    if (seen.contains(key)) return;
    seen.add(key);
    py::list args;
    bool changed = false;
    for (py::handle arg : exc.attr("args")) {
        py::object value = py::isinstance<py::str>(arg) ? masked(arg, secrets) : py::reinterpret_borrow<py::object>(arg);
        if (!value.equal(arg)) changed = true;
        args.append(value);
    }
    if (changed) exc.attr("args") = py::tuple(args);
    py::object notes = py::getattr(exc, "__notes__", py::none());
    if (py::isinstance<py::list>(notes)) {
        for (std::size_t i = 0; i < py::len(notes); ++i) {
            py::object note = notes[py::int_(i)];
            if (py::isinstance<py::str>(note)) notes[py::int_(i)] = masked(note, secrets);
        }
    }
    // A DBAPI error wrapped by SQLAlchemy keeps the driver's exception as `orig`.
    mask_exception(py::getattr(exc, "orig", py::none()), secrets, seen);
    mask_exception(exc.attr("__cause__"), secrets, seen);
    mask_exception(exc.attr("__context__"), secrets, seen);
}

}  // namespace

py::object raw_pipeline_of(py::object record) {
    py::object id = row_id(record);
    py::object session = import("sqlalchemy.orm").attr("object_session")(record);
    try {
        return record.attr("raw_pipeline");
    } catch (py::error_already_set& e) {
        if (session.is_none()) throw;
        std::optional<DamagedText> damaged = text_not_utf8(e, session, id, "raw_pipeline");
        if (!damaged) throw;
        return damaged->bytes.attr("decode")("utf-8", "surrogateescape");
    }
}

[[noreturn]] void no_record(const char* what, py::handle id) {
    raise(global("NoResultFound").ptr(), std::string("No ") + what + " with id " + py::str(id).cast<std::string>());
}

bool fits_row_id(py::handle number) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0;
}

py::object record_by_id(py::handle session, py::handle cls, py::handle id, const char* what) {
    // An unset id names no row; asking the session would only add a warning.
    if (id.is_none()) no_record(what, id);
    py::object number = integer_id(id);
    if (!number || !fits_row_id(number)) no_record(what, id);
    py::object record = session.attr("get")(cls, number);
    if (record.is_none()) no_record(what, id);
    return record;
}

void note_stored_pipeline(const py::error_already_set& error, py::handle id) {
    // The note must never replace the error it is for.
    try {
        py::str text("while loading stored pipeline " + py::str(id).cast<std::string>());
        py::object value = error.value();
        // A refused load names its row in its message already.
        py::str refused("could not load stored pipeline " + py::str(id).cast<std::string>() + ":");
        if (py::str(value).attr("startswith")(refused).cast<bool>()) return;
        py::object notes = py::getattr(value, "__notes__", py::none());
        if (py::isinstance<py::list>(notes) && notes.contains(text)) return;
        add_note(error, [&] { return text; });
    } catch (py::error_already_set&) {
    }
}

std::optional<DamagedText> text_not_utf8(const py::error_already_set& error, py::handle session, py::handle id,
                                         const char* only) {
    if (!error.matches(import("sqlalchemy.exc").attr("OperationalError"))) return std::nullopt;
    py::object connection;
    py::object row;
    try {
        connection = session.attr("connection")();
        if (!py::str(connection.attr("dialect").attr("name")).equal(py::str("sqlite"))) return std::nullopt;
        // Each text value as its bytes, which the driver hands over undecoded; the
        // other values as NULL, so that no blob is copied.
        std::string select;
        py::list columns;
        py::object table = global("PipelineRecord").attr("__table__");
        for (py::handle column : table.attr("columns")) {
            std::string name = py::str(column.attr("name"));
            if (only && name != only) continue;
            columns.append(py::str(name));
            select += std::string(select.empty() ? "" : ", ") + "CASE WHEN typeof(\"" + name + "\") = 'text' THEN CAST(\"" +
                      name + "\" AS BLOB) END";
        }
        row = connection.attr("exec_driver_sql")("SELECT " + select + " FROM \"" + py::str(table.attr("name")).cast<std::string>() + "\" WHERE id = ?", py::make_tuple(id))
                  .attr("fetchone")();
        if (row.is_none()) return std::nullopt;
        for (std::size_t i = 0; i < py::len(columns); ++i) {
            py::object bytes = row[py::int_(i)];
            if (bytes.is_none()) continue;
            try {
                bytes.attr("decode")("utf-8");
            } catch (py::error_already_set& decoding) {
                if (!decoding.matches(PyExc_UnicodeDecodeError)) throw;
                return DamagedText{columns[i].cast<std::string>(), bytes, decoding.value()};
            }
        }
    } catch (py::error_already_set& asking) {
        // A database that cannot answer is failing: the read's own error says how.
        if (!asking.matches(PyExc_Exception) || asking.matches(PyExc_MemoryError)) throw;
    }
    return std::nullopt;
}

void refuse_text_not_utf8(const py::error_already_set& error, const std::optional<DamagedText>& damaged) {
    if (!damaged) return;
    py::object refusal = py::handle(PyExc_ValueError)(py::str("column {} holds text that is not UTF-8 ({})")
                                              .format(damaged->column, damaged->reason));
    PyException_SetCause(refusal.ptr(), damaged->reason.inc_ref().ptr());
    raise_during(error.value(), PyExc_ValueError, refusal);
}

void lock_for_creation(py::object connection) {
    std::string dialect = py::str(connection.attr("dialect").attr("name"));
    if (dialect == "sqlite") {
        // The driver opens its transaction lazily, before the first write; once one is
        // open, this connection holds the database's write lock already.
        py::object raw = connection.attr("connection").attr("dbapi_connection");
        if (!truthy(py::getattr(raw, "in_transaction", py::bool_(false))))
            connection.attr("exec_driver_sql")("BEGIN IMMEDIATE");
    } else if (dialect == "postgresql") {
        // Any fixed key will do, as long as every process takes the same one.
        connection.attr("exec_driver_sql")("SELECT pg_advisory_xact_lock(7526966519283118080)");
    }
}

void hide_connection_secrets(const py::error_already_set& error) {
    // Masking must never replace the error being reported (nor fail before the
    // module's body ran: its globals then raise, and nothing is masked).
    try {
        py::list secrets;
        secrets_of(global("_dsn"), secrets);
        py::object engine = global("_engine");
        if (!engine.is_none()) secrets_of(engine.attr("url"), secrets);
        if (secrets.empty()) return;
        // Longest first, so a password is replaced whole before any piece of it.
        secrets.attr("sort")("key"_a = import("builtins").attr("len"), "reverse"_a = true);
        py::set seen;
        mask_exception(error.value(), secrets, seen);
    } catch (py::error_already_set&) {
    }
}

}  // namespace ruvo
