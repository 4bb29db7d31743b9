/*
 * Turns an errno value into an error with text, and tests errors by that number rather than by the
 * text.
 */
#include "pkg/storage/path_error.h"

#include <cerrno>
#include <cstring>

namespace agent::storage {

std::string PathError::Message() const { return op + " " + path + ": " + std::strerror(err_no); }

base::Error NewPathError(std::string op, std::string path, int err_no) {
  return base::MakeError<PathError>(std::move(op), std::move(path), err_no);
}

bool IsNotExist(const base::Error& err) {
  const PathError* e = base::As<PathError>(err);
  // A null `e` means that no PathError was found.
  return e != nullptr && e->err_no == ENOENT;
}

}  // namespace agent::storage
