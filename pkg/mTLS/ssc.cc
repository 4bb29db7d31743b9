#include "pkg/mTLS/ssc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fmt.h"
#include "base/path.h"
#include "pkg/helpers/logger.h"
#include "pkg/mTLS/cert.h"
#include "pkg/mTLS/keys.h"
#include "pkg/storage/file_io.h"
#include "pkg/storage/path_error.h"

namespace agent::mTLS {
namespace {

// Logs the failed step with its cause and returns both as one error.
base::Error Fail(std::string_view step, const base::Error& cause) {
  helpers::Log().Error().Err(cause).Msg(step);
  return base::Errorf("%s: %w", step, cause);
}

base::Result<std::string> Absolute(const std::string& dir) {
  if (base::path::IsAbs(dir)) return base::path::Clean(dir);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return storage::NewPathError("getwd", dir, errno);
  return base::path::Join(cwd, dir);
}

// Writes one file whole; the step named depends on whether the file could be made at all.
base::Error WriteOne(const std::string& path, std::string_view data, mode_t mode,
                     std::string_view create_step, std::string_view write_step) {
  base::Error err = storage::WriteFileAtomic(path, data, mode);
  if (!err) return nullptr;
  const auto* path_err = base::As<storage::PathError>(err);
  return Fail(path_err && path_err->op == "create" ? create_step : write_step, err);
}

// The name becomes part of the two file names, so it must be a plain file name: the files
// land only in the output folder.
base::Error CheckName(const std::string& name) {
  if (name.empty()) return base::New("the name is empty");
  if (name == "." || name == "..") {
    return base::Errorf("%q: the name must be a file name, not \".\" or \"..\"", name);
  }
  if (name.find('/') != std::string::npos) {
    return base::Errorf("%q: the name must be a file name, without \"/\"", name);
  }
  return nullptr;
}

}  // namespace

base::Result<SSCFiles> RunSSC(const SSCOptions& options) {
  if (base::Error err = CheckName(options.name)) return Fail("invalid certificate name", err);

  base::Result<RSAKeyPair> keys = GenerateRSAKeyPair();
  if (!keys) return Fail("unable to generate RSA key pair", keys.error());

  base::Result<KeyAndCertPEM> pem =
      SelfSignedRSACert(options.name, options.dns, options.ip, keys->private_key, keys->public_key);
  if (!pem) return Fail("unable to generate RSA Cert", pem.error());

  struct stat st {};
  if (::stat(options.output.c_str(), &st) != 0) {
    return Fail("unable to stat output", storage::NewPathError("stat", options.output, errno));
  }
  // A file as output puts the two files beside it.
  const std::string dir = S_ISDIR(st.st_mode) ? options.output : base::path::Dir(options.output);
  base::Result<std::string> abs_dir = Absolute(dir);
  if (!abs_dir) return Fail("unable to convert to absolute path", abs_dir.error());

  SSCFiles files{.key = *abs_dir + "/" + options.name + ".key.pem",
                 .cert = *abs_dir + "/" + options.name + ".cert.pem"};
  if (base::Error err = WriteOne(files.key, pem->key, 0600, "unable to create key file",
                                 "unable to write to key file")) {
    return err;
  }
  if (base::Error err = WriteOne(files.cert, pem->cert, 0644, "unable to create cert file",
                                 "unable to write to cert file")) {
    return err;
  }
  return files;
}

}  // namespace agent::mTLS
