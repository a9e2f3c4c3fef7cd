#include "verify/store/store.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "format/format.hpp"
#include "format/replacement.hpp"
#include "platform/platform.hpp"
#include "verify/base/shard.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"

namespace verify {

namespace {

// More than any file system's clock lags the system's real-time clock.
constexpr std::int64_t kClockLagNs = 1'000'000'000;

std::string reportOn(std::string_view path, std::error_code cause) {
  const auto [folder, name] = splitPath(path);
  return causeLine(checksumShown(folder, name), cause);
}

std::atomic<std::uint64_t> gStores{0};

}  // namespace

void removeLeftovers(const std::string& sums, const std::vector<std::string>& names,
                     std::string_view share) {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (const auto& name : names) {
    const std::string path = sums + "/" + name;
    if (temporaryShare(name) != share) {
      plat::Stamp stamp;
      plat::Kind kind;
      if (plat::lookAt(path, false, stamp, kind) || now - stamp.mtime < kStaleTemporaryNs) continue;
    }
    plat::removeFile(path);
  }
}

void removeLeftovers(const std::vector<Leftovers>& found, const Shard& shard) {
  const std::string share = shareTag(shard);
  for (const auto& leftovers : found) removeLeftovers(leftovers.sums, leftovers.names, share);
}

Store::Store(const Shard& shard)
    : id_(++gStores),
      shared_(shard.n > 1),
      tag_(temporaryTag(shareTag(shard))),
      batch_([this](const DurableBatch::Item* item, const plat::Failure& f) { told(item, f); }) {}

void Store::told(const DurableBatch::Item* item, const plat::Failure& failure) {
  std::lock_guard lock(mutex_);
  if (item == nullptr) {
    late_.push_back(causeLine("sync", failure.code));
    return;
  }
  unplaced_.insert(item->label);
  late_.push_back(reportOn(item->label, failure.code));
}

std::vector<std::string> Store::settle() {
  batch_.commit();
  std::lock_guard lock(mutex_);
  return std::exchange(late_, {});
}

bool Store::placed(std::string_view path) {
  if (batch_.failed()) return false;
  std::lock_guard lock(mutex_);
  return unplaced_.count(std::string(path)) == 0;
}

void Store::wrote(std::string_view folder) {
  // As in ready(): a lock only where a worker goes on to another folder.
  thread_local std::uint64_t lastStore = 0;
  thread_local std::string lastFolder;
  if (lastStore == id_ && lastFolder == folder) return;
  std::lock_guard lock(mutex_);
  wroteIn_.emplace(folder);
  lastStore = id_;
  lastFolder = folder;
}

std::optional<std::string> Store::ready(std::string_view folder) {
  // Files come folder by folder, so a worker mostly writes where it wrote last: that needs no
  // lock, which two workers writing thousands of small files would otherwise contend for.
  thread_local std::uint64_t lastStore = 0;
  thread_local std::string lastFolder;
  if (lastStore == id_ && lastFolder == folder) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto [at, fresh] = folders_.try_emplace(std::string(folder), true);
  if (fresh) {
    const std::string made = at->first + kOutputDir;
    if (auto f = plat::makeFolder(made)) {
      at->second = false;
      return causeLine(escapeName(made), f.code);
    }
    written_.insert(made);
  }
  if (!at->second) return "";
  lastStore = id_;
  lastFolder = folder;
  return std::nullopt;
}

std::optional<std::string> Store::write(std::string_view path, const Digest& digest,
                                        std::int64_t notBefore, Put to) {
  if (batch_.failed()) return "";  // the failed sync is told, once
  const auto folder = splitPath(path).first;
  if (auto report = ready(folder)) return report;
  // Once the temporary file exists, any failure removes it again: the old checksum file has
  // not been touched.
  Replacement next;
  std::string sums(folder);
  if (auto f = next.create(sums.append(kOutputDir).append(1, '/'), tag_, ++count_))
    return reportOn(path, f.code);
  if (auto f = next.writeOnce(toHex(digest))) return reportOn(path, f.code);
  // A file dated later than now (a clock set wrong, a copy from elsewhere) lends its time to
  // its checksum file. A file dated well before now needs no look: the system dates what it
  // writes by a clock that lags the real one by at most a tick.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (notBefore > now - kClockLagNs) {
    plat::Stamp stamp;
    auto f = plat::stampOf(next.file(), stamp);
    if (!f && stamp.mtime < notBefore) f = plat::setModifiedTime(next.file(), notBefore);
    if (f) {
      next.discard();
      return reportOn(path, f.code);
    }
  }
  std::string final;
  checksumFileOf(path, final);
  // A name longer than a file system's longest (255 bytes) is refused by the rename: tried at
  // once, so that it is told on its file's line, as a name that no batch can put in place.
  if (to == Put::now || final.size() - final.rfind('/') - 1 > 255) {
    if (auto f = next.flush()) return reportOn(path, f.code);
    if (auto f = next.replace(final)) return reportOn(path, f.code);
    wrote(folder);
    return std::nullopt;
  }
  sums.pop_back();
  if (auto f = batch_.add({std::move(next), std::move(final), std::move(sums), std::string(path),
                           to == Put::quietly, to == Put::anew}))
    return batch_.failed() ? "" : reportOn(path, f.code);
  wrote(folder);
  return std::nullopt;
}

std::optional<std::string> Store::redate(std::string_view path, std::int64_t at) {
  std::string final;
  if (auto f = plat::setModifiedTimeAt(checksumFileOf(path, final), at)) {
    // Read-only media refuse every file alike: one report a folder.
    std::lock_guard lock(mutex_);
    if (!undated_.emplace(splitPath(path).first).second) return "";
    return reportOn(path, f.code);
  }
  return std::nullopt;
}

std::optional<std::string> Store::remove(std::string_view path) {
  std::string final;
  if (auto f = plat::removeFile(checksumFileOf(path, final))) return reportOn(path, f.code);
  std::lock_guard lock(mutex_);
  written_.emplace(std::string(splitPath(path).first) + kOutputDir);
  removedIn_.emplace(splitPath(path).first);
  return std::nullopt;
}

bool Store::take(std::string_view from, std::string_view path, std::optional<std::string>& report) {
  const auto folder = splitPath(path).first;
  if ((report = ready(folder))) return false;
  const auto left = splitPath(from).first;
  // The folder checked is recorded nowhere: no share can take it for a folder lost.
  if (shared_ && left != folder && !left.empty()) trace(left);
  std::string was, final;
  if (plat::replaceFile(checksumFileOf(from, was), checksumFileOf(path, final))) return false;
  std::lock_guard lock(mutex_);
  written_.emplace(std::string(left) + kOutputDir);
  written_.emplace(std::string(folder) + kOutputDir);
  removedIn_.emplace(left);
  return true;
}

void Store::trace(std::string_view folder) {
  std::lock_guard lock(mutex_);
  const auto [at, fresh] = traces_.try_emplace(std::string(folder));
  if (!fresh) return;
  // Made before the first checksum file leaves, gone only after this run's records are
  // settled: whenever the folder holds no checksum file and its record is still there, the
  // share that last took from it has not settled its records yet, and its temporary tells so.
  // Where none can be made (no inode left), the move is taken all the same: a false word on
  // a folder is better than a digest kept under two names.
  std::string path(folder);
  appendTemporaryName(path.append(kOutputDir).append(1, '/'), tag_, ++count_);
  plat::File file;
  if (plat::createNew(path, file) || plat::closeFile(file)) return;
  at->second = std::move(path);
}

void Store::untrace() {
  std::lock_guard lock(mutex_);
  for (const auto& [folder, path] : traces_)
    if (!path.empty()) plat::removeFile(path);
  traces_.clear();
}

std::vector<std::string> Store::carry(const std::vector<const std::string*>& gone) {
  if (gone.empty()) return {};
  std::vector<std::string> reports;
  std::string path;
  for (const std::string* from : gone) {
    if (auto f = plat::removeFile(checksumFileOf(*from, path)); f && !plat::isMissing(f)) {
      reports.push_back(reportOn(*from, f.code));
      continue;
    }
    std::lock_guard lock(mutex_);
    written_.emplace(std::string(splitPath(*from).first) + kOutputDir);
    removedIn_.emplace(splitPath(*from).first);
  }
  return reports;
}

std::optional<std::string> Store::mark(std::string_view path) {
  const auto parent = splitPath(path.substr(0, path.size() - 1)).first;
  if (auto report = ready(parent)) return report;
  const std::string marker = folderMarkerOf(path);
  {
    std::lock_guard lock(mutex_);
    // A removal that waits is called off: the record stands as it is.
    if (unmarks_.erase(marker) != 0 || marks_.count(marker) != 0) return std::nullopt;
  }
  // Already there (kept by this run, or made by another): nothing to do.
  plat::Stamp stamp;
  plat::Kind kind;
  if (!plat::lookAt(marker, false, stamp, kind) && kind == plat::Kind::file) return std::nullopt;
  // What the folder is, so that a later check finds it again under another name; a record
  // without it still tells the folder gone.
  std::string identity;
  plat::folderIdentity(std::string(path.substr(0, path.size() - 1)), identity);
  std::string sums(parent);
  sums.append(kOutputDir);
  Replacement next;
  if (auto f = next.create(sums + "/", tag_, ++count_))
    return causeLine(escapeName(marker), f.code);
  if (!identity.empty()) {
    if (auto f = next.writeOnce(identity)) return causeLine(escapeName(marker), f.code);
  }
  if (auto f = next.flush()) return causeLine(escapeName(marker), f.code);
  if (auto f = next.close()) return causeLine(escapeName(marker), f.code);
  std::lock_guard lock(mutex_);
  marks_.try_emplace(marker, Marking{std::move(next), std::move(sums)});
  return std::nullopt;
}

std::optional<std::string> Store::unmark(std::string_view path) {
  const std::string marker = folderMarkerOf(path);
  std::lock_guard lock(mutex_);
  // One that waits to be made is dropped, its temporary file with it.
  if (marks_.erase(marker) == 0) unmarks_.insert(marker);
  return std::nullopt;
}

bool Store::marking(const std::string& marker) {
  std::lock_guard lock(mutex_);
  return marks_.count(marker) != 0;
}

bool Store::unmarking(const std::string& marker) {
  std::lock_guard lock(mutex_);
  return unmarks_.count(marker) != 0;
}

bool Store::markingIn(std::string_view sums) {
  std::lock_guard lock(mutex_);
  for (const auto& [marker, waiting] : marks_)
    if (waiting.sums == sums) return true;
  return false;
}

std::vector<std::string> Store::placeRecords() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> reports;
  if (batch_.failed()) {  // after a failed sync nothing more is written
    marks_.clear();
    unmarks_.clear();
  }
  if (marks_.empty() && unmarks_.empty()) return reports;
  // The records' bytes, and every rename and removal that makes them right, reach the disk
  // before any record's name changes.
  std::vector<std::string> folders(written_.begin(), written_.end());
  for (const auto& [marker, waiting] : marks_) folders.push_back(waiting.sums);
  if (auto f = plat::syncFolders(folders)) {
    marks_.clear();  // their temporary files go; the old records stand
    unmarks_.clear();
    reports.push_back(causeLine("sync", f.code));
    return reports;
  }
  for (auto& [marker, waiting] : marks_) {
    if (auto f = waiting.file.replace(marker)) {
      // Another share made the same record meanwhile (Windows refuses to rename over a file
      // that another process has open, as that share's rename or look may have it): the
      // record stands, as mark() would have found it standing a moment later.
      plat::Stamp stamp;
      plat::Kind kind;
      if (!plat::lookAt(marker, false, stamp, kind) && kind == plat::Kind::file) continue;
      reports.push_back(causeLine(escapeName(marker), f.code));
      continue;
    }
    written_.insert(waiting.sums);
  }
  marks_.clear();
  for (const auto& marker : unmarks_) {
    if (auto f = plat::removeFile(marker); f && !plat::isMissing(f)) {
      reports.push_back(causeLine(escapeName(marker), f.code));
      continue;
    }
    const auto sums = splitPath(marker).first;  // "a/checksums256/"
    written_.emplace(sums.substr(0, sums.size() - 1));
  }
  unmarks_.clear();
  return reports;
}

std::optional<std::string> Store::sync() {
  std::lock_guard lock(mutex_);
  if (written_.empty()) return std::nullopt;
  const std::vector<std::string> folders(written_.begin(), written_.end());
  if (auto f = plat::syncFolders(folders)) return causeLine("sync", f.code);
  return std::nullopt;
}

}  // namespace verify
