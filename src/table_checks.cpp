// The dataset loader's checks of a table's layout.
#include "table_checks.hpp"

#include <algorithm>

namespace ruvo::table_checks {
namespace {

constexpr std::size_t kShown = 10;

// The first items in their repr, then how many there are in all.
py::str quoted(const py::list& items) {
    const std::size_t n = py::len(items);
    py::list shown;
    for (std::size_t i = 0; i < std::min(n, kShown); ++i) shown.append(py::repr(items[i]));
    py::str text = py::str(", ").attr("join")(shown);
    if (n > kShown) text = py::str("{}, ... ({} in all)").format(text, n);
    return text;
}

}  // namespace

void refuse_multiindex_names(py::handle data, py::handle names_col) {
    if (!py::isinstance(data, import("pandas").attr("DataFrame"))) return;
    py::object columns = data.attr("columns");
    py::object levels = columns.attr("nlevels");
    if (levels.cast<int>() < 2) return;
    py::object names = py::reinterpret_steal<py::object>(PyObject_GetIter(names_col.ptr()));
    if (!names) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return;
    }
    bool labels_given = false;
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
    if (rows == 0 && width > 0) {
        py::list listed(py::reinterpret_borrow<py::object>(names));
        raise_with(PyExc_ValueError,
                   py::str("the table has no rows (columns {}): there is nothing to load").format(quoted(listed)));
    }
}

}  // namespace ruvo::table_checks
