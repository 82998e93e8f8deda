// `with ctx as value: body(value)` for the database modules, whose sessions are
// context managers that close (and so discard what was not committed) on exit.
#pragma once

#include "db/support.hpp"
#include "pyclass.hpp"

namespace ruvo {

// What propagates, from the body or from __enter__/__exit__ (a commit on leaving an
// engine's transaction), carries no password of the connection string.
template <typename Body>
void with_block(py::object ctx, Body&& body) {
    secrets_hidden([&] { with_statement(std::move(ctx), std::forward<Body>(body)); });
}

}  // namespace ruvo
