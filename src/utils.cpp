// ruvo_core.utils: column kinds, row splits, object files, sample data and the
// flagging of biased groups.
#include "kernels/distinct.hpp"
#include "pyclass.hpp"

#include <pybind11/numpy.h>

#include <optional>

namespace ruvo {
namespace {

ModuleGlobals global;

constexpr double kCategoricalRatio = 0.001;

// Only these dtypes count as numeric; bool, int8 and unsigned integers do not.
bool is_numeric_dtype(py::handle dtype) {
    for (const char* name : {"int16", "int32", "int64", "float16", "float32", "float64"})
        if (dtype.equal(py::str(name))) return true;
    return false;
}

std::optional<kernels::ElementKind> element_kind(const py::dtype& dt) {
    using K = kernels::ElementKind;
    if (!truthy(dt.attr("isnative"))) return std::nullopt;
    const auto size = dt.itemsize();
    switch (dt.kind()) {
        case 'b':
            if (size == 1) return K::Bool;
            break;
        case 'i':
            if (size == 1) return K::Int8;
            if (size == 2) return K::Int16;
            if (size == 4) return K::Int32;
            if (size == 8) return K::Int64;
            break;
        case 'u':
            if (size == 1) return K::UInt8;
            if (size == 2) return K::UInt16;
            if (size == 4) return K::UInt32;
            if (size == 8) return K::UInt64;
            break;
        case 'f':
            if (size == 4) return K::Float32;
            if (size == 8) return K::Float64;
            break;
        default:
            break;
    }
    return std::nullopt;
}

// Whether the number of distinct values of `column` divided by `rows` is below the
// categorical ratio. Plain one-dimensional numeric arrays are counted here, stopping
// as soon as the answer is known; anything else goes through `unique` (pandas' or
// numpy's), which the ratio then divides as Python would.
std::optional<bool> counted_ratio_below(py::handle column, py::handle rows) {
    if (!py::type::handle_of(column).is(py::object(global("np").attr("ndarray")))) return std::nullopt;
    auto values = py::reinterpret_borrow<py::array>(column);
    if (values.ndim() != 1) return std::nullopt;
    auto kind = element_kind(values.dtype());
    if (!kind) return std::nullopt;
    const auto n = rows.cast<py::ssize_t>();
    if (n == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    if (values.shape(0) != n) return std::nullopt;
    const std::size_t limit = kernels::ratio_limit(static_cast<std::size_t>(n), kCategoricalRatio);
    return kernels::count_distinct(values.data(), static_cast<std::size_t>(n), values.strides(0), *kind, limit) <
           limit;
}

// Whether the number of distinct values of `column` divided by `rows` is below the
// categorical ratio. Plain one-dimensional numeric arrays are counted here, stopping
// as soon as the answer is known; anything else goes through `unique` (pandas' or
// numpy's), whose length the ratio then divides as Python would.
bool distinct_ratio_below(py::handle column, py::handle rows, const py::object& unique) {
    if (auto below = counted_ratio_below(column, rows)) return *below;
    py::int_ count(py::len(unique()));
    return count / rows < py::float_(kCategoricalRatio);
}

// The members of `names` in the order the table names them: a set's own order of
// strings changes with the process's hash seed, and segments, bins and resampling
// draws follow this order.
py::list in_column_order(py::handle names, py::handle names_col, py::handle cat_col) {
    py::list ordered;
    py::object left = import("builtins").attr("set")(names);
    for (py::handle source : {names_col, cat_col})
        for (py::handle name : source)
            if (left.attr("__contains__")(name).cast<bool>()) {
                ordered.append(name);
                left.attr("discard")(name);
            }
    return ordered;
}

py::tuple guess_cont_cat_col(py::object data, py::object names_col) {
    py::list cat_col;
    py::object pd = global("pd");
    py::object np = global("np");

    if (py::isinstance(data, pd.attr("DataFrame"))) {
        py::int_ rows(py::len(data));
        for (py::handle label : data.attr("columns").attr("values")) {
            py::object series = data[label];
            // Series.values of a numeric column is the column's own array, not a copy.
            py::object values = py::hasattr(series, "values") ? series.attr("values") : py::object(py::none());
            if (distinct_ratio_below(values, rows, series.attr("unique"))) cat_col.append(label);
            if (!is_numeric_dtype(series.attr("dtype"))) cat_col.append(label);
        }
    } else if (py::isinstance(data, np.attr("ndarray"))) {
        py::object shape = data.attr("shape");
        py::object width = shape[py::int_(1)];
        const auto n_columns = width.cast<py::ssize_t>();
        for (py::ssize_t i = 0; i < n_columns; ++i) {
            py::object column = data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
            py::object unique = py::cpp_function([np, column]() { return np.attr("unique")(column); });
            if (distinct_ratio_below(column, data.attr("shape")[py::int_(0)], unique))
                cat_col.append(names_col[py::int_(i)]);
        }
        if (!is_numeric_dtype(data.attr("dtype"))) cat_col = names_col.attr("copy")();
    }

    py::object set = import("builtins").attr("set");
    py::object cat_set = set(cat_col);
    py::object cont_set = set(names_col) - cat_set;

    py::object str = import("builtins").attr("str");
    return py::make_tuple(np.attr("asarray")(in_column_order(cat_set, names_col, cat_col), py::arg("dtype") = str),
                          np.attr("asarray")(in_column_order(cont_set, names_col, cat_col), py::arg("dtype") = str));
}

// The splitter runs over position arrays rather than ranges: it draws the same
// permutation for the same count and seed, without indexing a range item by item.
py::tuple as_positions(py::handle part) { return py::tuple(part.attr("tolist")()); }

py::tuple split_dataset(py::object df, py::object splits, py::object random_seed) {
    py::object ratio_valid = splits[py::int_(1)];
    py::object ratio_test = splits[py::int_(2)];
    py::object train_test_split = global("train_test_split");
    py::object arange = global("np").attr("arange");
    const py::ssize_t rows = static_cast<py::ssize_t>(py::len(df));

    if (ratio_test.equal(py::int_(0))) {
        py::object parts = train_test_split(arange(rows - 1), py::arg("test_size") = ratio_valid,
                                            py::arg("random_state") = random_seed);
        return py::make_tuple(as_positions(parts[py::int_(0)]), as_positions(parts[py::int_(1)]),
                              py::make_tuple(rows - 1));
    }

    py::object outer = train_test_split(arange(rows), py::arg("test_size") = ratio_test,
                                        py::arg("random_state") = random_seed);
    py::object remaining = outer[py::int_(0)];
    py::object test = outer[py::int_(1)];
    py::object ratio_valid_adjusted = ratio_valid / (py::int_(1) - ratio_test);
    py::object inner = train_test_split(remaining, py::arg("random_state") = random_seed,
                                        py::arg("test_size") = ratio_valid_adjusted);
    return py::make_tuple(as_positions(inner[py::int_(0)]), as_positions(inner[py::int_(1)]), as_positions(test));
}

void save_obj(py::object obj, py::object name, py::object path) {
    py::object file_name = path + name + py::str(".pkl");
    py::object f = import("builtins").attr("open")(file_name, "wb");
    try {
        global("pickle").attr("dump")(obj, f, py::arg("protocol") = 4);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

py::object load_obj(py::object name, py::object path) {
    py::object file = path / (name + py::str(".pkl"));
    py::object f = import("builtins").attr("open")(file, "rb");
    py::object result;
    try {
        result = global("pickle").attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return result;
}

py::object get_sample_data_path(py::object folder_name) {
    py::object package = import("sys").attr("modules")[py::str("ruvo_core")];
    py::object src = global("Path")(package.attr("__file__"));
    // Run from source files the folder sits in the package directory; as one module
    // file it sits in the package-named directory beside that file.
    if (truthy(src.attr("name").attr("endswith")(".py"))) return py::object(src.attr("parent")) / folder_name;
    return py::object(src.attr("parent")) / py::str("ruvo_core") / folder_name;
}

// The names load_sample accepts: the .pkl and .csv files of the sample folder,
// without their suffix.
py::list bundled_samples(py::handle folder) {
    py::list names;
    try {
        for (py::handle entry : folder.attr("iterdir")()) {
            py::object suffix = entry.attr("suffix");
            if (suffix.equal(py::str(".pkl")) || suffix.equal(py::str(".csv")))
                names.append(entry.attr("stem"));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
    return import("builtins").attr("sorted")(import("builtins").attr("set")(names));
}

// The sample folder holds files that are unpickled as they are: a name that leads
// anywhere else (parent steps, absolute paths, links out of the folder) is refused.
void require_inside(py::handle folder, py::handle filename, py::handle given) {
    py::object root = folder.attr("resolve")();
    py::object target = (folder / filename).attr("resolve")();
    if (!target.equal(root) && truthy(target.attr("is_relative_to")(root))) return;
    py::str message = py::str("load_sample({!r}): not the name of a file inside the sample folder; the bundled "
                              "samples are {}")
                          .format(given, bundled_samples(folder));
    raise_with(PyExc_ValueError, message);
}

py::object load_sample(py::object filename) {
    py::object folder = global("_get_sample_data_path")();
    const py::object given = filename;
    require_inside(folder, filename, given);
    auto exists = [&](const char* ext) {
        py::object candidate = py::str("{}.{}").format(filename, ext);
        return truthy((folder / candidate).attr("exists")());
    };
    if (exists("pkl"))
        filename = filename + py::str(".pkl");
    else if (exists("csv"))
        filename = filename + py::str(".csv");
    require_inside(folder, filename, given);

    py::object f;
    try {
        f = import("builtins").attr("open")(folder / filename, "rb");
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError))
            add_note(e, [&] { return py::str("the bundled samples are {}").format(bundled_samples(folder)); });
        throw;
    }
    py::object res = f;
    try {
        if (truthy(filename.attr("endswith")(".pkl")))
            res = global("pickle").attr("load")(f);
        else if (truthy(filename.attr("endswith")(".csv")))
            res = global("pd").attr("read_csv")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return res;
}

// The cutoff is a share of the scored groups, a real number. Anything else would still
// multiply: text and lists are repeated ("3" * 10 reads as 3333333333), a bool counts
// as 0 or 1, so a mistake would flag groups without a word.
void require_share(py::handle cutoff) {
    py::module_ numbers = import("numbers");
    // numpy counts its durations among the integers.
    const bool not_a_share = py::isinstance<py::bool_>(cutoff) || py::isinstance(cutoff, global("np").attr("bool_")) ||
                             py::isinstance(cutoff, global("np").attr("timedelta64"));
    if (not_a_share || !py::isinstance(cutoff, numbers.attr("Real")))
        raise_with(PyExc_TypeError, py::str("cutoff must be a number (an int or a float, the share of the scored "
                                            "groups to consider), not {}")
                                        .format(py::type::of(cutoff).attr("__name__")));
    if (py::isinstance(cutoff, numbers.attr("Integral"))) return;
    // NaN is the one real number unequal to itself (compared as values: pybind11's
    // not_equal takes the same object as equal); float() would overflow on a huge Fraction.
    py::object unequal = py::reinterpret_steal<py::object>(PyObject_RichCompare(cutoff.ptr(), cutoff.ptr(), Py_NE));
    if (!unequal) throw py::error_already_set();
    if (truthy(unequal))
        raise_with(PyExc_ValueError, py::str("cutoff must be a number, not {!r}").format(cutoff));
}

py::list flag_biased_groups(py::object metric_group, py::object cutoff) {
    require_share(cutoff);
    py::object isnan = global("np").attr("isnan");
    py::dict scored;
    for (py::handle item : metric_group.attr("items")()) {
        py::object key = item[py::int_(0)];
        py::object score = item[py::int_(1)];
        if (!truthy(isnan(score))) scored[key] = score;
    }

    // int(len(scored) * cutoff): py::int_ converts a non-int through int() as Python does.
    // A share of 1 or more takes all groups and one of -1 or less leaves out all of them,
    // as the product would; the product itself can overflow (1e308, inf) in int().
    const auto scored_count = static_cast<py::ssize_t>(py::len(scored));
    py::int_ group_size_biased(0);
    if (py::isinstance(cutoff, import("numbers").attr("Integral")))
        group_size_biased = py::int_(py::int_(scored_count) * cutoff);
    else if (cutoff >= py::int_(1))
        group_size_biased = py::int_(scored_count);
    else if (cutoff <= py::int_(-1))
        group_size_biased = py::int_(-scored_count);
    else
        group_size_biased = py::int_(py::int_(scored_count) * cutoff);

    // Python's stable sort, reversed, keeps equal scores in dictionary order.
    py::object ordered = import("builtins").attr("sorted")(scored, py::arg("key") = scored.attr("get"),
                                                            py::arg("reverse") = true);
    py::object top_biased = ordered[py::slice(py::int_(0), group_size_biased, py::none())];

    py::list flagged;
    py::int_ zero(0);
    for (py::handle key : top_biased)
        if (py::object(scored[key]) > zero) flagged.append(key);
    return flagged;
}

void init_utils(py::module_ m) {
    global.bind(m);
    m.attr("np") = import("numpy");
    m.attr("pd") = import("pandas");
    m.attr("train_test_split") = import("sklearn.model_selection").attr("train_test_split");
    m.attr("Path") = import("pathlib").attr("Path");
    m.attr("pickle") = import("pickle");
    m.attr("sys") = import("sys");
    m.attr("Any") = import("typing").attr("Any");

    def_function(m, "guess_cont_cat_col", &guess_cont_cat_col, py::arg("data") = py::none(),
                 py::arg("names_col") = py::none(),
                 "Guess which columns are categorical and which continuous; returns (cat_col, cont_col).");
    def_function(m, "split_dataset", &split_dataset, py::arg("df"), py::arg("splits"), py::arg("random_seed"),
                 "Split the row positions of df into training, validation and test positions.");
    def_function(m, "save_obj", &save_obj, py::arg("obj"), py::arg("name"), py::arg("path"),
                 "Pickle obj to the file path + name + '.pkl'.");
    def_function(m, "load_obj", &load_obj, py::arg("name"), py::arg("path"),
                 "Load the object pickled in path / (name + '.pkl').");
    def_function(m, "_get_sample_data_path", &get_sample_data_path, py::arg("folder_name") = "sample_data",
                 "The folder of sample data installed with the package.");
    def_function(m, "load_sample", &load_sample, py::arg("filename"),
                 "Load a sample table or object by name; a .pkl file wins over a .csv file.");
    def_function(m, "flag_biased_groups", &flag_biased_groups, py::arg("metric_group"), py::arg("cutoff"),
                 "The groups with the highest positive bias scores, within the top cutoff share, most biased "
                 "first.");
}

ModuleRegistrar registrar("ruvo_core.utils", init_utils);

}  // namespace
}  // namespace ruvo
