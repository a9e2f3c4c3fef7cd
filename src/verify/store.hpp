// Writing checksum files so that none is ever lost: each goes to a temporary file beside it
// and is then renamed over the old one, so that a run killed at any moment, a full disk or a
// failing write leaves every checksum file with either its old or its new digits, never
// empty or partial. The one place that names temporary files, renames and syncs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "digest/digest.hpp"

namespace verify {

class Store {
 public:
  Store();

  // Writes the digest as the checksum of `path` (relative to the folder checked, '/' between
  // folders), in its folder's checksums256, made first where it is missing. The checksum
  // file's modification time is not earlier than `notBefore`, the time of the file it is of,
  // so that a later look at both times tells an edit from damage. Returns the report line for
  // standard error where it failed (empty where its folder's failure was told already), and
  // nothing on success. Several threads may write at once.
  std::optional<std::string> write(std::string_view path, const Digest& digest,
                                   std::int64_t notBefore);

  // Removes the checksum file of `path`; the report line where that failed.
  std::optional<std::string> remove(std::string_view path);

  // Records folder `path` ("a/b/") in its parent's checksums256 as one that holds checksums,
  // and removes that record; the report line where that failed.
  std::optional<std::string> mark(std::string_view path);
  std::optional<std::string> unmark(std::string_view path);

  // Puts everything written so far on stable storage; the report line where that failed.
  std::optional<std::string> sync();

 private:
  // Makes checksums256 in the folder once; the report line the first time that fails, an
  // empty one after that.
  std::optional<std::string> ready(std::string_view folder);

  const std::uint64_t id_;               // tells this store from any before it at the same address
  const std::string tag_;                // in every temporary name of this run
  std::atomic<std::uint64_t> count_{0};  // temporary names made
  std::mutex mutex_;
  std::unordered_map<std::string, bool> folders_;  // made, or failed
  std::set<std::string> written_;                  // checksums256 folders made or written in
  std::set<std::string> removedIn_;                // folders where a checksum file was removed

 public:
  // The folders ("a/b/") where this run removed a checksum file.
  std::set<std::string> removedIn() {
    std::lock_guard lock(mutex_);
    return removedIn_;
  }
};

}  // namespace verify
