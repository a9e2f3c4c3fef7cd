#include <algorithm>
#include <vector>

#include "engine/engine.hpp"
#include "platform/report.hpp"
#include "sweep/sweep.hpp"

void CompletionCounter::add(std::int64_t n) {
  std::lock_guard lock(mutex_);
  count_ += n;
}

void CompletionCounter::done() {
  std::lock_guard lock(mutex_);
  if (--count_ == 0) zero_.notify_all();
}

void CompletionCounter::wait() {
  std::unique_lock lock(mutex_);
  zero_.wait(lock, [this] { return count_ == 0; });
}

bool isSelected(const plat::Entry& entry) {
  if (!entry.hasMetadata || entry.size >= kSizeLimit) return false;
  return entry.kind == plat::Kind::file || entry.kind == plat::Kind::link;
}

plat::Failure listInOrder(std::vector<plat::Entry>& entries) {
  if (auto f = plat::listDirectory(".", entries)) return f;
  // Ascending byte order of the UTF-8 names: char_traits<char> compares as unsigned char.
  std::sort(entries.begin(), entries.end(),
            [](const plat::Entry& a, const plat::Entry& b) { return a.name < b.name; });
  return {};
}

namespace {

// Stores what the engine computes; a source that cannot be opened or read ends the run.
class Store final : public engine::Sink {
 public:
  Store(CompletionCounter& pending, const plat::File& outDir)
      : pending_(pending), outDir_(outDir) {}

  void digested(std::string_view name, const Digest& digest) override {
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

  CompletionCounter pending;
  std::vector<plat::Entry> entries;
  if (auto f = listInOrder(entries)) panic(f, ".");

  {
    Store store(pending, outDir);
    engine::Engine hashing(store);
    for (auto& entry : entries) {
      plat::fillMetadata(entry);
      if (!isSelected(entry)) continue;
      pending.add(1);  // before the task exists, so the wait below cannot end early
      hashing.submit(entry.name, static_cast<std::uint64_t>(entry.size));
    }
    pending.wait();
  }
  closeReports();
  return 0;
}
