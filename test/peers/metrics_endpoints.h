#pragma once

// Real metrics endpoints on 127.0.0.1 for the database metrics collector's tests, each a
// process of its own that is ended (SIGTERM) when its object goes:
//   - NodeExporter: prometheus-node-exporter with only its textfile collector, serving the
//     families of the *.prom files in a folder (text format; protobuf on request).
//   - OpenMetricsPeer: test/peers/openmetrics_peer.py under /usr/bin/python3, serving fixed
//     families with the Python client library's OpenMetrics encoder.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace agent::test::peers {

// A spawned program whose standard output and error go to one file, ready once that file
// shows what `port_after` marks; the port is the number after the mark.
class SpawnedEndpoint {
 public:
  static base::Result<std::unique_ptr<SpawnedEndpoint>> Start(std::vector<std::string> argv,
                                                              const std::string& port_after);
  ~SpawnedEndpoint();
  SpawnedEndpoint(const SpawnedEndpoint&) = delete;
  SpawnedEndpoint& operator=(const SpawnedEndpoint&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/metrics".
  std::string URL() const;
  // What the program printed so far.
  std::string Output() const;

 private:
  SpawnedEndpoint(std::string dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}

  const std::string dir_;
  const pid_t pid_;
  int port_ = 0;
};

// prometheus-node-exporter serving the textfile folder `dir`.
base::Result<std::unique_ptr<SpawnedEndpoint>> StartNodeExporter(const std::string& dir);

// The OpenMetrics peer script.
base::Result<std::unique_ptr<SpawnedEndpoint>> StartOpenMetricsPeer();

}  // namespace agent::test::peers
