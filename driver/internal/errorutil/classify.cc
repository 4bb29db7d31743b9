/*
 * Sorts errors by dynamic type, identity and server code, then rewrites, judges or joins them.
 * WrapError inspects the outermost error only, while IsFatalDuringDiscovery also searches what the
 * error unwraps to, so the two can treat the same wrapped failure differently. CombineErrors
 * builds the chain such a search follows, and that chain leads to the earlier error.
 * PolyfillGqlError stands apart from these and edits a decoded server failure in place.
 */
#include "driver/internal/errorutil/classify.h"

#include <array>
#include <string_view>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/net/errors.h"
#include "driver/db/errors.h"
#include "driver/internal/errorutil/kinds.h"

namespace zarvo::internal::errorutil {
namespace {

template <class... Kinds>
bool IsOneOf(const base::ErrorBase* e) {
  // The fold tries the kinds left to right and stops at the first match. It casts the object
  // itself and never calls Unwrap().
  return ((dynamic_cast<const Kinds*>(e) != nullptr) || ...);
}

// Errors that answer whether they are a time-out and temporary: network failures and the
// context's deadline error (which is a time-out); the cancellation error is not one.
bool IsNetworkError(const base::Error& err) {
  return err == base::DeadlineExceeded() ||
         dynamic_cast<const base::net::NetError*>(err.get()) != nullptr;
}

// Joins two errors in one text but exposes just the first through Unwrap(), so a search by kind
// never reaches the second.
class CombinedError final : public base::ErrorBase {
 public:
  CombinedError(base::Error first, base::Error second)
      : first_(std::move(first)), second_(std::move(second)) {}
  std::string Message() const override {
    return absl::StrCat("error ", second_.Message(), " occurred after previous error ",
                        first_.Message());
  }
  base::Error Unwrap() const override { return first_; }

 private:
  base::Error first_;
  base::Error second_;
};

// Compared as whole codes, so a new code must be listed in full; security codes are handled
// separately in IsFatalDuringDiscovery.
constexpr std::array<std::string_view, 6> kFatalDiscoveryCodes = {
    "Zar.ClientError.Database.DatabaseNotFound",
    "Zar.ClientError.Transaction.InvalidBookmark",
    "Zar.ClientError.Transaction.InvalidBookmarkMixture",
    "Zar.ClientError.Statement.TypeError",
    "Zar.ClientError.Statement.ArgumentError",
    "Zar.ClientError.Request.Invalid",
};

}  // namespace

base::Error WrapError(const base::Error& err) {
  if (!err) return nullptr;
  const base::ErrorBase* e = err.get();
  if (err == base::net::EndOfStream() ||
      IsOneOf<ReadRoutingTableError, ConnectionWriteTimeout, ConnectionReadTimeout, PoolFull,
              PoolTimeout, CommitFailedDeadError, TlsError>(e)) {
    return base::MakeError<ConnectivityError>(err);
  }
  if (IsOneOf<db::UnsupportedTypeError, PoolClosed>(e)) {
    // A UsageError carries text alone, so the original kind cannot be found from the result.
    return base::MakeError<UsageError>(err.Message());
  }
  if (IsOneOf<db::FeatureNotSupportedError>(e)) {
    return base::MakeError<UsageError>("feature not supported: " + err.Message());
  }
  if (const auto* zarvo = dynamic_cast<const db::ZarvoError*>(e)) {
    const std::string code = zarvo->Code();
    if (code == "Zar.ClientError.Security.TokenExpired") {
      // The server's failure goes in as the cause, which keeps it reachable through Unwrap().
      return base::MakeError<TokenExpiredError>(code, zarvo->Msg, err);
    }
    // Other server failures leave as the same object, with code and message still readable by the
    // caller.
    return err;
  }
  if (IsNetworkError(err)) return base::MakeError<ConnectivityError>(err);
  // This case is recognised by its text alone, so the wording must stay equal to what the
  // connections produce.
  if (err.Message() == "invalid transaction handle") {
    return base::MakeError<UsageError>("invalid transaction handle");
  }
  return err;
}

bool IsFatalDuringDiscovery(const base::Error& err) {
  if (!err) return false;
  if (base::As<db::FeatureNotSupportedError>(err) != nullptr) return true;
  if (const db::ZarvoError* zarvo = base::As<db::ZarvoError>(err)) {
    const std::string code = zarvo->Code();
    for (const std::string_view fatal : kFatalDiscoveryCodes) {
      if (code == fatal) return true;
    }
    // An expired authorization is the one security failure that lets discovery go on to the next
    // router.
    return zarvo->HasSecurityCode() && code != "Zar.ClientError.Security.AuthorizationExpired";
  }
  // Compared with the error itself: a deadline held inside a ConnectivityError is not fatal.
  return err == base::DeadlineExceeded() || err == base::Canceled();
}

base::Error CombineErrors(const base::Error& first, const base::Error& second) {
  if (!first) return second;
  if (!second) return first;
  return base::MakeError<CombinedError>(first, second);
}

base::Error CombineAllErrors(const std::vector<base::Error>& errs) {
  if (errs.empty()) return nullptr;
  base::Error combined = errs.front();
  // Folds from the left and skips empty entries: {a, none, b} gives a, then a, then "error b
  // occurred after previous error a".
  for (size_t i = 1; i < errs.size(); ++i) combined = CombineErrors(combined, errs[i]);
  return combined;
}

bool IsTimeoutError(const base::Error& err) {
  return err && (err == base::DeadlineExceeded() || err.Timeout());
}

void PolyfillGqlError(db::ZarvoError& err) {
  if (err.Code().empty()) err.SetCode("Zar.DatabaseError.General.UnknownError");
  // Must run before the description is filled, because that text ends with Msg.
  if (err.Msg.empty()) err.Msg = "An unknown error occurred";
  if (err.GqlStatus.empty()) err.GqlStatus = "50N42";
  if (err.GqlStatusDescription.empty()) {
    err.GqlStatusDescription = "error: general processing exception - unexpected error. " + err.Msg;
  }
  dbtype::Map& record = err.GqlDiagnosticRecord;
  // try_emplace leaves an entry the server sent untouched and adds just the absent ones.
  record.try_emplace("OPERATION", "");
  record.try_emplace("OPERATION_CODE", "0");
  record.try_emplace("CURRENT_SCHEMA", "/");
  const auto it = record.find("_classification");
  const std::string* raw = it != record.end() ? it->second.As<std::string>() : nullptr;
  // Covers both a missing entry and one that is not a string, such as the number 7.
  if (raw == nullptr) {
    err.GqlRawClassification.clear();
    err.GqlClassification = std::string(db::kUnknownClassification);
    return;
  }
  err.GqlRawClassification = *raw;
  // The match is exact: "client_error" stays as the raw value but is classified as unknown.
  const bool known = *raw == db::kClientErrorClassification ||
                     *raw == db::kDatabaseErrorClassification ||
                     *raw == db::kTransientErrorClassification;
  err.GqlClassification = known ? *raw : std::string(db::kUnknownClassification);
}

}  // namespace zarvo::internal::errorutil
