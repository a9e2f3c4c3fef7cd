#include "format/durable.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

#include "platform/iopool.hpp"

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
  // A batch due by its age while the one before still commits fills on: closing it would
  // hold every worker that adds until that commit's sync is done. Only a full one waits.
  std::unique_lock commit(commit_, std::try_to_lock);
  if (!commit.owns_lock() && items_.size() < most_) return {};
  wait_ = std::min(age_, wait_ * 2);
  commitWaiting(fill, false, std::move(commit));
  return {};
}

void DurableBatch::commit() {
  std::unique_lock fill(fill_);
  commitWaiting(fill, true);
  std::lock_guard lock(commit_);
  awaitRemoved();
}

void DurableBatch::commitWaiting(std::unique_lock<std::mutex>& fill, bool last,
                                 std::unique_lock<std::mutex> commit) {
  std::vector<Item> taken;
  taken.swap(items_);
  waiting_ = 0;
  // The commit lock is taken before the fill lock is let go, so that batches commit in the
  // order they closed while the next one fills.
  if (!commit.owns_lock()) commit = std::unique_lock(commit_);
  fill.unlock();
  commitTaken(taken, last);
}

void DurableBatch::fail(const plat::Failure& failure) {
  if (failed_.exchange(true)) return;
  failure_ = failure;
  told_(nullptr, failure);
}

plat::Failure DurableBatch::syncBytes(std::vector<Item>& items,
                                      const std::vector<std::string>& folders) {
  ++syncs_;
  // A file alone is synced by itself, unless the folders of the batch before wait: a syncfs
  // of the file systems then makes both durable in one.
  if (items.size() == 1 && items.front().file.file().get() != plat::kNone && !unsynced_)
    return plat::syncData(items.front().file.file());
  if (dir_ != nullptr) return plat::syncFileSystemOf(*dir_);
  if (unsyncedFolders_.empty()) return plat::syncFolders(folders);
  std::vector<std::string> both(folders);
  both.insert(both.end(), unsyncedFolders_.begin(), unsyncedFolders_.end());
  std::sort(both.begin(), both.end());
  both.erase(std::unique(both.begin(), both.end()), both.end());
  return plat::syncFolders(both);
}

plat::Failure DurableBatch::syncFolders(const std::vector<std::string>& folders) {
  ++syncs_;
  if (dir_ != nullptr) return plat::syncEntriesOf(*dir_);
  return plat::syncFolders(folders);
}

void DurableBatch::syncUnsynced() {
  if (!unsynced_) return;
  unsynced_ = false;
  const auto folders = std::exchange(unsyncedFolders_, {});
  if (failed_) return;
  if (auto f = syncFolders(folders)) fail(f);
}

void DurableBatch::commitTaken(std::vector<Item>& items, bool last) {
  if (items.empty() || failed_) {
    items.clear();  // their temporary files go; the old names stand
    if (last) syncUnsynced();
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
  unsynced_ = false;  // the sync of these bytes made the batch before durable too
  unsyncedFolders_.clear();
  if (place(items, folders.size())) {
    if (!last) {
      // The next batch's sync of its bytes, a syncfs, covers these folders too, as
      // commit() does where none comes: a batch is one sync, not two.
      unsynced_ = true;
      unsyncedFolders_ = std::move(folders);
    } else if (auto f = syncFolders(folders)) {
      // The run ends on the report: the old files go first, as a rename would have taken them.
      awaitRemoved();
      items.clear();
      fail(f);
      return;
    }
  }
  removeOld(items);
}

bool DurableBatch::placeOne(Item& item, std::mutex* telling) {
  // A swap spares the rename letting go of the old file's blocks under the folder's lock, but
  // first looks whether a folder is at the target, which a plain rename refuses by itself.
  // Where nothing was there, a plain rename does; and where each call waits a round trip (a
  // network share), a rename over the old file is one, a swap three (the look, the swap, the
  // old file's removal), and the blocks let go of cost nothing beside the round trip.
  auto f = item.absent || plat::io::slow() ? item.file.replace(item.target)
                                           : item.file.swapInto(item.target);
  if (!f) return true;
  if (item.quiet) return false;
  if (telling == nullptr) {
    told_(&item, f);
  } else {
    std::lock_guard lock(*telling);
    told_(&item, f);
  }
  return false;
}

bool DurableBatch::place(std::vector<Item>& items, std::size_t folders) {
  // Below this many, a thread's start costs more than it spares. The sweep's batch is one
  // folder, whose renames wait for each other inside the file system (the folder's lock)
  // however many threads make them.
  constexpr std::size_t kSpreadFrom = 64;
  if (dir_ == nullptr && folders > 1 && items.size() >= kSpreadFrom) return placeSpread(items);
  bool renamed = false;
  for (Item& item : items) renamed |= placeOne(item, nullptr);
  return renamed;
}

bool DurableBatch::placeSpread(std::vector<Item>& items) {
  // A batch of the checker's is many folders: one rename at a time would be the run's
  // slowest part on a mount where each is a round trip. Each thread takes whole folders, so
  // that two never wait for one folder's lock; the sort is stable, so that two items of one
  // target still go in the order they came.
  // Where each rename waits a round trip (a network share), more of them wait at once.
  const std::size_t mostPlacers = plat::io::slow() ? 32 : 8;
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.folder < b.folder; });
  std::vector<std::size_t> starts;  // where each folder's items begin, then the end
  for (std::size_t i = 0; i < items.size(); ++i)
    if (i == 0 || items[i].folder != items[i - 1].folder) starts.push_back(i);
  starts.push_back(items.size());
  const std::size_t groups = starts.size() - 1;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> renamed{false};
  std::mutex telling;
  auto work = [&] {
    for (std::size_t g = next.fetch_add(1); g < groups; g = next.fetch_add(1))
      for (std::size_t i = starts[g]; i < starts[g + 1]; ++i)
        if (placeOne(items[i], &telling)) renamed.store(true, std::memory_order_relaxed);
  };
  std::vector<std::thread> placers;
  const std::size_t helpers = std::min(mostPlacers, groups) - 1;  // besides this thread
  placers.reserve(helpers);
  try {
    while (placers.size() < helpers) placers.emplace_back(work);
  } catch (const std::system_error&) {
    // No thread to be had: those there are and this one put the rest in place.
  }
  work();
  for (auto& placer : placers) placer.join();
  return renamed.load();
}

void DurableBatch::removeOld(std::vector<Item>& items) {
  // A remover a few dozen files: fewer are not worth a thread's start. Past a few, they only
  // wait for each other inside the file system.
  constexpr std::size_t kEach = 32;
  const std::size_t mostRemovers = plat::io::slow() ? 32 : 8;
  awaitRemoved();
  {
    std::lock_guard lock(remove_);
    removing_.swap(items);
    nextRemoved_ = 0;
    unfinished_ = removing_.size();
  }
  const std::size_t wanted = std::min(mostRemovers, removing_.size() / kEach);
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
