/*
 * Splits a connection's byte stream at newlines and hands the lines that hold a brace to the
 * handler. Feed settles each line that a read completes and passes the tail to Wait, which stores
 * it, lets Scan advance the nesting state and may offer it early. Reset clears the stored bytes
 * and the nesting state together, because that state describes exactly those bytes.
 */
#include "pkg/services/querylog/framing.h"

namespace agent::services::querylog {
namespace {

void EmitIfEvent(std::string_view line, LineFramer::Handler& handler) {
  if (line.find('{') != std::string_view::npos) handler.Line(line);
}

}  // namespace

void LineFramer::Feed(std::string_view data, Handler& handler) {
  if (data.empty()) return;
  for (;;) {
    const size_t nl = data.find('\n');
    if (nl == std::string_view::npos) break;
    const std::string_view part = data.substr(0, nl);
    data.remove_prefix(nl + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (pending_.empty() && part.size() <= maxLine_) {
      // The common case: the whole line is in this read and needs no copy.
      EmitIfEvent(part, handler);
      continue;
    }
    // The newline is already consumed here, so a line over the limit is reported without setting
    // skipping_.
    if (pending_.size() + part.size() > maxLine_) {
      handler.TooLong(pending_.size() + part.size());
    } else {
      pending_.append(part);
      EmitIfEvent(pending_, handler);
    }
    Reset();
  }
  Wait(data, handler);
}

void LineFramer::Wait(std::string_view part, Handler& handler) {
  if (part.empty() || skipping_) return;
  if (pending_.size() + part.size() > maxLine_) {
    handler.TooLong(pending_.size() + part.size());
    Reset();
    // The newline is still to come: later reads are dropped up to it, with no second report.
    skipping_ = true;
    return;
  }
  pending_.append(part);
  Scan(part);
  if (WholeObjectWaits() && handler.TryWhole(pending_)) Reset();
}

void LineFramer::Finish(Handler& handler) {
  if (!skipping_) EmitIfEvent(pending_, handler);
  Reset();
  skipping_ = false;
}

void LineFramer::Discard(std::string_view data) {
  Reset();
  if (!data.empty()) skipping_ = data.back() != '\n';
}

void LineFramer::Reset() {
  pending_.clear();
  depth_ = 0;
  inString_ = escaped_ = opened_ = notObject_ = false;
}

void LineFramer::Scan(std::string_view part) {
  if (notObject_) return;
  for (const char c : part) {
    if (inString_) {
      // The flag outlives the read, so an escaped quote does not close the string even when a read
      // ends right after the backslash.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        // A second value after a whole first one is not one object.
        if (depth_ == 0 && opened_) notObject_ = true;
        ++depth_;
        opened_ = true;
        break;
      case '}':
      case ']':
        // Kinds of bracket are not matched: `[}` also returns to depth 0, and TryWhole has the
        // last word.
        if (--depth_ < 0) notObject_ = true;
        break;
      case '"':
        if (depth_ == 0) notObject_ = true;
        inString_ = true;
        break;
      case ' ':
      case '\t':
      case '\r':
        break;
      default:
        if (depth_ == 0) notObject_ = true;
        break;
    }
    if (notObject_) return;
  }
}

bool LineFramer::WholeObjectWaits() const {
  // opened_ implies that pending_ is not empty, which back() requires. The last-byte test turns
  // away `[1]`.
  return !notObject_ && opened_ && depth_ == 0 && !inString_ && pending_.back() == '}';
}

}  // namespace agent::services::querylog
