#pragma once

// Cuts the bytes of one query-log connection into events. An instance writes one JSON object
// per line, and a read may end anywhere: inside an event, or between two.
//
// - A line that ends in "\n" and holds "{" is one event; other lines (blank ones) are skipped.
// - The bytes after the last newline wait for the rest of their line, up to a limit (4 MiB).
//   A longer line is dropped up to its newline and reported once.
// - Waiting bytes that form one whole JSON object are offered at once, for appenders that
//   write no newline; taken, they wait no longer.
// - When the connection ends, what waits is offered as a last line.
// - Bytes thrown away unread (Discard) leave the framer in the middle of a line unless they
//   ended with a newline; reading then restarts at the next newline.
//
// One framer per connection, used by one task.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::services::querylog {

// The longest line taken: 4 MiB.
inline constexpr size_t kMaxLineBytes = 4 * 1024 * 1024;

class LineFramer {
 public:
  // What the framer finds.
  class Handler {
   public:
    virtual ~Handler() = default;
    // One line that holds "{", without its newline. The view lives until the call returns.
    virtual void Line(std::string_view line) = 0;
    // Waiting bytes that form one whole JSON object; true when they were taken as an event.
    virtual bool TryWhole(std::string_view text) = 0;
    // A line of more than the limit is being dropped; `seen` bytes of it have come so far.
    virtual void TooLong(size_t seen) = 0;
  };

  explicit LineFramer(size_t maxLine = kMaxLineBytes) : maxLine_(maxLine) {}

  // Takes the bytes of one read.
  void Feed(std::string_view data, Handler& handler);
  // The connection ended: what waits, if it holds "{", is offered as a line.
  void Finish(Handler& handler);
  // Throws away `data` and what waits, unread.
  void Discard(std::string_view data);

  // Bytes waiting for the rest of their line.
  size_t Waiting() const { return pending_.size(); }

 private:
  void Wait(std::string_view part, Handler& handler);
  void Reset();
  // Follows the nesting of the waiting bytes, so that a whole object is seen without reading
  // them again.
  void Scan(std::string_view part);
  bool WholeObjectWaits() const;

  const size_t maxLine_;
  std::string pending_;
  bool skipping_ = false;  // dropping bytes up to the next newline
  // Nesting of the waiting bytes.
  int64_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool opened_ = false;
  bool notObject_ = false;  // something other than one object: no early offer
};

}  // namespace agent::services::querylog
