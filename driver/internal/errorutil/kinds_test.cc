/*
 * Pins down two things about the driver's error kinds: the exact messages they build from their
 * arguments, and whether a cause can be reached through them. The message tests compare whole
 * strings, with a fixed inner error, a null one or a plain value as input, and turn to a pattern
 * where a real deadline is printed. The last test wraps one server error in several kinds and
 * searches the results with base::Is and base::As, so it concerns the error chain and not the
 * text.
 */
#include "driver/internal/errorutil/kinds.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/context.h"
#include "base/net/errors.h"
#include "driver/internal/errorutil/zarvo_error_testing.h"

namespace zarvo::internal::errorutil {
namespace {

using base::Error;
using base::MakeError;
using testing::Zarvo;

// Sets the edge inputs beside the plain ones. A null cause prints as <nil>. ReadRoutingTableError
// says "no router provided" only when cause and router are both missing; with a cause and an empty
// router the name is left blank, which gives "from : broken pipe".
TEST(Kinds, Texts) {
  const Error inner = base::New("broken pipe");
  const base::Context background = base::Background();
  struct Case {
    Error err;
    std::string text;
  };
  // Durations print in compound form, so a hint of 60 s reads 1m0s. TransactionExecutionLimit
  // reports the length of its error list and the list's last element: "first" followed by "broken
  // pipe" gives 2 attempts and "broken pipe", while an empty list gives 0 attempts and <nil>.
  const Case cases[] = {
      {MakeError<UsageError>("misused"), "misused"},
      {MakeError<ConnectivityError>(inner), "ConnectivityError: broken pipe"},
      {MakeError<ConnectivityError>(nullptr), "ConnectivityError: <nil>"},
      {MakeError<TokenExpiredError>("Zar.ClientError.Security.TokenExpired", "expired", nullptr),
       "TokenExpiredError: Zar.ClientError.Security.TokenExpired (expired)"},
      {MakeError<ConnectionReadTimeout>(background, base::Duration(30 * base::kSecond), inner),
       "Timeout while reading from connection [server-side timeout hint: 30s, user-provided "
       "context deadline: N/A]: broken pipe"},
      {MakeError<ConnectionReadTimeout>(background, base::Duration(60 * base::kSecond), nullptr),
       "Timeout while reading from connection [server-side timeout hint: 1m0s, user-provided "
       "context deadline: N/A]: <nil>"},
      {MakeError<ConnectionWriteTimeout>(background, inner),
       "Timeout while writing to connection [user-provided context deadline: N/A]: broken pipe"},
      {MakeError<ConnectionReadCanceled>(base::Canceled()),
       "Reading from connection has been canceled: context canceled"},
      {MakeError<ConnectionWriteCanceled>(base::Canceled()),
       "Writing to connection has been canceled: context canceled"},
      {MakeError<PoolTimeout>(base::DeadlineExceeded(), std::vector<std::string>{"a:1", "b:2"}),
       "Timeout while waiting for connection to any of [[a:1 b:2]]: context deadline exceeded"},
      {MakeError<PoolFull>(std::vector<std::string>{"a:1"}),
       "No idle connections on any of [[a:1]]"},
      {MakeError<PoolFull>(std::vector<std::string>{}), "No idle connections on any of [[]]"},
      {MakeError<PoolClosed>(), "Pool closed"},
      {MakeError<PoolOutOfServers>(), "Pool could not find any servers to connect to"},
      {MakeError<CommitFailedDeadError>(inner), "Connection lost during commit: broken pipe"},
      {MakeError<TransactionExecutionLimit>("timeout (30s) exceeded",
                                            std::vector<Error>{base::New("first"), inner}),
       "TransactionExecutionLimit: timeout (30s) exceeded after 2 attempts, last error: broken "
       "pipe"},
      {MakeError<TransactionExecutionLimit>("no attempt", std::vector<Error>{}),
       "TransactionExecutionLimit: no attempt after 0 attempts, last error: <nil>"},
      {MakeError<ReadRoutingTableError>(nullptr, ""),
       "Unable to retrieve routing table, no router provided"},
      {MakeError<ReadRoutingTableError>(nullptr, "r:7687"),
       "Unable to retrieve routing table from r:7687: <nil>"},
      {MakeError<ReadRoutingTableError>(inner, ""),
       "Unable to retrieve routing table from : broken pipe"},
      {MakeError<TlsError>(base::New("certificate has expired")), "certificate has expired"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

TEST(Kinds, TimeoutTextsShowTheCallersDeadline) {
  // The printed deadline depends on when the test runs, so the two texts below are matched by
  // their shape and not by value.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Duration(base::kHour));
  const std::string read = MakeError<ConnectionReadTimeout>(ctx, base::Duration(90 * base::kSecond),
                                                            base::net::EndOfStream())
                               .Message();
  // "2006-01-02 15:04:05.999999999 -0700 MST" in the host's zone.
  const std::regex read_form(
      R"(Timeout while reading from connection \[server-side timeout hint: 1m30s, )"
      R"(user-provided context deadline: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? )"
      R"([+-]\d{4} \S+\]: EOF)");
  // regex_match succeeds only if the whole text fits, so nothing may stand before or after the
  // form. The fraction is optional because a deadline can fall on a whole second.
  EXPECT_TRUE(std::regex_match(read, read_form)) << read;
  const std::string write =
      MakeError<ConnectionWriteTimeout>(ctx, base::net::EndOfStream()).Message();
  // The write text has the deadline but no server-side hint, unlike the read text above.
  EXPECT_TRUE(std::regex_match(
      write, std::regex(R"(Timeout while writing to connection \[user-provided context deadline: )"
                        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+\]: EOF)")))
      << write;
  cancel();
}

// A kind that hides its cause may still quote the cause's message, as the expected texts above
// show. Hidden means that a search through the error finds neither this server error nor its type,
// so code that reacts to a ZarvoError does not react to these wrappers.
TEST(Kinds, OnlyTokenExpiredExposesItsCause) {
  const Error server = Zarvo("Zar.ClientError.Security.TokenExpired");
  EXPECT_EQ(MakeError<TokenExpiredError>("c", "m", server).Unwrap(), server);
  const Error hidden[] = {
      MakeError<ConnectivityError>(server),
      MakeError<CommitFailedDeadError>(server),
      MakeError<TlsError>(server),
      MakeError<ConnectionReadCanceled>(server),
      MakeError<ConnectionWriteCanceled>(server),
      MakeError<PoolTimeout>(server, std::vector<std::string>{}),
      MakeError<ReadRoutingTableError>(server, "r"),
      MakeError<TransactionExecutionLimit>("c", std::vector<Error>{server}),
  };
  for (const Error& e : hidden) {
    // Is looks for this very error and As for its type, so a kind has to pass both to count as
    // hiding its cause.
    EXPECT_FALSE(base::Is(e, server)) << e.Message();
    EXPECT_EQ(base::As<db::ZarvoError>(e), nullptr) << e.Message();
  }
}

}  // namespace
}  // namespace zarvo::internal::errorutil
