#include <algorithm>
#include <vector>

#include "engine/engine.hpp"
#include "platform/report.hpp"
#include "sweep/listing.hpp"
#include "sweep/sweep.hpp"

void CompletionCounter::add(std::int64_t n) {
  std::lock_guard lock(mutex_);
  count_ += n;
}

void CompletionCounter::done() {
  std::lock_guard lock(mutex_);
  if (--count_ == wake_) lower_.notify_all();
}

void CompletionCounter::wait() { throttle(1, 0); }

void CompletionCounter::throttle(std::int64_t high, std::int64_t low) {
  std::unique_lock lock(mutex_);
  if (count_ < high) return;
  wake_ = low;
  lower_.wait(lock, [&] { return count_ <= low; });
  wake_ = -1;
}

bool isSelected(const plat::Entry& entry) {
  if (!entry.hasMetadata || entry.size >= kSizeLimit) return false;
  return entry.kind == plat::Kind::file || entry.kind == plat::Kind::link;
}

namespace {

constexpr std::int64_t kQueued = 8192;

// Stores what the engine computes; a source that cannot be opened or read ends the run.
class Store final : public engine::Sink {
 public:
  Store(CompletionCounter& pending, const plat::File& outDir)
      : pending_(pending), outDir_(outDir) {}

  void digested(std::string_view name, const Digest& digest, const plat::File&,
                const plat::Stamp&) override {
    thread_local std::string fileName;
    iterThisFile(name, digest, pending_, outDir_, fileName);
  }
  // The report never returns, so the count of this file stays up and the run cannot end
  // with status 0 while the report is being written.
  void failed(std::string_view name, const plat::Failure& failure) override {
    panic(failure, name);
  }

 private:
  CompletionCounter& pending_;
  const plat::File& outDir_;
};

}  // namespace

int sweepCurrentDirectory() {
  plat::File outDir;
  if (auto f = plat::makeOutputDir(kOutputDir, outDir)) panic(f, kOutputDir);

  // The whole listing comes first, so that a folder that cannot be listed has no file hashed.
  // Entries already known to be passed over are not kept.
  Listing listing;
  if (auto f =
          listing.read(".", [](const plat::Entry& e) { return !e.hasMetadata || isSelected(e); }))
    panic(f, ".");

  CompletionCounter pending;
  {
    Store store(pending, outDir);
    engine::Engine hashing(store);
    std::string name;
    listing.forEach([&](const Listing::Item& item) {
      plat::Entry entry = item.entry();
      name.assign(entry.name);
      plat::fillMetadata(name, entry);
      if (!isSelected(entry)) return;
      // Files wait in the engine's queue at the cost of their names; a bounded queue keeps a
      // folder of millions of files from holding them all twice. Refilled by halves, so that
      // this thread wakes once per thousands of files.
      pending.throttle(kQueued, kQueued / 2);
      pending.add(1);  // before the task exists, so the wait below cannot end early
      hashing.submit(name, static_cast<std::uint64_t>(entry.size));
    });
    pending.wait();
  }
  closeReports();
  return 0;
}
