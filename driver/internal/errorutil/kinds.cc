/*
 * Builds the texts of the driver's error kinds, mostly by putting fixed wording around the text of
 * an inner error. The two socket time-outs do more: their constructors turn the context's deadline
 * into wall-clock time and store it, and Message() later prints the stored value. Tests compare
 * these texts exactly, so wording, spacing and brackets matter.
 */
#include "driver/internal/errorutil/kinds.h"

#include <chrono>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "base/time_text.h"

namespace zarvo::internal::errorutil {
namespace {

// The caller's deadline as wall-clock time, fixed when the error is made so that its text
// does not drift.
std::optional<base::Time> WallDeadline(const base::Context& ctx) {
  // The deadline is on the steady clock, which has no calendar date, so the time left is added to
  // the current wall-clock time. With 5 s left at 12:00:00 the result is 12:00:05; a deadline 2 s
  // past gives a negative remainder and 11:59:58.
  const std::optional<base::SteadyTime> deadline = ctx.Deadline();
  if (!deadline) return std::nullopt;
  const auto left = *deadline - std::chrono::steady_clock::now();
  return base::Time(std::chrono::system_clock::now()) + base::Duration(left);
}

// "N/A", or the deadline in the host's zone: "2006-01-02 15:04:05.999999999 -0700 MST".
std::string DeadlineText(const std::optional<base::Time>& deadline) {
  if (!deadline) return "N/A";
  return base::FormatTime(*deadline, absl::LocalTimeZone());
}

// Gives "[a b]" for a and b, and "[]" for an empty list. The pool errors add a second pair of
// brackets, hence "[[a b]]" in their texts.
std::string ServerList(const std::vector<std::string>& servers) {
  return absl::StrCat("[", absl::StrJoin(servers, " "), "]");
}

}  // namespace

std::string ConnectivityError::Message() const {
  return absl::StrCat("ConnectivityError: ", Inner.Message());
}

std::string TokenExpiredError::Message() const {
  return absl::StrCat("TokenExpiredError: ", Code, " (", Msg, ")");
}

// The deadline is computed from the UserContext member because the parameter has already been
// moved from. This relies on UserContext being declared before deadline_, as members are
// initialised in declaration order.
ConnectionReadTimeout::ConnectionReadTimeout(base::Context user_context,
                                             base::Duration read_timeout, base::Error err)
    : UserContext(std::move(user_context)),
      ReadTimeout(read_timeout),
      Err(std::move(err)),
      deadline_(WallDeadline(UserContext)) {}

std::string ConnectionReadTimeout::Message() const {
  return absl::StrCat(
      "Timeout while reading from connection [server-side timeout hint: ", ReadTimeout.String(),
      ", user-provided context deadline: ", DeadlineText(deadline_), "]: ", Err.Message());
}

// Reads the member and not the moved-from parameter, so the same declaration order is needed here.
ConnectionWriteTimeout::ConnectionWriteTimeout(base::Context user_context, base::Error err)
    : UserContext(std::move(user_context)),
      Err(std::move(err)),
      deadline_(WallDeadline(UserContext)) {}

std::string ConnectionWriteTimeout::Message() const {
  return absl::StrCat("Timeout while writing to connection [user-provided context deadline: ",
                      DeadlineText(deadline_), "]: ", Err.Message());
}

std::string ConnectionReadCanceled::Message() const {
  return absl::StrCat("Reading from connection has been canceled: ", Err.Message());
}

std::string ConnectionWriteCanceled::Message() const {
  return absl::StrCat("Writing to connection has been canceled: ", Err.Message());
}

std::string PoolTimeout::Message() const {
  return absl::StrCat("Timeout while waiting for connection to any of [", ServerList(Servers),
                      "]: ", Err.Message());
}

std::string PoolFull::Message() const {
  return absl::StrCat("No idle connections on any of [", ServerList(Servers), "]");
}

std::string CommitFailedDeadError::Message() const {
  return absl::StrCat("Connection lost during commit: ", Inner.Message());
}

std::string TransactionExecutionLimit::Message() const {
  // No errors: the last error is missing, never read past the list.
  const std::string last = Errors.empty() ? base::Error().Message() : Errors.back().Message();
  // The attempt count is the number of collected errors, so three errors read "after 3 attempts"
  // and an empty list "after 0 attempts".
  return absl::StrCat("TransactionExecutionLimit: ", Cause, " after ", Errors.size(),
                      " attempts, last error: ", last);
}

std::string ReadRoutingTableError::Message() const {
  // Both must be missing for the short text. A server without an error, or an error without a
  // server, takes the longer form below.
  if (!Err && Server.empty()) return "Unable to retrieve routing table, no router provided";
  return absl::StrCat("Unable to retrieve routing table from ", Server, ": ", Err.Message());
}

}  // namespace zarvo::internal::errorutil
