// Putting the stretches of the report in its order (order.hpp).
#include "verify/tree/order.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "verify/base/shard.hpp"
#include "verify/base/text.hpp"
#include "verify/tree/byname.hpp"

namespace verify {

bool pathBefore(std::string_view a, bool aFolder, std::string_view b, bool bFolder) {
  const std::size_t n = std::min(a.size(), b.size());
  // Both this comparison and the cast below treat bytes as unsigned, so UTF-8 names sort the same
  // way in either branch.
  if (const int c = a.substr(0, n).compare(b.substr(0, n)); c != 0) return c < 0;
  // One is the start of the other: what follows decides, the '/' of a folder included.
  const auto next = [n](std::string_view s, bool folder) {
    // A file that ends here gets -1, below even a zero byte. So "a" (-1) comes before "a.txt" ('.'
    // is 46), then folder "a" ('/' is 47), then "a0" (48).
    return n < s.size() ? static_cast<int>(static_cast<unsigned char>(s[n]))
           : folder     ? int{'/'}
                        : -1;
  };
  return next(a, aFolder) < next(b, bFolder);
}

void tell(Plan& plan, Segment&& s) {
  // A segment of another share is still pushed, only marked dropped: goneFolders and unrecorded
  // hold positions in this list, which skipping one would shift.
  s.dropped = s.dropped || (!s.at.empty() && !owns(plan.share, s.at));
  plan.segments.push_back(std::move(s));
}

FolderOrder::FolderOrder(Plan& plan, const Folder& folder, std::vector<Absent> absent)
    : plan_(plan), folder_(folder), absent_(std::move(absent)), nextAbsent_(absent_.begin()) {}

void FolderOrder::segment(std::size_t to) {
  // Stretches are half-open, so an empty one adds nothing: cuts at 3, 3 and 5 give [0,3) and
  // [3,5).
  if (to > from_) plan_.segments.push_back({&folder_, from_, to, {}, {}, false, {}, false, {}});
  from_ = to;
}

void FolderOrder::upTo(std::string_view name, bool isFolder) {
  const auto& lines = folder_.lines;
  // The search starts at from_, so no line is put out twice; it relies on the lines being in
  // pathBefore order.
  const auto to = std::partition_point(
      lines.begin() + static_cast<std::ptrdiff_t>(from_), lines.end(),
      [&](std::byte* line) { return pathBefore(nameAt(line), false, name, isFolder); });
  segment(static_cast<std::size_t>(to - lines.begin()));
}

void FolderOrder::putNextAbsent() {
  upTo(nextAbsent_->path, false);
  Segment s;
  s.at = folder_.path + nextAbsent_->path;
  s.absent = nextAbsent_->why;
  s.report = causeLine(escapeName(s.at), s.absent.code);
  tell(plan_, std::move(s));
  ++nextAbsent_;
}

void FolderOrder::before(std::string_view name, bool isFolder) {
  // This merges two sorted lists: with lines b and d and c absent, before("e/", true) puts out b,
  // the report on c, then d.
  while (nextAbsent_ != absent_.end() && pathBefore(nextAbsent_->path, false, name, isFolder))
    putNextAbsent();
  upTo(name, isFolder);
}

FolderOrder::Start FolderOrder::start() const {
  return {plan_.passed + plan_.segments.size(), plan_.goneFolders.size(), plan_.unrecorded.size()};
}

void FolderOrder::gone(const std::string& name) {
  before(name, true);
  const std::string path = folder_.path + name;
  plat::Stamp stamp;
  plat::Kind kind;
  plat::Failure f = plat::lookAt(path, false, stamp, kind);
  // Anything but a folder in its place (a file, a link to a folder) does not hold it.
  if (!f) f = {"open", std::make_error_code(std::errc::not_a_directory)};
  // The position is taken after before() has put out what precedes and just before missing()
  // appends, so it is the report's own.
  plan_.goneFolders.push_back(plan_.passed + plan_.segments.size());
  missing(path + "/", f);
}

void FolderOrder::emptied(const std::string& sub, const Start& start) {
  missing(sub, {});
  // The walk hands none of the subfolder's stretches on while it may still come here.
  std::rotate(plan_.segments.begin() + static_cast<std::ptrdiff_t>(start.segments - plan_.passed),
              plan_.segments.end() - 1, plan_.segments.end());
  // Moving the report to the front shifts the subfolder's segments by one. If it started at 4 and
  // the report was appended at 7, the old 4 to 6 become 5 to 7, and positions noted since then
  // must follow.
  for (std::size_t i = start.goneFolders; i < plan_.goneFolders.size(); ++i) ++plan_.goneFolders[i];
  for (std::size_t i = start.unrecorded; i < plan_.unrecorded.size(); ++i)
    ++plan_.unrecorded[i].second;
}

void FolderOrder::finish() {
  while (nextAbsent_ != absent_.end()) putNextAbsent();
  segment(folder_.lines.size());
}

void FolderOrder::missing(const std::string& path, const plat::Failure& cause) {
  Segment s;
  s.at = path;
  s.missing = true;
  s.report = cause ? causeLine(escapeName(path), cause.code)
                   : std::string(kPrefix) + escapeName(path) +
                         ": no checksum file left in it or below it\n";
  tell(plan_, std::move(s));
}

}  // namespace verify
