// What the dataset loader checks of a caller's table and bias question beyond its own
// required arguments: column layouts it cannot work with are refused with a ValueError
// that names them, and a bias question or label column that the analyses would
// misread is reported as a WARNING record, leaving what is loaded unchanged.
#pragma once

#include "pyclass.hpp"

namespace ruvo::table_checks {

// A DataFrame whose MultiIndex column labels are the names handed to the loader: no
// label is one column name.
void refuse_multiindex_names(py::handle data, py::handle names_col);

// A table whose column kinds are to be guessed: duplicate column names of a DataFrame,
// and a table with columns but no rows (`names`, the loader's names, are named).
void refuse_unguessable(py::handle data, py::handle names);

// The same value given for both groups, or for both outcomes.
void warn_repeated_values(py::handle bias_params);

// Values of the label column, as loaded, that are neither outcome of `bias_params`
// (the BiasParams in force), with their row counts. `caller_bias_params` gives the
// outcomes as the caller wrote them; `encoders` and `label_key` read encoded values
// back as the table held them.
void warn_other_label_values(py::handle labels, py::handle label_name, py::handle bias_params,
                             py::handle caller_bias_params, py::handle encoders, py::handle label_key);

}  // namespace ruvo::table_checks
