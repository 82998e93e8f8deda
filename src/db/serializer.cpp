// ruvo_core.db.serializer: the JSON text of every value bound for a JSON column.
// Always strict JSON (PostgreSQL refuses the NaN/Infinity tokens), with numpy
// scalars written as plain numbers.
#include "pyclass.hpp"

#include <cmath>

namespace ruvo {
namespace {

ModuleGlobals global;

py::object walk_object_for_floats(py::handle obj) {
    RecursionGuard guard(" while walking a value for JSON");
    if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) {
        py::list out;
        // Iterating (not indexing) keeps list subclasses' own iteration, as a for loop would.
        for (py::handle item : obj) out.append(walk_object_for_floats(item));
        return std::move(out);
    }
    if (py::isinstance<py::dict>(obj)) {
        py::dict out;
        for (py::handle item : obj.attr("items")()) {
            py::object kv = py::reinterpret_borrow<py::object>(item);
            out[kv[py::int_(0)]] = walk_object_for_floats(kv[py::int_(1)]);
        }
        return std::move(out);
    }
    // Every float type alike: a metric computed in float32 returns numpy's NaN.
    if (py::isinstance<py::float_>(obj) || py::isinstance(obj, global("np").attr("floating"))) {
        py::float_ as_float(py::reinterpret_borrow<py::object>(obj));
        double v = as_float.cast<double>();
        if (std::isnan(v) || std::isinf(v)) return py::str(as_float);
    }
    return py::reinterpret_borrow<py::object>(obj);
}

py::object substitute_named_floats(py::object obj) {
    // A deep copy first: nothing reachable from the caller's value is changed or shared.
    return walk_object_for_floats(import("copy").attr("deepcopy")(obj));
}

py::object json_serializer(py::object obj) {
    py::object v = substitute_named_floats(obj);
    return import("json").attr("dumps")(v, py::arg("cls") = global("NumpyJsonEncoder"), py::arg("allow_nan") = false);
}

py::object encoder_default(py::object self, py::object o) {
    py::object np = global("np");
    if (py::isinstance(o, np.attr("integer"))) return py::int_(o);
    if (py::isinstance(o, np.attr("floating"))) return py::float_(o);
    return global("json").attr("JSONEncoder").attr("default")(self, o);
}

void init_serializer(py::module_ m) {
    global.bind(m);
    m.attr("copy") = import("copy");
    m.attr("json") = import("json");
    m.attr("math") = import("math");
    m.attr("np") = import("numpy");

    ClassBuilder(m, "NumpyJsonEncoder", "JSON encoder that writes numpy integer and floating scalars as numbers.")
        .base(m.attr("json").attr("JSONEncoder"))
        .method("default", &encoder_default, py::arg("o"))
        .build();

    def_function(m, "json_serializer", &json_serializer, py::arg("obj"));
    def_function(m, "substitute_named_floats", &substitute_named_floats, py::arg("obj"));
    def_function(
        m, "_walk_object_for_floats", [](py::object obj) { return walk_object_for_floats(obj); }, py::arg("obj"));
}

ModuleRegistrar registrar("ruvo_core.db.serializer", init_serializer);

}  // namespace
}  // namespace ruvo
