#pragma once

// A failed file-system call as an error value: the operation, the path and the system's error
// number, printed as "open /etc/x.yaml: no such file or directory".

#include <string>

#include "base/error.h"

namespace agent::storage {

class PathError : public base::ErrorBase {
 public:
  PathError(std::string op, std::string path, int err_no)
      : op(std::move(op)), path(std::move(path)), err_no(err_no) {}
  std::string Message() const override;

  const std::string op;    // "open", "read", "mkdir", ...
  const std::string path;  // the file the call was about
  const int err_no;        // errno of the call
};

// A PathError for op on path with the given errno.
base::Error NewPathError(std::string op, std::string path, int err_no);

// Whether err, or an error it wraps, says that a file or folder does not exist (ENOENT).
bool IsNotExist(const base::Error& err);

}  // namespace agent::storage
