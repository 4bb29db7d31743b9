# Every dependency is a Debian package installed by scripts/install-deps.sh.
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(absl REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
if(AGENT_BENCH)
  find_package(benchmark REQUIRED)
endif()
