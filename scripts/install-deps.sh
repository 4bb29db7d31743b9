#!/usr/bin/env bash
# Installs every Debian package the build, tests, fuzzers and benchmarks need.
# Idempotent: when all packages are present it returns at once without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev openssl ca-certificates
  libcurl4-openssl-dev
  libyaml-cpp-dev
  nlohmann-json3-dev libsimdjson-dev
  libpugixml-dev
  libcli11-dev
  libre2-dev
  libabsl-dev tzdata
  libsodium-dev minisign
  libxxhash-dev
  uuid-dev
  libc-ares-dev
  openjdk-17-jdk-headless liblog4j2-java
  python3-prometheus-client libcpp-httplib-dev
)

# A test peer whose package enables, and may start, a service on 0.0.0.0:9100; it is installed
# with service starts refused (a temporary policy-rc.d exiting 101, when none exists) and its
# unit is then disabled. The tests run it themselves on 127.0.0.1.
SERVICE_PACKAGES=(prometheus-node-exporter)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
missing_services=()
for p in "${SERVICE_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing_services+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_services[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]} ${missing_services[*]}" >&2
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ ${#missing_services[@]} -gt 0 ]; then
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
    trap '$SUDO rm -f "$policy"' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing_services[@]}" >/dev/null
  # Works without systemd running; "--now" would not.
  $SUDO systemctl disable prometheus-node-exporter.service >/dev/null 2>&1 || true
  if [ "$own_policy" -eq 1 ]; then
    $SUDO rm -f "$policy"
    trap - EXIT
  fi
fi
