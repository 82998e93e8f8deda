"""Child processes that load fuzzed rows of stored pipelines, watched by their parent.

Both fuzzers (fuzz_pickles: bytes, fuzz_objects: object graphs) hand a campaign their
mutations: n -> (key, row id, how it is loaded, blob, what was changed). A child writes
each blob over its row in a copy of a SQLite database of genuine pipelines
(genuine_rows), loads it with get_current_project().get_data_pipeline(id) or
get_all_data_pipelines(), uses it (predicts with the loaded models and reads their
feature importances, draws from the generators, shows its stored metrics), runs it if
asked, and frees it.

Findings: a child killed by a signal or stopped abnormally, an exception escaping a
listing, a row still loading, used or run after `hang` seconds (its stacks are dumped
by faulthandler on SIGUSR1, then it is killed), a child whose resident memory passes
`memory` bytes (watched while it works, and each row's peak afterwards), and a load or
run that fails to allocate (MemoryError: each child's address space is capped at twice
`memory` above its size at start, so gigabytes are refused, not taken). Each finding's row is saved in `out` as
NAME.row, with NAME.txt (what was changed, what happened, the child's stack) and
NAME.json; summary.txt groups them by where the child was, and mutations.txt lists
every mutation's outcome. replay() loads one saved row in this process, as its child
did.
"""
import collections
import json
import os
import pickle
import re
import select
import shutil
import signal
import sqlite3
import subprocess
import sys
import sysconfig
import tempfile
import time
import traceback

HANG = 30
MEMORY = 4 << 30
CHUNK = 20
LISTED = 4
# The load outcome of an error that a listing let escape: a finding.
ESCAPED = "escaped:"


# ---------------------------------------------------------------- genuine rows


def genuine_rows(folder, rows=300, seed=0, models=None):
    """{(kind, model): (row id, blob)} of genuine pipelines of every kind with each
    model (default: the three default models), recorded by a child process in
    folder/genuine.db."""
    from fuzz_pickles import MODELS

    os.makedirs(folder, exist_ok=True)
    args = [sys.executable, os.path.abspath(__file__), "--genuine", str(folder), "--rows", str(rows),
            "--seed", str(seed), "--models", ",".join(models or MODELS)]
    subprocess.run(args, check=True, env=child_env(folder))
    return load_genuine(folder)


def load_genuine(folder):
    with open(os.path.join(folder, "genuine.pickle"), "rb") as f:
        return pickle.load(f)


def _record_genuine(folder, rows, seed, models):
    from fuzz_pickles import genuine_pickles
    from ruvo_core.db import models as db

    path = os.path.join(folder, "genuine.db")
    db.set_dsn("sqlite:///" + path)
    blobs = genuine_pickles(rows, seed, models)
    db.get_engine().dispose()
    found = {}
    for key, blob in blobs.items():
        row_id = pickle.loads(blob).id
        plant(path, row_id, blob)
        found[key] = (row_id, blob)
    with open(os.path.join(folder, "genuine.pickle"), "wb") as f:
        pickle.dump(found, f)


def plant(path, row_id, blob):
    with sqlite3.connect(path) as conn:
        if conn.execute("UPDATE pipeline SET raw_pipeline = ? WHERE id = ?", (blob, row_id)).rowcount != 1:
            raise LookupError(f"no pipeline row {row_id} in {path}")
    conn.close()


def loaded_by(n, kinds):
    """How mutation n of `kinds` pipelines taken in turn is loaded: every fourth round
    lists the project, so that each pipeline is listed as often as any other."""
    return "get_all_data_pipelines" if (n // kinds) % LISTED == LISTED - 1 else "get_data_pipeline"


def child_env(folder):
    env = dict(os.environ, HOME=os.path.join(folder, "home"), XDG_DATA_HOME=os.path.join(folder, "data"))
    # One thread per native pool, so that --jobs decides how many cores a campaign takes.
    env.setdefault("OMP_NUM_THREADS", "1")
    # A row may ask for more threads (a model's n_jobs, clamped to the CPUs): waiting
    # OpenMP threads sleep rather than spin, or on a busy machine a fit of 8 spinning
    # threads takes minutes and passes for a hang (as tests/conftest.py sets it).
    env.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    return env


# ---------------------------------------------------------------- child side


def worker(batch, template, memory, use, run):
    import faulthandler
    import gc
    import logging
    import resource
    import warnings

    import numpy as np
    from ruvo_core.db import models as db

    faulthandler.register(signal.SIGUSR1, all_threads=True)
    logging.getLogger("ruvo_core").setLevel(logging.CRITICAL)
    warnings.simplefilter("ignore")
    # Progress goes to the real stdout; anything a library prints goes to stderr.
    progress = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)

    def say(line):
        progress.write(line + "\n")
        progress.flush()

    folder = tempfile.mkdtemp(dir=os.path.dirname(batch))
    path = os.path.join(folder, "ruvo.db")
    db.set_dsn("sqlite:///" + path)
    with open(batch, "rb") as f:
        start, entries = pickle.load(f)
    x = np.random.default_rng(0).normal(size=(5, 64))
    # A guard for the machine, far enough above the limit that thread stacks and
    # malloc arenas never reach it: what reaches it is an allocation of gigabytes.
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (_status("VmSize") * 1024 + 2 * memory, hard))
    try:
        for i, (n, row_id, method, blob) in enumerate(entries[start:], start):
            _reset(db)
            shutil.copyfile(template, path)
            plant(path, row_id, blob)
            _clear_peak()
            print(f"@@ mutation {n}", file=sys.stderr, flush=True)
            say(f"start {i}")
            loaded, ran, refused_memory = try_row(row_id, method, x, lambda stage: say(f"stage {i} {stage}"),
                                                  use, run)
            gc.collect()
            say(f"end {i} {loaded} {ran} {_status('VmHWM')} {int(refused_memory)}")
    finally:
        _reset(db)
        shutil.rmtree(folder, ignore_errors=True)
    say("done")


def try_row(row_id, method, x, stage, use=True, run=True):
    """(load outcome, run outcome, whether an allocation was refused)."""
    import ruvo_core

    stage("load")
    try:
        if method == "get_data_pipeline":
            pipe = ruvo_core.get_current_project().get_data_pipeline(row_id)
        else:
            # A listing skips (and logs) a row whose load fails, whatever it raised.
            listed = [p for p in ruvo_core.get_current_project().get_all_data_pipelines() if p.id == row_id]
            if not listed:
                return "skipped", "-", False
            pipe = listed[0]
    except MemoryError:
        return "MemoryError", "-", True
    except Exception as error:
        if method != "get_data_pipeline":
            # Its traceback goes with the finding.
            traceback.print_exc()
            return ESCAPED + type(error).__name__, "-", False
        return _outcome(error, row_id), "-", False
    refused = False
    if use:
        stage("use")
        refused = exercise(pipe, x)
    ran = "-"
    if run:
        stage("run")
        try:
            pipe.run()
            ran = "ran:" + str(getattr(getattr(pipe, "state", None), "name", "?"))
        except MemoryError:
            ran, refused = "MemoryError", True
        except Exception as error:
            ran = type(error).__name__
    stage("free")
    del pipe
    return "loaded", ran, refused


def exercise(pipe, x):
    """First use of the loaded objects: predict with the models, read their feature
    importances, draw from the generators, show the pipelines' metrics, and show and
    reshape the pandas objects as a victim's report would. Returns whether an allocation
    was refused."""
    import numpy as np
    import pandas as pd

    refused = False
    seen = set()
    stack = [pipe]
    while stack:
        obj = stack.pop()
        if id(obj) in seen or len(seen) > 20000:
            continue
        seen.add(id(obj))
        try:
            if hasattr(obj, "predict") and (hasattr(obj, "n_features_in_") or hasattr(obj, "classes_")):
                refused |= use_model(obj, x)
            elif hasattr(obj, "get_metrics_for_pipeline") and hasattr(obj, "store"):
                refused |= show_metrics(obj)
            elif isinstance(obj, (np.random.Generator, np.random.RandomState)):
                obj.random(3)
            elif hasattr(obj, "query") and hasattr(obj, "data") and type(obj).__name__ in ("KDTree", "BallTree"):
                obj.query(np.zeros((1, np.asarray(obj.data).shape[1])), k=1)
            elif isinstance(obj, (pd.DataFrame, pd.Series, pd.Index)):
                use_pandas(obj)
        except MemoryError:
            refused = True
        except Exception:
            pass
        items = vars(obj).values() if hasattr(obj, "__dict__") and not isinstance(obj, type) else ()
        if isinstance(obj, dict):
            items = obj.values()
        elif isinstance(obj, (list, tuple)):
            items = obj
        elif isinstance(obj, np.ndarray) and obj.dtype == object:
            items = obj.ravel().tolist()
        stack.extend(items)
    return refused


def use_model(model, x):
    """What a report does with a fitted model: predictions, probabilities and the
    importance of each feature, each tried whatever became of the others.
    Returns whether an allocation was refused."""
    rows = x[:, :int(getattr(model, "n_features_in_", x.shape[1]))]
    uses = [lambda: model.predict(rows), lambda: model.predict_proba(rows)]
    return attempt(*uses, lambda: model.feature_importances_)


def show_metrics(pipe):
    """What a report does with a pipeline's stored metrics: prints them and writes them as
    JSON. Returns whether an allocation was refused."""
    import json

    def show(name):
        metrics = getattr(pipe, name)()
        repr(metrics)
        json.dumps(metrics, default=repr)

    return attempt(*(lambda name=name: show(name) for name in ("get_metrics_for_pipeline", "get_protected_metrics",
                                                              "get_diff_metrics") if hasattr(pipe, name)))


def attempt(*uses):
    """Tries each use; returns whether an allocation was refused."""
    refused = False
    for use in uses:
        try:
            use()
        except MemoryError:
            refused = True
        except Exception:
            pass
    return refused


def use_pandas(obj):
    """What a report does with a stored frame, series or index: its text, its values, its
    CSV and JSON, its index as a column, the counts of its values, and a union with part
    of itself."""
    import pandas as pd

    repr(obj)
    obj.to_numpy()
    if isinstance(obj, pd.DataFrame):
        obj.reset_index()
    elif isinstance(obj, pd.Series):
        obj.value_counts()
    else:
        obj.union(obj[1:])
    # What writing it out walks: each value at each place it stands (each code's category).
    table = obj.to_frame() if isinstance(obj, pd.Index) else obj
    table.to_csv()
    table.to_json(orient="split")


def _outcome(error, row_id):
    """The error's type, marked when it does not name the row as the README promises."""
    which = f"stored pipeline {row_id}"
    named = which + ":" in str(error) or any(which in note for note in getattr(error, "__notes__", ()))
    return type(error).__name__ + ("" if named else "(unnamed)")


def _reset(db):
    if db._Session is not None:
        db._Session.remove()
    if db._engine is not None:
        db._engine.dispose()


def _status(field, pid="self"):
    """A /proc status field in kB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def _clear_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


# ---------------------------------------------------------------- parent side


class Child:
    def __init__(self, entries, start, batch, err, env, template, memory, use, run):
        self.entries, self.start, self.batch, self.err, self.use, self.run = entries, start, batch, err, use, run
        with open(batch, "wb") as f:
            pickle.dump((start, [e[:4] for e in entries]), f)
        args = [sys.executable, "-X", "faulthandler", os.path.abspath(__file__), "--worker", batch,
                "--template", template, "--memory", str(memory / 2**30)]
        args += ["--use"] if use else []
        args += ["--run"] if run else []
        with open(err, "wb") as stderr:
            self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=stderr, env=env)
        self.buffer, self.at, self.last, self.stage, self.since, self.done = b"", None, None, "start", 0, False

    def lines(self):
        data = os.read(self.proc.stdout.fileno(), 65536)
        if not data:
            return None
        self.buffer += data
        *complete, self.buffer = self.buffer.split(b"\n")
        return [line.decode() for line in complete]

    def stack(self, n):
        """What the child wrote to stderr while it worked on mutation n."""
        with open(self.err, "rb") as f:
            text = f.read().decode(errors="replace")
        marker = f"@@ mutation {n}\n"
        text = text[text.rfind(marker) + len(marker):] if marker in text else text[-20000:]
        return text.split("\nExtension modules:")[0]

    def close(self):
        self.proc.wait()
        self.proc.stdout.close()

    def stop(self):
        """Dumps the child's stacks to its stderr (faulthandler), then kills it."""
        try:
            self.proc.send_signal(signal.SIGUSR1)
            time.sleep(1)
            self.proc.kill()
        except ProcessLookupError:
            pass
        self.close()


def run_campaign(folder, mutations, count, jobs=3, out=None, hang=HANG, memory=MEMORY, use=True, run=True,
                 log=None, chunk=None):
    """Runs mutations 0..count-1 against the genuine rows in `folder` (genuine_rows) in up
    to `jobs` children at a time; returns the findings, each also saved in `out` if given.
    A child runs up to `chunk` mutations (by default the count shared out over the jobs: a
    short campaign pays each child's start once); one that dies is replaced from the next.
    `mutations` may give lines for the summary by a notes() method."""
    template = os.path.join(folder, "genuine.db")
    if out:
        os.makedirs(out, exist_ok=True)
        shutil.copyfile(template, os.path.join(out, "genuine.db"))
    tmp = tempfile.mkdtemp(prefix="fuzz-children-")
    campaign = Campaign(mutations, count, jobs, tmp, template, hang, memory, use, run, out, log or (lambda s: None),
                        chunk or -(-count // jobs))
    try:
        campaign.run()
    finally:
        campaign.stop()
        shutil.rmtree(tmp, ignore_errors=True)
    if out:
        notes = mutations.notes() if hasattr(mutations, "notes") else []
        write_summary(out, campaign.findings, campaign.outcomes, count, notes)
    return campaign.findings


class Campaign:
    """Children working through batches of mutations, and what became of each."""

    def __init__(self, mutations, count, jobs, tmp, template, hang, memory, use, run, out, log, chunk):
        self.mutations, self.count, self.jobs, self.tmp, self.template = mutations, count, jobs, tmp, template
        self.hang, self.memory, self.use, self.run_too, self.out, self.log = hang, memory, use, run, out, log
        self.env = child_env(tmp)
        size = max(1, min(chunk, -(-count // jobs)))
        self.chunks = collections.deque(range(i, min(i + size, count)) for i in range(0, count, size))
        self.rests = collections.deque()  # (entries, first index) of batches whose child ended early
        self.running, self.findings, self.outcomes, self.spawned = [], [], collections.Counter(), 0

    def run(self):
        while self.chunks or self.rests or self.running:
            while len(self.running) < self.jobs and (self.rests or self.chunks):
                self.spawn()
            ready, _, _ = select.select([c.proc.stdout for c in self.running], [], [], 0.2)
            now = time.monotonic()
            for c in list(self.running):
                lines = c.lines() if c.proc.stdout in ready else []
                for line in lines or ():
                    self.read(c, line, now)
                if lines is None:
                    self.ended(c)
                elif c.at is not None:
                    self.watch(c, now)

    def spawn(self):
        if self.rests:
            entries, start = self.rests.popleft()
        else:
            entries, start = [self.entry(n) for n in self.chunks.popleft()], 0
        self.spawned += 1
        self.running.append(Child(entries, start, os.path.join(self.tmp, f"batch{self.spawned}.pickle"),
                                  os.path.join(self.tmp, f"err{self.spawned}.txt"), self.env, self.template,
                                  self.memory, self.use, self.run_too))

    def entry(self, n):
        key, row_id, method, blob, changes = self.mutations(n)
        return n, row_id, method, blob, key, changes

    def read(self, c, line, now):
        word, *rest = line.split()
        if word == "start":
            c.at, c.stage, c.since = int(rest[0]), "load", now
        elif word == "stage":
            c.stage = rest[1]
        elif word == "end":
            i, loaded, ran, peak, refused = int(rest[0]), rest[1], rest[2], int(rest[3]), int(rest[4])
            self.outcomes[(loaded, ran)] += 1
            if self.out:
                n, _, _, _, key, changes = c.entries[i]
                with open(os.path.join(self.out, "mutations.txt"), "a") as f:
                    f.write(f"{n}\t{loaded}\t{ran}\t{key[0]} with {key[1]}: {'; '.join(changes)}\n")
            if refused:
                stage = "load" if loaded == "MemoryError" else "run" if ran == "MemoryError" else "use"
                self.found(c, i, "memory", f"allocation refused at {stage}")
            elif loaded.startswith(ESCAPED):
                self.found(c, i, "listing", f"{loaded[len(ESCAPED):]} escaped a listing")
            elif peak * 1024 > self.memory:
                self.found(c, i, "memory", f"peak resident {peak // 1024} MiB")
            c.at, c.last = None, i
        elif word == "done":
            c.done = True

    def ended(self, c):
        c.close()
        self.running.remove(c)
        if not c.done:
            if c.at is None and c.last is None:
                raise RuntimeError("a fuzzing child failed before its first row:\n" + c.stack(None))
            i = c.at if c.at is not None else c.last
            code = c.proc.returncode
            self.found(c, i, "death", f"{signal.Signals(-code).name if code < 0 else f'exit {code}'} at {c.stage}")
        self.log(f"{sum(self.outcomes.values())} of {self.count} mutations, {len(self.findings)} findings")

    def watch(self, c, now):
        resident = _alive_status(c.proc.pid, "VmRSS")
        if resident * 1024 > self.memory or now - c.since > self.hang:
            i, stage = c.at, c.stage
            c.stop()
            self.running.remove(c)
            if resident * 1024 > self.memory:
                self.found(c, i, "memory", f"resident {resident // 1024} MiB at {stage}")
            else:
                self.found(c, i, "hang", f"still at {stage} after {self.hang:g} s")

    def found(self, c, i, kind, how):
        """Records a finding; a child that ended on it leaves the rest of its batch to another."""
        self.findings.append(_finding(c, i, kind, how, self.out))
        if c not in self.running and i + 1 < len(c.entries):
            self.rests.append((c.entries, i + 1))

    def stop(self):
        for c in self.running:
            c.proc.kill()
            c.close()


def _alive_status(pid, field):
    try:
        return _status(field, pid)
    except OSError:
        return 0


def _finding(child, i, kind, how, out):
    n, row_id, method, blob, key, changes = child.entries[i]
    stack = child.stack(n)
    finding = {"name": f"{kind}-{key[0]}-{key[1]}-{n}", "kind": kind, "how": how, "mutation": n,
               "pipeline": list(key), "row_id": row_id, "loaded_by": method, "used": child.use, "run": child.run,
               "changes": changes,
               "description": f"{key[0]} with {key[1]}, row {row_id}, mutation {n}: " + "; ".join(changes),
               "stack": stack[-12000:]}
    if out:
        base = os.path.join(out, finding["name"])
        with open(base + ".row", "wb") as f:
            f.write(blob)
        with open(base + ".txt", "w") as f:
            f.write(finding["description"] + "\n\n")
            f.write(f"{kind}: {how}; loaded by {method}({row_id if method == 'get_data_pipeline' else ''})\n\n")
            f.write(finding["stack"])
        with open(base + ".json", "w") as f:
            json.dump(finding, f, indent=1)
    return finding


def crash_site(stack):
    """The innermost frame, file and function, of the faulthandler dump of the thread that
    failed, or else of the last Python traceback."""
    frame = r'^\s+File "(.*)", line \d+,? in (\S+)'
    current = stack.rfind("Current thread ")
    if current >= 0:
        frames = re.findall(frame, stack[current:].split("\n\n")[0], re.M)
    else:
        frames = re.findall(frame, stack[stack.rfind("Traceback (most recent call last)"):], re.M)[::-1]
    if not frames:
        return "no stack"
    # Past the standard library's waits and locks, to the library that called them.
    stdlib = sysconfig.get_paths()["stdlib"] + "/"
    path, function = next((f for f in frames if not f[0].startswith(stdlib)), frames[0])
    return "/".join(path.split("/")[-2:]) + " in " + function


def _tag(change):
    """The kind a change's description starts with, as "[kind] ...", or None."""
    match = re.match(r"\[([a-z ]+)\] ", change)
    return match and match[1]


def write_summary(out, findings, outcomes, count, notes=()):
    groups = collections.defaultdict(list)
    for f in findings:
        groups[(f["kind"], re.sub(r"\d+", "N", f["how"]), crash_site(f["stack"]))].append(f)
    kinds = collections.Counter(f["kind"] for f in findings)
    lines = [f"{count} mutations: {kinds['death']} deaths, {kinds['hang']} hangs, {kinds['memory']} over memory, "
             f"{kinds['listing']} escaping a listing",
             *notes, "", "Outcomes (load, run):"]
    lines += [f"  {n:6d}  {loaded}, {ran}" for (loaded, ran), n in outcomes.most_common()]
    tagged = collections.Counter(tag for f in findings for tag in {_tag(c) for c in f["changes"]})
    if set(tagged) - {None}:
        lines += ["", "Findings by kind of change (one of several kinds counts for each):"]
        lines += [f"  {n:6d}  {tag or 'values'}" for tag, n in tagged.most_common()]
    for (kind, how, site), members in sorted(groups.items(), key=lambda g: -len(g[1])):
        lines += ["", f"== {kind}: {how}; innermost frame: {site} ({len(members)})"]
        lines += [f"  {f['name']}.row  {f['description']}" for f in members]
    with open(os.path.join(out, "summary.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------- replay


def replay(row_path, hang=HANG):
    """Loads, uses and (if its campaign did) runs one saved row in this process, as its
    child did; after `hang` seconds, prints every thread's stack and exits."""
    import faulthandler
    import gc
    import logging

    import numpy as np

    base = row_path[:-len(".row")] if row_path.endswith(".row") else row_path
    with open(base + ".json") as f:
        finding = json.load(f)
    with open(row_path, "rb") as f:
        blob = f.read()
    folder = tempfile.mkdtemp()
    os.environ.update(child_env(folder))
    path = os.path.join(folder, "ruvo.db")
    shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(row_path)), "genuine.db"), path)
    plant(path, finding["row_id"], blob)
    from ruvo_core.db import models as db

    db.set_dsn("sqlite:///" + path)
    logging.getLogger("ruvo_core").setLevel(logging.CRITICAL)
    print(finding["description"], flush=True)
    faulthandler.dump_traceback_later(hang, exit=True)
    x = np.random.default_rng(0).normal(size=(5, 64))
    result = try_row(finding["row_id"], finding["loaded_by"], x, lambda stage: print(stage, flush=True),
                     finding.get("used", True), finding.get("run", True))
    gc.collect()
    print("load: %s, run: %s" % result[:2])
    shutil.rmtree(folder, ignore_errors=True)


# ---------------------------------------------------------------- child command line


def main():
    import argparse

    parser = argparse.ArgumentParser(description="a fuzzing child: " + __doc__.split("\n")[0])
    parser.add_argument("--worker")
    parser.add_argument("--template")
    parser.add_argument("--memory", type=float, help="GiB")
    parser.add_argument("--use", action="store_true")
    parser.add_argument("--run", action="store_true")
    parser.add_argument("--genuine")
    parser.add_argument("--rows", type=int)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--models")
    args = parser.parse_args()
    if args.worker:
        return worker(args.worker, args.template, int(args.memory * 2**30), args.use, args.run)
    if args.genuine:
        return _record_genuine(args.genuine, args.rows, args.seed, tuple(args.models.split(",")))
    parser.error("give --worker or --genuine")


if __name__ == "__main__":
    sys.exit(main())
