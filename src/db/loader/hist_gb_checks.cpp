// HistGradientBoostingClassifier: its predictors walk structured node arrays in
// native code (child indices, feature indices, rows of category bitsets), with the
// categories its bin mapper knows; its loss turns raw predictions into probabilities.
#include "db/loader/checks.hpp"
#include "db/loader/estimator_checks.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace ruvo {
namespace loader {
namespace {

// Module path of the histogram predictors, handed to hist_class to fetch TreePredictor for the
// exact-class check of every predictor.
const char* kPredictor = "sklearn.ensemble._hist_gradient_boosting.predictor";

// Imports the module and returns the named attribute, so callers can compare a state's objects
// against the exact library classes.
py::object hist_class(const char* module, const char* name) { return import(module).attr(name); }

// Requires a 2-D uint32 array whose rows are eight words, which is 256 bits, one per byte value,
// and returns its row count. For example, shape (5, 8) gives 5 and shape (5, 4) fails.
long long rows_of(py::handle bitsets, const char* what) {
    py::object checked = ndarray_of(bitsets, "uint32", 2, what);
    // A category (a byte) picks one of eight 32-bit words.
    if (py::cast<long long>(checked.attr("shape")[py::int_(1)]) != 8) fail(std::string(what) + " are not 8 words wide");
    return py::cast<long long>(checked.attr("shape")[py::int_(0)]);
}

// Reads one record field by copying its bytes. Fields of a packed structured dtype need not be
// aligned for T, and memcpy reads them without a misaligned or aliasing access.
template <typename T>
T field(const char* node, Py_ssize_t offset) {
    T value;
    std::memcpy(&value, node + offset, sizeof value);
    return value;
}

// A predictor's nodes: children after their parent, one parent each, features
// below `features` (when known) and categorical splits on `categorical` features
// (when known) with a bitset row in both bitset arrays.
void check_predictor(py::handle predictor, long long features, const std::vector<char>* categorical) {
    const char* what = "a histogram gradient boosting tree";
    // All three arrays must be present before any is read, since the walk below indexes the two
    // bitset arrays through each node's bitset_idx.
    for (const char* name : {"nodes", "binned_left_cat_bitsets", "raw_left_cat_bitsets"})
        if (!own(predictor, name)) fail(std::string(what) + "'s " + name + " is missing");
    Found nodes = own(predictor, "nodes");
    py::object layout = import("sklearn.ensemble._hist_gradient_boosting.common").attr("PREDICTOR_RECORD_DTYPE");
    // The walk reads raw bytes, so the nodes must be a 1-D, C-contiguous array of exactly the
    // library's record dtype, holding at least one node so that the root at index 0 exists.
    if (!is_ndarray(nodes) || py::cast<int>(nodes->attr("ndim")) != 1 || !equal(nodes->attr("dtype"), layout) ||
        !py::bool_(nodes->attr("flags").attr("c_contiguous")) || py::len(nodes) < 1)
        fail(std::string(what) + "'s nodes have the wrong type, layout or count");
    // A bitset index must be valid in both arrays, so the smaller row count bounds it. With 4
    // binned rows and 3 raw rows, indices must be below 3.
    long long bitset_rows = std::min(rows_of(own(predictor, "binned_left_cat_bitsets"), "a tree's binned bitsets"),
                                     rows_of(own(predictor, "raw_left_cat_bitsets"), "a tree's raw bitsets"));
    // Each dtype field maps to (dtype, offset, ...), and index 1 is its byte offset. The walk
    // therefore follows the layout actually in use rather than fixed numbers.
    py::dict fields = layout.attr("fields");
    auto offset = [&](const char* name) { return py::cast<Py_ssize_t>(fields[name][py::int_(1)]); };
    const Py_ssize_t feature_at = offset("feature_idx"), left_at = offset("left"), right_at = offset("right"),
                     leaf_at = offset("is_leaf"), categorical_at = offset("is_categorical"),
                     bitset_at = offset("bitset_idx");
    const long long count = static_cast<long long>(py::len(nodes));
    // Charges one unit per node before the walk, so its cost is accounted whatever the nodes hold.
    charge(static_cast<size_t>(count));
    Py_buffer view;
    if (PyObject_GetBuffer(nodes->ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    // Records are equally spaced in a contiguous view, so the stride is the record size. For
    // example, 3 nodes in 120 bytes gives 40.
    const Py_ssize_t stride = view.len / count;
    const char* base = static_cast<const char*>(view.buf);
    // Marks nodes already claimed as a child. The root starts marked because nothing points to it.
    std::vector<char> parented(static_cast<size_t>(count), 0);
    parented[0] = 1;
    std::string problem;
    // Problems are recorded rather than raised inside the loop, so the buffer view is always
    // released before fail runs. The loop stops at the first problem.
    for (long long i = 0; problem.empty() && i < count; ++i) {
        const char* node = base + i * stride;
        // Children must sit at higher indices than their parent, so every possible parent of node
        // i has been visited by now. A node still unmarked has no parent.
        if (!parented[static_cast<size_t>(i)]) problem = "do not form a tree (a node without one parent)";
        unsigned char leaf = field<unsigned char>(node, leaf_at), cat = field<unsigned char>(node, categorical_at);
        // The flags are single bytes read as booleans, so only 0 and 1 are accepted.
        if (leaf > 1 || cat > 1) problem = "hold flags other than 0 and 1";
        // Leaves carry no children, feature or bitset to check.
        if (!problem.empty() || leaf) continue;
        unsigned int left = field<unsigned int>(node, left_at), right = field<unsigned int>(node, right_at);
        unsigned int feature = field<unsigned int>(node, feature_at);
        // Children strictly after their parent, inside the array and distinct also rule out
        // cycles. A node 2 with left 2 fails, and a node 0 with left 1 and right 1 fails.
        if (left <= i || right <= i || left >= count || right >= count || left == right) {
            problem = "point outside the tree";
            continue;
        }
        // A child already marked would have a second parent, or would be the root.
        if (parented[left] || parented[right]) problem = "do not form a tree (a node without one parent)";
        parented[left] = parented[right] = 1;
        // A negative `features` means the feature count is unknown, as in check_tree_predictor,
        // and the bound is skipped.
        if (features >= 0 && feature >= features) problem = "split on features the model does not have";
        // A categorical split's bitset row must exist in both arrays. When the bin mapper's flags
        // are given, its feature must also be one that the mapper calls categorical.
        if (cat && (field<unsigned int>(node, bitset_at) >= bitset_rows ||
                    (categorical && (feature >= categorical->size() || !(*categorical)[feature]))))
            problem = "split on categories outside their bitsets or on a feature that is not categorical";
    }
    PyBuffer_Release(&view);
    if (!problem.empty()) fail(std::string(what) + "'s nodes " + problem);
}

// The loss of a classifier: binomial for two classes, multinomial for more, with its
// own native loss and link.
void check_hist_loss(py::handle loss, long long classes) {
    // The class's full dotted name, compared as text so that a subclass never passes as either
    // loss.
    const std::string kind = type_name(loss);
    bool binomial = kind == "sklearn._loss.loss.HalfBinomialLoss";
    // When the class count is known (above 0), binomial goes with exactly two classes. For
    // example, 3 classes with HalfBinomialLoss fails, and 2 classes with HalfMultinomialLoss
    // fails.
    if ((!binomial && kind != "sklearn._loss.loss.HalfMultinomialLoss") || (classes > 0 && binomial != (classes == 2)))
        fail("a " + kind + " computes with another loss than its classes ask");
    Found closs = own(loss, "closs"), link = own(loss, "link"), n = own(loss, "n_classes");
    // The native loss and the link must be the exact classes that belong to the chosen kind,
    // binomial or multinomial.
    py::object native = import("sklearn._loss._loss").attr(binomial ? "CyHalfBinomialLoss" : "CyHalfMultinomialLoss");
    py::object linked = import("sklearn._loss.link").attr(binomial ? "LogitLink" : "MultinomialLogit");
    if (!closs || !is_exact(closs, native) || !link || !is_exact(link, linked))
        fail("a " + kind + " computes with another loss or link");
    if (!n) fail("a " + kind + "'s class count does not match");
    long long count = stated_count(n, 2, "a " + kind + "'s class count");
    // The stated count must match the known classes, and a binomial loss must state 2 even when
    // the classes are unknown.
    if ((classes > 0 && count != classes) || (binomial && count != 2))
        fail("a " + kind + "'s class count does not match");
    py::object interval = import("sklearn._loss.link").attr("Interval");
    // Both intervals must be exact Interval objects, not subclasses or other values.
    for (const char* name : {"interval_y_true", "interval_y_pred"}) {
        Found value = own(loss, name);
        if (!value || !is_exact(value, interval)) fail("a " + kind + "'s " + name + " is not an Interval");
    }
}

}  // namespace

// A predictor met on its own: its feature count and categorical flags are unknown, so only the
// tree's own shape and bitset bounds are checked.
void check_tree_predictor(py::handle predictor) { check_predictor(predictor, -1, nullptr); }

void check_loss_object(py::handle loss) {
    const std::string kind = type_name(loss);
    // rfind at position 0 tests for the prefix. These losses pass 0 classes, so only their
    // internal consistency is checked.
    if (kind.rfind("sklearn._loss.loss.", 0) == 0) return check_hist_loss(loss, 0);
    // Gradient boosting's losses hold their tree count K only.
    Found k = own(loss, "K");
    // A missing K fails here before stated_count reads it.
    if (!k) fail("a " + kind + "'s K is not a tree count");
    stated_count(k, 1, "a " + kind + "'s K");
}

// __pyx_unpickle_CyX(CyX, checksum, ()): the stateless native losses, made as
// Cython makes them.
void check_cython_unpickle_args(py::handle callable, py::handle args) {
    // Takes the arguments as a tuple. The callable's name after the prefix names the class looked
    // up in sklearn._loss._loss, so __pyx_unpickle_CyHalfBinomialLoss looks up CyHalfBinomialLoss.
    py::tuple a = py::reinterpret_borrow<py::tuple>(args);
    std::string name = py::str(callable.attr("__name__"));
    const std::string prefix = "__pyx_unpickle_";
    py::object cls = import("sklearn._loss._loss").attr(name.substr(prefix.size()).c_str());
    // Accepts only (that exact class, an int checksum, an empty tuple), so the call carries no
    // state to set.
    if (a.size() != 3 || a[0].ptr() != cls.ptr() || !is_int(a[1]) || !PyTuple_CheckExact(a[2].ptr()) ||
        PyTuple_GET_SIZE(a[2].ptr()) != 0)
        fail("it makes a " + name.substr(prefix.size()) + " other than Cython does");
}

// Bins: one threshold array per feature, at most 255 non-missing bins, the last bin
// (n_bins - 1) for missing values, and categories that fit a byte.
void check_bin_mapper(py::handle mapper) {
    Found thresholds = own(mapper, "bin_thresholds_");
    // A mapper without thresholds is unfitted and holds nothing to check.
    if (!thresholds) return;
    Found bins = own(mapper, "n_bins");
    // Up to 255 non-missing bins plus the missing bin gives at most 256. The lower bound 3 is
    // required as well.
    if (!bins || !is_int(bins) || !is_number(bins) || py::cast<long long>(bins) < 3 || py::cast<long long>(bins) > 256)
        wrong(mapper, "n_bins is not between 3 and 256");
    long long n_bins = py::cast<long long>(bins);
    Found missing = own(mapper, "missing_values_bin_idx_");
    // The missing bin must be the last one. With n_bins 256, its index must be 255.
    if (!missing || !is_number(missing) || py::cast<long long>(missing) != n_bins - 1)
        wrong(mapper, "missing_values_bin_idx_ is not its last bin");
    py::object counts = ndarray_of(own(mapper, "n_bins_non_missing_"), "uint32", 1, "a _BinMapper's bin counts");
    py::object categorical = ndarray_of(own(mapper, "is_categorical_"), "uint8", 1, "a _BinMapper's categorical flags");
    size_t features = py::len(counts);
    // There must be one threshold array, one count and one flag per feature, and the thresholds
    // must sit in an exact list.
    if (!PyList_CheckExact(thresholds->ptr()) || py::len(thresholds) != features || py::len(categorical) != features)
        wrong(mapper, "bin thresholds, counts and categorical flags do not match");
    // Charges one unit per feature before the per-feature loop.
    charge(features);
    // Reads counts and flags as Python ints once, rather than indexing the arrays element by
    // element.
    py::list count_list = counts.attr("tolist")(), flags = categorical.attr("tolist")();
    for (size_t f = 0; f < features; ++f) {
        py::object values = ndarray_of((*thresholds)[py::int_(f)], "float64", 1, "a _BinMapper's thresholds");
        long long count = py::cast<long long>(count_list[f]), flag = py::cast<long long>(flags[f]);
        long long size = static_cast<long long>(py::len(values));
        // Each feature's non-missing bins and thresholds must fit the non-missing bins. With
        // n_bins 256, up to 255 of each are allowed.
        if (count > n_bins - 1 || flag > 1 || size > n_bins - 1)
            wrong(mapper, "bins do not fit its bin count");
        // A categorical feature's thresholds hold its categories: integers from 0 to 255, tested
        // by equality with their floor. A value of 3.5 or 256 fails.
        if (flag && (!all_of(values.attr("__ge__")(0)) || !all_of(values.attr("__le__")(255)) ||
                     !all_of(np().attr("equal")(values, np().attr("floor")(values)))))
            wrong(mapper, "categories are not integers from 0 to 255");
    }
}

void check_hist_gradient_boosting(py::handle hgb) {
    Found predictors = own(hgb, "_predictors");
    // A model without _predictors is unfitted and is not checked further.
    if (!predictors) return;
    check_no_warm_start(hgb);
    // Fit deletes the flag that has predict take its samples as already binned.
    if (own(hgb, "_in_fit")) wrong(hgb, "_in_fit is set on a fitted model");
    long long classes = class_count(hgb);
    if (classes < 2) wrong(hgb, "classes_ hold fewer than two classes");
    // Two classes share one tree per iteration, while more classes need one tree each. So 2
    // classes gives 1, and 3 classes gives 3.
    long long per_iteration = classes == 2 ? 1 : classes;
    Found trees = own(hgb, "n_trees_per_iteration_");
    if (!trees || !is_number(trees) || py::cast<long long>(trees) != per_iteration)
        wrong(hgb, "n_trees_per_iteration_ does not match its classes");
    Found features = own(hgb, "n_features_in_"), n_features = own(hgb, "_n_features");
    // Both counts must be ints and must be equal. Width then bounds every split's feature index.
    if (!features || !is_int(features) || !n_features || !is_int(n_features) || !equal(features, n_features))
        wrong(hgb, "feature counts do not match");
    long long width = py::cast<long long>(features);
    Found mapper = own(hgb, "_bin_mapper");
    if (!mapper || !is_exact(mapper, hist_class("sklearn.ensemble._hist_gradient_boosting.binning", "_BinMapper")) ||
        !own(mapper, "bin_thresholds_"))
        wrong(hgb, "_bin_mapper is not a fitted _BinMapper");
    // The mapper's flags, one per feature, decide which features a categorical split may use in
    // every tree.
    py::list flags = own(mapper, "is_categorical_")->attr("tolist")();
    if (static_cast<long long>(flags.size()) != width) wrong(hgb, "bin mapper does not match its feature count");
    std::vector<char> categorical;
    for (py::handle flag : flags) categorical.push_back(py::cast<long long>(flag) != 0);
    Found mine = own(hgb, "is_categorical_");
    // is_categorical_ may be absent or None. Otherwise it must be a boolean array with one entry
    // per feature.
    if (mine && !mine->is_none() &&
        (!is_ndarray(mine) || kind_of(mine) != 'b' || static_cast<long long>(py::len(mine)) != width))
        wrong(hgb, "is_categorical_ does not match its feature count");
    py::object baseline = ndarray_of(own(hgb, "_baseline_prediction"), "float64", 2, "a baseline prediction");
    // One raw baseline per tree of an iteration. For example, 3 classes needs shape (1, 3).
    if (!equal(baseline.attr("shape"), py::make_tuple(1, per_iteration)))
        wrong(hgb, "_baseline_prediction does not match its classes");
    Found loss = own(hgb, "_loss");
    if (!loss) wrong(hgb, "_loss is missing");
    check_hist_loss(loss, classes);
    if (!PyList_CheckExact(predictors->ptr())) wrong(hgb, "_predictors is not a list");
    // Its fit stops before max_iter iterations only when it ran early stopping, which
    // early_stopping turns on or off or, left 'auto', the sample count decides.
    auto flag = [](const Found& value) {
        // A Python bool or numpy bool_ becomes 0 or 1. Anything else, including 'auto' or an
        // absent attribute, becomes -1.
        if (value && (PyBool_Check(value->ptr()) || is_exact(value, np().attr("bool_")))) return int(py::bool_(*value));
        return -1;
    };
    int stopping = flag(own(hgb, "do_early_stopping_")), asked = flag(own(hgb, "early_stopping"));
    // do_early_stopping_ must be a boolean. An explicit boolean early_stopping must agree with it,
    // while 'auto' is left unchecked.
    if (stopping < 0 || (asked >= 0 && asked != stopping))
        wrong(hgb, "do_early_stopping_ does not match its early_stopping");
    // The number of iterations is compared with max_iter. With early stopping on, the comparison
    // is Stated::NoSmaller; otherwise the two must be equal.
    check_fitted_count(hgb, "max_iter", static_cast<long long>(py::len(predictors)),
                       stopping == 1 ? Stated::NoSmaller : Stated::Equal, "_predictors");
    py::object predictor_type = hist_class(kPredictor, "TreePredictor");
    // Charges one unit per iteration before walking them.
    charge(py::len(predictors));
    for (py::handle iteration : *predictors) {
        // Every iteration must be an exact list holding exactly the per-iteration number of
        // predictors.
        if (!PyList_CheckExact(iteration.ptr()) || static_cast<long long>(py::len(iteration)) != per_iteration)
            wrong(hgb, "predictors are not one per class and iteration");
        for (py::handle predictor : iteration) {
            if (!is_exact(predictor, predictor_type)) wrong(hgb, "predictor is not a TreePredictor");
            // Here the feature width and categorical flags are known, so each tree gets the full
            // check.
            check_predictor(predictor, width, &categorical);
        }
    }
}

}  // namespace loader
}  // namespace ruvo
