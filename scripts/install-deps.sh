#!/usr/bin/env bash
# System packages for building, running and testing ruvo_core on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
    g++ cmake make pybind11-dev python3-dev python3-venv python3-pip python3-setuptools python3-wheel \
    python3-numpy python3-pandas python3-sklearn python3-scipy python3-xgboost python3-sqlalchemy \
    python3-platformdirs python3-pytest python3-pytest-xdist python3-hypothesis googletest libgtest-dev \
    postgresql python3-psycopg2 >/dev/null
