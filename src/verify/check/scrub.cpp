#include "verify/check/scrub.hpp"
#include "format/format.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/platform.hpp"

namespace verify {

namespace {

// What a file costs of the amount: its bytes, and a byte for an empty one, so that a tree of
// empty files is still covered a share at a time.
std::uint64_t costOf(std::uint64_t size) { return std::max<std::uint64_t>(size, 1); }

// Rounds a time-capped scrub is cut into: the order is kept across rounds, the report's order
// within each; more rounds cost a wait for each round's last file.
constexpr std::uint64_t kRounds = 64;

}  // namespace

Pick::Pick(const Plan& plan, const Scrub& amount, Clock::time_point start, bool tellFolders)
    : plan_(plan), tellFolders_(tellFolders) {
  for (std::size_t s = 0; s < plan.segments.size(); ++s) {
    const Segment& segment = plan.segments[s];
    if (segment.folder == nullptr || segment.dropped) continue;
    for (std::size_t i = segment.from; i < segment.to; ++i) {
      const Facts facts = factsOf(Listing::Item(segment.folder->lines[i]));
      if (facts.listed != Listed::checksum) continue;
      order_.push_back({0, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(i)});
    }
  }
  // One look at each checksum file, on every processor: what a scrub costs beyond its slice.
  const auto look = [&](std::size_t from, std::size_t to) {
    std::string path, file;
    for (std::size_t k = from; k < to; ++k) {
      Candidate& c = order_[k];
      const Segment& segment = plan.segments[c.segment];
      path.assign(segment.folder->path).append(Listing::Item(segment.folder->lines[c.line]).name());
      plat::Stamp stamp;
      plat::Kind kind;
      const bool seen = !plat::lookAt(checksumFileOf(path, file), false, stamp, kind);
      c.time = seen ? stamp.mtime : INT64_MIN;
    }
  };
  const std::size_t threads =
      std::min<std::size_t>(plat::processorCount(), order_.size() / 1024 + 1);
  {
    std::vector<std::jthread> lookers;
    const std::size_t per = order_.size() / threads + 1;
    for (std::size_t t = 1; t < threads; ++t)
      lookers.emplace_back(look, std::min(order_.size(), t * per),
                           std::min(order_.size(), (t + 1) * per));
    look(0, std::min(order_.size(), per));
  }
  // Segments and their lines are in the report's order, and so is order_ so far.
  std::stable_sort(order_.begin(), order_.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time < b.time; });
  reached_.assign(order_.size(), false);
  confirmed_.assign(order_.size(), false);
  for (const auto& c : order_) cost_ += costOf(sizeOf(c));

  limit_ = order_.size();
  if (amount.unit == Scrub::Unit::seconds) {
    deadline_ = start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(amount.value));
    perRound_ = std::max<std::uint64_t>(cost_ / kRounds, 1);
    return;
  }
  const double budget = amount.unit == Scrub::Unit::percent
                            ? std::ceil(static_cast<double>(cost_) * amount.value / 100)
                            : amount.value;
  // The file that crosses the amount is taken whole.
  double spent = 0;
  std::size_t n = 0;
  while (n < order_.size() && spent < budget)
    spent += static_cast<double>(costOf(sizeOf(order_[n++])));
  limit_ = n;
  perRound_ = UINT64_MAX;
}

std::uint64_t Pick::sizeOf(const Candidate& c) const {
  const Segment& segment = plan_.segments[c.segment];
  const Facts facts = factsOf(Listing::Item(segment.folder->lines[c.line]));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(facts.stamp.size, 0));
}

bool Pick::next(std::vector<Place>& round) {
  round.clear();
  std::uint64_t spent = 0;
  while (taken_ < limit_ && spent < perRound_) {
    const Candidate& c = order_[taken_];
    round.push_back({c.segment, c.line, static_cast<std::uint32_t>(taken_)});
    spent += costOf(sizeOf(c));
    ++taken_;
  }
  std::sort(round.begin(), round.end(), [](const Place& a, const Place& b) {
    return a.segment != b.segment ? a.segment < b.segment : a.line < b.line;
  });
  return !round.empty();
}

void Pick::reached(std::uint32_t pick, std::optional<std::int64_t> confirmedAt) {
  reached_[pick] = true;
  if (confirmedAt) {
    confirmed_[pick] = true;
    newestConfirmation_ = std::min(newestConfirmation_, *confirmedAt);
  }
}

Counts::Scrub Pick::summary() const {
  Counts::Scrub s;
  s.ofFiles = order_.size();
  for (std::size_t i = 0; i < order_.size(); ++i) {
    const std::uint64_t size = sizeOf(order_[i]);
    s.ofBytes += size;
    if (reached_[i]) {
      ++s.files;
      s.bytes += size;
    }
  }
  // Oldest first: the first one not confirmed is the oldest left, unless every one was.
  s.oldest = newestConfirmation_;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (confirmed_[i] || order_[i].time == INT64_MIN) continue;
    s.oldest = std::min(s.oldest, order_[i].time);
    break;
  }
  return s;
}

}  // namespace verify
