"""Tables of cases that might kill the interpreter, run in child processes: one child
works through the whole table, and a child that dies (or hangs) on a case is replaced by a
new one that goes on from the next case, so that one crash hides no other case. A child
that fails only as it exits, after its last case, has its cases run again one per child,
to find the one to blame.

The child's code defines `run(case)`, which returns something JSON can write (or None);
the code outside it runs once per child, before the first case. Each case's outcome
names the case, how it ended, what run returned and what the child wrote to stderr while
it ran."""

import dataclasses
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time
from typing import Any

import pytest

MARK = "@@case "

DRIVER = r"""

def _cases():
    import json, sys, traceback
    for index, case in json.loads(sys.argv[-1]):
        sys.stderr.write("\n@@ case %d\n" % index)
        sys.stderr.flush()
        print("@@case " + json.dumps([index, "started"]), flush=True)
        try:
            line = [index, "done", run(case)]
        except BaseException:
            line = [index, "raised", traceback.format_exc()]
        print("@@case " + json.dumps(line), flush=True)


_cases()
"""


@dataclasses.dataclass
class Outcome:
    case: Any
    status: str  # "done", "raised", "died (...)", "died at exit (...)" or "timed out"
    value: Any = None  # what run returned, or the traceback it raised
    stderr: str = ""

    @property
    def done(self):
        return self.status == "done"


def run_cases(code, cases, *, args=(), timeout=120):
    """{case: Outcome} of running `code`'s run(case) for every case (hashable, and JSON
    can write them: a tuple reaches run as a list); `timeout` is per case. The code finds
    `args` in sys.argv[1:] (one more argument follows them, for the driver). The children
    get a HOME and XDG_DATA_HOME of their own, so the package's data folder is new and
    thrown away afterwards."""
    cases = list(cases)
    outcomes = {}
    with tempfile.TemporaryDirectory(prefix="child-cases-") as tmp:
        env = dict(os.environ, HOME=os.path.join(tmp, "home"), XDG_DATA_HOME=os.path.join(tmp, "data"))
        children = iter(range(1 << 30))

        def child(todo):
            results, exit_status = _one_child(code + DRIVER, [*map(str, args), json.dumps(todo)], todo, env, timeout,
                                              os.path.join(tmp, f"err{next(children)}.txt"))
            if exit_status and len(todo) > 1:
                for one in todo:
                    child([one])
                return
            for index, status, value, stderr in results:
                if exit_status and status == "done":
                    status = f"died at exit ({_how(exit_status)})"
                outcomes[index] = Outcome(cases[index], status, value, stderr)

        todo = list(enumerate(cases))
        while todo:
            child(todo)
            todo = [(i, case) for i, case in todo if i not in outcomes]
    return {cases[i]: outcome for i, outcome in sorted(outcomes.items())}


def outcomes_fixture(code, cases, **options):
    """A module-scoped fixture: run_cases(code, cases) once for the module's tests."""

    @pytest.fixture(scope="module")
    def outcomes():
        return run_cases(code, cases, **options)

    return outcomes


def in_chunks(cases, count, group):
    """pytest params of `cases` (tuples give several arguments) in `count` chunks, dealt in
    turn: each case is marked with the pytest-xdist group of its chunk, "<group>-<chunk>", so
    that a long table is spread over several workers, each running its chunks whole."""
    return [pytest.param(*(case if isinstance(case, tuple) else (case,)),
                         marks=pytest.mark.xdist_group(f"{group}-{i % count}")) for i, case in enumerate(cases)]


class ChunkedOutcomes:
    """{case: outcome} of a table split as in_chunks splits it: a chunk is run, by
    run(its cases), when one of its cases is first asked for, so a worker runs only the
    chunks of the tests it was given (and each chunk still in one child)."""

    def __init__(self, cases, count, run):
        self.chunk_of = {case: i % count for i, case in enumerate(cases)}
        self.run, self.done = run, {}

    def get(self, case, default=None):
        chunk = self.chunk_of[case]
        if chunk not in self.done:
            self.done[chunk] = self.run([c for c, i in self.chunk_of.items() if i == chunk])
        return self.done[chunk].get(case, default)


def _one_child(code, argv, todo, env, timeout, err_path):
    """Runs the cases in one child until it ends; returns (index, status, value, stderr)
    of every case that ended, the one it died on included, and the child's exit status
    when it failed only after its last case (else 0)."""
    with open(err_path, "ab") as err:
        proc = subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", code, *argv],
                                stdout=subprocess.PIPE, stderr=err, env=env)
    results, current, buffer = [], None, b""
    deadline = time.monotonic() + timeout + 60  # the imports before the first case
    try:
        while True:
            ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                _stop(proc)
                status = "timed out"
                break
            data = os.read(proc.stdout.fileno(), 65536)
            if not data:
                status = f"died ({_how(proc.wait())})"
                break
            *lines, buffer = (buffer + data).split(b"\n")
            for line in lines:
                if not line.startswith(MARK.encode()):
                    continue
                index, state, *value = json.loads(line[len(MARK):])
                if state == "started":
                    current, deadline = index, time.monotonic() + timeout
                else:
                    results.append((index, state, value[0], _stderr_of(err_path, index)))
                    current = None
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
    if current is None:  # ended before its first case, or after its last
        if len(results) == len(todo):
            return results, proc.returncode
        current = todo[len(results)][0]
    results.append((current, status, None, _stderr_of(err_path, current)))
    return results, 0


def _stderr_of(path, index):
    """What the child wrote to stderr while it ran case `index` (all of it when the case never started)."""
    with open(path, "rb") as f:
        text = f.read().decode(errors="replace")
    marker = "\n@@ case %d\n" % index
    if marker not in text:
        return text[-20000:]
    return text[text.index(marker) + len(marker):].split("\n@@ case ")[0][-20000:]


def _stop(proc):
    """Has the child write its stacks to stderr (faulthandler), then kills it."""
    proc.send_signal(signal.SIGABRT)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()


def _how(status):
    return f"signal {-status}" if status < 0 else f"exit status {status}"
