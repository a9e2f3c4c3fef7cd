#include "verify/base/times.hpp"

#include <algorithm>

namespace {

bool wholeSecond(std::int64_t timeNs) { return timeNs % 1'000'000'000 == 0; }

}  // namespace

bool modifiedSince(std::int64_t sourceTimeNs, std::int64_t checksumTimeNs) {
  // Two times that both carry a fraction were kept to the fraction: any later one is later.
  // A whole second may have been rounded to one or two, either way, so it may lag by that much.
  const bool rounded = wholeSecond(sourceTimeNs) || wholeSecond(checksumTimeNs);
  return sourceTimeNs - checksumTimeNs > (rounded ? kTimeSlackNs : 0);
}

std::int64_t timeThroughLink(const std::string& path, std::int64_t targetTimeNs) {
  plat::Stamp own;
  plat::Kind kind;
  if (plat::lookAt(path, false, own, kind) || kind != plat::Kind::link) return targetTimeNs;
  return std::max(own.mtime, targetTimeNs);
}

bool regularStamp(const std::string& path, plat::Stamp& stamp) {
  plat::Kind kind;
  if (plat::lookAt(path, false, stamp, kind)) return false;
  if (kind == plat::Kind::link) {
    const std::int64_t own = stamp.mtime;
    if (plat::lookAt(path, true, stamp, kind)) return false;
    stamp.mtime = std::max(stamp.mtime, own);
  }
  return kind == plat::Kind::file;
}
