#!/usr/bin/env bash
# Runs the Python suites against the tree in build/. HOME and XDG_DATA_HOME point at a
# throw-away folder so nothing is written to the real per-user data directory.
set -euo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_DATA_HOME="$scratch/data"
mkdir -p "$HOME" "$XDG_DATA_HOME"
export PYTHONPATH="$PWD/build${PYTHONPATH:+:$PYTHONPATH}"
# Test files named on the command line replace the default of the whole suite. No
# exec: the trap above must still remove the scratch folder.
given_paths=0
for arg in "$@"; do
    case "$arg" in tests* | ./tests* | /*) given_paths=1 ;; esac
done
[ "$given_paths" -eq 1 ] || set -- tests "$@"
/usr/bin/python3 -m pytest -q -p no:cacheprovider "$@"
