// XGBoost boosters: their model bytes, checked before XGBoost reads them.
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

// and each tree's node arrays must point inside the tree and the features.
class Ubjson {
public:
    Ubjson(const unsigned char* data, size_t size) : data_(data), size_(size) {}

    // The decoded document, or None when the bytes are not one well-formed object.
    py::object document() {
        if (size_ < 1 || data_[0] != '{') return py::none();
        pos_ = 1;
        py::object doc;
        if (!container('}', 0, doc) || pos_ != size_) return py::none();
        return doc;
    }

private:
    const unsigned char* data_;
    size_t size_;
    size_t pos_ = 0;

    bool skip(size_t n) {
        if (n > size_ - pos_) return false;
        pos_ += n;
        return true;
    }
    static int fixed_size(unsigned char marker) {
        switch (marker) {
            case 'Z': case 'N': case 'T': case 'F': return 0;
            case 'i': case 'U': case 'C': return 1;
            case 'I': return 2;
            case 'l': case 'd': return 4;
            case 'L': case 'D': return 8;
            default: return -1;
        }
    }
    // numpy's name of a fixed-size UBJSON type (big-endian).
    static const char* numpy_type(unsigned char marker) {
        switch (marker) {
            case 'i': return "i1";
            case 'U': case 'C': return "u1";
            case 'I': return ">i2";
            case 'l': return ">i4";
            case 'L': return ">i8";
            case 'd': return ">f4";
            case 'D': return ">f8";
            default: return nullptr;
        }
    }
    bool integer(long long& value) {
        if (pos_ >= size_) return false;
        unsigned char marker = data_[pos_++];
        int width = marker == 'U' || marker == 'i' ? 1 : marker == 'I' ? 2 : marker == 'l' ? 4 : marker == 'L' ? 8 : 0;
        if (width == 0 || width > static_cast<int>(size_ - pos_)) return false;
        unsigned long long raw = 0;
        for (int i = 0; i < width; ++i) raw = (raw << 8) | data_[pos_ + i];
        pos_ += width;
        if (marker == 'U') value = static_cast<long long>(raw);
        else if (width == 1) value = static_cast<signed char>(raw);
        else if (width == 2) value = static_cast<short>(raw);
        else if (width == 4) value = static_cast<int>(raw);
        else value = static_cast<long long>(raw);
        return true;
    }
    bool text(py::object& out) {
        long long n;
        if (!integer(n) || n < 0 || static_cast<unsigned long long>(n) > size_ - pos_) return false;
        out = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(data_ + pos_), static_cast<Py_ssize_t>(n), nullptr));
        pos_ += static_cast<size_t>(n);
        return static_cast<bool>(out);
    }
    bool value(unsigned char marker, int depth, py::object& out) {
        int fixed = fixed_size(marker);
        if (fixed >= 0) {
            if (static_cast<size_t>(fixed) > size_ - pos_) return false;
            if (const char* type = numpy_type(marker))
                out = np().attr("frombuffer")(py::bytes(reinterpret_cast<const char*>(data_ + pos_), fixed), type)
                          .attr("__getitem__")(0).attr("item")();
            else
                out = marker == 'T'   ? py::object(py::bool_(true))
                      : marker == 'F' ? py::object(py::bool_(false))
                                      : py::none();
            pos_ += static_cast<size_t>(fixed);
            return true;
        }
        if (marker == 'S' || marker == 'H') return text(out);
        if (marker == '[') return container(']', depth + 1, out);
        if (marker == '{') return container('}', depth + 1, out);
        return false;
    }
    bool entry(bool object, py::object& into, unsigned char type, int depth) {
        py::object key, item;
        if (object && !text(key)) return false;
        if (type ? !value(type, depth, item) : !(pos_ < size_ && value(data_[pos_++], depth, item))) return false;
        const int failed = object ? PyDict_SetItem(into.ptr(), key.ptr(), item.ptr())
                                  : PyList_Append(into.ptr(), item.ptr());
        if (failed) throw py::error_already_set();
        return true;
    }
    bool container(unsigned char end, int depth, py::object& out) {
        if (depth > 64) return false;
        bool object = end == '}';
        out = object ? py::object(py::dict()) : py::object(py::list());
        unsigned char type = 0;
        if (pos_ < size_ && data_[pos_] == '$') {
            if (size_ - pos_ < 3) return false;
            type = data_[pos_ + 1];
            if (fixed_size(type) < 0 && type != 'S') return false;
            pos_ += 2;
            if (data_[pos_] != '#') return false;
        }
        if (pos_ < size_ && data_[pos_] == '#') {
            ++pos_;
            long long count;
            if (!integer(count) || count < 0) return false;
            int fixed = type ? fixed_size(type) : -1;
            if (fixed != 0 && static_cast<unsigned long long>(count) > size_ - pos_) return false;
            if (!object && numpy_type(type)) {
                // Typed numeric arrays (the trees' node arrays) as numpy arrays.
                size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(fixed);
                if (bytes > size_ - pos_) return false;
                out = np().attr("frombuffer")(py::bytes(reinterpret_cast<const char*>(data_ + pos_), bytes),
                                              numpy_type(type));
                pos_ += bytes;
                return true;
            }
            if (fixed == 0 && count > (1LL << 20)) return false;
            for (long long i = 0; i < count; ++i)
                if (!entry(object, out, type, depth)) return false;
            return true;
        }
        while (pos_ < size_ && data_[pos_] != end)
            if (!entry(object, out, 0, depth)) return false;
        return skip(1);
    }
};

py::object field(py::handle mapping, const char* key) {
    if (!PyDict_Check(mapping.ptr())) fail("a booster's model is damaged");
    PyObject* item = PyDict_GetItemString(mapping.ptr(), key);
    if (!item) fail("a booster's model is damaged");
    return py::reinterpret_borrow<py::object>(item);
}

long long counted(py::handle value, const char* what) {
    // XGBoost keeps its parameters as text.
    if (!PyUnicode_Check(value.ptr())) fail(std::string("a booster's ") + what + " is damaged");
    std::string digits = py::cast<std::string>(value);
    if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos)
        fail(std::string("a booster's ") + what + " is damaged");
    return std::stoll(digits);
}

py::object node_array(py::handle tree, const char* key, long long nodes) {
    py::object array = field(tree, key);
    if (!is_instance(array, known("numpy", "ndarray")) || static_cast<long long>(py::len(array)) != nodes)
        fail(std::string("a booster's tree has a damaged ") + key);
    return array;
}

// Walks from the root follow the child indices and read each split's feature.
void check_booster_trees(py::handle model) {
    py::object learner = field(field(model, "Model"), "learner");
    long long features = counted(field(field(learner, "learner_model_param"), "num_feature"), "feature count");
    py::object gbtree = field(field(learner, "gradient_booster"), "model");
    py::object trees = field(gbtree, "trees");
    if (!PyList_Check(trees.ptr())) fail("a booster's trees are damaged");
    long long count = static_cast<long long>(py::len(trees));
    if (counted(field(field(gbtree, "gbtree_model_param"), "num_trees"), "tree count") != count ||
        static_cast<long long>(py::len(field(gbtree, "tree_info"))) != count)
        fail("a booster's tree count is damaged");
    // XGBoost files each tree at its id and each tree's output at its group.
    long long classes = counted(field(field(learner, "learner_model_param"), "num_class"), "class count");
    py::object groups = np().attr("asarray")(field(gbtree, "tree_info"));
    if (count != 0 && (std::string(py::str(groups.attr("dtype").attr("kind"))) != "i" &&
                       std::string(py::str(groups.attr("dtype").attr("kind"))) != "u"))
        fail("a booster's tree groups are damaged");
    if (count != 0 && (!all_of(groups.attr("__ge__")(0)) || !all_of(groups.attr("__lt__")(std::max(1LL, classes)))))
        fail("a booster's tree groups are damaged");
    long long position = 0;
    for (py::handle tree : trees) {
        py::object id = field(tree, "id");
        if (!is_int(id) || as_int(id, "a booster's tree id") != position++) fail("a booster's tree ids are damaged");
        py::object param = field(tree, "tree_param");
        long long nodes = counted(field(param, "num_nodes"), "node count");
        if (nodes < 1 || counted(field(param, "num_feature"), "feature count") != features ||
            counted(field(param, "num_deleted"), "node count") != 0)
            fail("a booster's tree has a damaged node count");
        py::object index = np().attr("arange")(nodes);
        py::object left = node_array(tree, "left_children", nodes), right = node_array(tree, "right_children", nodes);
        py::object parents = node_array(tree, "parents", nodes), split = node_array(tree, "split_indices", nodes);
        for (const char* key : {"split_conditions", "default_left", "base_weights", "loss_changes", "sum_hessian"})
            node_array(tree, key, nodes);
        py::object leaf = left.attr("__eq__")(-1).attr("__and__")(right.attr("__eq__")(-1));
        py::object inside = left.attr("__gt__")(index).attr("__and__")(left.attr("__lt__")(nodes)).attr("__and__")(
            right.attr("__gt__")(index)).attr("__and__")(right.attr("__lt__")(nodes)).attr("__and__")(
            split.attr("__ge__")(0)).attr("__and__")(split.attr("__lt__")(features));
        py::object parent_ok = parents.attr("__ge__")(0).attr("__and__")(parents.attr("__lt__")(index));
        parent_ok.attr("__setitem__")(0, true);
        if (!all_of(leaf.attr("__or__")(inside)) || !all_of(parent_ok))
            fail("a booster's tree points outside its nodes or features");
        py::object types = field(tree, "split_type");
        if (py::len(types) != 0 &&
            (static_cast<long long>(py::len(types)) != nodes || !all_of(types.attr("__eq__")(0))))
            fail("a booster's tree has categorical splits");
        for (const char* key : {"categories", "categories_nodes", "categories_segments", "categories_sizes"})
            if (py::len(field(tree, key)) != 0) fail("a booster's tree has categorical splits");
    }
}


void check_booster_state(py::handle state) {
    if (!PyDict_Check(state.ptr()) || !state.contains("handle") ||
        !PyByteArray_Check(py::object(state["handle"]).ptr()))
        fail("a booster's state has the wrong form");
    py::object raw = state["handle"];
    // A copy: the reader runs Python code (numpy, str), which could resize the bytearray.
    const std::string bytes(PyByteArray_AS_STRING(raw.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(raw.ptr())));
    Ubjson reader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    py::object model = reader.document();
    if (model.is_none()) fail("a booster's model is damaged");
    check_booster_trees(model);
}

}  // namespace loader
}  // namespace ruvo
