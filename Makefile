# Quick start: `make run ARGS=...` builds the agent and runs it with ARGS (no ARGS: the help),
# `make test` builds and runs every test, `make install` puts the program under PREFIX.
# Each target installs missing Debian packages first (fast when all are present).
.PHONY: deps run install test test-asan test-tsan bench format clean

ARGS ?=
FUZZ_SECONDS ?= 30
PREFIX ?= /usr/local
AGENT := build/default/cmd/agent/zarvo-helmix-agent

deps:
	@scripts/install-deps.sh

run: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target zarvo-helmix-agent
	./$(AGENT) $(ARGS)

# A stable path for the program, so that `service install` points the unit at it rather than
# into the build tree. Stripped: this is also the build to offer as a self-update, which must
# fit in one server message.
install: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target zarvo-helmix-agent
	install -D -s -m 0755 $(AGENT) $(DESTDIR)$(PREFIX)/bin/zarvo-helmix-agent

test: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default
	ctest --preset default

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan
	scripts/run-fuzzers.sh build/asan/fuzz $(FUZZ_SECONDS)

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	ctest --preset tsan

bench: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default
	scripts/run-benchmarks.sh build/default/bench

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build
