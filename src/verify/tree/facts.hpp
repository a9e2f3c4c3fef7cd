// What the walk notes on each item of a folder's listing, in the item's own bytes: what the
// listings tell of the name, what the walk found, and the file's stamp. Every name listed
// carries them, millions in a large tree, so they are packed into as few bytes as will hold
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/listing.hpp"
#include "platform/platform.hpp"

namespace verify {

// What the listings tell of a name.
enum class Listed : std::uint8_t {
  nothing,   // no line: not selected, no checksum file
  fresh,     // selected by the sweep's rules, no checksum file: NEW
  checksum,  // has a checksum file: its source is to be hashed
  large,     // no line: selected but for its size, no checksum file; counted for a warning
};

// The walk's own bytes in each item of a folder's listing.
struct Facts {
  Listed listed = Listed::nothing;
  bool folder = false;           // to be walked
  bool checksumRegular = false;  // the listing said its checksum file is a regular file
  bool gone = false;             // a checksum file whose file the folder's listing lacks
  bool other = false;            // another share's name (--shard): no line in this run
  plat::Stamp stamp;             // the file's, where the walk took it
};
// What it is in two bytes, then the stamp: packed, no padding.
inline constexpr std::size_t kMarksBytes = 2;
inline constexpr std::size_t kFactsBytes = kMarksBytes + sizeof(plat::Stamp);

// What a name is, in the bytes ahead of its stamp: the listings' word, then a bit a fact.
struct Marks {
  Listed listed;
  bool folder : 1;
  bool checksumRegular : 1;
  bool gone : 1;
  bool other : 1;
};
static_assert(sizeof(Marks) == kMarksBytes && std::is_trivially_copyable_v<Marks>);

// In line, as the walk reads and writes them a few times for each of millions of names.
inline Marks marksOf(const Listing::Item& item) {
  Marks marks;
  std::memcpy(&marks, item.extra(), sizeof marks);
  return marks;
}

inline Facts factsOf(const Listing::Item& item) {
  const Marks marks = marksOf(item);
  Facts facts;
  facts.listed = marks.listed;
  facts.folder = marks.folder;
  facts.checksumRegular = marks.checksumRegular;
  facts.gone = marks.gone;
  facts.other = marks.other;
  std::memcpy(&facts.stamp, item.extra() + kMarksBytes, sizeof facts.stamp);
  return facts;
}

// Threads that fill in stamps and the one that marks names work on the same items at once,
// each on its own bytes: mark() writes what the name is and leaves the stamp alone.
inline void mark(const Listing::Item& item, const Facts& facts) {
  Marks marks{};
  marks.listed = facts.listed;
  marks.folder = facts.folder;
  marks.checksumRegular = facts.checksumRegular;
  marks.gone = facts.gone;
  marks.other = facts.other;
  std::memcpy(item.extra(), &marks, sizeof marks);
}

inline void store(const Listing::Item& item, const plat::Stamp& stamp) {
  std::memcpy(item.extra() + kMarksBytes, &stamp, sizeof stamp);
}

inline void store(const Listing::Item& item, const Facts& facts) {
  mark(item, facts);
  store(item, facts.stamp);
}

}  // namespace verify
