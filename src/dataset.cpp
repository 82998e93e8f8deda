// ruvo_core.dataset: one version of the training and validation data, read-only,
// identified and traceable to its ancestors.
#include "kernels/checksum.hpp"
#include "pyclass.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ruvo {
namespace {

// Bound to the module in init_dataset; global("np") and global("uuid") then reach the numpy and
// uuid modules that init_dataset stores as module attributes.
ModuleGlobals global;
// Whether the byte-stream kernel reproduces the interpreter's hash of bytes here;
// decided once at import, otherwise checksums go through tobytes().
bool g_kernel_hash = false;

// Order matters: features sit at 0 and 3, each with its labels and protected values in the next
// two slots; check_parts relies on this layout.
const char* const kArrayNames[] = {"x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"};

// Feeds the interpreter's hash keys, the array's start address and its strided layout to the
// kernel; kernel_matches_interpreter compares the result with py::hash on bytes.
std::int64_t kernel_hash(const void* data, const std::vector<std::int64_t>& shape,
                         const std::vector<std::int64_t>& strides, std::size_t itemsize) {
    // The hash secret is what keys the interpreter's own hash of bytes objects.
    const auto k0 = static_cast<std::uint64_t>(_Py_HashSecret.siphash.k0);
    const auto k1 = static_cast<std::uint64_t>(_Py_HashSecret.siphash.k1);
    return kernels::hash_strided_bytes(k0, k1, static_cast<const unsigned char*>(data), shape.data(), strides.data(),
                                       static_cast<int>(shape.size()), itemsize);
}

// hash(array.tobytes()), without the copy (the arrays are plain numpy arrays).
py::object array_checksum(py::handle array) {
    // Which branch runs is fixed once per process by init_dataset; both return a Python int.
    if (g_kernel_hash) {
        auto a = py::reinterpret_borrow<py::array>(array);
        std::vector<std::int64_t> shape, strides;
        for (py::ssize_t d = 0; d < a.ndim(); ++d) {
            shape.push_back(a.shape(d));
            strides.push_back(a.strides(d));
        }
        return py::int_(kernel_hash(a.data(), shape, strides, static_cast<std::size_t>(a.itemsize())));
    }
    // tobytes() copies the data in C order before hashing, which is the copy the kernel path
    // avoids.
    return py::int_(py::hash(array.attr("tobytes")()));
}

// Hashes a fixed sample both ways and keeps the kernel only if every length agrees; any mismatch,
// such as a different hash algorithm in the interpreter, turns it off.
bool kernel_matches_interpreter() {
    std::vector<unsigned char> sample(97);
    // Bytes are i*31+7 reduced modulo 256 by the cast, e.g. i = 10 gives 317, stored as 61.
    for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<unsigned char>(i * 31 + 7);
    // Lengths fall below, at and just past one 8-byte word, at two words, and the whole sample
    // with a one-byte tail; only one-dimensional contiguous runs are tested.
    for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 97u}) {
        py::bytes bytes(reinterpret_cast<const char*>(sample.data()), length);
        if (kernel_hash(sample.data(), {static_cast<std::int64_t>(length)}, {1}, 1) !=
            static_cast<std::int64_t>(py::hash(bytes)))
            return false;
    }
    return true;
}

// Keeps, in the order of names, each entry that features contains; a name listed twice in names is
// kept twice.
py::list members_of(py::handle names, py::handle features) {
    py::list kept;
    for (py::handle name : names)
        if (contains(features, name)) kept.append(name);
    return kept;
}

// The guarantees a stored dataset is loaded back under, checked where it is made:
// a dataset that breaks one could be stored and used but never loaded again. Every
// array is a plain numpy array (the loader takes no subclass or pandas object), the
// features two-dimensional, labels and protected values one entry for each row of
// their features, and the validation features as wide as the training ones.
void check_parts(const py::object (&arrays)[6], py::handle col, py::handle history) {
    py::handle ndarray = global("np").attr("ndarray");
    for (std::size_t i = 0; i < 6; ++i) {
        // None gets its own wording in the message, as every array argument defaults to None.
        if (!py::type::handle_of(arrays[i]).is(ndarray))
            raise(PyExc_TypeError, std::string("Dataset's ") + kArrayNames[i] + " must be a numpy.ndarray, not " +
                                       (arrays[i].is_none() ? "None" : type_name_of(arrays[i])));
        // i % 3 == 0 picks x_train (0) and x_valid (3).
        const bool features = i % 3 == 0;
        const py::ssize_t ndim = py::reinterpret_borrow<py::array>(arrays[i]).ndim();
        // E.g. y_train of shape (100, 1) has ndim 2 and is refused as 'must be one-dimensional,
        // not of shape (100, 1)'.
        if (ndim != (features ? 2 : 1))
            raise(PyExc_ValueError, std::string("Dataset's ") + kArrayNames[i] + " must be " +
                                        (features ? "two-dimensional (rows by features)" : "one-dimensional") +
                                        ", not of shape " + py::str(arrays[i].attr("shape")).cast<std::string>());
    }
    auto extent = [&](std::size_t i, int axis) { return py::reinterpret_borrow<py::array>(arrays[i]).shape(axis); };
    // E.g. a 99-entry y_train with a 100-row x_train raises "Dataset's y_train is 99 long for the
    // 100 rows of x_train".
    auto mismatch = [&](std::size_t i, std::size_t of, int axis) {
        if (extent(i, axis) == extent(of, axis)) return;
        raise(PyExc_ValueError, std::string("Dataset's ") + kArrayNames[i] + " is " + std::to_string(extent(i, axis)) +
                                    (axis == 0 ? " long for the " : " wide for the ") +
                                    std::to_string(extent(of, axis)) + (axis == 0 ? " rows of " : " columns of ") +
                                    kArrayNames[of]);
    };
    // Checks y_train and protected_train against x_train's rows, and the validation pair against
    // x_valid's; training and validation row counts may differ.
    for (std::size_t features : {0u, 3u})
        for (std::size_t i : {features + 1, features + 2}) mismatch(i, features, 0);
    // Only widths are compared across the parts: x_valid with 12 columns against x_train's 15
    // reads 'x_valid is 12 wide for the 15 columns of x_train'.
    mismatch(3, 0, 1);
    if (!col.is_none() && !PyDict_Check(col.ptr()))
        raise(PyExc_TypeError, "Dataset's col must be a dict or None, not " + type_name_of(col));
    // PyList_Check also accepts list subclasses; dataset_init copies this list before appending,
    // so the object passed in is left as it was.
    if (!PyList_Check(history.ptr()))
        raise(PyExc_TypeError, "Dataset's history must be a list, not " + type_name_of(history));
}

void dataset_init(py::object self, py::object x_train, py::object y_train, py::object protected_train,
                  py::object x_valid, py::object y_valid, py::object protected_valid, py::object col,
                  py::object distances_train, py::object indices_train, py::object distances_valid,
                  py::object indices_valid, py::object history, py::object name) {
    // Tested before check_parts, which would otherwise refuse a missing x_train with its generic
    // TypeError.
    if (x_train.is_none())
        raise(PyExc_ValueError,
              "DatasetLoader class is attempting to make an                 instance of Dataset class without "
              "x_train");

    check_parts({x_train, y_train, protected_train, x_valid, y_valid, protected_valid}, col, history);

    const py::int_ max_features(15);
    py::object width = x_train.attr("shape")[py::int_(1)];
    // E.g. 20 columns: both feature arrays become views of columns 0 to 14, features_col keeps its
    // first 15 names, and cat_col and cont_col keep only those names.
    if (width > max_features) {
        py::object all_rows = full_slice();
        py::object first = py::slice(py::int_(0), max_features, py::none());
        x_train = x_train[py::make_tuple(all_rows, first)];
        x_valid = x_valid[py::make_tuple(all_rows, first)];
        // col is the caller's own dict, updated in place, so the caller sees the trimmed lists
        // too.
        col[py::str("features_col")] = col[py::str("features_col")][first];
        py::object features = col[py::str("features_col")];
        col[py::str("cat_col")] = members_of(col[py::str("cat_col")], features);
        col[py::str("cont_col")] = members_of(col[py::str("cont_col")], features);
        import("builtins").attr("print")(
            "The training dataset has more than 15 features. We included only the first 15 features in the "
            "dataset");
    }

    const py::object arrays[] = {x_train, y_train, protected_train, x_valid, y_valid, protected_valid};
    for (std::size_t i = 0; i < 6; ++i) self.attr(kArrayNames[i]) = arrays[i];
    self.attr("col") = col;
    // Setting the flag on the objects passed in makes the caller's arrays read-only too; it comes
    // before the checksums, so the hashed bytes cannot be rewritten through these objects.
    for (const py::object& array : arrays) array.attr("flags").attr("writeable") = py::bool_(false);

    self.attr("distances_train") = distances_train;
    self.attr("indices_train") = indices_train;
    self.attr("distances_valid") = distances_valid;
    self.attr("indices_valid") = indices_valid;

    // A fresh random id per construction: two datasets built from equal arrays share checksums but
    // get different ids.
    py::object id = global("uuid").attr("uuid4")();
    self.attr("id") = id;
    py::dict checksum;
    // Attached before it is filled; the same dict object also goes into the history entry appended
    // below.
    self.attr("checksum") = checksum;
    for (std::size_t i = 0; i < 6; ++i) checksum[kArrayNames[i]] = array_checksum(arrays[i]);
    self.attr("name") = name;

    // Copying keeps both the caller's list and the shared default from growing; the earlier
    // entries themselves are not copied.
    py::object own_history = history.attr("copy")();
    self.attr("history") = own_history;
    // E.g. given history [] the dataset ends with [(id, name, checksum)]; a dataset made with that
    // list as its history has two entries, this one first.
    own_history.attr("append")(py::make_tuple(id, name, checksum));
}

py::object get_dataset_column(py::object self, py::object name) {
    py::object np = global("np");
    py::object features = self.attr("col")[py::str("features_col")];
    // Position of the first feature named name; with no match, indexing the empty where() result
    // raises numpy's IndexError.
    py::object col_indx = np.attr("where")(equal_to(features, name))[py::int_(0)][py::int_(0)];
    py::object all_rows = full_slice();
    // Integer column selection gives one-dimensional views, read-only like the arrays they view.
    return py::make_tuple(self.attr("x_train")[py::make_tuple(all_rows, col_indx)],
                          self.attr("x_valid")[py::make_tuple(all_rows, col_indx)]);
}

py::object col_entry(py::object self, const char* key) { return self.attr("col")[py::str(key)]; }

void init_dataset(py::module_ m) {
    global.bind(m);
    m.attr("uuid") = import("uuid");
    m.attr("np") = import("numpy");
    // Decided at import, before any Dataset can compute a checksum.
    g_kernel_hash = kernel_matches_interpreter();

    // Only the methods given a help text below have one.
    py::options options;
    options.disable_function_signatures();

    // One list, shared by every call that passes no history; never changed.
    py::list default_history;

    ClassBuilder(m, "Dataset",
                 "One version of the data: training and validation features, labels and protected values "
                 "(read-only), the feature lists, and an id, checksums and history that trace it to its "
                 "ancestors.")
        .method("__init__", &dataset_init, py::arg("x_train") = py::none(), py::arg("y_train") = py::none(),
                py::arg("protected_train") = py::none(), py::arg("x_valid") = py::none(),
                py::arg("y_valid") = py::none(), py::arg("protected_valid") = py::none(),
                py::arg("col") = py::none(), py::arg("distances_train") = py::none(),
                py::arg("indices_train") = py::none(), py::arg("distances_valid") = py::none(),
                py::arg("indices_valid") = py::none(), py::arg("history") = default_history,
                py::arg("name") = py::none())
        .method(
            "get_dataset_column_names", [](py::object self) { return col_entry(self, "features_col"); },
            "The names of the feature columns, in column order.")
        .method("get_dataset_column", &get_dataset_column, py::arg("name"),
                "The named feature column of x_train and of x_valid, as a pair of views.")
        .method(
            "get_dataset_cat_col", [](py::object self) { return col_entry(self, "cat_col"); },
            "The names of the categorical features.")
        .method(
            "get_dataset_cont_col", [](py::object self) { return col_entry(self, "cont_col"); },
            "The names of the continuous features.")
        .method("get_dataset_x_train", [](py::object self) -> py::object { return self.attr("x_train"); })
        .method("get_dataset_y_train", [](py::object self) -> py::object { return self.attr("y_train"); })
        .method("get_dataset_protected_train",
                [](py::object self) -> py::object { return self.attr("protected_train"); })
        .method("get_dataset_x_valid", [](py::object self) -> py::object { return self.attr("x_valid"); })
        .method("get_dataset_y_valid", [](py::object self) -> py::object { return self.attr("y_valid"); })
        .method("get_dataset_protected_valid",
                [](py::object self) -> py::object { return self.attr("protected_valid"); })
        .method("get_dataset_history", [](py::object self) -> py::object { return self.attr("history"); })
        .method("get_dataset_id", [](py::object self) -> py::object { return self.attr("id"); })
        .method("get_dataset_checksum", [](py::object self) -> py::object { return self.attr("checksum"); })
        .build();
}

// A namespace-scope object, constructed when the extension loads, pairing the module name with its
// init function.
ModuleRegistrar registrar("ruvo_core.dataset", init_dataset);

}  // namespace
}  // namespace ruvo
