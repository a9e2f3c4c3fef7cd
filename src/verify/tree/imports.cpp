// The manifest's paths that are not there, placed in the report (imports.hpp).
#include "verify/tree/imports.hpp"

#include <system_error>
#include <unordered_set>
#include <utility>

#include "verify/base/shard.hpp"
#include "verify/base/text.hpp"
#include "verify/tree/choice.hpp"
#include "verify/tree/order.hpp"

namespace verify {

namespace {

// The paths of the manifest that the plan has no line of and that are not there, with why,
// in the report's order (byte order: a folder's contents fall where its name and '/' do).
std::vector<Absent> absentImports(const Plan& plan, const Manifest& manifest,
                                  const Exclusions* exclusions) {
  // Each path has one line at most: where as many lines are listed as the manifest holds,
  // every path is met, and no set of them is made.
  std::vector<Absent> absent;
  std::string path;
  std::size_t listed = 0;
  for (const auto& folder : plan.folders) {
    for (std::byte* at : folder->lines) {
      path.assign(folder->path).append(Listing::Item(at).name());
      if (manifest.find(path) != nullptr) ++listed;
    }
  }
  if (listed == manifest.size()) return absent;
  std::unordered_set<std::string> met;
  for (const auto& folder : plan.folders) {
    for (std::byte* at : folder->lines) {
      path.assign(folder->path).append(Listing::Item(at).name());
      if (manifest.find(path) != nullptr) met.insert(path);
    }
  }
  for (std::string& p : manifest.paths()) {
    if (met.count(p) != 0 || !owns(plan.share, p) || leftOnTheWay(exclusions, "", p)) continue;
    plat::Stamp stamp;
    plat::Kind kind;
    const plat::Failure f = plat::lookAt(p, false, stamp, kind);
    if (f) absent.push_back({std::move(p), f});
  }
  return absent;
}

}  // namespace

void placeImports(Plan& plan, const Manifest& manifest, const Exclusions* exclusions) {
  std::vector<Absent> absent = absentImports(plan, manifest, exclusions);
  if (absent.empty()) return;
  std::vector<Segment> segments;
  segments.reserve(plan.segments.size() + 2 * absent.size());
  auto next = absent.begin();
  const auto putAbsent = [&] {
    Segment s;
    s.at = std::move(next->path);
    s.absent = next->why;
    s.report = causeLine(escapeName(s.at), s.absent.code);
    segments.push_back(std::move(s));
    ++next;
  };
  std::string path;
  for (Segment& segment : plan.segments) {
    if (segment.folder == nullptr) {
      const bool folder = segment.at.ends_with('/');
      while (next != absent.end() && pathBefore(next->path, false, segment.at, folder)) putAbsent();
      segments.push_back(std::move(segment));
      continue;
    }
    // A stretch of a folder's lines, cut where a path not there falls among them.
    const Folder& f = *segment.folder;
    std::size_t from = segment.from;
    for (std::size_t i = segment.from; i < segment.to && next != absent.end(); ++i) {
      path.assign(f.path).append(Listing::Item(f.lines[i]).name());
      if (!pathBefore(next->path, false, path, false)) continue;
      if (from < i) {
        Segment part = segment;
        part.from = from;
        part.to = i;
        segments.push_back(std::move(part));
        from = i;
      }
      while (next != absent.end() && pathBefore(next->path, false, path, false)) putAbsent();
    }
    segment.from = from;
    segments.push_back(std::move(segment));
  }
  while (next != absent.end()) putAbsent();
  plan.segments = std::move(segments);
}

}  // namespace verify
