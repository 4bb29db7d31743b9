#pragma once

// ZarvoError: one failure the server reported, with the parsing of its status code and the
// rules that say whether the failed work may be tried again.
//
// The code has four parts joined by points: "Zar.", the classification, the category and the
// title ("Zar.ClientError.Security.Unauthorized"). It is split on first use, and that first
// use also rewrites two transaction codes that the server reports as transient but that must
// not be retried; from then on the error shows the rewritten code.
//
// Build an error (fields, SetCode) before sharing it. Once shared it may be read from several
// tasks: parsing happens once under a lock and the retriable mark is atomic, so the pool may
// mark a failure retriable while its connection reads it.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "driver/dbtype/value.h"

namespace zarvo::db {

// The classification of a failure in the GQL status terms, as a text.
using ErrorClassification = std::string;
inline constexpr std::string_view kClientErrorClassification = "CLIENT_ERROR";
inline constexpr std::string_view kDatabaseErrorClassification = "DATABASE_ERROR";
inline constexpr std::string_view kTransientErrorClassification = "TRANSIENT_ERROR";
inline constexpr std::string_view kUnknownClassification = "UNKNOWN";

class ZarvoError final : public base::ErrorBase {
 public:
  explicit ZarvoError(std::string code = "", std::string msg = "");
  ZarvoError(const ZarvoError&) = delete;
  ZarvoError& operator=(const ZarvoError&) = delete;

  // The status code; once parsed, the rewritten one.
  std::string Code() const;
  // Replaces the code and forgets any parse; only while the error is being built.
  void SetCode(std::string code);

  std::string Msg;        // the server's message
  std::string GqlStatus;  // such as "50N42"
  std::string GqlStatusDescription;
  ErrorClassification GqlClassification;  // one of the four classifications above
  std::string GqlRawClassification;       // the classification exactly as sent
  dbtype::Map GqlDiagnosticRecord;
  std::shared_ptr<const ZarvoError> GqlCause;  // the nested cause the server reported, if any

  // "ZarvoError: <code> (<message>)".
  std::string Message() const override;

  // The second, third and fourth parts of the code; empty unless it has exactly four parts.
  std::string Classification() const;
  std::string Category() const;
  std::string Title() const;

  // The code begins with "Zar.ClientError.Security.".
  bool HasSecurityCode() const;
  // The code is "Zar.ClientError.Security.Unauthorized".
  bool IsAuthenticationFailed() const;
  // Marked retriable, or a transient failure, or one of the cluster and expired
  // authorization codes that a retry on a fresh connection can overcome.
  bool IsRetriable() const;
  // The classification is "TransientError".
  bool IsRetriableTransient() const;
  // The code is "Zar.ClientError.Cluster.NotALeader" or
  // "Zar.ClientError.General.ForbiddenOnReadOnlyDatabase".
  bool IsRetriableCluster() const;
  // Marks the failure retriable (the pool does so when the credentials' source handled a
  // security failure). Safe from any task.
  void MarkRetriable() const { retriable_.store(true, std::memory_order_release); }

  // Splits (and where needed rewrites) the code unless that was done already. The
  // classification operations call it; the connections call it when they record a failure.
  void Parse() const;

 private:
  struct Parts {
    std::string classification;
    std::string category;
    std::string title;
  };
  Parts ParsedParts() const;

  mutable base::Mutex mu_;
  mutable std::string code_ ABSL_GUARDED_BY(mu_);
  mutable bool parsed_ ABSL_GUARDED_BY(mu_) = false;
  mutable Parts parts_ ABSL_GUARDED_BY(mu_);
  mutable std::atomic<bool> retriable_{false};
};

}  // namespace zarvo::db
