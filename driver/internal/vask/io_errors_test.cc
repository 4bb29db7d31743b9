/*
 * Checks the two halves of the error handling with tables of cases. The first test feeds raw
 * errors to the read and write mappings and looks at the kind that comes out. The second feeds
 * mapped errors to the terminating step, with a fake closer that counts its calls and can be told
 * to fail.
 */
#include "driver/internal/vask/io_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/net/errors.h"
#include "driver/internal/errorutil/kinds.h"

namespace zarvo::internal::vask {
namespace {

using base::Error;
using base::MakeError;
namespace eu = errorutil;

// A time-out as the operating system reports it, ETIMEDOUT two wrappers deep, to show that the
// mapping is not limited to the context's own deadline error.
Error NetTimeout() {
  return MakeError<base::net::OpError>("read", "tcp", "a:1", "b:2",
                                       MakeError<base::net::SyscallError>("read", ETIMEDOUT));
}

// Each input runs through both mappings, since they must agree on the category. End of stream and
// a closed socket have to come back as they went in.
TEST(IoErrorsTest, ReadAndWriteFailuresBecomeTheDriversKinds) {
  const Error closed =
      MakeError<base::net::OpError>("read", "tcp", "a:1", "b:2", base::net::ErrClosed());
  enum Kind { kUnchanged, kTimeout, kCanceled };
  struct Case {
    Error in;
    Kind want;
  } cases[] = {
      {base::DeadlineExceeded(), kTimeout},
      {NetTimeout(), kTimeout},
      {base::Canceled(), kCanceled},
      {base::net::EndOfStream(), kUnchanged},
      {closed, kUnchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.Message());
    const Error read = processReadError(c.in, base::Background(), base::Duration(-1));
    const Error write = processWriteError(c.in, base::Background());
    switch (c.want) {
      case kUnchanged:
        EXPECT_EQ(read, c.in);
        EXPECT_EQ(write, c.in);
        break;
      case kTimeout:
        ASSERT_NE(base::As<eu::ConnectionReadTimeout>(read), nullptr);
        // The original error and the time-out setting must survive the wrapping.
        EXPECT_EQ(base::As<eu::ConnectionReadTimeout>(read)->Err, c.in);
        EXPECT_EQ(base::As<eu::ConnectionReadTimeout>(read)->ReadTimeout, base::Duration(-1));
        ASSERT_NE(base::As<eu::ConnectionWriteTimeout>(write), nullptr);
        break;
      case kCanceled:
        ASSERT_NE(base::As<eu::ConnectionReadCanceled>(read), nullptr);
        ASSERT_NE(base::As<eu::ConnectionWriteCanceled>(write), nullptr);
        break;
    }
  }
}

// Returns the given error from each Close() and counts the calls, so a test can tell "closed
// without error" from "not closed", which both give a null result.
class FakeCloser final : public base::net::Closer {
 public:
  explicit FakeCloser(Error err) : err_(std::move(err)) {}
  Error Close() override {
    ++closes;
    return err_;
  }
  int closes = 0;

 private:
  Error err_;
};

// The last case wraps a cancellation in a ConnectivityError and expects no close, which pins down
// that only the outermost kind counts.
TEST(IoErrorsTest, TerminatedContextErrorsCloseTheConnection) {
  const Error eof = base::net::EndOfStream();
  struct Case {
    Error in;
    bool closes;
  } cases[] = {
      {MakeError<eu::ConnectionReadTimeout>(base::Background(), base::Duration(-1), eof), true},
      {MakeError<eu::ConnectionWriteTimeout>(base::Background(), eof), true},
      {MakeError<eu::ConnectionReadCanceled>(base::Canceled()), true},
      {MakeError<eu::ConnectionWriteCanceled>(base::Canceled()), true},
      {eof, false},
      {base::Canceled(), false},
      {MakeError<eu::ConnectivityError>(MakeError<eu::ConnectionReadCanceled>(eof)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.Message());
    FakeCloser clean(nullptr);
    EXPECT_FALSE(handleTerminatedContextError(c.in, clean));
    // The count is needed because the result is null for all cases with a clean closer.
    EXPECT_EQ(clean.closes, c.closes ? 1 : 0);
    FakeCloser failing(base::New("close failed"));
    const Error combined = handleTerminatedContextError(c.in, failing);
    if (c.closes) {
      EXPECT_EQ(combined.Message(),
                "error close failed occurred after previous error " + c.in.Message());
      // The combined error must still lead back to the first one, not just mention it in its text.
      EXPECT_TRUE(base::Is(combined, c.in));
    } else {
      EXPECT_FALSE(combined);
    }
  }
}

}  // namespace
}  // namespace zarvo::internal::vask
