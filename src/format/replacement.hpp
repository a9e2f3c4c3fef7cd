// Replacing a file whole, so that nobody ever finds it empty or cut short: its new bytes go to
// a temporary file beside it (named as isTemporary tells, in the same folder, so that the
// rename never crosses file systems), which is renamed over it only once written and closed.
// A failure at any step removes the temporary file again and leaves the old file as it was.
// Both programs name their temporary files, sync them and rename them into place here alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/copy.hpp"
#include "platform/platform.hpp"

class Replacement {
 public:
  // Where the names given to it are: relative to the current folder; inside a folder held open
  // (the sweep's checksums256, from plat::makeOutputDir); or beneath a Root, where no link is
  // ever followed.
  Replacement() = default;
  explicit Replacement(const plat::File& dir) : dir_(&dir) {}
  explicit Replacement(const plat::Root& root) : root_(&root) {}
  // One that is dropped while its temporary file is there removes it.
  ~Replacement() { discard(); }
  Replacement(Replacement&& o) noexcept;
  Replacement& operator=(Replacement&& o) noexcept;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Names the temporary file in `folder` ("" or a path that ends in '/') after the run's `tag`
  // and its `n`th number, and creates it: a name taken fails as plat::isTaken tells, a folder
  // where nothing may be created as plat::isRefused tells. Nothing is there after a failure.
  plat::Failure create(std::string_view folder, std::string_view tag, std::uint64_t n);

  // The open temporary file, for steps of the caller's own (a time set, attributes kept); the
  // caller discards it where one of them fails.
  const plat::File& file() const { return file_; }

  // Each step below removes the temporary file where it fails, and reports the step that did.

  // Writes the bytes whole, by as many requests as it takes; one that writes nothing fails
  // with EIO.
  plat::Failure write(std::span<const char> bytes);
  // Writes the bytes in one request, as a checksum file's few bytes always go: one that stops
  // short (the disk filled up on the way) fails with EIO, and cutShort() tells it apart.
  plat::Failure writeOnce(std::span<const char> bytes);
  bool cutShort() const { return cutShort_; }

  // Where the system has no cheaper way to make a whole run's writes durable at its end
  // (Windows), puts what was written on stable storage now (plat::flushFile).
  plat::Failure flush();
  // Puts what was written on stable storage now, everywhere (plat::syncFile).
  plat::Failure sync();
  // Closes it, and reports what the system says, since some file systems fail a write there.
  plat::Failure close();

  // Closes it where it is still open and renames it over `target`, in one step: whoever opens
  // `target` finds either file, whole. With `over` false, which only beneath a Root is asked
  // for, a name taken fails as plat::isTaken tells instead, and leaves the file under its
  // temporary name for another target to be tried (or discard()).
  plat::Failure replace(const std::string& target, bool over = true);
  // The same with `old`, the file at `target` held open, closed on the way: inside a folder held
  // open as plat::replaceIn closes it, elsewhere before the rename.
  plat::Failure replace(const std::string& target, plat::File& old);

  // Closes it where it is still open and puts it in place of `target` as replace() does, by a
  // swap where the file system can (plat::swapOrReplace): this then holds the old file, which
  // discard() removes.
  plat::Failure swapInto(const std::string& target);

  // Closes it without a look and removes it, where it is there still.
  void discard();

 private:
  plat::Failure failed(const plat::Failure& failure);

  const plat::File* dir_ = nullptr;
  const plat::Root* root_ = nullptr;
  std::string name_;  // where the temporary file is there still; else empty
  plat::File file_;
  bool cutShort_ = false;
};
