// ruvo_core.dataset_loader: turns the caller's whole table into the initial dataset
// and the test data, with the bias question in the table's own encoding.
#include "pyclass.hpp"
#include "table_array.hpp"
#include "table_checks.hpp"

#include <array>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace ruvo {
namespace {

ModuleGlobals global;

// Which of `names` equal `name`, as a boolean array of their shape. Each name is compared with
// Python's ==: numpy's element-wise == of a string array with a value of another type
// (an integer column name, as read_csv(header=None) gives) emits a FutureWarning before
// answering a single False, which is what per-name equality answers.
py::object name_matches(py::handle names, py::handle name) {
    const bool array = py::isinstance(names, global("np").attr("ndarray"));
    py::object items =
        array ? py::object(names.attr("ravel")().attr("tolist")()) : py::reinterpret_borrow<py::object>(names);
    py::list matches;
    for (py::handle item : items) matches.append(py::bool_(truthy(equal_to(item, name))));
    py::object result = global("np").attr("asarray")(matches, py::arg("dtype") = import("builtins").attr("bool"));
    return array ? result.attr("reshape")(names.attr("shape")) : result;
}

bool has_name(py::handle names, py::handle name) { return truthy(name_matches(names, name).attr("any")()); }

// First position at which `names` holds `name`; numpy's IndexError when there is none.
py::object first_position(py::handle names, py::handle name) {
    return global("np").attr("where")(name_matches(names, name))[py::int_(0)][py::int_(0)];
}

py::object remove_first(py::handle names, py::handle name) {
    return global("np").attr("delete")(names, first_position(names, name));
}

// One row index for numpy's advanced indexing: a tuple of positions would otherwise
// index one axis per entry. Built once per part and shared by its three arrays.
py::object row_index(const py::object& positions) {
    py::object np = global("np");
    py::list listed(positions);
    if (py::len(listed) == 0) return np.attr("asarray")(listed, py::arg("dtype") = np.attr("intp"));
    return np.attr("asarray")(listed);
}

py::object share(std::size_t part, std::size_t total) { return py::int_(part) / py::int_(total); }

// Column names end up in JSON texts and database rows, which need valid Unicode: a
// name holding a lone surrogate (what os.fsdecode makes of undecodable bytes) is
// refused here rather than deep inside a later serializer.
void require_text_names(py::handle names) {
    for (py::handle name : names) {
        if (!py::isinstance<py::str>(name) || encodes_as_utf8(name)) continue;
        py::str message = py::str("column name {!r} is not valid text (it holds a lone surrogate); rename the "
                                  "column before loading")
                              .format(name);
        raise_with(PyExc_ValueError, message);
    }
}

// The first of `texts` as a list for a note, with how many there are in all.
py::object shown_texts(py::handle items) {
    py::list texts(py::reinterpret_borrow<py::object>(items));
    constexpr std::size_t kShown = 20;
    if (py::len(texts) <= kShown) return py::repr(texts);
    py::object head = texts[py::slice(0, kShown, 1)];
    return py::str("{} ... ({} in all)").format(py::repr(head).attr("rstrip")("]"), py::len(texts));
}

// Some of the column's known text values, for a note.
py::object known_texts(py::handle encoder) {
    py::object classes = py::getattr(encoder, "classes_", py::none());
    if (classes.is_none()) return py::str("unknown");
    return shown_texts(classes);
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
                py::str hint = py::isinstance<py::dict>(value) ? py::str(": BiasParams(**mapping) makes one") : py::str("");
                return py::str("'bias_params' takes a BiasParams(protected, privileged, unprivileged, "
                               "positive_outcome_label, negative_outcome_label), not a {}{}")
                    .format(type_name, hint);
            });
    }
}

// The table as one array, with the names and kinds of its columns.
struct Table {
    py::object data, names, cat, cont;
};

// The label and the column names checked; sets the loader's label and returns the
// names as a string array.
py::object checked_names(py::handle self, py::handle data, py::handle label, py::handle names_col) {
    py::object str = import("builtins").attr("str");
    if (data.is_none())
        raise(PyExc_ValueError,
              "'data' must not be empty. Please pass in the                              dataset to be analyzed");
    if (label.is_none())
        raise(PyExc_ValueError,
              "'label' must not be empty. Please pass in the                              label to be predicted");
    self.attr("label") = py::isinstance<py::str>(label) ? py::reinterpret_borrow<py::object>(label) : str(label);
    if (names_col.is_none())
        raise(PyExc_ValueError,
              "'names_col' must not be empty. Please pass in                              the list of column names");
    table_checks::refuse_multiindex_names(data, names_col);
    py::object names = global("np").attr("asarray")(names_col, py::arg("dtype") = str);
    require_text_names(names);
    if (py::isinstance(data, global("pd").attr("DataFrame"))) require_text_names(data.attr("columns"));
    if (!has_name(names, self.attr("label")))
        raise(PyExc_ValueError, "'label' column name is not found in the dataset");
    return names;
}

// The categorical and continuous columns: as given, else guessed from the data.
void set_column_kinds(Table& t, py::handle cat_col, py::handle cont_col) {
    if (cat_col.is_none() || cont_col.is_none()) {
        table_checks::refuse_unguessable(t.data, t.names);
        auto kinds = unpack(global("guess_cont_cat_col")(py::arg("data") = t.data, py::arg("names_col") = t.names), 2);
        t.cat = kinds[0];
        t.cont = kinds[1];
        return;
    }
    py::object np = global("np");
    py::object str = import("builtins").attr("str");
    t.cat = np.attr("asarray")(cat_col, py::arg("dtype") = str);
    t.cont = np.attr("asarray")(cont_col, py::arg("dtype") = str);
    require_text_names(t.cat);
    require_text_names(t.cont);
}

// The protected column's name, checked against the table's names: another column
// than the label, which the loader takes out of the table first.
py::object checked_protected(py::handle bias_params, py::handle names, py::handle label_name) {
    if (bias_params.is_none())
        raise(PyExc_ValueError,
              "'bias_params' must not be empty. Please pass in                              the parameters for the "
              "debiasing analysis");
    py::object protected_name = bias_params.attr("protected");
    if (!has_name(names, protected_name)) {
        try {
            raise(PyExc_ValueError,
                  "'protected' column name from bias_params is not                              found in the "
                  "dataset");
        } catch (py::error_already_set& e) {
            add_note(e, [&] {
                return py::str("BiasParams.protected is {!r} ({}); the dataset's columns are {}")
                    .format(protected_name, py::type::of(protected_name).attr("__name__"),
                            shown_texts(names.attr("ravel")().attr("tolist")()));
            });
            throw;
        }
    }
    if (has_name(py::make_tuple(label_name), protected_name))
        raise_with(PyExc_ValueError,
                   py::str("'protected' column {!r} from bias_params is the label column: the protected attribute "
                           "must be another column of the dataset")
                       .format(protected_name));
    return protected_name;
}

// The frame with its column names in text form, the form in which the loader's column
// lists hold them: integer names (read_csv(header=None)) would otherwise be missed by
// the guess of the column kinds and by the transforms' look-ups by name. A shallow copy,
// so that the caller's frame keeps its names and no data is copied.
py::object text_named(py::object data) {
    if (!py::isinstance(data, global("pd").attr("DataFrame"))) return data;
    py::object columns = data.attr("columns");
    bool all_text = true;
    for (py::handle name : columns) all_text = all_text && py::isinstance<py::str>(name);
    if (all_text) return data;
    py::object renamed = data.attr("copy")(py::arg("deep") = false);
    renamed.attr("columns") =
        global("np").attr("asarray")(columns.attr("values"), py::arg("dtype") = import("builtins").attr("str"));
    return renamed;
}

// Runs the transforms over the table in turn; returns the encoder of the last one
// (None without transforms).
py::object apply_transforms(Table& t, py::handle transforms, py::handle bias_params) {
    py::object encoder = py::none();
    if (transforms.is_none()) return encoder;
    for (py::handle transform : transforms) {
        auto result = unpack(transform.attr("encode")(py::arg("data") = t.data, py::arg("cat_col") = t.cat,
                                                      py::arg("cont_col") = t.cont,
                                                      py::arg("bias_params") = bias_params),
                             2);
        t.data = result[0];
        encoder = result[1];
    }
    return encoder;
}

// The bias question in the encoder's codes.
py::object encoded_bias_params(py::handle encoder, py::handle bias_params, py::handle protected_name,
                               py::handle label, py::handle cat_col) {
    auto encoded = [&](py::handle column, const char* field) {
        return encoded_value(encoder, column, bias_params.attr(field), field, cat_col);
    };
    py::object privileged = encoded(protected_name, "privileged");
    py::object unprivileged = encoded(protected_name, "unprivileged");
    py::object positive = encoded(label, "positive_outcome_label");
    py::object negative = encoded(label, "negative_outcome_label");
    return global("BiasParams")(protected_name, privileged, unprivileged, positive, negative);
}

// The row positions of the training, validation and test parts, as index arrays;
// sets the loader's splits. Given position lists are taken as they are, shares are
// split by the module's split_dataset.
std::array<py::object, 3> split_indices(py::handle self, py::handle data, py::handle train_valid_test_splits) {
    py::object positions;
    if (train_valid_test_splits.is_none()) {
        py::list splits;
        for (double s : {0.6, 0.2, 0.2}) splits.append(s);
        self.attr("splits") = splits;
        positions = global("split_dataset")(data, self.attr("splits"), self.attr("random_seed"));
    } else if (py::isinstance<py::list>(train_valid_test_splits[py::int_(0)])) {
        auto rows = unpack(train_valid_test_splits, 3);
        const std::size_t train = py::len(rows[0]), valid = py::len(rows[1]), test = py::len(rows[2]);
        const std::size_t total_records = train + valid + test;
        if (total_records == 0) raise(PyExc_ZeroDivisionError, "division by zero");
        py::list splits;
        for (std::size_t part : {train, valid, test}) splits.append(share(part, total_records));
        self.attr("splits") = splits;
        positions = py::make_tuple(rows[0], rows[1], rows[2]);
    } else {
        self.attr("splits") = train_valid_test_splits[full_slice()];
        positions = global("split_dataset")(data, train_valid_test_splits, self.attr("random_seed"));
    }
    // Converted to index arrays at once: the position tuples hold one Python int per
    // row, several times the size of the arrays, and are not needed afterwards.
    auto parts = unpack(positions, 3);
    positions = py::none();
    std::array<py::object, 3> indices;
    for (int p = 0; p < 3; ++p) indices[p] = row_index(parts[p]);
    return indices;
}

// Column `at` (named `name`) removed from the table and from the name lists.
void drop_column(Table& t, py::handle name, py::handle at) {
    py::object np = global("np");
    t.data = np.attr("delete")(t.data, at, py::arg("axis") = 1);
    t.names = np.attr("delete")(t.names, at);
    if (has_name(t.cat, name)) t.cat = remove_first(t.cat, name);
    if (has_name(t.cont, name)) t.cont = remove_first(t.cont, name);
}

// Builds the initial dataset from the training and validation parts and keeps the
// test part; the table is released before the dataset's copies are made.
void store_parts(py::handle self, Table& t, py::object& labels, py::object& protected_values,
                 const std::array<py::object, 3>& indices, py::handle name) {
    py::object selected[3][3];  // [part][x, y, protected]
    for (int p = 0; p < 3; ++p) {
        const py::object& index = indices[p];
        selected[p][0] = t.data[index];
        selected[p][1] = labels[index];
        selected[p][2] = protected_values[index];
    }
    t.data = py::none();
    labels = py::none();
    protected_values = py::none();

    py::dict col;
    col["features_col"] = t.names;
    col["cat_col"] = t.cat;
    col["cont_col"] = t.cont;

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

void load(py::object self, py::object data, py::object label, py::object names_col, py::object cat_col,
          py::object cont_col, py::object bias_params, py::object train_valid_test_splits, py::object transforms,
          py::object random_seed, py::object name) {
    Table t;
    t.data = std::move(data);
    t.names = checked_names(self, t.data, label, names_col);
    t.data = text_named(std::move(t.data));
    py::object label_name = self.attr("label");
    set_column_kinds(t, cat_col, cont_col);
    py::object protected_name = checked_protected(bias_params, t.names, label_name);
    table_checks::warn_repeated_values(bias_params);
    self.attr("random_seed") = random_seed;

    py::object encoder = apply_transforms(t, transforms, bias_params);
    self.attr("encoder") = encoder;
    py::object in_force = encoder.is_none()
                              ? bias_params
                              : encoded_bias_params(encoder, bias_params, protected_name, label_name, t.cat);
    self.attr("bias_params") = in_force;

    t.data = table_array::loaded_array(t.data, t.cont, label_name, protected_name);
    self.attr("splits") = py::none();
    std::array<py::object, 3> indices = split_indices(self, t.data, train_valid_test_splits);

    // Both columns are copied out of the table so that the whole-table array they
    // come from can be released at the first column removal below.
    py::object protected_name_now = self.attr("bias_params").attr("protected");
    py::object protected_at = first_position(t.names, protected_name_now);
    py::object protected_values = t.data[py::make_tuple(full_slice(), protected_at)].attr("copy")();
    py::object labels = t.data[py::make_tuple(full_slice(), first_position(t.names, label_name))].attr("copy")();
    table_checks::warn_other_label_values(labels, label_name, in_force, bias_params, encoder, label_name);
    drop_column(t, protected_name_now, protected_at);
    drop_column(t, label_name, first_position(t.names, label_name));

    store_parts(self, t, labels, protected_values, indices, name);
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
        if (filepath.equal(py::str("")))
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
    global.bind(m);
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
                [](py::object self) -> py::object { return py::iter(self.attr("repaired_datasets")); })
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
