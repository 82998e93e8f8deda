// States of scikit-learn's native trees, checked before scikit-learn walks them.
#include "db/loader/checks.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ruvo {
namespace loader {

// Tree(n_features, n_classes, n_outputs) reads n_classes[k] for every output.
void check_tree_args(py::handle args) {
    // The arguments are taken as a three-item tuple in Tree's order: feature count, class counts,
    // output count. Both counts must be stated and at least 1.
    py::tuple a = tuple_of(args, 3, "a decision tree's arguments");
    stated_count(a[0], 1, "a decision tree's feature count");
    long long outputs = stated_count(a[2], 1, "a decision tree's output count");
    py::object classes = ndarray_of(a[1], "intp", 1, "a decision tree's class counts");
    // There must be one class count per output, each at least 1. For example, two outputs need two
    // counts such as [2, 3]; [2] or [0, 3] is refused.
    if (py::len(classes) != static_cast<size_t>(outputs) || !all_of(classes.attr("__ge__")(1)))
        fail("a decision tree's class counts do not match its outputs");
    // Each class count is also capped by stated_limit(), so a stated count can never exceed what
    // the row has paid for.
    if (!all_of(classes.attr("__le__")(stated_limit())))
        fail("a decision tree's class count is larger than its row accounts for");
}

// Predicting walks the nodes from the root by the child indices and reads the
// feature of each split: every index must lie inside the arrays, and children
// after their parent (so that every walk ends). Every node but the root has one
// parent (a shared child makes walks over all paths exponential), and no path is
// deeper than max_depth (decision_path writes each sample's path into max_depth + 1
// slots).
void check_tree_state(py::handle tree, py::handle state) {
    if (!PyDict_CheckExact(state.ptr())) fail("a decision tree's state has the wrong form");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    for (const char* key : {"max_depth", "node_count", "nodes", "values"})
        if (!d.contains(key)) fail("a decision tree's state has the wrong form");
    // At least one node is required, so depth[0] below always exists and the stride division never
    // divides by zero.
    long long count = int_in(d["node_count"], 1, 1LL << 40, "a decision tree's node count");
    long long max_depth = stated_count(d["max_depth"], 0, "a decision tree's depth");
    py::object nodes = d["nodes"];
    py::object node_dtype = import("sklearn.tree._tree").attr("NODE_DTYPE");
    // The buffer walk below relies on every one of these: an exact ndarray, one-dimensional,
    // NODE_DTYPE records, C-contiguous and one record per node.
    if (Py_TYPE(nodes.ptr()) != reinterpret_cast<PyTypeObject*>(known("numpy", "ndarray").ptr()) ||
        py::cast<int>(nodes.attr("ndim")) != 1 || !equal(nodes.attr("dtype"), node_dtype) ||
        !py::bool_(nodes.attr("flags").attr("c_contiguous")) || py::len(nodes) != static_cast<size_t>(count))
        fail("a decision tree's nodes have the wrong type, layout or count");
    py::object values = ndarray_of(d["values"], "float64", 3, "a decision tree's values");
    // The values must be node count by the outputs and widest class count that the tree took from
    // its checked arguments.
    py::tuple expected = py::make_tuple(count, tree.attr("n_outputs"), tree.attr("max_n_classes"));
    if (!equal(values.attr("shape"), expected)) fail("a decision tree's values do not match its nodes");
    // NODE_DTYPE starts with left_child, right_child and feature (intp each).
    long long features = py::cast<long long>(tree.attr("n_features"));
    // One unit is charged per node before the walk visits each node once.
    charge(static_cast<size_t>(count));
    Py_buffer view;
    if (PyObject_GetBuffer(nodes.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    // The buffer must hold exactly count records of NODE_DTYPE's size. If not, ok stays false, the
    // loop never runs and the nodes are refused.
    bool ok = view.len == count * static_cast<Py_ssize_t>(py::cast<long long>(node_dtype.attr("itemsize")));
    bool tree_shaped = true, shallow = true;
    const char* base = static_cast<const char*>(view.buf);
    Py_ssize_t stride = ok ? view.len / count : 0;
    // A depth of -1 marks a node that no parent has reached yet.
    std::vector<long long> depth(ok ? static_cast<size_t>(count) : 0, -1);
    if (ok) depth[0] = 0;
    for (long long i = 0; ok && tree_shaped && i < count; ++i) {
        Py_intptr_t node[3];
        // This copies the record's first three intp fields (left, right, feature). memcpy keeps
        // the read independent of the buffer's alignment.
        std::memcpy(node, base + i * stride, sizeof node);
        // A leaf has both children -1. An inner node's children must lie after it and below count,
        // and its feature must be in [0, n_features). For example, node 0 with children 1 and 2
        // passes, but a child index of 0 or count fails.
        bool leaf = node[0] == -1 && node[1] == -1;
        ok = leaf || (node[0] > i && node[0] < count && node[1] > i && node[1] < count && node[2] >= 0 &&
                      node[2] < features);
        // Children come after their parent, so every parent is seen before its children.
        tree_shaped = depth[static_cast<size_t>(i)] >= 0;
        // Leaves add no children, and the loop itself stops at the first bad or unreached node.
        if (!ok || leaf || !tree_shaped) continue;
        for (Py_intptr_t child : {node[0], node[1]}) {
            // A child that already has a depth has a second parent. Each child sits one below its
            // parent; with max_depth 2, a child at depth 3 clears shallow, but the walk goes on.
            tree_shaped = tree_shaped && depth[static_cast<size_t>(child)] < 0;
            depth[static_cast<size_t>(child)] = depth[static_cast<size_t>(i)] + 1;
            shallow = shallow && depth[static_cast<size_t>(child)] <= max_depth;
        }
    }
    // The view is released before any fail, so a refusal never leaves the buffer held.
    PyBuffer_Release(&view);
    if (!ok) fail("a decision tree's nodes point outside the tree or its features");
    if (!tree_shaped) fail("a decision tree's nodes do not form a tree (a node without one parent)");
    if (!shallow) fail("a decision tree's nodes are deeper than its max_depth");
}

// KDTree / BallTree: queries descend to nodes 2i+1 and 2i+2 below every inner
// node, take the index range of each node out of idx_array, and the sample of
// each index out of data.
void check_neighbour_tree_state(py::handle tree, py::handle state) {
    // The tuple holds data, idx_array, node_data, node_bounds, leaf size, level count, node count,
    // four counters, metric and sample weights, in that order.
    py::tuple s = tuple_of(state, 13, "a neighbour tree's state");
    py::object data = ndarray_of(s[0], "float64", 2, "a neighbour tree's data");
    long long samples = py::cast<long long>(data.attr("shape")[py::int_(0)]);
    long long features = py::cast<long long>(data.attr("shape")[py::int_(1)]);
    py::object idx = ndarray_of(s[1], "intp", 1, "a neighbour tree's index array");
    // The index array must have one index per sample, each in [0, samples).
    if (py::len(idx) != static_cast<size_t>(samples) || !all_of(idx.attr("__ge__")(0)) ||
        !all_of(idx.attr("__lt__")(samples)))
        fail("a neighbour tree's index array points outside its data");
    py::object node_data = s[2];
    // The layout comes from the tree class's own module, so each tree type is checked against its
    // own NodeData.
    std::string module = py::str(py::type::of(tree).attr("__module__"));
    py::object layout = import(module.c_str()).attr("NodeData");
    if (Py_TYPE(node_data.ptr()) != reinterpret_cast<PyTypeObject*>(known("numpy", "ndarray").ptr()) ||
        py::cast<int>(node_data.attr("ndim")) != 1 || !equal(node_data.attr("dtype"), layout) ||
        !py::bool_(node_data.attr("flags").attr("c_contiguous")))
        fail("a neighbour tree's nodes have the wrong type or layout");
    int_in(s[4], 1, 1LL << 40, "a neighbour tree's leaf size");
    long long levels = int_in(s[5], 1, 40, "a neighbour tree's level count");
    long long nodes = int_in(s[6], 1, 1LL << 40, "a neighbour tree's node count");
    // The node count must be that of a complete binary tree: 3 levels mean 7 nodes.
    if (nodes != (1LL << levels) - 1 || py::len(node_data) != static_cast<size_t>(nodes))
        fail("a neighbour tree's node count does not match its levels");
    py::object bounds = ndarray_of(s[3], "float64", 3, "a neighbour tree's node bounds");
    // KDTree keeps two bound rows per node; any other tree keeps one.
    long long rows = std::string(py::str(py::type::of(tree).attr("__name__"))) == "KDTree" ? 2 : 1;
    if (!equal(bounds.attr("shape"), py::make_tuple(rows, nodes, features)))
        fail("a neighbour tree's node bounds do not match its nodes");
    py::object start = node_data["idx_start"], end = node_data["idx_end"], is_leaf = node_data["is_leaf"];
    py::object index = np().attr("arange")(nodes);
    // An inner node i needs 2i+2 inside the tree. With 7 nodes, node 2 passes (6 < 7) but node 3
    // must be a leaf (8 ≥ 7).
    py::object inner_ok = is_leaf.attr("__ne__")(0).attr("__or__")(
        index.attr("__mul__")(2).attr("__add__")(2).attr("__lt__")(nodes));
    // Each node's index range must satisfy 0 ≤ start ≤ end ≤ samples.
    py::object range_ok = start.attr("__ge__")(0).attr("__and__")(start.attr("__le__")(end)).attr("__and__")(
        end.attr("__le__")(samples));
    if (!all_of(inner_ok.attr("__and__")(range_ok)))
        fail("a neighbour tree's nodes point outside the tree or its data");
    // The four counters only need to be integers.
    for (int i = 7; i < 11; ++i) as_int(s[i], "a neighbour tree's counter");
    py::object metric = s[11];
    // The metric must be exactly EuclideanDistance; a subclass is refused.
    if (!is_exact(metric, known("sklearn.metrics._dist_metrics", "EuclideanDistance")))
        fail("a neighbour tree's metric is not Euclidean");
    // Sample weights are optional; when present there is one per sample.
    if (!s[12].is_none()) {
        py::object weight = ndarray_of(s[12], "float64", 1, "a neighbour tree's sample weights");
        if (py::len(weight) != static_cast<size_t>(samples))
            fail("a neighbour tree's sample weights do not match its data");
    }
}

// A distance metric's state is a float, a one-dimensional float64 vector and a two-dimensional
// float64 matrix.
void check_distance_state(py::handle state) {
    py::tuple s = tuple_of(state, 3, "a distance metric's state");
    if (!PyFloat_Check(s[0].ptr())) fail("a distance metric's state has the wrong form");
    ndarray_of(s[1], "float64", 1, "a distance metric's vector");
    ndarray_of(s[2], "float64", 2, "a distance metric's matrix");
}

}  // namespace loader
}  // namespace ruvo
