#pragma once

// The log4j2 test peer: our own Java programs in test/peers/log4j (QueryLogEmitter and a
// "JsonTemplateLayout" layout plugin), run against the Debian packages of log4j2.
//
//   auto peer = Log4jPeer::Build();        // compiles once per build tree
//   auto run = peer->Emit(config_path, {"--count", "20", "--seed", "7"});
//   // run->exit_code: 0 fine, 2 log4j2 reported an error; run->output: what it printed
//
// javac is found through JAVA_HOME, then PATH, then /usr/lib/jvm; java beside it.

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/result.h"

namespace agent::test::peers {

class Log4jPeer {
 public:
  struct Run {
    int exit_code = -1;  // -1: ended by a signal or killed at the time limit
    std::string output;  // standard output and error together
  };

  // Compiles the sources into the build tree unless the classes there were compiled from the
  // same sources; a lock keeps test programs that start together from compiling at once.
  static base::Result<Log4jPeer> Build();

  // Runs QueryLogEmitter with the log4j2 file `config_path` and `args`; kills it after
  // `timeout`.
  base::Result<Run> Emit(const std::string& config_path, const std::vector<std::string>& args,
                         base::Duration timeout = base::Duration::FromSeconds(60)) const;

 private:
  Log4jPeer(std::string java, std::string classpath)
      : java_(std::move(java)), classpath_(std::move(classpath)) {}

  std::string java_;
  std::string classpath_;
};

}  // namespace agent::test::peers
