# Quick start: `make run` builds and starts the agent, `make test` builds and runs every test.
# Each target installs missing Debian packages first (fast when all are present).
.PHONY: deps run test test-asan test-tsan bench format clean

ARGS ?=
FUZZ_SECONDS ?= 30

deps:
	@scripts/install-deps.sh

run: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target zarvo-helmix-agent
	./build/default/cmd/agent/zarvo-helmix-agent $(ARGS)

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
