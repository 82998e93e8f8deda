// `with ctx as value: body(value)` for the database modules, whose sessions are
// context managers that close (and so discard what was not committed) on exit.
#pragma once

#include "db/support.hpp"
#include "pyclass.hpp"

namespace ruvo {

namespace detail {
// The exception is handed to __exit__ as Python does; a true result swallows it.
template <typename Body>
void run_with(py::object ctx, Body&& body) {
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
}  // namespace detail

// What propagates, from the body or from __enter__/__exit__ (a commit on leaving an
// engine's transaction), carries no password of the connection string.
template <typename Body>
void with_block(py::object ctx, Body&& body) {
    secrets_hidden([&] { detail::run_with(std::move(ctx), std::forward<Body>(body)); });
}

}  // namespace ruvo
