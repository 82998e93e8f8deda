// ruvo_core.db.events: the process-wide table of event handlers and its dispatch.
#include "pyclass.hpp"

namespace ruvo {
namespace {

// Builds the module: an Events enum whose values are the hyphenated event names, a table of
// handler lists keyed by event, and two functions that fill and read that table.
void init_events(py::module_ m) {
    py::object Enum = import("enum").attr("Enum");
    py::list members;
    members.append(py::make_tuple("PIPELINE_CREATED", "pipeline-created"));
    members.append(py::make_tuple("PIPELINE_FINISHED", "pipeline-finished"));
    members.append(py::make_tuple("PROJECT_CREATED", "project-created"));
    members.append(py::make_tuple("PROJECT_UPDATED", "project-updated"));
    members.append(py::make_tuple("ASSIGN_FINAL", "assign-final-pipeline"));
    m.attr("Events") =
        Enum("Events", members, py::arg("module") = m.attr("__name__"), py::arg("qualname") = "Events");

    py::object defaultdict = import("collections").attr("defaultdict");
    // Indexing an event not yet seen creates its empty list, so register_handler can append
    // without checking first.
    m.attr("EVENT_HANDLERS") = defaultdict(import("builtins").attr("list"));

    py::module_ mod = m;
    def_function(
        m, "register_handler",
        [mod](py::object event_type, py::object handler) {
            // Looked up on each call, so a table later assigned to the module is the one used.
            py::object table = mod.attr("EVENT_HANDLERS");
            // No duplicate check: a handler registered twice is appended twice and runs twice.
            table[event_type].attr("append")(handler);
        },
        py::arg("event_type"), py::arg("handler"));

    def_function(
        m, "handle_event",
        [mod](py::object event_name, py::args args) {
            // A read that never inserts: events nobody listens to leave the table alone.
            py::object handlers = mod.attr("EVENT_HANDLERS").attr("get")(event_name, py::list());
            // Handlers run in registration order with the call's extra positional arguments; an
            // exception from one stops those after it.
            for (py::handle handler : handlers) handler(*args);
        },
        py::arg("event_name"));

    py::list all;
    for (const char* n : {"handle_event", "register_handler", "Events"}) all.append(n);
    m.attr("__all__") = all;
}

ModuleRegistrar registrar("ruvo_core.db.events", init_events);

}  // namespace
}  // namespace ruvo
