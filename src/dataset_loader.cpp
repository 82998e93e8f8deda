// ruvo_core.dataset_loader: turns the caller's whole table into the initial dataset
// and the test data, with the bias question in the table's own encoding.
#include "pyclass.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace ruvo {
namespace {

// ruvo_core.dataset_loader, kept for its globals; the module lives as long as the process.
PyObject* g_module = nullptr;

py::object global(const char* name) { return py::handle(g_module).attr(name); }

// Python's `a, b, ... = value`, with the interpreter's own messages.
std::vector<py::object> unpack(py::handle value, std::size_t count) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(value.ptr())->tp_iter &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                                       " object");
        }
        throw py::error_already_set();
    }
    py::object iterator = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) + ", got " +
                                        std::to_string(i) + ")");
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return items;
}

bool contains(py::handle sequence, py::handle value) {
    int in = PySequence_Contains(sequence.ptr(), value.ptr());
    if (in < 0) throw py::error_already_set();
    return in != 0;
}

py::object all_rows() {
    PyObject* s = PySlice_New(nullptr, nullptr, nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// First position at which the string array `names` equals `name`; numpy's
// IndexError when there is none.
py::object first_position(py::handle names, py::handle name) {
    PyObject* eq = PyObject_RichCompare(names.ptr(), name.ptr(), Py_EQ);
    if (!eq) throw py::error_already_set();
    return global("np").attr("where")(py::reinterpret_steal<py::object>(eq))[py::int_(0)][py::int_(0)];
}

py::object remove_first(py::handle names, py::handle name) {
    return global("np").attr("delete")(names, first_position(names, name));
}

// One row index for numpy's advanced indexing: a tuple of positions would otherwise
// index one axis per entry. Built once per part and shared by its three arrays.
py::object row_index(py::handle positions) {
    py::object np = global("np");
    py::list listed = py::reinterpret_steal<py::list>(PySequence_List(positions.ptr()));
    if (!listed) throw py::error_already_set();
    if (py::len(listed) == 0) return np.attr("asarray")(listed, py::arg("dtype") = np.attr("intp"));
    return np.attr("asarray")(listed);
}

py::object share(std::size_t part, std::size_t total) {
    return py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(py::int_(part).ptr(), py::int_(total).ptr()));
}

// Column names end up in JSON texts and database rows, which need valid Unicode: a
// name holding a lone surrogate (what os.fsdecode makes of undecodable bytes) is
// refused here rather than deep inside a later serializer.
void require_text_names(py::handle names) {
    for (py::handle name : names) {
        if (!PyUnicode_Check(name.ptr())) continue;
        if (PyUnicode_AsUTF8AndSize(name.ptr(), nullptr)) continue;
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        py::str message = py::str("column name {!r} is not valid text (it holds a lone surrogate); rename the "
                                  "column before loading")
                              .format(name);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
}

// Some of the column's known text values, for a note.
py::object known_texts(py::handle encoder) {
    py::object classes = py::getattr(encoder, "classes_", py::none());
    if (classes.is_none()) return py::str("unknown");
    py::list texts = py::reinterpret_steal<py::list>(PySequence_List(classes.ptr()));
    if (!texts) throw py::error_already_set();
    constexpr std::size_t kShown = 20;
    if (py::len(texts) <= kShown) return py::repr(texts);
    py::object head = texts[py::slice(0, kShown, 1)];
    return py::str("{} ... ({} in all)").format(py::repr(head).attr("rstrip")("]"), py::len(texts));
}

// The encoded form of one bias-question value; when the encoder does not know it, a
// note says which field and column are concerned and how the encoder compares.
py::object encoded_value(py::handle encoders, py::handle column, py::handle value, const char* field,
                         py::handle cat_col) {
    py::object encoder;
    try {
        encoder = encoders[column];
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError))
            add_note(e, [&] {
                return py::str("BiasParams.{} refers to column {!r}, which the transforms did not encode: "
                               "EncodeLabels encodes the categorical columns only ({}); name the column in cat_col "
                               "(and the others in cont_col)")
                    .format(field, column, py::repr(import("builtins").attr("list")(cat_col)));
            });
        throw;
    }
    py::list values;
    values.append(value);
    try {
        return encoder.attr("transform")(values)[py::int_(0)];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        add_note(e, [&] {
            py::str text(value);
            py::object classes = py::getattr(encoder, "classes_", py::none());
            const bool known = !classes.is_none() && contains(import("builtins").attr("list")(classes), text);
            py::str advice = known ? py::str(", so give it as text: {!r}").format(text)
                                   : py::str("; its text form {!r} is not among them").format(text);
            return py::str("BiasParams.{} is {!r} ({}), but column {!r} holds the texts {}: EncodeLabels compares "
                           "the text forms of the values{}")
                .format(field, value, py::type::of(value).attr("__name__"), column, known_texts(encoder), advice);
        });
        throw;
    }
}

// Notes for the arguments a first caller most often mixes up: the table or the bias
// question given positionally in another argument's place, or a dict for the bias
// question. Only added to an exception that the load raised anyway.
void add_argument_notes(const py::error_already_set& e,
                        std::initializer_list<std::pair<const char*, py::handle>> arguments) {
    py::object pd = global("pd");
    py::object bias_params_type = global("BiasParams");
    for (const auto& [name, value] : arguments) {
        const bool is_bias_params = std::string(name) == "bias_params";
        py::object type_name = py::type::of(value).attr("__name__");
        if (py::isinstance(value, pd.attr("DataFrame")) || py::isinstance(value, pd.attr("Series")))
            add_note(e, [&] {
                return py::str("'{}' got a pandas {}: the table goes in 'data' (the first argument); give the "
                               "others by keyword, e.g. dataset_loader_from_pandas(table, label=..., "
                               "bias_params=BiasParams(...))")
                    .format(name, type_name);
            });
        else if (!is_bias_params && py::isinstance(value, bias_params_type))
            add_note(e, [&] {
                return py::str("'{}' got the BiasParams: give it by keyword, bias_params=...").format(name);
            });
        else if (is_bias_params && !value.is_none() && !py::isinstance(value, bias_params_type))
            add_note(e, [&] {
                py::str hint = PyDict_Check(value.ptr()) ? py::str(": BiasParams(**mapping) makes one") : py::str("");
                return py::str("'bias_params' takes a BiasParams(protected, privileged, unprivileged, "
                               "positive_outcome_label, negative_outcome_label), not a {}{}")
                    .format(type_name, hint);
            });
    }
}

void load(py::object self, py::object data, py::object label, py::object names_col, py::object cat_col,
                 py::object cont_col, py::object bias_params, py::object train_valid_test_splits,
                 py::object transforms, py::object random_seed, py::object name) {
    py::object np = global("np");
    py::object str = import("builtins").attr("str");

    if (data.is_none())
        raise(PyExc_ValueError,
              "'data' must not be empty. Please pass in the                              dataset to be analyzed");
    if (label.is_none())
        raise(PyExc_ValueError,
              "'label' must not be empty. Please pass in the                              label to be predicted");
    self.attr("label") = py::isinstance<py::str>(label) ? label : py::object(str(label));
    if (names_col.is_none())
        raise(PyExc_ValueError,
              "'names_col' must not be empty. Please pass in                              the list of column names");
    names_col = np.attr("asarray")(names_col, py::arg("dtype") = str);
    require_text_names(names_col);
    if (py::isinstance(data, global("pd").attr("DataFrame"))) require_text_names(data.attr("columns"));
    py::object label_name = self.attr("label");
    if (!contains(names_col, label_name)) raise(PyExc_ValueError, "'label' column name is not found in the dataset");

    if (cat_col.is_none() || cont_col.is_none()) {
        auto kinds = unpack(global("guess_cont_cat_col")(py::arg("data") = data, py::arg("names_col") = names_col), 2);
        cat_col = kinds[0];
        cont_col = kinds[1];
    } else {
        cat_col = np.attr("asarray")(cat_col, py::arg("dtype") = str);
        cont_col = np.attr("asarray")(cont_col, py::arg("dtype") = str);
        require_text_names(cat_col);
        require_text_names(cont_col);
    }

    if (bias_params.is_none())
        raise(PyExc_ValueError,
              "'bias_params' must not be empty. Please pass in                              the parameters for the "
              "debiasing analysis");
    py::object protected_name = bias_params.attr("protected");
    if (!contains(names_col, protected_name))
        raise(PyExc_ValueError,
              "'protected' column name from bias_params is not                              found in the dataset");
    self.attr("random_seed") = random_seed;

    py::object encoder = py::none();
    if (!transforms.is_none()) {
        for (py::handle transform : transforms) {
            auto result = unpack(transform.attr("encode")(py::arg("data") = data, py::arg("cat_col") = cat_col,
                                                          py::arg("cont_col") = cont_col,
                                                          py::arg("bias_params") = bias_params),
                                 2);
            data = result[0];
            encoder = result[1];
        }
    }
    self.attr("encoder") = encoder;

    if (!encoder.is_none()) {
        auto encoded = [&](py::handle column, const char* field) {
            return encoded_value(encoder, column, bias_params.attr(field), field, cat_col);
        };
        py::object privileged = encoded(protected_name, "privileged");
        py::object unprivileged = encoded(protected_name, "unprivileged");
        py::object positive = encoded(label, "positive_outcome_label");
        py::object negative = encoded(label, "negative_outcome_label");
        bias_params = global("BiasParams")(protected_name, privileged, unprivileged, positive, negative);
    }
    self.attr("bias_params") = bias_params;

    data = np.attr("asarray")(data);
    self.attr("splits") = py::none();

    py::object positions;
    if (train_valid_test_splits.is_none()) {
        py::list splits;
        for (double s : {0.6, 0.2, 0.2}) splits.append(s);
        self.attr("splits") = splits;
        positions = global("split_dataset")(data, self.attr("splits"), self.attr("random_seed"));
    } else if (PyList_Check(train_valid_test_splits[py::int_(0)].ptr())) {
        auto rows = unpack(train_valid_test_splits, 3);
        const std::size_t train = py::len(rows[0]), valid = py::len(rows[1]), test = py::len(rows[2]);
        const std::size_t total_records = train + valid + test;
        if (total_records == 0) raise(PyExc_ZeroDivisionError, "division by zero");
        py::list splits;
        for (std::size_t part : {train, valid, test}) splits.append(share(part, total_records));
        self.attr("splits") = splits;
        positions = py::make_tuple(rows[0], rows[1], rows[2]);
    } else {
        self.attr("splits") = train_valid_test_splits[all_rows()];
        positions = global("split_dataset")(data, train_valid_test_splits, self.attr("random_seed"));
    }
    // Converted to index arrays at once: the position tuples hold one Python int per
    // row, several times the size of the arrays, and are not needed afterwards.
    py::object indices[3];
    {
        auto parts = unpack(positions, 3);
        positions = py::none();
        for (int p = 0; p < 3; ++p) indices[p] = row_index(parts[p]);
    }

    // Both columns are copied out of the table so that the whole-table array they
    // come from can be released at the first column removal below.
    py::object protected_name_now = self.attr("bias_params").attr("protected");
    py::object protected_at = first_position(names_col, protected_name_now);
    py::object protected_values = data[py::make_tuple(all_rows(), protected_at)].attr("copy")();
    py::object labels = data[py::make_tuple(all_rows(), first_position(names_col, label_name))].attr("copy")();

    data = np.attr("delete")(data, protected_at, py::arg("axis") = 1);
    names_col = np.attr("delete")(names_col, protected_at);
    if (contains(cat_col, protected_name_now)) cat_col = remove_first(cat_col, protected_name_now);
    if (contains(cont_col, protected_name_now)) cont_col = remove_first(cont_col, protected_name_now);

    py::object label_at = first_position(names_col, label_name);
    data = np.attr("delete")(data, label_at, py::arg("axis") = 1);
    names_col = np.attr("delete")(names_col, label_at);
    if (contains(cat_col, label_name)) cat_col = remove_first(cat_col, label_name);
    if (contains(cont_col, label_name)) cont_col = remove_first(cont_col, label_name);

    py::object selected[3][3];  // [part][x, y, protected]
    for (int p = 0; p < 3; ++p) {
        const py::object& index = indices[p];
        selected[p][0] = data[index];
        selected[p][1] = labels[index];
        selected[p][2] = protected_values[index];
    }
    // The table is no longer needed; free it before the training copies are made.
    data = py::none();
    labels = py::none();
    protected_values = py::none();

    py::dict col;
    col["features_col"] = names_col;
    col["cat_col"] = cat_col;
    col["cont_col"] = cont_col;

    py::object dataset = global("Dataset")(
        py::arg("x_train") = selected[0][0].attr("copy")(), py::arg("y_train") = selected[0][1].attr("copy")(),
        py::arg("protected_train") = selected[0][2].attr("copy")(),
        py::arg("x_valid") = selected[1][0].attr("copy")(), py::arg("y_valid") = selected[1][1].attr("copy")(),
        py::arg("protected_valid") = selected[1][2].attr("copy")(), py::arg("col") = col,
        py::arg("history") = py::list(), py::arg("name") = name);
    self.attr("initial_dataset") = dataset;

    py::list history;
    self.attr("history") = history;
    history.append(dataset.attr("get_dataset_history")());
    self.attr("test_data") = py::make_tuple(selected[2][0], selected[2][1], selected[2][2]);
    self.attr("repaired_datasets") = py::list();
}

void loader_init(py::object self, py::object data, py::object label, py::object names_col, py::object cat_col,
                 py::object cont_col, py::object bias_params, py::object train_valid_test_splits,
                 py::object transforms, py::object random_seed, py::object name) {
    try {
        load(self, data, label, names_col, cat_col, cont_col, bias_params, train_valid_test_splits, transforms,
             random_seed, name);
    } catch (py::error_already_set& e) {
        add_argument_notes(e, {{"label", label},
                               {"names_col", names_col},
                               {"cat_col", cat_col},
                               {"cont_col", cont_col},
                               {"bias_params", bias_params},
                               {"train_valid_test_splits", train_valid_test_splits},
                               {"transforms", transforms},
                               {"random_seed", random_seed},
                               {"name", name}});
        throw;
    }
}

py::object make_loader(py::object data, py::object label, py::object names_col, py::object cat_col,
                       py::object cont_col, py::object bias_params, py::object train_valid_test_splits,
                       py::object transforms, py::object random_seed, py::object name) {
    if (names_col.is_none()) names_col = data.attr("columns").attr("values");
    return global("DatasetLoader")(py::arg("data") = data, py::arg("label") = label, py::arg("names_col") = names_col,
                                   py::arg("cat_col") = cat_col, py::arg("cont_col") = cont_col,
                                   py::arg("bias_params") = bias_params, py::arg("transforms") = transforms,
                                   py::arg("train_valid_test_splits") = train_valid_test_splits,
                                   py::arg("random_seed") = random_seed, py::arg("name") = name);
}

py::object from_pandas(py::object data, py::object label, py::object names_col, py::object cat_col,
                       py::object cont_col, py::object bias_params, py::object train_valid_test_splits,
                       py::object transforms, py::object random_seed, py::object name, py::kwargs) {
    if (!py::isinstance(data, global("pd").attr("DataFrame"))) {
        try {
            raise(PyExc_TypeError, "'data' must be a Pandas DataFrame object");
        } catch (py::error_already_set& e) {
            add_argument_notes(e, {{"label", label}, {"names_col", names_col}, {"bias_params", bias_params}});
            throw;
        }
    }
    return make_loader(data, label, names_col, cat_col, cont_col, bias_params, train_valid_test_splits, transforms,
                       random_seed, name);
}

py::object from_csv(py::object filepath, py::object label, py::object names_col, py::object cat_col,
                    py::object cont_col, py::object bias_params, py::object train_valid_test_splits,
                    py::object transforms, py::object random_seed, py::object name, py::kwargs kwargs) {
    py::object data;
    try {
        PyObject* empty = PyObject_RichCompare(filepath.ptr(), py::str("").ptr(), Py_EQ);
        if (!empty) throw py::error_already_set();
        if (truthy(py::reinterpret_steal<py::object>(empty)))
            raise(PyExc_ValueError, "'filepath' must be a valid file path to a csv file");
        data = global("pd").attr("read_csv")(filepath, **kwargs);
    } catch (py::error_already_set& e) {
        if (py::isinstance(filepath, global("pd").attr("DataFrame")))
            add_note(e, [] {
                return py::str("dataset_loader_from_csv reads a CSV file; a DataFrame goes to "
                               "dataset_loader_from_pandas");
            });
        throw;
    }
    return make_loader(data, label, names_col, cat_col, cont_col, bias_params, train_valid_test_splits, transforms,
                       random_seed, name);
}

void init_dataset_loader(py::module_ m) {
    g_module = m.inc_ref().ptr();
    m.attr("List") = import("typing").attr("List");
    m.attr("pd") = import("pandas");
    m.attr("np") = import("numpy");
    m.attr("BiasParams") = import_module("ruvo_core.biasparams").attr("BiasParams");
    py::module_ utils = import_module("ruvo_core.utils");
    m.attr("guess_cont_cat_col") = utils.attr("guess_cont_cat_col");
    m.attr("split_dataset") = utils.attr("split_dataset");
    m.attr("Dataset") = import_module("ruvo_core.dataset").attr("Dataset");

    ClassBuilder(m, "DatasetLoader",
                 "Validates a table and the bias question, applies the transforms, splits the rows and "
                 "builds the initial dataset; the test part stays with the loader.")
        .method("__init__", &loader_init, py::arg("data") = py::none(), py::arg("label") = py::none(),
                py::arg("names_col") = py::none(), py::arg("cat_col") = py::none(), py::arg("cont_col") = py::none(),
                py::arg("bias_params") = py::none(), py::arg("train_valid_test_splits") = py::none(),
                py::arg("transforms") = py::none(), py::arg("random_seed") = 2, py::arg("name") = py::none())
        .method("get_initial_dataset", [](py::object self) -> py::object { return self.attr("initial_dataset"); })
        .method("get_test_data", [](py::object self) -> py::object { return self.attr("test_data"); })
        .method("get_all_repaired_dataset",
                [](py::object self) {
                    PyObject* it = PyObject_GetIter(self.attr("repaired_datasets").ptr());
                    if (!it) throw py::error_already_set();
                    return py::reinterpret_steal<py::object>(it);
                })
        .method("get_latest_repaired_dataset",
                [](py::object self) -> py::object { return self.attr("repaired_datasets")[py::int_(-1)]; })
        .method(
            "insert_repaired_dataset",
            [](py::object self, py::object dataset) {
                self.attr("repaired_datasets").attr("append")(dataset);
                self.attr("history").attr("append")(dataset.attr("get_dataset_history")());
            },
            py::arg("dataset"))
        .build();

    def_function(m, "dataset_loader_from_pandas", &from_pandas, py::arg("data") = py::none(),
                 py::arg("label") = py::none(), py::arg("names_col") = py::none(), py::arg("cat_col") = py::none(),
                 py::arg("cont_col") = py::none(), py::arg("bias_params") = py::none(),
                 py::arg("train_valid_test_splits") = py::none(), py::arg("transforms") = py::none(),
                 py::arg("random_seed") = 2, py::arg("name") = py::none(),
                 "Build a DatasetLoader from a pandas DataFrame; names_col defaults to the frame's columns.");
    def_function(m, "dataset_loader_from_csv", &from_csv, py::arg("filepath") = py::none(),
                 py::arg("label") = py::none(), py::arg("names_col") = py::none(), py::arg("cat_col") = py::none(),
                 py::arg("cont_col") = py::none(), py::arg("bias_params") = py::none(),
                 py::arg("train_valid_test_splits") = py::none(), py::arg("transforms") = py::none(),
                 py::arg("random_seed") = 2, py::arg("name") = py::none(),
                 "Build a DatasetLoader from a CSV file read with pandas.read_csv; extra keyword arguments go "
                 "to read_csv.");
}

ModuleRegistrar registrar("ruvo_core.dataset_loader", init_dataset_loader);

}  // namespace
}  // namespace ruvo
