/*
 * Carries one temporary file from creation to its place over the target. The order is create(),
 * the writes, flush() or sync() where wanted, then replace() or swapInto(), which close the file
 * if it is still open. dir_ and root_ decide which family of platform calls is used, and name_
 * records whether there is a file left for discard() to remove.
 */
#include "format/replacement.hpp"

#include <system_error>
#include <utility>

#include "format/format.hpp"

Replacement::Replacement(Replacement&& o) noexcept
    : dir_(o.dir_),
      root_(o.root_),
      name_(std::exchange(o.name_, {})),
      file_(std::move(o.file_)),
      cutShort_(o.cutShort_) {}

Replacement& Replacement::operator=(Replacement&& o) noexcept {
  if (this != &o) {
    // Runs before dir_ and root_ change, because discard() needs the old ones to find the old
    // file.
    discard();
    dir_ = o.dir_;
    root_ = o.root_;
    name_ = std::exchange(o.name_, {});
    file_ = std::move(o.file_);
    cutShort_ = o.cutShort_;
  }
  return *this;
}

plat::Failure Replacement::create(std::string_view folder, std::string_view tag, std::uint64_t n) {
  discard();
  std::string name(folder);
  appendTemporaryName(name, tag, n);
  plat::Failure f;
  if (dir_ != nullptr) {
    f = plat::createNewIn(*dir_, name, file_);
  } else if (root_ != nullptr) {
    f = plat::createBeneath(*root_, name, file_);
  } else {
    f = plat::createNew(name, file_);
  }
  // Set only on success, so that discard() never removes a file that another run holds under a
  // taken name.
  if (!f) name_ = std::move(name);
  return f;
}

plat::Failure Replacement::failed(const plat::Failure& failure) {
  discard();
  return failure;
}

plat::Failure Replacement::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    if (auto f = plat::writeOnce(file_, bytes, written)) return failed(f);
    // Without this check, a request that writes nothing would repeat the loop forever.
    if (written == 0) return failed({"write", std::make_error_code(std::errc::io_error)});
    bytes = bytes.subspan(written);
  }
  return {};
}

plat::Failure Replacement::writeOnce(std::span<const char> bytes) {
  std::size_t written = 0;
  if (auto f = plat::writeOnce(file_, bytes, written)) return failed(f);
  if (written != bytes.size()) {
    cutShort_ = true;
    return failed({"write", std::make_error_code(std::errc::io_error)});
  }
  return {};
}

plat::Failure Replacement::flush() {
  if (auto f = plat::flushFile(file_)) return failed(f);
  return {};
}

plat::Failure Replacement::sync() {
  if (auto f = plat::syncFile(file_)) return failed(f);
  return {};
}

plat::Failure Replacement::close() {
  if (auto f = plat::closeFile(file_)) return failed(f);
  return {};
}

plat::Failure Replacement::replace(const std::string& target, bool over) {
  plat::File none;
  // The two overloads hand over to each other on opposite tests of dir_, so they cannot recurse
  // without end.
  if (dir_ != nullptr) return replace(target, none);
  if (file_.get() != plat::kNone) {
    if (auto f = close()) return f;
  }
  const auto f = root_ != nullptr ? plat::renameBeneath(*root_, name_, target, over)
                                  : plat::replaceFile(name_, target);
  // name_ stays set and the file is already closed, so another call goes straight to the rename.
  if (f && !over && plat::isTaken(f)) return f;
  if (f) return failed(f);
  name_.clear();
  return {};
}

plat::Failure Replacement::replace(const std::string& target, plat::File& old) {
  if (dir_ == nullptr) {
    old.reset();
    return replace(target);
  }
  if (file_.get() != plat::kNone) {
    if (auto f = close()) return f;
  }
  if (auto f = plat::replaceIn(*dir_, name_, target, old)) return failed(f);
  name_.clear();
  return {};
}

plat::Failure Replacement::swapInto(const std::string& target) {
  if (root_ != nullptr) return replace(target);
  if (file_.get() != plat::kNone) {
    if (auto f = close()) return f;
  }
  bool swapped = false;
  if (auto f = plat::swapOrReplace(dir_, name_, target, swapped)) return failed(f);
  // After a swap name_ stays, since the old file is now under it; after a plain rename nothing is.
  if (!swapped) name_.clear();
  return {};
}

void Replacement::discard() {
  // Closed before the removal, since some systems refuse to remove an open file. The results of
  // the removals are ignored, so failed() still reports the first failure.
  file_.reset();
  if (name_.empty()) return;
  if (dir_ != nullptr) {
    plat::removeIn(*dir_, name_);
  } else if (root_ != nullptr) {
    plat::removeBeneath(*root_, name_);
  } else {
    plat::removeFile(name_);
  }
  name_.clear();
}
