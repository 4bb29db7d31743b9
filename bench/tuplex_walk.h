#pragma once

// The walk over a Tuplex message that the benchmarks measure decoders against: every value
// read the way a response decoder reads it (a switch on the announced kind, map keys read as
// texts), texts either copied out or taken as views into the message, nothing built.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "driver/internal/tuplex/markers.h"
#include "driver/internal/tuplex/unpacker.h"

namespace bench {

using zarvo::internal::tuplex::Unpacker;
namespace tuplex = zarvo::internal::tuplex;

struct Sink {
  std::int64_t ints = 0;
  double floats = 0;
  size_t text_bytes = 0;
};

template <bool kCopy>
void ConsumeItems(Unpacker& u, std::uint32_t n, Sink& s);
template <bool kCopy>
void ConsumeEntries(Unpacker& u, std::uint32_t n, Sink& s);

// Reads an announced text.
template <bool kCopy>
inline void ConsumeText(Unpacker& u, Sink& s) {
  if constexpr (kCopy) {
    std::string t = u.String();
    benchmark::DoNotOptimize(t.data());
    s.text_bytes += t.size();
  } else {
    s.text_bytes += u.StringView().size();
  }
}

// Reads one announced value; scalars are read in place, containers walk their items. Forced
// inline: with three loops calling it the compiler would otherwise make a call per value, which
// a decoder's hot dispatch avoids.
template <bool kCopy>
[[gnu::always_inline]] inline void ConsumeAnnounced(Unpacker& u, Sink& s) {
  switch (u.Curr) {
    case tuplex::kKindInteger:
      s.ints += u.Int();
      break;
    case tuplex::kKindFloat:
      s.floats += u.Float();
      break;
    case tuplex::kKindString:
      ConsumeText<kCopy>(u, s);
      break;
    case tuplex::kKindList:
      ConsumeItems<kCopy>(u, u.Len(), s);
      break;
    case tuplex::kKindMap:
      ConsumeEntries<kCopy>(u, u.Len(), s);
      break;
    case tuplex::kKindStruct: {
      const std::uint32_t n = u.Len();
      s.ints += u.StructTag();
      ConsumeItems<kCopy>(u, n, s);
      break;
    }
    case tuplex::kKindByteArray:
      s.text_bytes += u.ByteArrayView().size();
      break;
    default:
      break;
  }
}

template <bool kCopy>
void ConsumeItems(Unpacker& u, std::uint32_t n, Sink& s) {
  for (std::uint32_t i = 0; i < n && !u.Err; ++i) {
    u.Next();
    ConsumeAnnounced<kCopy>(u, s);
  }
}

// Map keys are texts, so a response decoder reads each key as a text without switching on its
// kind, then the value by its kind.
template <bool kCopy>
void ConsumeEntries(Unpacker& u, std::uint32_t n, Sink& s) {
  for (std::uint32_t i = 0; i < n && !u.Err; ++i) {
    u.Next();
    ConsumeText<kCopy>(u, s);
    u.Next();
    ConsumeAnnounced<kCopy>(u, s);
  }
}

template <bool kCopy>
void Consume(Unpacker& u, Sink& s) {
  u.Next();
  ConsumeAnnounced<kCopy>(u, s);
}

}  // namespace bench
