// pandas turns a frame holding one nullable (extension) column, or booleans beside
// numbers, into an object array: the label column cut from it is then an array of
// objects that scikit-learn cannot classify ("Unknown label type: 'unknown'"), and a
// date column fails inside run() with a message that names no column. Here columns of
// numbers keep a numeric dtype and columns no model can take are refused at load.
#include "table_array.hpp"

#include <string>
#include <vector>

namespace ruvo::table_array {
namespace {

py::module_ np() { return import("numpy"); }
py::module_ pd() { return import("pandas"); }

bool any_of_kinds(py::handle dtype, const char* kinds) {
    const std::string kind = dtype.attr("kind").cast<std::string>();
    return kind.size() == 1 && std::string(kinds).find(kind[0]) != std::string::npos;
}

bool numpy_dtype(py::handle dtype) { return py::isinstance(dtype, np().attr("dtype")); }

// What a column holds when it is not numbers, in words; empty for numbers. Decided by
// the dtype, and for columns of objects by what pandas infers from the values.
std::string not_numbers(py::handle series, py::handle dtype) {
    if (any_of_kinds(dtype, "biuf")) return "";
    if (any_of_kinds(dtype, "M")) return "dates";
    if (any_of_kinds(dtype, "m")) return "durations";
    if (any_of_kinds(dtype, "c")) return "complex numbers";
    py::object values = np().attr("asarray")(series);
    if (any_of_kinds(values.attr("dtype"), "biuf")) return "";  // categories that are numbers
    const std::string inferred =
        pd().attr("api").attr("types").attr("infer_dtype")(values, py::arg("skipna") = true).cast<std::string>();
    for (const char* numbers : {"integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty"})
        if (inferred == numbers) return "";
    if (inferred == "string" || inferred == "bytes") return "text";
    if (inferred == "datetime" || inferred == "datetime64" || inferred == "date") return "dates";
    if (inferred == "timedelta" || inferred == "timedelta64") return "durations";
    if (inferred == "time") return "times of day";
    if (inferred == "period") return "periods";
    if (inferred == "interval") return "intervals";
    return "values of mixed kinds (" + inferred + ")";
}

bool date_like(const std::string& holds) {
    for (const char* kind : {"dates", "durations", "times of day", "periods", "intervals"})
        if (holds == kind) return true;
    return false;
}

[[noreturn]] void refuse(const char* role, py::handle name, const std::string& holds, py::handle dtype,
                         const char* reason, const char* advice) {
    raise_with(PyExc_ValueError, py::str("the {} column {!r} holds {} (dtype {}), which {}: {}")
                                     .format(role, name, holds, py::str(dtype), reason, advice));
}

}  // namespace

py::object as_numbers(py::handle values, py::handle dtype) {
    py::object float64 = np().attr("float64");
    py::object missing = values.attr("isna")();
    if (truthy(missing.attr("any")())) {
        if (!any_of_kinds(dtype, "O"))
            return values.attr("to_numpy")(py::arg("dtype") = float64, py::arg("na_value") = np().attr("nan"));
        // pandas converts objects before it puts NaN in place of the missing ones, and
        // float(pd.NA) fails.
        py::object objects = values.attr("to_numpy")(py::arg("dtype") = py::str("O"), py::arg("copy") = true);
        objects[np().attr("asarray")(missing)] = np().attr("nan");
        return objects.attr("astype")(float64);
    }
    if (any_of_kinds(dtype, "O")) return values.attr("to_numpy")(py::arg("dtype") = float64);
    return values.attr("to_numpy")(py::arg("dtype") = py::getattr(dtype, "numpy_dtype", py::none()));
}

py::object loaded_array(py::handle data, py::handle cont_col, py::handle label, py::handle protected_name) {
    py::object frame = py::reinterpret_borrow<py::object>(data);
    if (!py::isinstance(frame, pd().attr("DataFrame"))) return np().attr("asarray")(frame);
    py::object continuous = import("builtins").attr("set")(np().attr("asarray")(cont_col).attr("tolist")());
    py::object columns = frame.attr("columns");
    const auto width = static_cast<py::ssize_t>(py::len(columns));
    bool copied = false, numeric = true, any_bool = false, all_bool = true;
    py::list dtypes;
    for (py::ssize_t i = 0; i < width; ++i) {
        py::object name = columns[py::int_(i)];
        py::object series = frame.attr("iloc")[py::make_tuple(full_slice(), i)];
        py::object dtype = series.attr("dtype");
        // Plain numpy columns of numbers, and text in columns that are not read as numbers,
        // stay as they are.
        const bool plain_numbers = numpy_dtype(dtype) && any_of_kinds(dtype, "biuf");
        // The label and the protected column leave the feature lists, whichever names them.
        const bool is_class = name.equal(label) || name.equal(protected_name);
        const bool is_continuous = !is_class && contains(continuous, name);
        if (!plain_numbers && (!numpy_dtype(dtype) || any_of_kinds(dtype, "Mmc") || is_continuous || is_class)) {
            const std::string holds = not_numbers(series, dtype);
            if (holds.empty()) {
                if (!numpy_dtype(dtype) || any_of_kinds(dtype, "O")) {
                    if (!copied) frame = frame.attr("copy")(py::arg("deep") = false);
                    copied = true;
                    frame.attr("isetitem")(i, as_numbers(series, dtype));
                    dtype = frame.attr("iloc")[py::make_tuple(full_slice(), i)].attr("dtype");
                }
            } else if (is_continuous) {
                refuse("continuous", name, holds, dtype, "no model can take",
                       "convert it to numbers, or name it in cat_col so that EncodeLabels encodes it");
            } else if (is_class && date_like(holds)) {
                refuse(name.equal(label) ? "label" : "protected", name, holds, dtype,
                       "the models and the group comparisons cannot take as they are",
                       "load the table with EncodeLabels, which encodes it by the text of its values");
            } else if (is_class && truthy(series.attr("isna")().attr("any")())) {
                // Text keeps its values as objects; a missing one (None, the string dtype's
                // pd.NA) loads as NaN, as in an object column: pd.NA's == answers neither
                // True nor False, and a group comparison with it fails.
                if (!copied) frame = frame.attr("copy")(py::arg("deep") = false);
                copied = true;
                frame.attr("isetitem")(i, series.attr("to_numpy")(py::arg("dtype") = py::str("O"),
                                                                  py::arg("na_value") = np().attr("nan")));
                dtype = frame.attr("iloc")[py::make_tuple(full_slice(), i)].attr("dtype");
            }
        }
        dtypes.append(dtype);
        numeric = numeric && numpy_dtype(dtype) && any_of_kinds(dtype, "biuf");
        const bool is_bool = numpy_dtype(dtype) && any_of_kinds(dtype, "b");
        any_bool = any_bool || is_bool;
        all_bool = all_bool && is_bool;
    }
    // pandas makes objects of booleans beside numbers; numpy's common type is a number.
    if (numeric && any_bool && !all_bool)
        return frame.attr("to_numpy")(py::arg("dtype") = np().attr("result_type")(*dtypes));
    return np().attr("asarray")(frame);
}

}  // namespace ruvo::table_array
