#pragma once

// The logic of the `ssc` command, which makes the agent's client key and self-signed client
// certificate files. The command line only declares the flags below and calls RunSSC.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent::mTLS {

// The command's texts, for the command line.
inline constexpr std::string_view kSSCCommand = "ssc";
inline constexpr std::string_view kSSCShort = "generates self signed client certs for agent";
inline constexpr std::string_view kSSCOutputHelp = "target directory, eg. --output=.";
inline constexpr std::string_view kSSCNameHelp =
    "common name to be used in generated certificate, eg. --name=localhost";
inline constexpr std::string_view kSSCDNSHelp =
    "list of dns names you will use to access the server, eg. "
    "--dns=localhost.localdomain,test.local.domain";
inline constexpr std::string_view kSSCIPHelp =
    "list of IP addresses you will use to access the server, eg. "
    "--ip=127.0.0.1,192.168.100.55";

// The flags: --output/-o and --name/-n are both required on the command line (the default of
// name only shows in the help); each --dns/-d and --ip/-i adds one value, taken whole (a comma
// does not separate values).
struct SSCOptions {
  std::string output;
  std::string name = "localhost";
  std::vector<std::string> dns = {};
  std::vector<std::string> ip = {};
};

// The files RunSSC wrote.
struct SSCFiles {
  std::string key;   // <dir>/<name>.key.pem, mode 0600
  std::string cert;  // <dir>/<name>.cert.pem, mode 0644
};

// Makes a 2048-bit RSA key and a certificate for options.name, options.dns and options.ip
// (SelfSignedRSACert), then writes "<name>.key.pem" and "<name>.cert.pem" into options.output,
// or into its parent folder when it is not a folder, made absolute. Each file is written
// whole through a temporary file and renamed into place, the key file readable and writable
// by its owner only, so an interrupted run never leaves a partial file; nothing is written
// unless the key and certificate were both made. Nothing is printed on success.
//
// The name must be a file name: empty, "." and ".." and a name holding "/" fail before
// anything is made.
//
// Each failure writes one error record whose message names the failed step ("invalid
// certificate name", "unable to generate RSA key pair", "unable to generate RSA Cert", "unable to
// stat output", "unable to convert to absolute path", "unable to create key file", "unable to write
// to key file", "unable to create cert file", "unable to write to cert file") with the cause as the
// field "error", and is returned as "<step>: <cause>": the command only turns it into a non-zero
// exit status, without logging it again.
base::Result<SSCFiles> RunSSC(const SSCOptions& options);

}  // namespace agent::mTLS
