# One command leaves an importable tree in build/: PYTHONPATH=build /usr/bin/python3 -c 'import ruvo_core'
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build test test-cpp test-py test-py-postgres clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure

test-py: build
	bash scripts/run-pytest.sh

# The tests that use a database (marked `database` by tests/conftest.py) once more,
# against a throw-away PostgreSQL server.
test-py-postgres: build
	bash scripts/with-postgres.sh bash scripts/run-pytest.sh tests -m database

test: test-cpp test-py test-py-postgres

clean:
	rm -rf $(BUILD)
