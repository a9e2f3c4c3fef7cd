#include "verify/store/records.hpp"

#include <functional>
#include <set>

#include "format/format.hpp"
#include "platform/platform.hpp"

namespace verify {

namespace {

// Whether the folder's checksums256 holds a checksum file or a record of a folder below, as
// it will once the records that wait are made and removed.
bool holdsChecksums(Store& store, const std::string& folder) {
  const std::string sums = folder + kOutputDir;
  bool any = store.markingIn(sums);
  plat::listDirectory(sums, [&](const plat::Entry& e) {
    any = any || checksumOf(e.name) ||
          (folderOf(e.name) && !store.unmarking(std::string(sums).append(1, '/').append(e.name)));
  });
  return any;
}

std::string parentOf(const std::string& folder) {
  return std::string(splitPath(std::string_view(folder).substr(0, folder.size() - 1)).first);
}

}  // namespace

std::vector<std::string> settleRecords(Store& store, const Records& records) {
  std::vector<std::string> reports;
  std::set<std::string> record(records.make.begin(), records.make.end());
  std::set<std::string> expected(records.expect.begin(), records.expect.end());
  // Where the runs of other shares work in the same folders, each run records the folders
  // where it wrote, and every folder above them, as it goes: a folder's files are spread over
  // every share, and the share that records it must not wait for the others, nor record what
  // another one has not written yet (a run killed before it wrote leaves no record behind).
  // A record made twice is made once. A folder moved whole is left to the share that tells
  // the move: recorded before, it would no longer be told moved.
  const std::set<std::string> wrote = store.wroteIn();
  if (store.shared()) {
    for (const auto& folder : wrote)
      for (std::string at = folder; !at.empty(); at = parentOf(at)) expected.insert(at);
    for (const auto& folder : records.leave) {
      record.erase(folder);
      expected.erase(folder);
    }
  }
  // A folder that held no checksum is recorded only where this run gave it one: a checksum
  // file written there, or the record of a folder below.
  std::set<std::string> backed(wrote.begin(), wrote.end());
  const std::set<std::string> hidden(records.hidden.begin(), records.hidden.end());
  // Only where this run removed checksum files, or below, can a folder have lost them all;
  // elsewhere the walk's word stands.
  std::set<std::string> touched = store.removedIn();
  std::set<std::string> below;  // touched folders and every folder above one
  for (const auto& folder : touched)
    for (std::string at = folder; !at.empty(); at = parentOf(at)) below.insert(at);
  // Deepest first: a folder is settled after every folder below it.
  std::set<std::string, std::greater<>> queue(touched.begin(), touched.end());
  queue.insert(record.begin(), record.end());
  queue.insert(expected.begin(), expected.end());
  while (!queue.empty()) {
    const std::string folder = *queue.begin();
    queue.erase(queue.begin());
    if (folder.empty()) continue;  // the folder checked is recorded nowhere
    const bool holds = below.count(folder) == 0 || holdsChecksums(store, folder);
    if (record.count(folder) != 0 || expected.count(folder) != 0) {
      if (!holds || (record.count(folder) == 0 && backed.count(folder) == 0)) continue;
      if (auto report = store.mark(folder))
        reports.push_back(std::move(*report));
      else
        backed.insert(parentOf(folder));
      continue;
    }
    if (holds || hidden.count(folder) != 0) continue;
    const std::string marker = folderMarkerOf(folder);
    plat::Stamp stamp;
    plat::Kind kind;
    if (store.unmarking(marker) ||
        (plat::lookAt(marker, false, stamp, kind) && !store.marking(marker)))
      continue;  // never recorded, or its removal waits already
    if (auto report = store.unmark(folder)) {
      reports.push_back(std::move(*report));
      continue;
    }
    // Another share's run may have written there since the look above; it records the
    // folder only after its write, so a record it found still there is made again here.
    if (store.shared() && holdsChecksums(store, folder)) {
      if (auto report = store.mark(folder)) reports.push_back(std::move(*report));
      continue;
    }
    // Its parent may hold nothing now but that record.
    const std::string parent = parentOf(folder);
    below.insert(parent);
    queue.insert(parent);
  }
  // The folders that moves took checksum files from are settled: other shares may now find
  // them without a record, or with checksums.
  store.untrace();
  return reports;
}

}  // namespace verify
