/*
 * Checks error classification through tables of inputs and expected results, comparing exact texts
 * as well as kinds. Two small fakes separate being a network error from reporting a time-out,
 * since WrapError looks at the first and IsTimeoutError at the second. Several cases pass an error
 * through WrapError or CombineErrors first, to pin down which causes stay reachable afterwards and
 * which are hidden. The last tests run PolyfillGqlError on empty, complete and partly filled
 * failures.
 */
#include "driver/internal/errorutil/classify.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/net/errors.h"
#include "driver/db/errors.h"
#include "driver/db/zarvo_error.h"
#include "driver/internal/errorutil/kinds.h"
#include "driver/internal/errorutil/zarvo_error_testing.h"

namespace zarvo::internal::errorutil {
namespace {

using base::Error;
using base::MakeError;
using testing::Zarvo;

// A socket-level failure, as the transport reports it.
class FakeNetError final : public base::net::NetError {
 public:
  // One flag drives the text and both answers: true gives "i/o timeout", a time-out and temporary;
  // false gives "connection refused" and neither.
  explicit FakeNetError(bool timeout) : timeout_(timeout) {}
  std::string Message() const override { return timeout_ ? "i/o timeout" : "connection refused"; }
  bool Timeout() const override { return timeout_; }
  bool Temporary() const override { return timeout_; }

 private:
  bool timeout_;
};

// Any error that reports a time-out without being a network error.
class TimeoutOnly final : public base::ErrorBase {
 public:
  // WrapError must return this error unchanged although it reports a time-out, while
  // IsTimeoutError must accept it.
  std::string Message() const override { return "slow"; }
  bool Timeout() const override { return true; }
};

// One row per kind WrapError knows, plus errors it must leave alone. The end of stream doubles as
// the inner error of several rows, which is why their texts end in "EOF"; the background context
// has no deadline, hence "N/A".
TEST(WrapError, ResultsByKind) {
  const Error eof = base::net::EndOfStream();
  const Error zarvo = Zarvo("Zar.ClientError.Statement.SyntaxError");
  // Both cancellation kinds hold the cancelled-context error, yet they must not turn into a
  // ConnectivityError the way the matching time-outs do.
  const Error read_canceled = MakeError<ConnectionReadCanceled>(base::Canceled());
  const Error write_canceled = MakeError<ConnectionWriteCanceled>(base::Canceled());
  const Error plain = base::New("something else");
  const Error timeout_only = MakeError<TimeoutOnly>();
  const Error refused = MakeError<FakeNetError>(false);
  // Selects which check the loop below applies to a row, besides the text comparison that every
  // row gets.
  enum Want { kUnchanged, kConnectivity, kUsage };
  struct Case {
    Error in;
    Want want;
    std::string text;
  };
  const Case cases[] = {
      {eof, kConnectivity, "ConnectivityError: EOF"},
      {base::DeadlineExceeded(), kConnectivity, "ConnectivityError: context deadline exceeded"},
      {refused, kConnectivity, "ConnectivityError: connection refused"},
      {MakeError<base::net::OpError>("read", "tcp", "127.0.0.1:1", "127.0.0.1:2",
                                     base::net::ErrClosed()),
       kConnectivity,
       "ConnectivityError: read tcp 127.0.0.1:1->127.0.0.1:2: use of closed network connection"},
      {base::net::ErrClosed(), kConnectivity,
       "ConnectivityError: use of closed network connection"},
      {MakeError<FakeNetError>(true), kConnectivity, "ConnectivityError: i/o timeout"},
      {MakeError<ReadRoutingTableError>(nullptr, ""), kConnectivity,
       "ConnectivityError: Unable to retrieve routing table, no router provided"},
      {MakeError<ConnectionWriteTimeout>(base::Background(), eof), kConnectivity,
       "ConnectivityError: Timeout while writing to connection [user-provided context deadline: "
       "N/A]: EOF"},
      {MakeError<ConnectionReadTimeout>(base::Background(), base::Duration(base::kSecond), eof),
       kConnectivity,
       "ConnectivityError: Timeout while reading from connection [server-side timeout hint: 1s, "
       "user-provided context deadline: N/A]: EOF"},
      {MakeError<PoolFull>(std::vector<std::string>{"a"}), kConnectivity,
       "ConnectivityError: No idle connections on any of [[a]]"},
      {MakeError<PoolTimeout>(base::DeadlineExceeded(), std::vector<std::string>{"a"}),
       kConnectivity,
       "ConnectivityError: Timeout while waiting for connection to any of [[a]]: context "
       "deadline exceeded"},
      {MakeError<CommitFailedDeadError>(eof), kConnectivity,
       "ConnectivityError: Connection lost during commit: EOF"},
      {MakeError<TlsError>(base::New("bad certificate")), kConnectivity,
       "ConnectivityError: bad certificate"},
      {MakeError<db::UnsupportedTypeError>("Path"), kUsage,
       "Usage of type 'Path' is not supported"},
      {MakeError<PoolClosed>(), kUsage, "Pool closed"},
      {MakeError<db::FeatureNotSupportedError>("s", "f", "r"), kUsage,
       "feature not supported: Server s does not support: f (r)"},
      {base::New("invalid transaction handle"), kUsage, "invalid transaction handle"},
      {zarvo, kUnchanged, "ZarvoError: Zar.ClientError.Statement.SyntaxError (m)"},
      {read_canceled, kUnchanged, "Reading from connection has been canceled: context canceled"},
      {write_canceled, kUnchanged, "Writing to connection has been canceled: context canceled"},
      {base::Canceled(), kUnchanged, "context canceled"},
      {timeout_only, kUnchanged, "slow"},
      {plain, kUnchanged, "something else"},
      // Judged on the error itself: a wrapped end of stream stays as it is.
      {CombineErrors(plain, eof), kUnchanged,
       "error EOF occurred after previous error something else"},
  };
  for (const Case& c : cases) {
    const Error out = WrapError(c.in);
    // For unchanged rows this is the input's own text; for the others it also fixes the prefix
    // that the new kind adds.
    EXPECT_EQ(out.Message(), c.text);
    switch (c.want) {
      case kUnchanged:
        // Equal text would not be enough here: the result has to be the given error, not a copy
        // wrapped in something else.
        EXPECT_EQ(out, c.in) << c.text;
        break;
      case kConnectivity: {
        const auto* conn = dynamic_cast<const ConnectivityError*>(out.get());
        // ASSERT rather than EXPECT, because the next check dereferences the pointer.
        ASSERT_NE(conn, nullptr) << c.text;
        EXPECT_EQ(conn->Inner, c.in) << c.text;  // never dropped
        break;
      }
      case kUsage:
        // Just the kind is checked, since a UsageError has no inner error to compare.
        EXPECT_NE(dynamic_cast<const UsageError*>(out.get()), nullptr) << c.text;
        break;
    }
  }
  // Kept out of the table because its rows read the result's text and kind; no error in must give
  // no error out.
  EXPECT_EQ(WrapError(nullptr), nullptr);
}

// The expired token gets a new outer kind, and code that looks for the server's failure must still
// find it inside.
TEST(WrapError, ExpiredTokenStillYieldsTheServersFailure) {
  const Error server = Zarvo("Zar.ClientError.Security.TokenExpired", "token expired at noon");
  const Error wrapped = WrapError(server);
  ASSERT_NE(dynamic_cast<const TokenExpiredError*>(wrapped.get()), nullptr);
  EXPECT_EQ(wrapped.Message(),
            "TokenExpiredError: Zar.ClientError.Security.TokenExpired (token expired at noon)");
  // The search starts at the TokenExpiredError, follows Unwrap() and must arrive at the very
  // failure that was passed in.
  EXPECT_EQ(base::AsError<db::ZarvoError>(wrapped), server);
  EXPECT_TRUE(base::Is(wrapped, server));
}

TEST(WrapError, AnEndedContextsDeadlineBecomesConnectivity) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Duration(base::kMillisecond));
  // The 1 ms deadline has to pass before Err() is read; the 30 s limit leaves ample room for a
  // slow machine.
  ASSERT_TRUE(ctx.WaitFor(base::Duration(30 * base::kSecond)));
  const Error out = WrapError(ctx.Err());
  EXPECT_EQ(out.Message(), "ConnectivityError: context deadline exceeded");
  cancel();

  auto [canceled, cancel_now] = base::WithCancel(base::Background());
  cancel_now();
  // A context ended by its cancel function reports cancellation instead of the deadline, and that
  // error passes through unchanged.
  EXPECT_EQ(WrapError(canceled.Err()), base::Canceled());
}

// Covers each listed fatal code, security codes with their one exception, and the context errors.
// A bare deadline is fatal but the same deadline inside a ConnectivityError is not, because that
// kind hides what it holds. The last two rows show the opposite: a server failure that can be
// reached by unwrapping still decides the answer.
TEST(IsFatalDuringDiscovery, ByKindAndCode) {
  struct Case {
    Error err;
    bool fatal;
  };
  const Case cases[] = {
      {MakeError<db::FeatureNotSupportedError>("s", "f", "r"), true},
      {Zarvo("Zar.ClientError.Database.DatabaseNotFound"), true},
      {Zarvo("Zar.ClientError.Transaction.InvalidBookmark"), true},
      {Zarvo("Zar.ClientError.Transaction.InvalidBookmarkMixture"), true},
      {Zarvo("Zar.ClientError.Statement.TypeError"), true},
      {Zarvo("Zar.ClientError.Statement.ArgumentError"), true},
      {Zarvo("Zar.ClientError.Request.Invalid"), true},
      {Zarvo("Zar.ClientError.Security.Forbidden"), true},
      {Zarvo("Zar.ClientError.Security.Unauthorized"), true},
      {Zarvo("Zar.ClientError.Security.AuthorizationExpired"), false},
      {Zarvo("Zar.TransientError.General.DatabaseUnavailable"), false},
      {Zarvo("Zar.ClientError.Statement.SyntaxError"), false},
      {base::DeadlineExceeded(), true},
      {base::Canceled(), true},
      {MakeError<ConnectivityError>(base::DeadlineExceeded()), false},
      {base::net::EndOfStream(), false},
      {nullptr, false},
      // A server failure reached through the errors that carry it.
      {WrapError(Zarvo("Zar.ClientError.Security.TokenExpired")), true},
      {CombineErrors(Zarvo("Zar.ClientError.Database.DatabaseNotFound"), base::New("x")), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsFatalDuringDiscovery(c.err), c.fatal) << c.err.Message();
}

// The later error is named first in the text, but the earlier one is what a search finds, so a
// follow-up failure cannot mask the original server failure.
TEST(CombineErrors, JoinsLaterToEarlierAndWrapsTheEarlier) {
  const Error a = Zarvo("Zar.ClientError.Statement.SyntaxError", "bad");
  const Error b = base::New("listener failed");
  const Error both = CombineErrors(a, b);
  EXPECT_EQ(both.Message(),
            "error listener failed occurred after previous error ZarvoError: "
            "Zar.ClientError.Statement.SyntaxError (bad)");
  EXPECT_EQ(base::AsError<db::ZarvoError>(both), a);
  // The later error is present in the text alone and cannot be found by identity.
  EXPECT_FALSE(base::Is(both, b));
  // With one side missing the other comes back as it is, without a joining text around it.
  EXPECT_EQ(CombineErrors(nullptr, b), b);
  EXPECT_EQ(CombineErrors(a, nullptr), a);
  EXPECT_EQ(CombineErrors(nullptr, nullptr), nullptr);

  EXPECT_EQ(CombineAllErrors({}), nullptr);
  EXPECT_EQ(CombineAllErrors({b}), b);
  const Error c = base::New("third");
  // The empty entry adds nothing to the text. The steps are a, still a, then b after a, then c
  // after that pair, so the newest error is named first and the oldest last.
  const Error all = CombineAllErrors({a, nullptr, b, c});
  EXPECT_EQ(all.Message(),
            "error third occurred after previous error error listener failed occurred after "
            "previous error ZarvoError: Zar.ClientError.Statement.SyntaxError (bad)");
  // Two layers of joining still unwrap to the first error of the list.
  EXPECT_EQ(base::AsError<db::ZarvoError>(all), a);
}

// Accepts the deadline error and whatever reports itself a time-out, whether or not it is a
// network error; cancellation does not count.
TEST(IsTimeoutError, DeadlineOrSelfReportedTimeout) {
  EXPECT_TRUE(IsTimeoutError(base::DeadlineExceeded()));
  EXPECT_TRUE(IsTimeoutError(MakeError<TimeoutOnly>()));
  EXPECT_TRUE(IsTimeoutError(MakeError<FakeNetError>(true)));
  EXPECT_FALSE(IsTimeoutError(MakeError<FakeNetError>(false)));
  EXPECT_FALSE(IsTimeoutError(base::Canceled()));
  // Wrapping loses the time-out answer, so a caller has to ask before it passes the error through
  // WrapError.
  EXPECT_FALSE(IsTimeoutError(MakeError<ConnectivityError>(base::DeadlineExceeded())));
  EXPECT_FALSE(IsTimeoutError(nullptr));
}

// With nothing set, each default appears, and the description is built from the message default
// that was filled in just before it.
TEST(PolyfillGqlError, FillsAnEmptyFailure) {
  db::ZarvoError err;
  PolyfillGqlError(err);
  EXPECT_EQ(err.Code(), "Zar.DatabaseError.General.UnknownError");
  EXPECT_EQ(err.Msg, "An unknown error occurred");
  EXPECT_EQ(err.GqlStatus, "50N42");
  EXPECT_EQ(err.GqlStatusDescription,
            "error: general processing exception - unexpected error. An unknown error occurred");
  // Compares the whole record, so it also proves that no "_classification" entry is added when the
  // server sent none.
  EXPECT_EQ(err.GqlDiagnosticRecord,
            (dbtype::Map{{"OPERATION", ""}, {"OPERATION_CODE", "0"}, {"CURRENT_SCHEMA", "/"}}));
  EXPECT_EQ(err.GqlClassification, "UNKNOWN");
  EXPECT_EQ(err.GqlRawClassification, "");
}

// Values from the server must survive, while gaps around them are still filled. The rows vary the
// classification: three known names, one in the wrong case, one that is not a string and one
// absent.
TEST(PolyfillGqlError, KeepsWhatTheServerSent) {
  struct Case {
    dbtype::Value classification;  // null: no entry
    std::string want, raw;
  };
  const Case cases[] = {
      {"CLIENT_ERROR", "CLIENT_ERROR", "CLIENT_ERROR"},
      {"DATABASE_ERROR", "DATABASE_ERROR", "DATABASE_ERROR"},
      {"TRANSIENT_ERROR", "TRANSIENT_ERROR", "TRANSIENT_ERROR"},
      {"client_error", "UNKNOWN", "client_error"},
      {7, "UNKNOWN", ""},
      {nullptr, "UNKNOWN", ""},
  };
  for (const Case& c : cases) {
    db::ZarvoError err("Zar.ClientError.Statement.SyntaxError", "bad syntax");
    err.GqlStatus = "42001";
    err.GqlStatusDescription = "error: syntax error";
    err.GqlDiagnosticRecord = {{"CURRENT_SCHEMA", "/other"}, {"_extra", 1}};
    // The null row stands for a missing entry, so the key is left out instead of being stored with
    // a null value.
    if (!c.classification.IsNull()) err.GqlDiagnosticRecord["_classification"] = c.classification;
    PolyfillGqlError(err);
    EXPECT_EQ(err.Code(), "Zar.ClientError.Statement.SyntaxError");
    EXPECT_EQ(err.Msg, "bad syntax");
    EXPECT_EQ(err.GqlStatus, "42001");
    EXPECT_EQ(err.GqlStatusDescription, "error: syntax error");
    // "/other" must win over the default "/", whereas OPERATION_CODE was not sent and gets its
    // default "0".
    EXPECT_EQ(err.GqlDiagnosticRecord.at("CURRENT_SCHEMA"), dbtype::Value("/other"));
    EXPECT_EQ(err.GqlDiagnosticRecord.at("OPERATION_CODE"), dbtype::Value("0"));
    // Keys that the defaults do not know must be kept as well.
    EXPECT_EQ(err.GqlDiagnosticRecord.at("_extra"), dbtype::Value(1));
    EXPECT_EQ(err.GqlClassification, c.want) << c.classification.String();
    // The raw value keeps an unknown string such as "client_error", but is empty for the number 7
    // and for no entry.
    EXPECT_EQ(err.GqlRawClassification, c.raw) << c.classification.String();
  }
  // A message given but no description: the description ends with that message.
  db::ZarvoError partial("", "disk full");
  PolyfillGqlError(partial);
  EXPECT_EQ(partial.GqlStatusDescription,
            "error: general processing exception - unexpected error. disk full");
}

}  // namespace
}  // namespace zarvo::internal::errorutil
