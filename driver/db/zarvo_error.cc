/*
 * Holds a server failure's status code and decides from it whether the work may be retried. The
 * code stays as given until a classification query or an explicit parse splits it and, for two
 * codes, rewrites it. The code, its parts and the parsed flag are guarded by one mutex, while the
 * retriable mark is atomic and is read without it.
 */
#include "driver/db/zarvo_error.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"

namespace zarvo::db {
namespace {

constexpr std::string_view kSecurityPrefix = "Zar.ClientError.Security.";

// Codes the server reports as transient although retrying cannot help: the transaction was
// ended on purpose.
std::string_view Rewritten(std::string_view code) {
  if (code == "Zar.TransientError.Transaction.Terminated") {
    return "Zar.ClientError.Transaction.Terminated";
  }
  if (code == "Zar.TransientError.Transaction.LockClientStopped") {
    return "Zar.ClientError.Transaction.LockClientStopped";
  }
  return code;
}

}  // namespace

ZarvoError::ZarvoError(std::string code, std::string msg)
    : Msg(std::move(msg)), code_(std::move(code)) {}

std::string ZarvoError::Code() const {
  base::MutexLock lock(&mu_);
  return code_;
}

void ZarvoError::SetCode(std::string code) {
  base::MutexLock lock(&mu_);
  code_ = std::move(code);
  // Dropping the flag and the old parts makes the next classification query split the new code.
  parsed_ = false;
  parts_ = Parts();
}

std::string ZarvoError::Message() const {
  return absl::StrCat("ZarvoError: ", Code(), " (", Msg, ")");
}

void ZarvoError::Parse() const {
  base::MutexLock lock(&mu_);
  if (parsed_) return;
  parsed_ = true;
  code_ = std::string(Rewritten(code_));
  const std::vector<std::string> parts = absl::StrSplit(code_, '.');
  // Any other count leaves the parts empty: "Zar.ClientError.Security" splits into three, so it
  // has no classification.
  if (parts.size() == 4) {
    parts_.classification = parts[1];
    parts_.category = parts[2];
    parts_.title = parts[3];
  }
}

ZarvoError::Parts ZarvoError::ParsedParts() const {
  // Parse takes and releases the mutex itself, so it must run before the lock below.
  Parse();
  base::MutexLock lock(&mu_);
  return parts_;
}

std::string ZarvoError::Classification() const { return ParsedParts().classification; }
std::string ZarvoError::Category() const { return ParsedParts().category; }
std::string ZarvoError::Title() const { return ParsedParts().title; }

// Needs no parse, since neither rewritten code has this prefix before or after rewriting.
bool ZarvoError::HasSecurityCode() const { return Code().starts_with(kSecurityPrefix); }

bool ZarvoError::IsAuthenticationFailed() const {
  return Code() == "Zar.ClientError.Security.Unauthorized";
}

bool ZarvoError::IsRetriableTransient() const {
  return ParsedParts().classification == "TransientError";
}

bool ZarvoError::IsRetriableCluster() const {
  const std::string code = Code();
  return code == "Zar.ClientError.Cluster.NotALeader" ||
         code == "Zar.ClientError.General.ForbiddenOnReadOnlyDatabase";
}

bool ZarvoError::IsRetriable() const {
  if (retriable_.load(std::memory_order_acquire)) return true;
  // This parses first, so the code comparisons below see the rewritten code.
  if (IsRetriableTransient()) return true;
  return IsRetriableCluster() || Code() == "Zar.ClientError.Security.AuthorizationExpired";
}

}  // namespace zarvo::db
