// Shared by the database modules: the clock of the date columns, the look-up of a row by
// id (read by the class layer's integer_id), the note that names a stored pipeline's row
// in its errors, the lock under which first-use rows are created, and the masking of
// connection secrets in errors.
#pragma once

#include "pyclass.hpp"

#include <optional>
#include <string>

namespace ruvo {

// The current UTC time without a time zone, the form the DateTime columns hold.
inline py::object naive_utc_now() {
    py::module_ datetime = py::module_::import("datetime");
    return datetime.attr("datetime")
        .attr("now")(datetime.attr("timezone").attr("utc"))
        .attr("replace")(py::arg("tzinfo") = py::none());
}

// Whether an integer id can name a row. Row ids are 64-bit: a wider one names none, and
// is answered so before any database sees it (SQLite cannot even compare with one).
bool fits_row_id(py::handle number);

// Raises NoResultFound "No <what> with id <id>".
[[noreturn]] void no_record(const char* what, py::handle id);

// session.get(cls, id) by the integer_id of `id`; NoResultFound "No <what> with id <id>"
// when the id is None, no integer id, or names no row, so a missing row is reported as
// such, the same on every database, instead of as an error on None.
py::object record_by_id(py::handle session, py::handle cls, py::handle id, const char* what);

// Adds the note "while loading stored pipeline <id>" to an error raised while that
// row was read, unless the error names the row already.
void note_stored_pipeline(const py::error_already_set& error, py::handle id);

// Runs `f`, which reads the stored pipeline row `id`: any column, or the pipeline
// it holds. What it raises names the row.
template <typename F>
auto reading_stored_pipeline(py::handle id, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        note_stored_pipeline(e, id);
        throw;
    }
}

// A column of a stored pipeline row holding text that is not UTF-8, which SQLite lets
// any column hold: its name, its bytes and the UnicodeDecodeError they give.
struct DamagedText {
    std::string column;
    py::object bytes;
    py::object reason;
};

// The damaged text that made reading pipeline row `id` through `session` raise `error`.
// SQLite's driver fails a whole read on such a value with an OperationalError, the class
// it gives the database's own failures: the row is asked again, each text as its bytes.
// Nothing for any other error, on another database, or when asking fails. `only` names
// the one column read, when only one was.
std::optional<DamagedText> text_not_utf8(const py::error_already_set& error, py::handle session, py::handle id,
                                         const char* only = nullptr);

// Raises ValueError "column <name> holds text that is not UTF-8 (<reason>)" for
// `damaged`, during `error`; returns when there is nothing damaged.
void refuse_text_not_utf8(const py::error_already_set& error, const std::optional<DamagedText>& damaged);

// Runs `read`, which reads columns of pipeline row `id` through `session`; a column
// holding text that is not UTF-8 raises as refuse_text_not_utf8 says, not as a failing
// database does.
template <typename F>
auto reading_pipeline_columns(py::handle session, py::handle id, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (py::error_already_set& e) {
        refuse_text_not_utf8(e, text_not_utf8(e, session, id));
        throw;
    }
}

// The stored pipeline bytes of a pipeline record, as its `raw_pipeline` reads them; a
// value that is text but not UTF-8 comes back as text (its undecodable bytes escaped as
// surrogates), which loading refuses as it refuses any pipeline stored as text.
py::object raw_pipeline_of(py::object record);

// Takes the database-wide lock under which the schema, the current user, the default
// project and the current-project row are created, so that processes starting together
// on a new database make each of them once. `connection` must be inside a transaction;
// the lock is held until that transaction ends. Other database systems get no lock.
void lock_for_creation(py::object connection);

// Replaces the password of the configured connection string (and of the engine's URL)
// by "***" in the texts and arguments of the error and of every exception chained to it.
// The exception objects keep their types; only their texts change.
void hide_connection_secrets(const py::error_already_set& error);

// Runs `f`; what it raises carries no password of the connection string.
template <typename F>
auto secrets_hidden(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        hide_connection_secrets(e);
        throw;
    }
}

}  // namespace ruvo
