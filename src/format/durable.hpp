// Replacements put in place so that a power cut loses nothing, many at a time. A file system
// may make a rename durable before the bytes of the file renamed (XFS does, ext4 mounted with
// noauto_da_alloc, many network file systems): a power cut in between would leave the name
// empty or cut short, neither the old bytes nor the new. So the written temporary files wait
// here, and each batch of them goes in this order: their bytes are synced (one syncfs per file
// system, or fdatasync where the batch is one file; on Windows each was flushed as it came),
// then they are put in place of their targets, then the folders are synced, so that whatever
// the caller does next (a removal that the new names make right) is never durable first. The
// folders of a batch closed mid-run wait for the next batch's sync of its bytes, a syncfs that
// covers them too; commit() syncs them where no batch follows, so that it returns with every
// rename durable: one sync a batch, and one more at the end.
// Where the file system can swap two names, each new file is swapped with its old one, and the
// old files are removed on threads of their own while the next batch fills: on ext4 a rename
// over a file spends a tenth of a millisecond letting go of the old file's blocks under the
// folder's lock, which renames one by one would add up at the end of a run.
// A batch in many folders (the checker's) is put in place by several threads, each taking whole
// folders: renames into one folder only wait for each other there.
// A batch closes after kMost files or when it has waited long enough, so that syncs stay few
// and memory bounded. The first batch waits only kFirstAge, and each next one twice as long as
// the last, up to kAge: a short run puts most of its files in place while it still hashes,
// rather than all at its end, and a long run still makes a sync a second at most. Any thread
// may add; one commits at a time, batches in the order they closed. A batch due by its age
// while the one before still commits fills on, so that a slow sync holds no worker but the
// one that commits, until the batch is full.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "format/replacement.hpp"

class DurableBatch {
 public:
  static constexpr std::size_t kMost = 8192;
  static constexpr std::chrono::milliseconds kAge{1000};
  static constexpr std::chrono::milliseconds kFirstAge{16};

  struct Item {
    Replacement file;    // written, its temporary file named beside `target`
    std::string target;  // the name it replaces, as Replacement::replace takes it
    std::string folder;  // the folder of both, for the sync of a batch without a folder held
    std::string label;   // whatever the caller needs to tell it in a report
    bool quiet = false;  // a failed rename loses nothing and is not told
    // Nothing was at `target` when the caller looked: renamed over it without the look that a
    // swap needs first (a file that came meanwhile is replaced all the same).
    bool absent = false;
  };
  // Told of a rename that failed (its item) and of a sync that failed (no item): from the
  // thread that commits or those it puts files in place with, one at a time. After a failed sync
  // nothing more is put in place.
  using Told = std::function<void(const Item* item, const plat::Failure& failure)>;

  // The names are inside the folder held open `dir` (the sweep's checksums256), or relative
  // to the current folder where it is null.
  explicit DurableBatch(Told told, const plat::File* dir = nullptr, std::size_t most = kMost,
                        std::chrono::milliseconds age = kAge,
                        std::chrono::milliseconds first = kFirstAge);
  // What is still waiting is dropped, its temporary files removed: the old names stand.
  ~DurableBatch();
  DurableBatch(const DurableBatch&) = delete;
  DurableBatch& operator=(const DurableBatch&) = delete;

  // Takes a written temporary file; the batch it closes is committed on this thread. Returns
  // the failure where it could not be closed (or flushed), or where a sync failed before: the
  // temporary file is removed and the old file stands.
  plat::Failure add(Item item);
  // Commits what waits, as at the end of a run, and returns once every rename so far is
  // durable.
  void commit();
  bool failed() const { return failed_.load(); }
  // Syncs made so far.
  std::uint64_t syncs() const { return syncs_.load(); }

 private:
  // Takes what waits, under `fill`, which it lets go, and commits it.
  // `commit` is the commit lock where the caller holds it already.
  void commitWaiting(std::unique_lock<std::mutex>& fill, bool last,
                     std::unique_lock<std::mutex> commit = {});
  void commitTaken(std::vector<Item>& items, bool last);
  // Syncs the folders of the batch put in place last, where no sync covered them yet.
  void syncUnsynced();
  // Puts the items in place of their targets, those of a batch in many folders on several
  // threads; whether any went. A rename that fails is told (under `telling` where given).
  bool place(std::vector<Item>& items, std::size_t folders);
  bool placeSpread(std::vector<Item>& items);
  bool placeOne(Item& item, std::mutex* telling);
  plat::Failure syncBytes(std::vector<Item>& items, const std::vector<std::string>& folders);
  plat::Failure syncFolders(const std::vector<std::string>& folders);
  void fail(const plat::Failure& failure);
  // The old files of the batch just put in place, removed on threads of their own; and the
  // wait for those of the batch before. Under commit_.
  void removeOld(std::vector<Item>& items);
  void awaitRemoved();
  // Removes old files while any wait, on a remover or the thread that waits for them.
  void drain(std::unique_lock<std::mutex>& lock);
  void removerLoop();

  const Told told_;
  const plat::File* const dir_;
  const std::size_t most_;
  const std::chrono::milliseconds age_;
  std::mutex fill_;    // items_, since_
  std::mutex commit_;  // taken while fill_ is held, so that batches commit in their order
  std::vector<Item> items_;
  std::chrono::steady_clock::time_point since_;
  std::chrono::milliseconds wait_;  // how long the batch filling now may wait
  std::atomic<std::size_t> waiting_{0};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> syncs_{0};
  plat::Failure failure_;  // the first failed sync, under commit_
  // The folders of the batch put in place last, not synced since: under commit_.
  bool unsynced_ = false;
  std::vector<std::string> unsyncedFolders_;
  // The removers wait for work between batches, rather than end after each: a run may end
  // on a report at any moment, and it never leaves a thread ended and not joined.
  std::mutex remove_;
  std::condition_variable work_, removed_;
  std::vector<Item> removing_;         // resized only while no removal is unfinished
  std::size_t nextRemoved_ = 0;        // under remove_
  std::size_t unfinished_ = 0;         // under remove_
  bool stopping_ = false;              // under remove_
  std::vector<std::thread> removers_;  // under commit_
};
