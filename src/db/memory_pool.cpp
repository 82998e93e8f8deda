// An in-memory SQLite database lives in its one connection, so every thread of the
// process must use that connection (SQLAlchemy's StaticPool). A connection holds one
// transaction at a time: two threads' sessions interleaving on it would commit or roll
// back each other's work. Here the connection is handed to one thread at a time, from
// its checkout until it is returned to the pool (after the pool's rollback-on-return);
// other threads wait their turn. A thread that asks again while it holds the
// connection gets its own checkout back, as SQLAlchemy's per-thread pools do.
#include "db/memory_pool.hpp"

using namespace pybind11::literals;

namespace ruvo {
namespace {

py::object threading() { return import("threading"); }

void release(py::object pool) {
    with_statement(pool.attr("_turn"), [&](py::object) {
        pool.attr("_holder") = py::none();
        pool.attr("_held") = py::none();
        pool.attr("_turn").attr("notify_all")();
    });
}

[[noreturn]] void waited_too_long(double seconds) {
    py::object error = import("sqlalchemy.exc").attr("TimeoutError");
    raise(error.ptr(), "The in-memory database's one connection was held by another thread for more than " +
                           py::str("{:g}").format(seconds).cast<std::string>() +
                           " s. Threads share it one at a time: a thread holds it from its session's first "
                           "statement until that session commits, rolls back or closes.");
}

py::object pool_connect(py::object self) {
    py::object turn = self.attr("_turn");
    py::object me = threading().attr("get_ident")();
    py::object again;
    with_statement(turn, [&](py::object) {
        if (py::object(self.attr("_holder")).equal(me) && !self.attr("_held").is_none()) {
            py::object fairy = self.attr("_held")();
            if (!fairy.is_none() && !fairy.attr("dbapi_connection").is_none()) {
                again = fairy.attr("_checkout_existing")();
                return;
            }
        }
        double wait = self.attr("_wait").cast<double>();
        py::object clock = import("time").attr("monotonic");
        double deadline = clock().cast<double>() + wait;
        while (!self.attr("_holder").is_none()) {
            double left = deadline - clock().cast<double>();
            if (left <= 0 || !truthy(turn.attr("wait")(left))) {
                if (self.attr("_holder").is_none()) break;
                waited_too_long(wait);
            }
        }
        self.attr("_holder") = me;
    });
    if (again) return again;
    py::object fairy;
    try {
        fairy = import("sqlalchemy.pool").attr("StaticPool").attr("connect")(self);
    } catch (...) {
        release(self);
        throw;
    }
    self.attr("_held") = import("weakref").attr("ref")(fairy);
    return fairy;
}

}  // namespace

py::object define_shared_connection_pool(py::module_ models, double wait_seconds) {
    py::object static_pool = import("sqlalchemy.pool").attr("StaticPool");
    return ClassBuilder(models, "_SharedConnectionPool",
                        "The one connection of an in-memory SQLite database, used by one thread at a time.")
        .base(static_pool)
        .method("__init__",
                [wait_seconds](py::object self, py::args args, py::kwargs kwargs) {
                    import("sqlalchemy.pool").attr("StaticPool").attr("__init__")(self, *args, **kwargs);
                    self.attr("_turn") = threading().attr("Condition")(threading().attr("RLock")());
                    self.attr("_holder") = py::none();
                    self.attr("_held") = py::none();
                    self.attr("_wait") = py::float_(wait_seconds);
                })
        .method("connect", &pool_connect)
        // Called once the returned connection has been rolled back, when SQLAlchemy
        // takes it back (also from the garbage collector, on any thread).
        .method("_do_return_conn", [](py::object self, py::object /*record*/) { release(self); }, py::arg("record"))
        .build();
}

}  // namespace ruvo
