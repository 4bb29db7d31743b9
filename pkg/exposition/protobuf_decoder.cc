/*
 * Reads a body of length-prefixed MetricFamily messages, one frame per Decode call. `rest_` is the
 * unread part of the caller's body and moves past a frame once its message has parsed and its
 * texts are checked. The first failure is kept in `err_` and ends the decoding, because after a
 * bad frame the start of the next one is unknown.
 */
#include "pkg/exposition/protobuf_decoder.h"

#include <cstdint>

#include "base/fmt.h"
#include "base/utf8.h"

namespace agent::exposition {
namespace {

// The texts that become names and labels of the agent's records, which must be UTF-8.
bool TextsAreUtf8(const MetricFamily& family) {
  if (!base::ValidUtf8(family.name()) || !base::ValidUtf8(family.help())) return false;
  for (const Metric& m : family.metric()) {
    for (const LabelPair& l : m.label()) {
      if (!base::ValidUtf8(l.name()) || !base::ValidUtf8(l.value())) return false;
    }
  }
  return true;
}

class ProtobufDecoder final : public Decoder {
 public:
  explicit ProtobufDecoder(std::string_view body) : rest_(body) {}

  base::Result<bool> Decode(MetricFamily& family) override {
    if (err_) return err_;
    if (rest_.empty()) return false;
    uint64_t length = 0;
    size_t used = 0;
    // Seven bits per byte, lowest first: AC 02 is 44 + (2 << 7) = 300. The shift passes 63 after
    // ten bytes, and an eleventh is refused.
    for (int shift = 0;; shift += 7) {
      if (used == rest_.size()) return Fail(base::New("truncated length of a metric family"));
      if (shift > 63) return Fail(base::New("overlong length of a metric family"));
      const uint8_t b = static_cast<uint8_t>(rest_[used++]);
      length |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) break;
    }
    rest_.remove_prefix(used);
    // This bound also keeps the cast to int below in range.
    if (length > kMaxDelimitedMessage) {
      return Fail(base::Errorf("metric family of %d bytes exceeds the limit of %d bytes", length,
                               kMaxDelimitedMessage));
    }
    if (length > rest_.size()) {
      return Fail(base::Errorf("metric family of %d bytes, but only %d bytes are left", length,
                               rest_.size()));
    }
    family.Clear();
    if (!family.ParseFromArray(rest_.data(), static_cast<int>(length))) {
      return Fail(base::New("malformed metric family"));
    }
    if (!TextsAreUtf8(family)) return Fail(base::New("metric family with text that is not UTF-8"));
    rest_.remove_prefix(length);
    return true;
  }

 private:
  base::Error Fail(base::Error err) {
    err_ = std::move(err);
    // Drops the view of the body; later calls return at the `err_` check.
    rest_ = {};
    return err_;
  }

  std::string_view rest_;
  base::Error err_;
};

}  // namespace

std::unique_ptr<Decoder> NewProtobufDecoder(std::string_view body) {
  return std::make_unique<ProtobufDecoder>(body);
}

}  // namespace agent::exposition
