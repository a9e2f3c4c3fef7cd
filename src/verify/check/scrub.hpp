// A rolling check (--scrub): the files whose checksums were confirmed longest ago, until the
// amount asked for is spent. A checksum file's modification time says when its digest was last
// taken or confirmed, so the order needs no state of its own: a scrub that confirms a file
// dates its checksum file to the moment it was handed to be read, and the next scrub goes on
// with the next oldest.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "verify/base/counts.hpp"
#include "verify/base/request.hpp"
#include "verify/base/times.hpp"
#include "verify/tree/plan.hpp"

namespace verify {

class Pick {
 public:
  // A file with a checksum: its line in the plan, and its place in the order of times.
  struct Place {
    std::uint32_t segment, line, pick;
  };

  // Looks once at the checksum file of every file of the plan that has one, and puts them in
  // the order of their times, ties in the report's order.
  // Reports about folders (missing, unlisted) are told where `tellFolders`: not after --add,
  // which told them already.
  Pick(const Plan& plan, const Scrub& amount, Clock::time_point start, bool tellFolders);

  bool tellsFolders() const { return tellFolders_; }

  // The next round of files, in the report's order: the whole amount at once for a share of
  // the bytes or a size, slices of the order for a time. False when there is none.
  bool next(std::vector<Place>& round);

  // Whether the time asked for is spent: no file is started after that.
  bool over() const { return deadline_ && Clock::now() >= *deadline_; }

  // A file's line was written; `confirmedAt` is when its checksum file is dated now, or
  // nothing where it was not confirmed.
  void reached(std::uint32_t pick, std::optional<std::int64_t> confirmedAt);

  // What the scrub took, of how much, and the oldest confirmation it leaves.
  Counts::Scrub summary() const;

 private:
  // 16 bytes a file with a checksum: on a tree of a million files, what a scrub holds beyond
  // a plain check's plan. The size is the plan's.
  struct Candidate {
    std::int64_t time;  // the checksum file's; INT64_MIN where it could not be looked at
    std::uint32_t segment, line;
  };
  std::uint64_t sizeOf(const Candidate& c) const;

  const Plan& plan_;
  std::vector<Candidate> order_;  // oldest first
  std::vector<bool> reached_, confirmed_;
  std::size_t taken_ = 0;  // of order_, handed out in rounds
  std::size_t limit_ = 0;  // of order_, that the amount allows at most
  std::uint64_t cost_ = 0, perRound_ = 0;
  std::optional<Clock::time_point> deadline_;
  std::int64_t newestConfirmation_ = INT64_MAX;  // the earliest date given this run
  const bool tellFolders_;
};

}  // namespace verify
