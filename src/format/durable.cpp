#include "format/durable.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

DurableBatch::DurableBatch(Told told, const plat::File* dir, std::size_t most,
                           std::chrono::milliseconds age, std::chrono::milliseconds first)
    : told_(std::move(told)),
      dir_(dir),
      most_(std::max<std::size_t>(most, 1)),
      age_(age),
      wait_(std::min(first, age)) {}

DurableBatch::~DurableBatch() {
  std::lock_guard lock(commit_);
  awaitRemoved();
  {
    std::lock_guard stop(remove_);
    stopping_ = true;
  }
  work_.notify_all();
  for (auto& remover : removers_) remover.join();
}

plat::Failure DurableBatch::add(Item item) {
  if (failed_) {
    item.file.discard();
    std::lock_guard lock(commit_);
    return failure_;
  }
  // Where the system cannot sync a whole file system at once (Windows), each file is flushed
  // here, on the worker's thread, beside the others; elsewhere this costs nothing.
  if (auto f = item.file.flush()) {
    {
      std::lock_guard lock(commit_);
      fail(f);
    }
    return f;
  }
  // The first file of a batch is kept open, to be synced alone (fdatasync) where no other
  // comes; the others are closed at once, since a descriptor each would not be bounded by the
  // threads. A race over which is first costs a syncfs at most.
  if (waiting_.load() != 0) {
    if (auto f = item.file.close()) return f;
  }
  std::unique_lock fill(fill_);
  const auto now = std::chrono::steady_clock::now();
  if (items_.empty()) since_ = now;
  items_.push_back(std::move(item));
  waiting_ = items_.size();
  if (items_.size() < most_ && now - since_ < wait_) return {};
  wait_ = std::min(age_, wait_ * 2);
  commitWaiting(fill);
  return {};
}

void DurableBatch::commit() {
  std::unique_lock fill(fill_);
  commitWaiting(fill);
  std::lock_guard lock(commit_);
  awaitRemoved();
}

void DurableBatch::commitWaiting(std::unique_lock<std::mutex>& fill) {
  std::vector<Item> taken;
  taken.swap(items_);
  waiting_ = 0;
  // The commit lock is taken before the fill lock is let go, so that batches commit in the
  // order they closed while the next one fills.
  std::lock_guard commit(commit_);
  fill.unlock();
  commitTaken(taken);
}

void DurableBatch::fail(const plat::Failure& failure) {
  if (failed_.exchange(true)) return;
  failure_ = failure;
  told_(nullptr, failure);
}

plat::Failure DurableBatch::syncBytes(std::vector<Item>& items,
                                      const std::vector<std::string>& folders) {
  ++syncs_;
  if (items.size() == 1 && items.front().file.file().get() != plat::kNone)
    return plat::syncData(items.front().file.file());
  if (dir_ != nullptr) return plat::syncFileSystemOf(*dir_);
  return plat::syncFolders(folders);
}

plat::Failure DurableBatch::syncFolders(const std::vector<std::string>& folders) {
  ++syncs_;
  if (dir_ != nullptr) return plat::syncEntriesOf(*dir_);
  return plat::syncFolders(folders);
}

void DurableBatch::commitTaken(std::vector<Item>& items) {
  if (items.empty()) return;
  if (failed_) {
    items.clear();  // their temporary files go; the old names stand
    return;
  }
  std::vector<std::string> folders;
  if (dir_ == nullptr) {
    for (const Item& item : items) folders.push_back(item.folder);
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  }
  if (auto f = syncBytes(items, folders)) {
    items.clear();
    fail(f);
    return;
  }
  bool renamed = false;
  for (Item& item : items) {
    if (auto f = item.file.swapInto(item.target)) {
      if (!item.quiet) told_(&item, f);
      continue;
    }
    renamed = true;
  }
  if (renamed) {
    if (auto f = syncFolders(folders)) {
      // The run ends on the report: the old files go first, as a rename would have taken them.
      awaitRemoved();
      items.clear();
      fail(f);
      return;
    }
  }
  removeOld(items);
}

void DurableBatch::removeOld(std::vector<Item>& items) {
  // A remover a few dozen files: fewer are not worth a thread's start. Past a few, they only
  // wait for each other inside the file system.
  constexpr std::size_t kEach = 32, kMostRemovers = 8;
  awaitRemoved();
  {
    std::lock_guard lock(remove_);
    removing_.swap(items);
    nextRemoved_ = 0;
    unfinished_ = removing_.size();
  }
  const std::size_t wanted = std::min(kMostRemovers, removing_.size() / kEach);
  try {
    while (removers_.size() < wanted) removers_.emplace_back([this] { removerLoop(); });
  } catch (const std::system_error&) {
    // No thread to be had: those there are, or the next wait, remove the rest.
  }
  work_.notify_all();
}

void DurableBatch::drain(std::unique_lock<std::mutex>& lock) {
  while (nextRemoved_ < removing_.size()) {
    Item& item = removing_[nextRemoved_++];
    lock.unlock();
    item.file.discard();
    lock.lock();
    if (--unfinished_ == 0) removed_.notify_all();
  }
}

void DurableBatch::removerLoop() {
  std::unique_lock lock(remove_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || nextRemoved_ < removing_.size(); });
    if (nextRemoved_ == removing_.size()) return;  // stopping, nothing left
    drain(lock);
  }
}

void DurableBatch::awaitRemoved() {
  std::unique_lock lock(remove_);
  drain(lock);
  removed_.wait(lock, [this] { return unfinished_ == 0; });
  removing_.clear();
  nextRemoved_ = 0;
}
