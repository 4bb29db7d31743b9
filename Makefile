# Quick start: `make run ARGS=...` builds the agent and runs it with ARGS (no ARGS: the help),
# `make test` builds and runs every test, `make` builds the agent and `sudo make install` then
# puts that build under PREFIX. Each target but install installs missing Debian packages first
# (fast when all are present).
.PHONY: all deps run install test test-asan test-tsan bench format clean

ARGS ?=
FUZZ_SECONDS ?= 30
PREFIX ?= /usr/local
AGENT ?= build/default/cmd/agent/zarvo-helmix-agent

all: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target zarvo-helmix-agent

deps:
	@scripts/install-deps.sh

run: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target zarvo-helmix-agent
	./$(AGENT) $(ARGS)

# A stable path for the program, so that `service install` points the unit at it rather than
# into the build tree. It builds nothing: run as root in a user's checkout, a build would leave
# root-owned files in the build tree and, with git refusing a tree owned by another user, an
# empty revision in the program. Stripped: this is also the build to offer as a self-update,
# which must fit in one server message.
install:
	@test -f $(AGENT) || { echo "make install: $(AGENT) has not been built; run \`make\` first (as yourself, not as root), then \`sudo make install\`" >&2; exit 1; }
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
