#include <algorithm>
#include <vector>

#include "engine/engine.hpp"
#include "platform/iopool.hpp"
#include "platform/listing.hpp"
#include "platform/report.hpp"
#include "sweep/sweep.hpp"

namespace {

constexpr std::size_t kLookedAtOnce = 1024;

// Writes what the engine computes; a source that cannot be opened or read ends the run.
class Writer final : public engine::Sink {
 public:
  Writer(engine::CompletionCounter& pending, OutputDir& out) : pending_(pending), out_(out) {}

  // Where the file system is slow, the checksum file's create, write and close wait on an
  // I/O thread, beside those of other files, while this worker hashes on.
  void digested(std::string_view name, const Digest& digest, const plat::File&,
                const plat::Stamp&) override {
    if (plat::io::slow()) {
      plat::io::post([this, name = std::string(name), digest] { write(name, digest); });
      return;
    }
    write(name, digest);
  }
  // The report never returns, so the count of this file stays up and the run cannot end
  // with status 0 while the report is being written.
  void failed(std::string_view name, const plat::Failure& failure) override {
    panic(failure, name);
  }

 private:
  void write(std::string_view name, const Digest& digest) {
    thread_local TaskScratch scratch;
    iterThisFile(name, digest, pending_, out_, scratch);
  }

  engine::CompletionCounter& pending_;
  OutputDir& out_;
};

}  // namespace

int sweepCurrentDirectory() {
  OutputDir out;
  if (auto f = plat::makeOutputDir(kOutputDir, out.dir)) panic(f, kOutputDir);

  // The whole listing comes first, so that a folder that cannot be listed has no file hashed.
  // Entries already known to be passed over are not kept.
  Listing listing;
  if (auto f =
          listing.read(".", [](const plat::Entry& e) { return !e.hasMetadata || isSelected(e); }))
    panic(f, ".");

  engine::CompletionCounter pending;
  {
    Writer writer(pending, out);
    engine::Engine hashing(writer);
    // Where the file system is slow, the looks at the entries are made many at once, a batch
    // at a time; elsewhere one by one, each timed, which tells whether it is slow.
    std::vector<plat::Entry> batch;
    const auto flush = [&] {
      plat::io::Spread(batch.size(), [&](std::size_t i, std::string& scratch) {
        scratch.assign(batch[i].name);
        plat::fillMetadata(scratch, batch[i]);
      }).finish();
      for (const plat::Entry& entry : batch) {
        if (!isSelected(entry)) continue;
        // Files wait in the engine's queue at the cost of their names; a bounded queue keeps
        // a folder of millions of files from holding them all twice. Counted before the task
        // exists, so the wait below cannot end early.
        pending.admit();
        hashing.submit(entry.name, static_cast<std::uint64_t>(entry.size));
      }
      batch.clear();
    };
    listing.forEach([&](const Listing::Item& item) {
      batch.push_back(item.entry());
      if (batch.size() >= (plat::io::slow() ? kLookedAtOnce : 1)) flush();
    });
    flush();
    pending.wait();
  }
  out.rewritten.commit();
  closeReports();
  return 0;
}
