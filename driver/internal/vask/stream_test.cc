/*
 * Checks the order in which a stream gives out its records and its end, and how openstreams counts
 * and marks streams. Records and ends are set by hand, so no connection is needed. Tests that want
 * two open streams call pause between the attaches, because attach does nothing while a stream is
 * current.
 */
#include "driver/internal/vask/stream.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <set>
#include <string>

namespace zarvo::internal::vask {
namespace {

zarvo::db::Record Rec(int64_t v) { return zarvo::db::Record{.Values = {v}, .Keys = {}}; }

// The next buffered result, or nothing.
std::optional<db::NextResult> Next(stream& s) {
  if (db::NextResult r; s.bufferedNext(r)) return r;
  return std::nullopt;
}

// Gives -1 when there is no record, so test records must carry other values.
int64_t Value(const std::optional<db::NextResult>& r) {
  return r && r->Record ? *r->Record->Values.at(0).As<int64_t>() : -1;
}

TEST(StreamTest, RecordsComeFirstThenTheEndOnEveryCall) {
  zarvo::db::Summary sum;
  sum.Bookmark = "bm";
  const base::Error failed = base::New("failed");
  struct Case {
    const char* name;
    std::optional<zarvo::db::Summary> sum;
    base::Error err;
  } cases[] = {
      {"summary", sum, nullptr},
      {"error", std::nullopt, failed},
      // A stream that ended with both (a failure after a summary) shows the error.
      {"both", sum, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stream s(1000);
    EXPECT_FALSE(Next(s)) << "nothing buffered, nothing ended";
    s.push(Rec(1));
    s.push(Rec(2));
    // The end is set while two records still wait, so the checks below show that it stays hidden
    // until both were taken.
    if (c.sum) s.sum = std::make_shared<const zarvo::db::Summary>(*c.sum);
    s.err = c.err;
    EXPECT_EQ(s.Err(), nullptr) << "no error while records wait";
    EXPECT_EQ(Value(Next(s)), 1);
    EXPECT_EQ(s.Err(), nullptr);
    EXPECT_EQ(Value(Next(s)), 2);
    EXPECT_EQ(s.Err(), c.err);
    // Asked twice because the end, unlike a record, is not used up by reading it.
    for (int i = 0; i < 2; ++i) {
      const std::optional<db::NextResult> end = Next(s);
      ASSERT_TRUE(end);
      EXPECT_FALSE(end->Record);
      EXPECT_EQ(end->Err, c.err);
      if (!c.err) {
        ASSERT_TRUE(end->Summary);
        EXPECT_EQ(end->Summary->Bookmark, "bm");
      }
    }
  }
}

TEST(StreamTest, EmptyRecordsAndTheStreamSummary) {
  stream s(-1);
  // HadKey follows the field names, not the records, so it is false for a new stream.
  EXPECT_FALSE(s.ToSummary().HadKey);
  s.keys = std::vector<std::string>{"n"};
  s.hadRecord = true;
  s.push(Rec(1));
  s.err = base::New("x");
  // Dropping the waiting record uncovers the error at once. hadRecord is a flag of its own and
  // stays true although the queue is now empty.
  s.emptyRecords();
  EXPECT_EQ(s.Err(), s.err);
  EXPECT_TRUE(s.ToSummary().HadRecord);
  EXPECT_TRUE(s.ToSummary().HadKey);
}

TEST(OpenStreamsTest, AttachCountsOnlyWhenNoneIsCurrent) {
  openstreams o;
  auto a = std::make_shared<stream>(10);
  auto b = std::make_shared<stream>(10);
  o.attach(a);
  // Ignored, since a is current: the count stays 1 and b keeps key 0.
  o.attach(b);
  EXPECT_EQ(o.curr(), a);
  EXPECT_EQ(o.num(), 1);
  EXPECT_EQ(a->key, o.key());
  EXPECT_EQ(b->key, 0) << "b was not attached";
  EXPECT_TRUE(o.isSafe(*a));

  // Paused, a stays open and counted; b then attaches beside it.
  o.pause();
  o.attach(b);
  EXPECT_EQ(o.curr(), b);
  EXPECT_EQ(o.num(), 2);
  o.resume(a);
  EXPECT_EQ(o.curr(), b) << "resume waits for no stream to be current";
}

TEST(OpenStreamsTest, RemovingLeavesTheOthersAndUntrackedStreamsChangeNoCount) {
  openstreams o;
  auto a = std::make_shared<stream>(10);
  auto b = std::make_shared<stream>(10);
  auto never = std::make_shared<stream>(10);
  o.attach(a);
  o.pause();
  o.attach(b);
  ASSERT_EQ(o.num(), 2);

  // Only b loses its key. The paused a keeps its own and remains the one stream counted.
  o.remove(*b);
  EXPECT_EQ(o.num(), 1);
  EXPECT_EQ(b->key, 0);
  EXPECT_EQ(o.curr(), nullptr);
  EXPECT_TRUE(o.isSafe(*a)) << "a is untouched";

  o.remove(*b);      // twice
  o.remove(*never);  // never attached
  EXPECT_EQ(o.num(), 1);

  // Makes a current again, so that the reset has a current stream to clear.
  o.resume(a);
  o.reset();
  EXPECT_FALSE(o.isSafe(*a));
  EXPECT_EQ(o.num(), 0);
  EXPECT_EQ(o.curr(), nullptr);
  // Here a still carries the key of the old generation, which differs from the new one, so nothing
  // is counted down. The call also sets the key to 0, which is what the later removal of a finds
  // when c is open.
  o.remove(*a);  // of an earlier generation
  EXPECT_EQ(o.num(), 0);

  auto c = std::make_shared<stream>(10);
  o.attach(c);
  o.remove(*a);
  EXPECT_EQ(o.num(), 1) << "a stale stream does not uncount a live one";
}

TEST(OpenStreamsTest, DetachEndsTheCurrentStream) {
  openstreams o;
  o.detach(nullptr, base::New("nothing current"));  // no effect
  auto a = std::make_shared<stream>(10);
  o.attach(a);
  const base::Error broke = base::New("broken pipe");
  // detach ends and removes in one step: the error is stored in a, its key is cleared and the
  // count returns to 0.
  o.detach(nullptr, broke);
  EXPECT_EQ(a->err, broke);
  EXPECT_EQ(a->key, 0);
  EXPECT_EQ(o.num(), 0);
  EXPECT_EQ(o.curr(), nullptr);
}

// Two objects start with one key each and draw 1,000 more each, so 2 + 2 * 1,000 = 2,002 different
// keys must be seen. A single repeat would make the set smaller.
TEST(OpenStreamsTest, GenerationKeysNeverRepeat) {
  // Back to back, far faster than any clock tick, on two connections.
  openstreams one, two;
  std::set<int64_t> seen{one.key(), two.key()};
  for (int i = 0; i < 1000; ++i) {
    one.reset();
    two.reset();
    EXPECT_NE(one.key(), 0);
    seen.insert(one.key());
    seen.insert(two.key());
  }
  EXPECT_EQ(seen.size(), 2002u);

  // A stream of one connection is stale for the other.
  auto a = std::make_shared<stream>(10);
  one.attach(a);
  // Both objects are in a live generation, yet the key fits only the one that attached the stream,
  // since they draw from the same counter.
  EXPECT_TRUE(one.isSafe(*a));
  EXPECT_FALSE(two.isSafe(*a));
}

TEST(OpenStreamsTest, HandlesThatHoldNoStreamAreInvalid) {
  openstreams o;
  auto a = std::make_shared<stream>(10);
  base::Result<std::shared_ptr<stream>> got = o.getUnsafe(db::StreamHandle(a));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);
  // In turn: an empty handle, a value of another type, a null shared pointer, and a raw pointer to
  // a real stream. The last fails because the handle must hold exactly a std::shared_ptr<stream>.
  const db::StreamHandle bad[] = {db::StreamHandle(), db::StreamHandle(42),
                                  db::StreamHandle(std::shared_ptr<stream>()),
                                  db::StreamHandle(a.get())};
  for (const db::StreamHandle& h : bad) {
    got = o.getUnsafe(h);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), errInvalidStream());
    EXPECT_EQ(got.error().Message(), "invalid stream handle");
  }
}

}  // namespace
}  // namespace zarvo::internal::vask
