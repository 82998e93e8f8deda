// ruvo_core.pipeline: Pipeline, Step and PipelineState, the run loop every
// analysis goes through.
#include "pipeline.hpp"

#include <exception>
#include <unordered_map>

namespace ruvo {
namespace {

// Bound in init_pipeline. Lookups resolve names such as Pipeline, Store, Events and handle_event
// that init_pipeline sets on this module.
ModuleGlobals global;

// Returns the PipelineState enum member of that name, e.g. state("FAILED").
py::object state(const char* member) { return global("PipelineState").attr(member); }

// Uses a C-level type check, so subclasses count but no Python __instancecheck__ or __class__
// override is consulted.
bool is_pipeline(PyObject* obj) {
    return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(global("Pipeline").ptr()));
}

// The pipelines a run would meet iterating `steps` (a set, a deque, a dict's keys),
// read as the run loop reads it. An iterator is left alone: reading it here would
// consume the run's steps. The run stops at the first item that is neither a
// pipeline nor has an execute method, and so does this read.
template <typename Add>
void add_iterated(py::object steps, Add&& add) {
    // Returns null with an error set when `steps` is not iterable; that error is handled after the
    // loop.
    PyObject* it = PyObject_GetIter(steps.ptr());
    py::object iterator = py::reinterpret_steal<py::object>(it);
    // An object that returns itself from iter() is an iterator, and it is skipped so its items are
    // not used up.
    if (it && it != steps.ptr()) {
        while (py::object item = py::reinterpret_steal<py::object>(PyIter_Next(it))) {
            if (is_pipeline(item.ptr())) {
                add(item.ptr());
                continue;
            }
            // A failed attribute lookup also yields 0 here and ends the read, matching where
            // run_steps would fail calling execute.
            int steps_on = PyObject_HasAttrString(item.ptr(), "execute");
            if (steps_on <= 0) break;
        }
    }
    // A collection the run cannot iterate fails the run itself, inside its try.
    if (PyErr_Occurred()) {
        // Interrupts and exit requests propagate at once. Ordinary errors are cleared because the
        // run will raise them itself.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
}

// The pipelines a run of `pipeline` runs, from its instance dict.
std::vector<py::object> phases_of(py::handle pipeline) {
    std::vector<py::object> phases;
    // Reads the stored instance dict directly, so properties and __getattr__ are not run and only
    // stored attributes count as phases.
    PyObject* dict = PyObject_GenericGetDict(pipeline.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return phases;
    }
    py::object held = py::reinterpret_steal<py::object>(dict);
    // A dict subclass standing in as __dict__ yields no phases.
    if (!PyDict_CheckExact(dict)) return phases;
    auto add = [&](PyObject* obj) {
        if (obj && is_pipeline(obj)) phases.push_back(py::reinterpret_borrow<py::object>(obj));
    };
    PyObject* steps = PyDict_GetItemString(dict, "steps");
    // Lists and tuples are read by index without iterating. Other containers go through
    // add_iterated, and None means no steps.
    if (steps && (PyList_Check(steps) || PyTuple_Check(steps))) {
        // Holds a reference of its own to the borrowed `steps` while its items are read.
        py::object items = py::reinterpret_borrow<py::object>(steps);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(steps); ++i) add(PySequence_Fast_ITEMS(steps)[i]);
    } else if (steps && steps != Py_None) {
        add_iterated(py::reinterpret_borrow<py::object>(steps), add);
    }
    // These two attributes are followed as phases too. A missing key gives null, which `add`
    // skips.
    for (const char* name : {"identify_pipeline", "repair_pipeline"}) add(PyDict_GetItemString(dict, name));
    return phases;
}

}  // namespace

// Returns the first pipeline found on a cycle, or None. For A with steps [B] and B with steps [A]:
// A and B are opened, then A is met while still open, so A is returned.
py::object pipeline_reaching_itself(const std::vector<py::object>& roots) {
    // Depth first, without recursion (a stored chain of phases may be deep); a phase
    // met again while it is still open closes a cycle.
    enum Mark { kOpen, kDone };
    struct Frame {
        py::object pipeline;
        std::vector<py::object> phases;
        size_t next = 0;
    };
    // Keyed by address, which stays valid only because `visited` holds a reference to every marked
    // pipeline.
    std::unordered_map<PyObject*, Mark> marks;
    std::vector<py::object> visited;  // keeps every marked address alive
    for (const py::object& root : roots) {
        // A root already explored, for example as a phase of an earlier root, is skipped.
        if (!is_pipeline(root.ptr()) || marks.count(root.ptr())) continue;
        std::vector<Frame> path;
        auto open = [&](const py::object& pipeline) {
            marks[pipeline.ptr()] = kOpen;
            visited.push_back(pipeline);
            path.push_back(Frame{pipeline, phases_of(pipeline)});
        };
        open(root);
        while (!path.empty()) {
            // Re-read on every pass, because `open` pushes onto `path` and may move its frames.
            Frame& top = path.back();
            if (top.next == top.phases.size()) {
                marks[top.pipeline.ptr()] = kDone;
                path.pop_back();
                continue;
            }
            py::object phase = top.phases[top.next++];
            auto mark = marks.find(phase.ptr());
            // A phase that is already done, reached again through another route, is not a cycle
            // and is passed over.
            if (mark == marks.end())
                open(phase);
            else if (mark->second == kOpen)
                return phase;
        }
    }
    return py::none();
}

std::string reaching_itself(py::handle pipeline) {
    // Read without running properties. A non-string name falls back to the type name, giving "the
    // pipeline 'train'" or "a DataPipeline".
    py::object name = generic_getattr(pipeline, py::str("name"));
    std::string which = name && PyUnicode_Check(name.ptr())
                            ? "the pipeline " + py::repr(name).cast<std::string>()
                            : "a " + py::str(py::type::of(pipeline).attr("__name__")).cast<std::string>();
    return which + " reaches itself through its steps or phases";
}

void refuse_reaching_itself(py::handle pipeline) {
    py::object looping = pipeline_reaching_itself({py::reinterpret_borrow<py::object>(pipeline)});
    if (!looping.is_none())
        raise(PyExc_ValueError, reaching_itself(looping) + ": running it would run it again inside its own run");
}

namespace {

void pipeline_init(py::object self, py::object name, py::object steps, py::object store, py::object inherit_store,
                   py::object project) {
    self.attr("name") = name;
    self.attr("steps") = steps;
    py::object Store = global("Store");
    // Store precedence is an explicit store, then a child Store of inherit_store, then a store
    // already set on the instance before this call, and otherwise a new Store.
    if (truthy(store)) {
        self.attr("store") = store;
    } else if (truthy(inherit_store)) {
        self.attr("store") = Store(py::arg("parent_store") = inherit_store);
    } else if (!has_attr(self, "store")) {
        self.attr("store") = Store();
    }
    // Points the chosen store back at this pipeline; a store inherited from a parent is rebound
    // again in run_steps.
    self.attr("store").attr("set_pipeline")(self);
    self.attr("state") = state("IDLE");
    self.attr("deleted") = false;
    self.attr("child_pipelines") = py::list();
    self.attr("id") = py::none();
    self.attr("log") = global("logger").attr("getChild")(name);
    // Keeps a parent_id that was set before __init__ ran.
    if (!has_attr(self, "parent_id")) self.attr("parent_id") = py::none();
    self.attr("start_date") = py::none();
    py::object project_id = py::none();
    if (truthy(project)) project_id = project.attr("id");
    self.attr("project_id") = project_id;
    // Before anything is recorded.
    refuse_reaching_itself(self);
    global("handle_event")(global("Events").attr("PIPELINE_CREATED"), self);
}

void run_steps(py::object self) {
    py::object Pipeline = global("Pipeline");
    py::object steps = self.attr("steps");
    for (py::handle element : steps) {
        py::object step = py::reinterpret_borrow<py::object>(element);
        if (py::isinstance(step, Pipeline)) {
            py::str phase_name(step.attr("name"));
            self.attr("log").attr("info")(py::str("Start Phase ") + phase_name);
            // Every nested phase ends up pointing at the outermost pipeline. With the top
            // pipeline's id 7 and no parent, a child gets 7, and the child's own child inherits
            // the child's parent_id, which is also 7.
            if (!truthy(step.attr("parent_id"))) {
                py::object parent_id = self.attr("parent_id");
                step.attr("parent_id") = truthy(parent_id) ? parent_id : self.attr("id");
            }
            // Replaces the phase's own store, so every phase reads and writes the parent's store.
            step.attr("store") = self.attr("store");
            step.attr("run")();
            self.attr("log").attr("info")(py::str("Completed Phase ") + py::str(step.attr("name")));
        } else {
            // Plain steps receive the pipeline's logger and the pipeline itself.
            step.attr("execute")(self.attr("log"), self);
        }
    }
    // Reached only when every step returned without raising.
    self.attr("state") = state("COMPLETE");
}

void log_failure(py::object self, const py::error_already_set& err) {
    py::object log = self.attr("log");
    log.attr("error")("Execution failed.");
    log_exception(log, err.value(), err);
}

// Logs and records a run that an interrupt ended. The interrupt is what reaches the
// caller: an ordinary error on the way (a record that cannot be written) is logged.
void finish_interrupted(py::object self, const py::error_already_set& interrupt) {
    try {
        log_failure(self, interrupt);
        global("handle_event")(global("Events").attr("PIPELINE_FINISHED"), self);
    } catch (py::error_already_set& e) {
        if (!error_is(e, PyExc_Exception)) throw;
        log_exception(self.attr("log"), py::str("Recording the interrupted run failed."), e);
    }
}

void pipeline_run(py::object self) {
    refuse_reaching_itself(self);
    // Runs before the state changes, so a pipeline without steps raises NotImplementedError while
    // still IDLE, with nothing recorded.
    self.attr("init_steps")();
    self.attr("log").attr("info")("Starting pipeline");
    // Current UTC time with tzinfo stripped, leaving a naive datetime.
    self.attr("start_date") = import("datetime").attr("datetime").attr("now")(
        import("datetime").attr("timezone").attr("utc")).attr("replace")(py::arg("tzinfo") = py::none());
    self.attr("state") = state("RUNNING");

    bool failed = false;
    try {
        run_steps(self);
    } catch (...) {
        py::error_already_set err = python_error(std::current_exception());
        // An interrupt or exit request fails the run like any step error, and is recorded
        // as such, but then goes on to the caller.
        if (!error_is(err, PyExc_Exception)) {
            // Set before recording, so the finish event sees FAILED.
            self.attr("state") = state("FAILED");
            finish_interrupted(self, err);
            throw err;
        }
        // An ordinary step error does not reach the caller. run returns normally with state
        // FAILED, so callers must check state.
        failed = true;
        log_failure(self, err);
        self.attr("state") = state("FAILED");
    }
    if (!failed) self.attr("log").attr("info")("Completed pipeline");
    // Sent after both success and ordinary failure.
    global("handle_event")(global("Events").attr("PIPELINE_FINISHED"), self);
}

// For name "p" and two Step subclasses A and B, this gives <RUVO:Pipeline [p]: <Step: A>-><Step:
// B>>.
py::str pipeline_repr(py::object self) {
    // Built from Python strings: names and step texts may hold any text, lone
    // surrogates included, that a C++ string could not take.
    py::object steps = self.attr("steps");
    py::list parts;
    parts.append(py::str("<RUVO:Pipeline ["));
    parts.append(py::str(self.attr("name")));
    parts.append(py::str("]: "));
    if (truthy(steps)) {
        py::list texts;
        for (py::handle step : steps) texts.append(py::repr(step));
        parts.append(py::str("->").attr("join")(texts));
    } else {
        parts.append(py::str("(no steps)"));
    }
    parts.append(py::str(">"));
    return py::str("").attr("join")(parts);
}

// Marks only the deleted flag here, then calls delete on each child recursively and logs the
// children's names once.
void pipeline_delete(py::object self) {
    self.attr("deleted") = true;
    py::object children = self.attr("child_pipelines");
    py::list names;
    for (py::handle child : children) {
        child.attr("delete")();
        names.append(child.attr("name"));
    }
    if (truthy(children))
        self.attr("log").attr("warning")(py::str("Also deleted child pipelines: ") + py::str(", ").attr("join")(names));
}

// Searches depth first through the children and returns the first pipeline whose id matches,
// undeleting that one only.
py::object pipeline_undelete(py::object self, py::object data_pipeline_id) {
    // Ids are integers (numpy's too); anything else, a truth value included, names none.
    py::object number = integer_id(data_pipeline_id);
    if (!number) return py::none();
    // Uses Python equality, so an int and a numpy integer with the same value match.
    if (number.equal(self.attr("id"))) {
        self.attr("deleted") = false;
        return self;
    }
    for (py::handle child : self.attr("child_pipelines")) {
        py::object found = child.attr("undelete")(number);
        if (truthy(found)) return found;
    }
    return py::none();
}

void init_pipeline(py::module_ m) {
    global.bind(m);
    py::module_ events = import_module("ruvo_core.db.events");
    py::module_ store = import_module("ruvo_core.store");

    py::module_ logging = import("logging");
    py::module_ sys = import("sys");
    py::module_ abc = import("abc");
    py::module_ typing = import("typing");
    m.attr("datetime") = import("datetime");
    m.attr("logging") = logging;
    m.attr("sys") = sys;
    m.attr("ABCMeta") = abc.attr("ABCMeta");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("Enum") = import("enum").attr("Enum");
    m.attr("List") = typing.attr("List");
    m.attr("Type") = typing.attr("Type");
    m.attr("Events") = events.attr("Events");
    m.attr("handle_event") = events.attr("handle_event");
    m.attr("Store") = store.attr("Store");

    // basicConfig only configures the root logger when it has no handlers yet.
    logging.attr("basicConfig")(py::arg("stream") = sys.attr("stdout"), py::arg("level") = logging.attr("INFO"));
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    py::list members;
    members.append(py::make_tuple("IDLE", 0));
    members.append(py::make_tuple("RUNNING", 1));
    members.append(py::make_tuple("FAILED", 2));
    members.append(py::make_tuple("COMPLETE", 3));
    // The functional Enum API is given module and qualname so members can be pickled and found by
    // name.
    m.attr("PipelineState") = m.attr("Enum")("PipelineState", members, py::arg("module") = m.attr("__name__"),
                                             py::arg("qualname") = "PipelineState");

    ClassBuilder(m, "Pipeline", "A named, ordered list of steps that share one store.")
        .attr("TYPE", py::none())
        .method("__init__", &pipeline_init, py::arg("name"), py::arg("steps") = py::none(),
                py::arg("store") = py::none(), py::arg("inherit_store") = py::none(), py::arg("project") = py::none())
        .method("init_steps",
                [](py::object self) {
                    // The base hook only refuses falsy steps such as None or an empty list.
                    // Subclasses may override it to build their steps before the run.
                    if (!truthy(self.attr("steps"))) raise(PyExc_NotImplementedError, "Pipeline must define steps");
                })
        .method("run", &pipeline_run)
        .method("delete", &pipeline_delete)
        .method("undelete", &pipeline_undelete, py::arg("data_pipeline_id"))
        .method("get_metrics_for_pipeline", [](py::object) { return py::list(); })
        .method("get_diff_metrics", [](py::object) { return py::list(); })
        .method("get_protected_metrics", [](py::object) { return py::list(); })
        .method("assign_final",
                [](py::object self) { global("handle_event")(global("Events").attr("ASSIGN_FINAL"), self); })
        .method("__repr__", &pipeline_repr)
        .build();

    // Under ABCMeta, execute is abstract, so a Step subclass cannot be instantiated until it
    // overrides execute.
    ClassBuilder(m, "Step", "One unit of work of a pipeline.")
        .metaclass(m.attr("ABCMeta"))
        .method("__init__", [](py::object) {})
        .abstract_method(
            "execute", [](py::object, py::object, py::object, py::kwargs) { return py::none(); }, py::arg("log"),
            py::arg("pipeline"))
        .method("__repr__",
                [](py::object self) {
                    return py::str("<Step: ") + py::str(self.attr("__class__").attr("__name__")) + py::str(">");
                })
        .build();
}

// Ties ruvo_core.pipeline to init_pipeline, which fills the module when it is imported.
ModuleRegistrar registrar("ruvo_core.pipeline", init_pipeline);

}  // namespace
}  // namespace ruvo
