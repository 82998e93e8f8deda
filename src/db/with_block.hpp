// `with ctx as value: body(value)` for the database modules, whose sessions are
// context managers that close (and so discard what was not committed) on exit.
#pragma once

#include "pyclass.hpp"

namespace ruvo {

// The exception is handed to __exit__ as Python does; a true result swallows it.
template <typename Body>
void with_block(py::object ctx, Body&& body) {
    py::object value = ctx.attr("__enter__")();
    try {
        body(value);
    } catch (py::error_already_set& e) {
        // An error raised from C++ has no traceback yet: the null handle becomes None.
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        if (truthy(ctx.attr("__exit__")(e.type(), e.value(), trace))) return;
        throw;
    } catch (...) {
        ctx.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    ctx.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace ruvo
