/*
 * Checks that a text error is matched by kind and whole text through wrapping, and that a list
 * joins its texts and can be searched.
 */
#include "pkg/errors/errors.h"

#include "base/fmt.h"
#include "gtest/gtest.h"

namespace agent::errors {
namespace {

TEST(ErrorTest, RecognisedByItsTextThroughWrapping) {
  const base::Error limit = New("max retries exceeded, giving up");
  const base::Error wrapped = base::Errorf("poll: %w", limit);
  EXPECT_EQ(limit.Message(), "max retries exceeded, giving up");
  EXPECT_TRUE(base::Is(wrapped, New("max retries exceeded, giving up")));
  // A leading part of the text is not enough, since the whole strings are compared.
  EXPECT_FALSE(base::Is(wrapped, New("max retries exceeded")));
  // A plain text error with the same text is a different kind.
  EXPECT_FALSE(base::Is(wrapped, base::New("max retries exceeded, giving up")));
  EXPECT_FALSE(base::Is(base::New("max retries exceeded, giving up"), limit));
}

TEST(ListTest, JoinsTextsWithASemicolonAndLetsIsLookInside) {
  const base::Error a = base::New("a");
  const base::Error list = NewList({a, New("b")});
  EXPECT_EQ(list.Message(), "a; b");
  EXPECT_EQ(base::Errorf("some components failed to stop: %w", list).Message(),
            "some components failed to stop: a; b");
  EXPECT_TRUE(base::Is(list, a));
  // This target is a separate error from the one in the list, so it can match only by its text.
  EXPECT_TRUE(base::Is(list, New("b")));
  // With no element or just one, no separator is written, because it goes only before the second
  // and later texts.
  EXPECT_EQ(NewList({}).Message(), "");
  EXPECT_EQ(NewList({New("only")}).Message(), "only");
}

}  // namespace
}  // namespace agent::errors
