# One command leaves an importable tree in build/: PYTHONPATH=build /usr/bin/python3 -c 'import ruvo_core'
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build test test-cpp test-py test-py-postgres fuzz missing-entries build-asan missing-entries-asan clean

# pytest-xdist workers of the SQLite pass and of the PostgreSQL pass. `make test` runs the
# two side by side: together they fill 8 cores, the PostgreSQL pass being the smaller.
SQLITE_WORKERS ?= 6
POSTGRES_WORKERS ?= 2

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure

test-py: build
	bash scripts/run-pytest.sh -n $(SQLITE_WORKERS)

# The tests that use a database (marked `database` by tests/conftest.py) once more,
# against a throw-away PostgreSQL server.
test-py-postgres: build
	bash scripts/with-postgres.sh bash scripts/run-pytest.sh tests -m database -n $(POSTGRES_WORKERS)

# The SQLite and PostgreSQL passes (test-py, test-py-postgres) share nothing but the
# built tree: they run side by side, each into a log of its own, printed whole once
# both have ended.
test: test-cpp
	@logs=$$(mktemp -d); \
	bash scripts/with-postgres.sh bash scripts/run-pytest.sh tests -m database -n $(POSTGRES_WORKERS) \
		>$$logs/postgres.log 2>&1 & pg=$$!; \
	bash scripts/run-pytest.sh -n $(SQLITE_WORKERS) >$$logs/sqlite.log 2>&1; sqlite=$$?; \
	wait $$pg; postgres=$$?; \
	echo "== SQLite pass (exit $$sqlite)"; cat $$logs/sqlite.log; \
	echo "== PostgreSQL pass (exit $$postgres)"; cat $$logs/postgres.log; \
	rm -rf $$logs; test $$sqlite -eq 0 && test $$postgres -eq 0

# The long fuzzing campaigns against stored pipelines (hours; not part of `make test`, whose
# seeded short runs are in tests/test_db_safe_load.py): the object fuzzer with use and run,
# then the byte fuzzer with use. Each finding's row and report land in FUZZ_OUT/objects and
# FUZZ_OUT/bytes (summary.txt groups them); fails if either campaign found anything.
FUZZ_OUT ?= $(BUILD)/fuzz-findings
FUZZ_JOBS ?= 3
FUZZ_SEED ?= 1
FUZZ_OBJECTS ?= 5000
FUZZ_BYTES ?= 30000

fuzz: build
	PYTHONPATH=$(BUILD) /usr/bin/python3 tools/fuzz_objects.py --mutations $(FUZZ_OBJECTS) --seed $(FUZZ_SEED) \
		--jobs $(FUZZ_JOBS) --out $(FUZZ_OUT)/objects; objects=$$?; \
	PYTHONPATH=$(BUILD) /usr/bin/python3 tools/fuzz_pickles.py --mutations $(FUZZ_BYTES) --seed $(FUZZ_SEED) --use \
		--jobs $(FUZZ_JOBS) --out $(FUZZ_OUT)/bytes; bytes=$$?; \
	test $$objects -eq 0 && test $$bytes -eq 0

# Every entry of every object of genuine stored pipelines deleted, renamed or replaced, one
# change a row, each row loaded by a look-up and by a listing in watched children (not part
# of `make test`); findings land in ENTRIES_OUT, and any finding fails the target.
ENTRIES_OUT ?= $(BUILD)/missing-entries
ENTRIES_JOBS ?= 3

missing-entries: build
	PYTHONPATH=$(BUILD) /usr/bin/python3 tools/missing_entries.py --jobs $(ENTRIES_JOBS) --out $(ENTRIES_OUT)

# The same campaign on a build with AddressSanitizer and UndefinedBehaviorSanitizer: a report
# stops its child, a finding whose saved stack shows where.
ASAN_BUILD ?= build-asan
SANITIZERS = $$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)

build-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer" >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

missing-entries-asan: build-asan
	LD_PRELOAD="$(SANITIZERS)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
		UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc \
		PYTHONPATH=$(ASAN_BUILD) /usr/bin/python3 tools/missing_entries.py --jobs $(ENTRIES_JOBS) \
		--hang 300 --out $(ASAN_BUILD)/missing-entries

clean:
	rm -rf $(BUILD)
