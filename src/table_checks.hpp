// What the dataset loader checks of a caller's table beyond its own required arguments:
// column layouts it cannot work with are refused with a ValueError that names them.
#pragma once

#include "pyclass.hpp"

namespace ruvo::table_checks {

// A DataFrame whose MultiIndex column labels are the names handed to the loader: no
// label is one column name.
void refuse_multiindex_names(py::handle data, py::handle names_col);

// A table whose column kinds are to be guessed: duplicate column names of a DataFrame,
// and a table with columns but no rows (`names`, the loader's names, are named).
void refuse_unguessable(py::handle data, py::handle names);

}  // namespace ruvo::table_checks
