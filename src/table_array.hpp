// The table the transforms hand over, as the one array the dataset is cut from.
#pragma once

#include "pyclass.hpp"

namespace ruvo::table_array {

// The numbers a column (a Series or a pandas array) holds, as a numpy column: its own
// numpy dtype when nothing is missing, else floats with NaN where a value is missing.
py::object as_numbers(py::handle values, py::handle dtype);

// `data` as one array. A DataFrame's columns of numbers load as the numbers they hold:
// pandas' nullable integers, floats and booleans, and object columns of numbers, become
// numpy columns (missing values NaN, as in a float column), and booleans beside numbers
// are numbers too, so that the array keeps a numeric dtype. A continuous column
// (`cont_col`) that holds anything else, and a label or protected column holding dates,
// durations, periods or intervals, raise ValueError naming the column.
py::object loaded_array(py::handle data, py::handle cont_col, py::handle label, py::handle protected_name);

}  // namespace ruvo::table_array
