// The dataset loader's checks of a table's layout and of the bias question's values.
#include "table_checks.hpp"

#include <algorithm>

namespace ruvo::table_checks {
namespace {

// Caps how many items a message lists before it gives a total instead: `quoted` and
// `warn_other_label_values` both cut their lists at this count.
constexpr std::size_t kShown = 10;

py::object logger() { return import("logging").attr("getLogger")("ruvo_core.dataset_loader"); }

// The first items in their repr, then how many there are in all.
py::str quoted(const py::list& items) {
    // With 12 items, the first 10 reprs are joined and ", ... (12 in all)" is added. With 10 or
    // fewer, no total is added. An empty list gives an empty text.
    const std::size_t n = py::len(items);
    py::list shown;
    for (std::size_t i = 0; i < std::min(n, kShown); ++i) shown.append(py::repr(items[i]));
    py::str text = py::str(", ").attr("join")(shown);
    if (n > kShown) text = py::str("{}, ... ({} in all)").format(text, n);
    return text;
}

py::str rows_text(py::handle count) {
    // The count is compared by value, so 1 gives "1 row" and 3 gives "3 rows".
    return py::str(count.equal(py::int_(1)) ? "{} row" : "{} rows").format(count);
}

// a == b as one truth value; values without a single answer (arrays) count as different.
bool same_value(py::handle a, py::handle b) {
    try {
        // An array compared with a value answers with an array, whose truth value raises
        // ValueError. That case and a TypeError both count as different, so the callers neither
        // warn nor skip on such values.
        return truthy(equal_to(a, b));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return false;
        throw;
    }
}

// The field of the bias question, or a null object when it has none.
py::object field(py::handle bias_params, const char* name) { return py::getattr(bias_params, name, py::object()); }

// Used only for the text of a warning, where a missing field prints as None instead of stopping
// the report.
py::object field_or_none(py::handle bias_params, const char* name) {
    return py::getattr(bias_params, name, py::none());
}

// The label's classes when the transforms encoded it, else None: code i stands for classes_[i].
py::object label_classes(py::handle encoders, py::handle label_key) {
    // Only a dict that holds `label_key` can say what the codes stand for. Otherwise the values
    // are reported as loaded.
    if (!py::isinstance<py::dict>(encoders) || !contains(encoders, label_key)) return py::none();
    return py::getattr(encoders[label_key], "classes_", py::none());
}

// A label value as the caller's table held it: an integral code read back through the classes.
py::object as_read(py::handle value, py::handle classes) {
    if (classes.is_none()) return py::reinterpret_borrow<py::object>(value);
    const bool integral =
        is_exact_int(value) || (is_exact_float(value) && truthy(value.attr("is_integer")()));
    // Example: with classes ['no', 'yes'], 1 and 1.0 read back as 'yes'. Values such as 1.5, 2 or
    // -1 come back unchanged, because they are not integral or not a valid code.
    if (!integral) return py::reinterpret_borrow<py::object>(value);
    const double code = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
    if (code < 0 || code >= static_cast<double>(py::len(classes))) return py::reinterpret_borrow<py::object>(value);
    return classes[py::int_(static_cast<long long>(code))];
}

}  // namespace

void refuse_multiindex_names(py::handle data, py::handle names_col) {
    if (!py::isinstance(data, import("pandas").attr("DataFrame"))) return;
    py::object columns = data.attr("columns");
    py::object levels = columns.attr("nlevels");
    // Only a DataFrame whose columns have two or more levels is checked. A flat table passes at
    // once.
    if (levels.cast<int>() < 2) return;
    py::object names = py::reinterpret_steal<py::object>(PyObject_GetIter(names_col.ptr()));
    if (!names) {
        // A `names_col` that cannot be iterated skips the check. Any other failure to iterate
        // propagates.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    bool labels_given = false;
    // A tuple among the names means the caller handed over the MultiIndex labels themselves, which
    // is the case refused below.
    for (py::handle name : names) labels_given = labels_given || py::isinstance<py::tuple>(name);
    if (!labels_given) return;
    raise_with(PyExc_ValueError,
               py::str("the table's columns are a MultiIndex of {} levels ({}): the loader needs one name per "
                       "column; flatten them first, e.g. table.columns = ['_'.join(map(str, c)) for c in "
                       "table.columns]")
                   .format(levels, quoted(py::list(columns))));
}

void refuse_unguessable(py::handle data, py::handle names) {
    py::object np = import("numpy");
    py::ssize_t rows = 0, width = 0;
    if (py::isinstance(data, import("pandas").attr("DataFrame"))) {
        py::object columns = data.attr("columns");
        // `duplicated` marks each repeat after the first, and `unique` names it once. For columns
        // a, b, a, a this gives [a], reported as "'a' (3 columns)".
        py::object repeated = columns[columns.attr("duplicated")()].attr("unique")();
        if (py::len(repeated)) {
            py::list all(columns);
            py::list counted;
            for (py::handle name : repeated)
                counted.append(py::str("{!r} ({} columns)").format(name, all.attr("count")(name)));
            raise_with(PyExc_ValueError,
                       py::str("the table has duplicate column names: {}; give each column its own name before "
                               "loading (the column kinds are guessed name by name)")
                           .format(py::str(", ").attr("join")(counted)));
        }
        rows = py::len(data);
        width = py::len(columns);
    } else if (py::isinstance(data, np.attr("ndarray")) && data.attr("ndim").cast<int>() == 2) {
        py::object shape = data.attr("shape");
        rows = shape[py::int_(0)].cast<py::ssize_t>();
        width = shape[py::int_(1)].cast<py::ssize_t>();
    }
    // Only a table that has columns but no rows is refused. A table with no columns at all passes
    // here.
    if (rows == 0 && width > 0) {
        py::list listed(py::reinterpret_borrow<py::object>(names));
        raise_with(PyExc_ValueError,
                   py::str("the table has no rows (columns {}): there is nothing to load").format(quoted(listed)));
    }
}

void warn_repeated_values(py::handle bias_params) {
    py::object privileged = field(bias_params, "privileged"), unprivileged = field(bias_params, "unprivileged");
    // Each pair is checked only when both fields exist. `same_value` treats an ambiguous
    // comparison as different, so such values raise no warning.
    if (privileged && unprivileged && same_value(privileged, unprivileged))
        logger().attr("warning")(
            "BiasParams gives %r as both the privileged and the unprivileged value of %r: the two groups are the "
            "same rows, so every difference between them is 0 or NaN",
            privileged, field_or_none(bias_params, "protected"));
    py::object positive = field(bias_params, "positive_outcome_label");
    py::object negative = field(bias_params, "negative_outcome_label");
    if (positive && negative && same_value(positive, negative))
        logger().attr("warning")(
            "BiasParams gives %r as both the positive and the negative outcome: the two outcomes are the same rows",
            positive);
}

void warn_other_label_values(py::handle labels, py::handle label_name, py::handle bias_params,
                             py::handle caller_bias_params, py::handle encoders, py::handle label_key) {
    py::object positive = field(bias_params, "positive_outcome_label");
    py::object negative = field(bias_params, "negative_outcome_label");
    // Without both outcomes there is nothing to set the other label values against.
    if (!positive || !negative) return;
    py::object counts;
    try {
        // With dropna=False, missing labels are counted as a value of their own. NaN never equals
        // either outcome, so those rows are always reported.
        counts = import("pandas").attr("Series")(labels).attr("value_counts")(py::arg("dropna") = false);
    } catch (py::error_already_set& e) {
        // Values that cannot be hashed cannot be counted; the load goes on without the report.
        if (!e.matches(PyExc_TypeError)) throw;
        return;
    }
    // Values and their counts line up by position, the most frequent value first.
    py::list values = counts.attr("index").attr("tolist")();
    py::list rows = counts.attr("tolist")();
    py::object classes = label_classes(encoders, label_key);
    py::list shown;
    std::size_t others = 0;
    py::object hidden_rows = py::int_(0);
    for (std::size_t i = 0; i < py::len(values); ++i) {
        if (same_value(values[i], positive) || same_value(values[i], negative)) continue;
        // The first kShown other values are listed with their counts, and the rest only add to
        // `hidden_rows`. With 13 other values, 10 are listed, then "and 3 other values (N rows)".
        if (others++ < kShown)
            shown.append(py::str("{!r} ({})").format(as_read(values[i], classes), rows_text(rows[i])));
        else
            hidden_rows = hidden_rows + rows[i];
    }
    if (others == 0) return;
    py::str text = py::str(", ").attr("join")(shown);
    if (others > kShown)
        text = py::str("{} and {} other values ({})").format(text, others - kShown, rows_text(hidden_rows));
    // The comparison above used `bias_params`, the outcomes in force, while the message quotes the
    // outcomes from `caller_bias_params`, as the caller wrote them.
    logger().attr("warning")(
        "Label column %r holds values other than the two outcomes %r and %r of the BiasParams: %s. The metrics "
        "count those rows as neither outcome and the model learns them as classes of their own; map them to an "
        "outcome or drop those rows before loading (Dropna drops the rows with missing values)",
        label_name, field_or_none(caller_bias_params, "positive_outcome_label"),
        field_or_none(caller_bias_params, "negative_outcome_label"), text);
}

}  // namespace ruvo::table_checks
