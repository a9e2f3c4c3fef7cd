#include "verify/records.hpp"

#include <functional>
#include <set>

#include "format/format.hpp"
#include "platform/platform.hpp"

namespace verify {

namespace {

// Whether the folder's checksums256 holds a checksum file or a record of a folder below.
bool holdsChecksums(const std::string& folder) {
  bool any = false;
  plat::listDirectory(folder + kOutputDir, [&](const plat::Entry& e) {
    any = any || checksumOf(e.name) || folderOf(e.name);
  });
  return any;
}

std::string parentOf(const std::string& folder) {
  return std::string(splitPath(std::string_view(folder).substr(0, folder.size() - 1)).first);
}

}  // namespace

std::vector<std::string> settleRecords(Store& store, const std::vector<std::string>& toRecord) {
  std::vector<std::string> reports;
  const std::set<std::string> record(toRecord.begin(), toRecord.end());
  // Only where this run removed checksum files, or below, can a folder have lost them all;
  // elsewhere the walk's word stands.
  std::set<std::string> touched = store.removedIn();
  std::set<std::string> below;  // touched folders and every folder above one
  for (const auto& folder : touched)
    for (std::string at = folder; !at.empty(); at = parentOf(at)) below.insert(at);
  // Deepest first: a folder is settled after every folder below it.
  std::set<std::string, std::greater<>> queue(touched.begin(), touched.end());
  queue.insert(record.begin(), record.end());
  while (!queue.empty()) {
    const std::string folder = *queue.begin();
    queue.erase(queue.begin());
    if (folder.empty()) continue;  // the folder checked is recorded nowhere
    const bool holds = below.count(folder) == 0 || holdsChecksums(folder);
    if (record.count(folder) != 0) {
      if (!holds) continue;
      if (auto report = store.mark(folder)) reports.push_back(std::move(*report));
      continue;
    }
    if (holds) continue;
    const std::string marker = folderMarkerOf(folder);
    plat::Stamp stamp;
    plat::Kind kind;
    if (plat::lookAt(marker, false, stamp, kind)) continue;  // never recorded
    if (auto report = store.unmark(folder)) {
      reports.push_back(std::move(*report));
      continue;
    }
    // Its parent may hold nothing now but that record.
    const std::string parent = parentOf(folder);
    below.insert(parent);
    queue.insert(parent);
  }
  return reports;
}

}  // namespace verify
