#include "verify/base/verdict.hpp"

#include <algorithm>

namespace verify {

namespace {

// The lines of the verdicts that `takes` picks, each count once: the verdicts of one kind
// (the mismatched, modified or damaged) share it.
template <typename Takes>
std::size_t linesOf(const Counts& c, Takes takes) {
  std::array<std::size_t Counts::*, kVerdicts> summed{};
  std::size_t n = 0, lines = 0;
  for (const Meaning& m : kMeanings) {
    if (m.counted == nullptr || !takes(m)) continue;
    if (std::find(summed.begin(), summed.begin() + n, m.counted) != summed.begin() + n) continue;
    summed[n++] = m.counted;
    lines += c.*m.counted;
  }
  return lines;
}

}  // namespace

std::vector<std::pair<std::string_view, std::size_t>> Counts::outcomes() const {
  std::vector<std::pair<std::string_view, std::size_t>> out;
  for (const Meaning& m : kMeanings) {
    if (m.outcome.empty() ||
        std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.first == m.outcome; }))
      continue;
    out.emplace_back(m.outcome,
                     linesOf(*this, [&](const Meaning& k) { return k.outcome == m.outcome; }));
  }
  return out;
}

int Counts::status() const {
  if (unlisted || writeFailed || (scrub && scrub->failed)) return 2;
  return linesOf(*this, [](const Meaning& m) { return m.failure; }) == 0 ? 0 : 1;
}

}  // namespace verify
