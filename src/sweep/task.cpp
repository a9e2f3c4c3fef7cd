#include <array>
#include <cstring>

#include "format/replacement.hpp"
#include "platform/report.hpp"
#include "sweep/sweep.hpp"

namespace {

// Writes the digits into `file`, just created as `created` in the output folder, and closes
// it. On a failure the file is removed again before the report (which ends the process), so
// that nothing half-written is left under that name.
void writeCreated(plat::File& file, const OutputDir& out, const std::string& created,
                  std::string_view name, std::span<const char> text) {
  std::size_t written = 0;
  auto f = plat::writeOnce(file, text, written);
  if (!f && written == text.size()) f = plat::closeFile(file);
  if (!f && written == text.size()) return;
  file.reset();
  plat::removeIn(out.dir, created);
  if (!f) panicMessage("short write");
  panic(f, checksumPath(name));
}

// The old way, for a folder where no file may be created but its checksum files may be
// written: truncated and written in place.
void rewriteInPlace(const OutputDir& out, const std::string& fileName, std::string_view name,
                    std::span<const char> text) {
  plat::File file;
  if (auto f = plat::createChecksum(out.dir, fileName, file)) panic(f, checksumPath(name));
  std::size_t written = 0;
  if (auto f = plat::writeOnce(file, text, written)) panic(f, checksumPath(name));
  if (written != text.size()) panicMessage("short write");
  if (auto f = plat::closeFile(file)) panic(f, checksumPath(name));
}

}  // namespace

// The engine reads and digests the source before this runs, so a source that cannot be read
// never reaches here and keeps its earlier checksum file as it was.
void iterThisFile(std::string_view name, const Digest& digest, engine::CompletionCounter& pending,
                  OutputDir& out, TaskScratch& scratch) {
  struct Done {
    engine::CompletionCounter& counter;
    ~Done() { counter.done(); }
  } done{pending};

  const auto text = toHex(digest);
  const std::string& fileName = scratch.checksum.assign(name).append(kSuffix);
  // Whether a checksum file is there is found out by acting: by creating it where the last
  // file had none (one call per file in a first run, as ever), else by opening the old one.
  // A name that changes between the two is tried once more each way.
  plat::File old;
  bool create = !scratch.hadOld;
  for (int attempt = 0;; ++attempt) {
    plat::Failure f;
    if (create) {
      // Nothing to lose: created and written directly.
      plat::File file;
      f = plat::createNewIn(out.dir, fileName, file);
      if (!f) {
        scratch.hadOld = false;
        writeCreated(file, out, fileName, name, text);
        return;
      }
      if (!plat::isTaken(f)) panic(f, checksumPath(name));
    } else {
      f = plat::openExisting(out.dir, fileName, old);
      if (!f) break;
      if (!plat::isMissing(f)) panic(f, checksumPath(name));
    }
    if (attempt == 2) panic(f, checksumPath(name));
    create = !create;
  }
  scratch.hadOld = true;

  // The old checksum file, open for writing, shows that it may be rewritten: refused where it
  // was refused before (read-only, a link, a folder). Where it holds these digits already it
  // is only dated now, as a write would date it: the checker tells edits from damage by that
  // time.
  std::array<std::byte, text.size() + 1> held;
  std::size_t got = 0;
  if (!plat::readAt(old, 0, held, got) && got == text.size() &&
      std::memcmp(held.data(), text.data(), got) == 0) {
    if (auto f = plat::touchFile(old)) panic(f, checksumPath(name));
    if (auto f = plat::closeFile(old)) panic(f, checksumPath(name));
    return;
  }
  // Else it is never cut open: the new digits go to a temporary file beside it, renamed over
  // it once whole and synced. A failure removes the temporary file before the report ends the
  // process.
  Replacement next(out.dir);
  if (auto f = next.create({}, out.tag, ++out.count)) {
    if (!plat::isRefused(f)) panic(f, checksumPath(name));
    old.reset();
    rewriteInPlace(out, fileName, name, text);
    return;
  }
  if (auto f = next.writeOnce(text)) {
    if (next.cutShort()) panicMessage("short write");
    panic(f, checksumPath(name));
  }
  // The old one is closed before its name is taken, as Windows needs; it is renamed over once
  // the batch's bytes are on stable storage.
  old.reset();
  if (auto f = out.rewritten.add({std::move(next), fileName, {}, std::string(name)}))
    panic(f, checksumPath(name));
}

void OutputDir::told(const DurableBatch::Item* item, const plat::Failure& failure) {
  if (item != nullptr) panic(failure, checksumPath(item->label));
  panic(failure, std::string(".") + plat::kSeparator + kOutputDir);
}
