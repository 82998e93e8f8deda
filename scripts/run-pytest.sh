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
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests "$@"
