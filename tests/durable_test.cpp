// The batch of replacements: nothing renamed before its bytes are synced, everything renamed
// before the folders are, and many threads adding at once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "format/durable.hpp"
#include "platform/faults.hpp"
#include "platform/iopool.hpp"
#include "testdir.hpp"

namespace {

// Batches here close by their count or at commit(), never by their age, however slow the build.
constexpr std::chrono::milliseconds kLong = std::chrono::hours(1);

// Built by appends: GCC 12 warns of an overlap that is not there in a chain of +.
std::string nameOf(int t, int i) {
  std::string name = "f";
  name.append(std::to_string(t)).append(1, '-').append(std::to_string(i));
  return name;
}

// A name of `n` in `folder` ("" for none), built as nameOf is.
std::string inFolder(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!path.empty()) path.append(1, '/');
  return path.append(name);
}

std::string numbered(char c, int n) {
  std::string name(1, c);
  return name.append(std::to_string(n));
}

std::string newBytes(const std::string& name) {
  std::string bytes = "new ";
  return bytes.append(name);
}

class Batch : public InTempDir {
 protected:
  void TearDown() override {
    faults::disarm();
    plat::io::judgeSlow(false);
    InTempDir::TearDown();
  }

  // Writes NAME's new bytes to a temporary file beside it and hands it to the batch.
  static plat::Failure put(DurableBatch& batch, const std::string& name, std::uint64_t n) {
    Replacement next;
    if (auto f = next.create({}, "t", n)) return f;
    if (auto f = next.write(newBytes(name))) return f;
    return batch.add({std::move(next), name, ".", name});
  }

  // The same in `folder`, NAME's folder; `absent` where nothing was at NAME when looked for.
  static plat::Failure putIn(DurableBatch& batch, const std::string& folder,
                             const std::string& name, std::uint64_t n, bool absent,
                             bool quiet = false) {
    Replacement next;
    if (auto f = next.create(inFolder(folder, ""), "t", n)) return f;
    if (auto f = next.write(newBytes(name))) return f;
    return batch.add({std::move(next), name, folder, name, quiet, absent});
  }

  static std::size_t entries(const std::string& folder = ".") {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
  }

  struct Told {
    std::mutex mutex;
    std::vector<std::string> items;
    int syncs = 0;
    DurableBatch::Told fn() {
      return [this](const DurableBatch::Item* item, const plat::Failure&) {
        std::lock_guard lock(mutex);
        if (item != nullptr)
          items.push_back(item->label);
        else
          ++syncs;
      };
    }
  };
};

TEST_F(Batch, NothingIsRenamedBeforeTheBytesAreSynced) {
#ifdef _WIN32
  GTEST_SKIP() << "each file is flushed as it is added there, and renames write through";
#endif
  // The first sync of a batch is of the bytes, the second of the folder after the renames.
  for (const long failing : {1L, 2L}) {
    SCOPED_TRACE(failing);
    for (const char* name : {"a", "b", "c"}) writeFile(name, std::string("old ") + name);
    Told told;
    DurableBatch batch(told.fn(), nullptr, DurableBatch::kMost, kLong, kLong);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(put(batch, std::string(1, char('a' + i)), i));
    faults::arm(faults::Call::sync, failing, kIo);
    batch.commit();
    faults::disarm();
    EXPECT_EQ(told.syncs, 1);
    EXPECT_TRUE(batch.failed());
    for (const char* name : {"a", "b", "c"})
      EXPECT_EQ(readFile(name), (failing == 1 ? "old " : "new ") + std::string(name));
    EXPECT_EQ(entries(), 3u);  // no temporary file left
    // Once a sync failed, nothing more goes in place: the old file stands.
    EXPECT_TRUE(put(batch, "a", 9));
    batch.commit();
    EXPECT_EQ(readFile("a"), (failing == 1 ? "old " : "new ") + std::string("a"));
    EXPECT_EQ(entries(), 3u);
  }
}

TEST_F(Batch, ABatchIsOneSyncAndTheEndOneMore) {
  // A batch closed mid-run leaves its folders to the next batch's syncfs; the end syncs them
  // where no batch follows, and commit() returns only once every rename is durable.
  Told told;
  DurableBatch batch(told.fn(), nullptr, 4, kLong, kLong);
  batch.commit();
  EXPECT_EQ(batch.syncs(), 0u);  // nothing waiting, nothing synced
  ASSERT_FALSE(put(batch, "x", 0));
  batch.commit();
  EXPECT_EQ(batch.syncs(), 2u);  // a file alone: its bytes, then its folder
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(put(batch, nameOf(0, i), 1 + i));
  EXPECT_EQ(batch.syncs(), 4u);  // two batches closed as they filled, one sync each
  batch.commit();
  EXPECT_EQ(batch.syncs(), 5u);  // the folder of the last of them
  batch.commit();
  EXPECT_EQ(batch.syncs(), 5u);
  EXPECT_EQ(readFile("x"), "new x");
  EXPECT_TRUE(told.items.empty());
}

TEST_F(Batch, TheFolderSyncLeftToTheEndIsMadeAndItsFailureTold) {
#ifdef _WIN32
  GTEST_SKIP() << "renames write through there: no folder is synced";
#endif
  // Two batches close as they fill; the third sync of the run is the end's, of the second
  // batch's folder, which no later batch covered.
  Told told;
  DurableBatch batch(told.fn(), nullptr, 4, kLong, kLong);
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(put(batch, nameOf(0, i), i));
  EXPECT_EQ(told.syncs, 0);
  faults::arm(faults::Call::sync, 1, kIo);
  batch.commit();
  faults::disarm();
  EXPECT_EQ(told.syncs, 1);
  EXPECT_TRUE(batch.failed());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(readFile(nameOf(0, i)), newBytes(nameOf(0, i)));
}

TEST_F(Batch, TheFirstBatchClosesSoon) {
  // A short run must put its files in place while it still hashes, not all at its end.
  Told told;
  DurableBatch batch(told.fn(), nullptr, DurableBatch::kMost, kLong, std::chrono::milliseconds(5));
  ASSERT_FALSE(put(batch, "a", 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(batch.syncs(), 0u);  // nothing closes a batch but an add or the end
  ASSERT_FALSE(put(batch, "b", 1));
  EXPECT_EQ(batch.syncs(), 1u);  // its bytes: its folder waits for the next batch or the end
  EXPECT_EQ(readFile("a"), "new a");
  EXPECT_EQ(readFile("b"), "new b");
}

// A sync held until the test lets it go: a disk slowed by other writes.
struct HeldSync {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool entered = false, released = false;
  static void hold() {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
  }
  static void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

TEST_F(Batch, AddsGoOnWhileABatchSyncs) {
#ifdef _WIN32
  GTEST_SKIP() << "each file is flushed as it is added there: no batch waits in a sync";
#endif
  // The thread that commits waits in its sync; a batch due by its age meanwhile fills on
  // instead of holding every thread that adds, and is committed once that sync is done.
  constexpr std::chrono::milliseconds kShort{1};
  Told told;
  DurableBatch batch(told.fn(), nullptr, DurableBatch::kMost, kShort, kShort);
  faults::armChange(faults::Call::sync, 1, &HeldSync::hold);
  ASSERT_FALSE(put(batch, "a", 0));
  std::this_thread::sleep_for(4 * kShort);
  std::thread committing([&] { EXPECT_FALSE(put(batch, "b", 1)); });  // closes a and b
  {
    std::unique_lock lock(HeldSync::mutex);
    HeldSync::changed.wait(lock, [] { return HeldSync::entered; });
  }
  auto adding = std::async(std::launch::async, [&] {
    for (int i = 0; i < 4; ++i) {
      EXPECT_FALSE(put(batch, nameOf(0, i), 2 + i));
      std::this_thread::sleep_for(4 * kShort);
    }
  });
  const bool wentOn = adding.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  HeldSync::release();
  committing.join();
  adding.wait();
  EXPECT_TRUE(wentOn) << "the adds waited for the sync of the batch before";
  batch.commit();
  EXPECT_TRUE(told.items.empty());
  for (const char* name : {"a", "b"}) EXPECT_EQ(readFile(name), newBytes(name));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(readFile(nameOf(0, i)), newBytes(nameOf(0, i)));
}

TEST_F(Batch, ManyThreadsAddAtOnce) {
  constexpr int kThreads = 6, kEach = 200;
  Told told;
  DurableBatch batch(told.fn(), nullptr, 64, kLong, kLong);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = nameOf(t, i);
        EXPECT_FALSE(put(batch, name, static_cast<std::uint64_t>(t * kEach + i)));
      }
    });
  }
  for (auto& t : threads) t.join();
  batch.commit();
  EXPECT_TRUE(told.items.empty());
  EXPECT_EQ(told.syncs, 0);
  EXPECT_EQ(entries(), std::size_t{kThreads * kEach});
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(readFile(nameOf(t, i)), newBytes(nameOf(t, i)));
    }
}

TEST_F(Batch, ARenameThatFailsIsToldAndTheRestGoInPlace) {
  std::filesystem::create_directory("taken");
  writeFile("taken/keep", "keep");
  Told told;
  DurableBatch batch(told.fn(), nullptr, DurableBatch::kMost, kLong, kLong);
  ASSERT_FALSE(put(batch, "before", 0));
  ASSERT_FALSE(put(batch, "taken", 1));
  ASSERT_FALSE(put(batch, "after", 2));
  batch.commit();
  EXPECT_EQ(told.items, std::vector<std::string>{"taken"});
  EXPECT_EQ(readFile("before"), "new before");
  EXPECT_EQ(readFile("after"), "new after");
  EXPECT_EQ(readFile("taken/keep"), "keep");
  EXPECT_EQ(entries(), 3u);
}

TEST_F(Batch, ABatchInManyFoldersGoesInPlaceWhole) {
  // Enough items in enough folders that they are put in place on several threads: each lands,
  // whether it replaces an old file or none, and a rename that fails is told for its item alone;
  // on a file system judged slow too, where each is renamed over its old file, not swapped.
  constexpr int kFolders = 12, kEach = 10;
  struct Case {
    const char* what;
    bool absent;  // as the caller says
    bool old;     // an old file is there all the same
    bool slow;
  };
  const Case cases[] = {
      {"over an old file", false, true, false},
      {"where none was", true, false, false},
      {"where none was looked for", false, false, false},
      {"where one came meanwhile", true, true, false},
      {"over an old file, slow", false, true, true},
      {"where none was looked for, slow", false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::io::judgeSlow(c.slow);
    const std::string top = numbered('c', n++);
    std::vector<std::string> names, folders;
    for (int d = 0; d < kFolders; ++d) {
      folders.push_back(inFolder(top, numbered('d', d)));
      std::filesystem::create_directories(folders.back());
      for (int i = 0; i < kEach; ++i) {
        names.push_back(inFolder(folders.back(), nameOf(d, i)));
        if (c.old) writeFile(names.back(), "old");
      }
    }
    // In two folders a folder is in the way: told where it is not quiet, kept either way.
    for (const std::size_t i : {std::size_t{3}, std::size_t{5 * kEach + 7}}) {
      std::filesystem::remove(names[i]);
      std::filesystem::create_directory(names[i]);
    }
    Told told;
    DurableBatch batch(told.fn(), nullptr, DurableBatch::kMost, kLong, kLong);
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_FALSE(putIn(batch, folders[i / kEach], names[i], 1 + i, c.absent, i == 5 * kEach + 7));
    }
    batch.commit();
    EXPECT_EQ(told.items, std::vector<std::string>{names[3]});
    EXPECT_EQ(told.syncs, 0);
    EXPECT_EQ(batch.syncs(), 2u);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i == 3 || i == 5 * kEach + 7)
        EXPECT_TRUE(std::filesystem::is_directory(names[i]));
      else
        EXPECT_EQ(readFile(names[i]), newBytes(names[i])) << names[i];
    }
    for (const auto& folder : folders) EXPECT_EQ(entries(folder), std::size_t{kEach});
  }
}

TEST_F(Batch, NothingInManyFoldersIsRenamedAfterAFailedSync) {
#ifdef _WIN32
  GTEST_SKIP() << "each file is flushed as it is added there";
#endif
  constexpr int kFolders = 8, kEach = 10;
  std::vector<std::string> names;
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = numbered('d', d);
    std::filesystem::create_directory(folder);
    for (int i = 0; i < kEach; ++i) {
      names.push_back(inFolder(folder, nameOf(d, i)));
      writeFile(names.back(), "old");
    }
  }
  Told told;
  DurableBatch batch(told.fn(), nullptr, DurableBatch::kMost, kLong, kLong);
  for (std::size_t i = 0; i < names.size(); ++i)
    ASSERT_FALSE(
        putIn(batch, numbered('d', static_cast<int>(i / kEach)), names[i], 1 + i, i % 2 == 0));
  faults::arm(faults::Call::sync, 1, kIo);
  batch.commit();
  faults::disarm();
  EXPECT_TRUE(batch.failed());
  EXPECT_EQ(told.syncs, 1);
  for (const auto& name : names) EXPECT_EQ(readFile(name), "old") << name;
  for (int d = 0; d < kFolders; ++d) EXPECT_EQ(entries(numbered('d', d)), std::size_t{kEach});
}

}  // namespace
