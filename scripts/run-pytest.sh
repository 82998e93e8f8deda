#!/usr/bin/env bash
# Runs the Python suites against the tree in build/. HOME and XDG_DATA_HOME point at a
# throw-away folder so nothing is written to the real per-user data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data"
mkdir -p "$HOME" "$XDG_DATA_HOME"
# Under pytest-xdist (-n N), each worker makes its HOME and data folder in here (tests/conftest.py).
export RUVO_TEST_SCRATCH="$scratch"
export PYTHONPATH="$PWD/build${PYTHONPATH:+:$PYTHONPATH}"
# Test files named on the command line replace the default of the whole suite. No
# exec: the trap above must still remove the scratch folder.
given_paths=0
for arg in "$@"; do
    case "$arg" in tests* | ./tests* | /*) given_paths=1 ;; esac
done
[ "$given_paths" -eq 1 ] || set -- tests "$@"
# With -n N, tests that share a module-scoped fixture go to one worker (tests/conftest.py
# groups them), so that each shared fixture is made once.
/usr/bin/python3 -m pytest -q -p no:cacheprovider --dist loadgroup "$@"
