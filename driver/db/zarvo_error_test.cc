/*
 * Checks how status codes are parsed, rewritten and judged for retrying, also when several threads
 * share one error, and the texts of the other driver errors. The order of calls matters in several
 * tests, because the first classification query changes the code that later calls return.
 */
#include "driver/db/zarvo_error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "driver/db/errors.h"

namespace zarvo::db {
namespace {

TEST(ZarvoError, TerminatedCodesAreRewrittenOnFirstParse) {
  struct Case {
    std::string code;
    std::string rewritten;
  };
  const Case cases[] = {
      {"Zar.TransientError.Transaction.Terminated", "Zar.ClientError.Transaction.Terminated"},
      {"Zar.TransientError.Transaction.LockClientStopped",
       "Zar.ClientError.Transaction.LockClientStopped"},
  };
  for (const Case& c : cases) {
    const ZarvoError err(c.code, "stopped");
    // Neither the message nor the code triggers a parse, so both still show the code as the server
    // sent it.
    EXPECT_EQ(err.Message(), "ZarvoError: " + c.code + " (stopped)");
    EXPECT_EQ(err.Code(), c.code);
    // This check does not parse either, which leaves the first parse to the classification call
    // below.
    EXPECT_TRUE(err.HasSecurityCode() == false);
    EXPECT_EQ(err.Classification(), "ClientError");  // the first parse
    EXPECT_EQ(err.Code(), c.rewritten);
    EXPECT_EQ(err.Message(), "ZarvoError: " + c.rewritten + " (stopped)");
    // Before rewriting, the classification was "TransientError", which would have made this true.
    EXPECT_FALSE(err.IsRetriable());
    EXPECT_FALSE(err.IsRetriableTransient());
  }
}

TEST(ZarvoError, ClassificationByCode) {
  // The flags stand for, in order, IsRetriable, HasSecurityCode, IsAuthenticationFailed and
  // IsRetriableCluster.
  struct Case {
    std::string code;
    std::string classification, category, title;
    bool retriable, security, authentication, cluster;
  };
  const Case cases[] = {
      {"Zar.TransientError.General.DatabaseUnavailable", "TransientError", "General",
       "DatabaseUnavailable", true, false, false, false},
      {"Zar.ClientError.Security.AuthorizationExpired", "ClientError", "Security",
       "AuthorizationExpired", true, true, false, false},
      {"Zar.ClientError.Security.Unauthorized", "ClientError", "Security", "Unauthorized", false,
       true, true, false},
      {"Zar.ClientError.Security.TokenExpired", "ClientError", "Security", "TokenExpired", false,
       true, false, false},
      {"Zar.ClientError.Cluster.NotALeader", "ClientError", "Cluster", "NotALeader", true, false,
       false, true},
      {"Zar.ClientError.General.ForbiddenOnReadOnlyDatabase", "ClientError", "General",
       "ForbiddenOnReadOnlyDatabase", true, false, false, true},
      {"Zar.ClientError.Statement.SyntaxError", "ClientError", "Statement", "SyntaxError", false,
       false, false, false},
      {"Zar.DatabaseError.General.UnknownError", "DatabaseError", "General", "UnknownError", false,
       false, false, false},
      // Not four parts: nothing is kept, so not even a transient code is retriable.
      {"Zar.ClientError.Security", "", "", "", false, false, false, false},
      {"Zar.TransientError.General.Database.Unavailable", "", "", "", false, false, false, false},
      {"", "", "", "", false, false, false, false},
  };
  for (const Case& c : cases) {
    const ZarvoError err(c.code, "m");
    // Asked first on a fresh error, so the answer must not depend on an earlier classification
    // call having parsed the code.
    EXPECT_EQ(err.IsRetriable(), c.retriable) << c.code;
    EXPECT_EQ(err.Classification(), c.classification) << c.code;
    EXPECT_EQ(err.Category(), c.category) << c.code;
    EXPECT_EQ(err.Title(), c.title) << c.code;
    EXPECT_EQ(err.HasSecurityCode(), c.security) << c.code;
    EXPECT_EQ(err.IsAuthenticationFailed(), c.authentication) << c.code;
    EXPECT_EQ(err.IsRetriableCluster(), c.cluster) << c.code;
  }
}

TEST(ZarvoError, MarkRetriableThroughASharedError) {
  // A code of three parts has no classification and matches no retriable code, so only the mark
  // can change the answer.
  const base::Error err = base::MakeError<ZarvoError>("Zar.ClientError.Security", "m");
  const ZarvoError* zarvo = base::As<ZarvoError>(err);
  ASSERT_NE(zarvo, nullptr);
  EXPECT_FALSE(zarvo->IsRetriable());
  // Works through a pointer to const because the mark is a mutable atomic.
  zarvo->MarkRetriable();
  // Fetching the error again shows that the mark belongs to the shared object and is seen by every
  // holder.
  EXPECT_TRUE(base::As<ZarvoError>(err)->IsRetriable());
}

TEST(ZarvoError, SharedBetweenTasksParsesOnceAndSeesTheMark) {
  const auto err =
      std::make_shared<const ZarvoError>("Zar.TransientError.Transaction.Terminated", "stopped");
  std::vector<std::thread> tasks;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated.
  std::vector<std::string> texts(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while threads run; the rest is
    // captured by reference and outlives them thanks to the joins.
    tasks.emplace_back([&, i] {
      // Once the mark is set, IsRetriable returns before parsing, so some threads may reach the
      // next check with the code still unparsed.
      if (i == 0) err->MarkRetriable();
      (void)err->IsRetriable();
      // Makes sure the code is parsed before this thread builds its message, whichever thread did
      // the parsing; otherwise the text could show the transient code.
      EXPECT_EQ(err->Title(), "Terminated");
      texts[i] = err->Message();
    });
  }
  // The texts may be read only after every thread has finished writing.
  for (std::thread& t : tasks) t.join();
  for (const std::string& text : texts) {
    EXPECT_EQ(text, "ZarvoError: Zar.ClientError.Transaction.Terminated (stopped)");
  }
  // The rewritten code alone is not retriable, so this holds only through the mark set by thread
  // 0.
  EXPECT_TRUE(err->IsRetriable());
}

TEST(ZarvoError, SetCodeStartsParsingAfresh) {
  ZarvoError err("Zar.ClientError.Security", "m");
  // This call parses and stores empty parts. If SetCode kept the parsed flag, the check after it
  // would still see the empty category.
  EXPECT_EQ(err.Category(), "");
  err.SetCode("Zar.ClientError.Statement.SyntaxError");
  EXPECT_EQ(err.Category(), "Statement");
}

TEST(DbErrors, Texts) {
  struct Case {
    base::Error err;
    std::string text;
  };
  // The four protocol errors cover each combination of message type and field being set or empty;
  // the last shows that a field without a message type is left out.
  const Case cases[] = {
      {base::MakeError<FeatureNotSupportedError>("db:7687", "impersonation", "requires 4.4"),
       "Server db:7687 does not support: impersonation (requires 4.4)"},
      {base::MakeError<UnsupportedTypeError>("Node"), "Usage of type 'Node' is not supported"},
      {base::MakeError<ProtocolError>("success", "type", "unrecognized success statement type x"),
       "ProtocolError: field type of message success could not be hydrated: unrecognized "
       "success statement type x"},
      {base::MakeError<ProtocolError>("node", "", "Invalid length of struct, expected 3 but was 4"),
       "ProtocolError: message node could not be hydrated: Invalid length of struct, expected 3 "
       "but was 4"},
      {base::MakeError<ProtocolError>("", "", "Received unknown struct tag: 70"),
       "ProtocolError: Received unknown struct tag: 70"},
      {base::MakeError<ProtocolError>("", "field", "e"), "ProtocolError: e"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Message(), c.text);
}

}  // namespace
}  // namespace zarvo::db
