"""Changes values inside the object graphs of genuine stored pipelines, plants each
changed pipeline as a row of a SQLite database, and loads, uses and runs it in child
processes, counting the children that die, hang or outgrow their memory.

Genuine rows: every pipeline kind with each default model, a histogram gradient-boosting model and a dart booster,
run on a small synthetic table (fuzz_pickles.genuine_pickles) and recorded in a SQLite
database. Each mutation, seeded by its number, makes one to three changes to one
pipeline's graph as the pickler sees it (reduce_graph), each of a kind drawn from
--kinds: "values" changes any value (object_mutations): instance dicts, containers,
numpy arrays' elements, dtypes and shapes, pandas blocks and indexes, estimators, and
native states such as decision trees and XGBoost models; the other kinds aim at the
edges of the loader's checks (edge_mutations: nests, big ints, memo edits, class
counts, threads, booster counts, lazy lengths, pandas claims, step callables, hidden
methods), and at what using a loaded pipeline costs (use_mutations: shared graphs,
shared members, param callables, store kinds, self references, stated counts, walked
calls, coded parts). Each
change is described in one line. The pipeline is pickled again and
written over its row in a copy of the genuine database.
A child (fuzz_children) loads the row with get_current_project().get_data_pipeline(id)
(every fourth round over the pipelines with get_all_data_pipelines()), uses it as a
user would (shows its metrics, predicts with the loaded models, reads their feature
importances), runs the pipeline and frees it.

Findings: a child killed by a signal or stopped abnormally, a row still loading, used
or run after --hang seconds, a child whose resident memory passes --memory GiB, and a
load or run that fails to allocate (MemoryError; each child's address space is capped
at twice --memory above its size at start, so gigabytes are refused, not taken). Each
finding's row is saved in --out as NAME.row, with NAME.txt (what was changed, what
happened, the child's faulthandler stack) and NAME.json; summary.txt groups them by
where the child was. Replay one in this process with

    PYTHONPATH=build /usr/bin/python3 -X faulthandler tools/fuzz_objects.py --replay OUT/NAME.row

    PYTHONPATH=build /usr/bin/python3 tools/fuzz_objects.py [--mutations N] [--seed S] [--rows R]
        [--models M1,M2] [--kinds K1,K2] [--jobs J] [--out DIR] [--hang SECONDS] [--memory GIB]

Exits 1 if there is any finding.
"""
import argparse
import os
import pickle
import random
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import edge_mutations  # noqa: E402
import fuzz_children  # noqa: E402
import object_mutations  # noqa: E402
import reduce_graph  # noqa: E402
import use_mutations  # noqa: E402
from fuzz_children import HANG, MEMORY, genuine_rows  # noqa: E402,F401
from fuzz_pickles import EXTRA_MODELS, MODELS  # noqa: E402

ATTEMPTS = 200
KINDS = {"values": object_mutations.change, **edge_mutations.KINDS, **use_mutations.KINDS}


class Mutations:
    """Mutation n of the genuine rows: (key, row id, how it is loaded, blob, changes)."""

    def __init__(self, genuine, seed, kinds=tuple(KINDS)):
        self.genuine, self.seed, self.kinds = genuine, seed, [KINDS[k] for k in kinds]
        self.absent = set()  # (pipeline, kind) where the pipeline holds nothing the kind changes
        self.keys = sorted(genuine)
        self.graphs = {key: reduce_graph.Graph(pickle.loads(blob)) for key, (_, blob) in genuine.items()}
        self.skipped = 0

    def __call__(self, n):
        rng = random.Random(self.seed * 1_000_003 + n)
        # A pipeline that holds nothing of the drawn kinds (no booster, say) leaves the
        # mutation to the next one.
        for shift in range(len(self.keys)):
            key = self.keys[(n + shift) % len(self.keys)]
            graph = self.graphs[key]
            for _ in range(ATTEMPTS):
                kinds = [k for k in self.kinds if (key, k) not in self.absent]
                if not kinds:
                    break
                overrides, changes = {}, []
                try:
                    for _ in range(rng.randint(1, 3)):
                        kind = kinds[0] if len(kinds) == 1 else rng.choice(kinds)
                        changes.append(kind(graph, overrides, rng))
                    blob = graph.dumps(overrides)
                except edge_mutations.Absent:
                    self.absent.add((key, kind))
                    continue
                except reduce_graph.Unrepresentable:
                    self.skipped += 1
                    continue
                return key, self.genuine[key][0], fuzz_children.loaded_by(n, len(self.keys)), blob, changes
        raise RuntimeError(f"no picklable change of any pipeline in {ATTEMPTS} attempts each")

    def notes(self):
        return [f"({self.skipped} drawn changes could not be pickled and were drawn again)"]


def run_campaign(folder, count, seed=1, jobs=3, out=None, hang=HANG, memory=MEMORY, log=None, kinds=tuple(KINDS),
                 chunk=None):
    """Runs mutations 0..count-1 of the genuine rows in `folder` (genuine_rows), each of
    changes of the given kinds, in up to `jobs` children at a time; returns the findings,
    each also saved in `out` if given."""
    mutations = Mutations(fuzz_children.load_genuine(folder), seed, kinds)
    return fuzz_children.run_campaign(folder, mutations, count, jobs, out, hang, memory, use=True, run=True, log=log,
                                      chunk=chunk)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mutations", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rows", type=int, default=300)
    parser.add_argument("--models", default=",".join(MODELS + tuple(EXTRA_MODELS)))
    parser.add_argument("--kinds", default=",".join(KINDS), help="of changes: " + ", ".join(KINDS))
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--out", default=None)
    parser.add_argument("--hang", type=float, default=HANG, help="seconds")
    parser.add_argument("--memory", type=float, default=MEMORY / 2**30, help="GiB")
    parser.add_argument("--replay", help="load, use and run one saved row in this process")
    args = parser.parse_args()
    if args.replay:
        return fuzz_children.replay(args.replay, args.hang)
    out = args.out or tempfile.mkdtemp(prefix="fuzz-objects-")
    folder = tempfile.mkdtemp(prefix="fuzz-objects-genuine-")
    try:
        os.environ.update(fuzz_children.child_env(folder))
        genuine = genuine_rows(folder, args.rows, 0, tuple(args.models.split(",")))
        findings = run_campaign(folder, args.mutations, args.seed, args.jobs, out, args.hang,
                                int(args.memory * 2**30), log=lambda s: print(s, file=sys.stderr, flush=True),
                                kinds=args.kinds.split(","), chunk=fuzz_children.CHUNK)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for f in findings:
        print(f"{f['name']}: {f['how']}")
    print(f"{args.mutations} mutations of {len(genuine)} pipelines: {len(findings)} findings (in {out})")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
