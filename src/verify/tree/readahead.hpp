// Reading the listings of the walk's folders, and reading them ahead of the walk: where the
// file system is slow, a folder's listing and its checksum folder's are read on I/O threads
// while the walk is still above it, in the order the walk will reach them (a folder's own
// folders before those that follow it), as many at once as kFoldersAhead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/listing.hpp"
#include "platform/platform.hpp"
#include "verify/tree/facts.hpp"

namespace verify {

// A folder's listing and its checksum folder's, read ahead of the walk.
struct Ahead {
  Listing listing{kFactsBytes};
  plat::Failure listed;
  Listing sums;
  plat::Failure sumsListed;
  bool done = false;
};

class ReadAhead {
 public:
  static constexpr std::size_t kFoldersAhead = 32;

  ReadAhead() = default;
  // Every folder read ahead is one the walk reaches, so none is still being read by now;
  // waits all the same rather than leave a thread with a reader that is gone.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The walk of the folder at `path` ("" or "a/b/") reaches the folders `below` (items of its
  // listing) next, in this order, before what it knew of already; where the file system is
  // slow, as many as pay are read now.
  void next(const std::string& path, const std::vector<std::byte*>& below);

  // The listings of the folder at `path`, once they are there; null where none were read.
  std::unique_ptr<Ahead> take(const std::string& path);

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  std::unordered_map<std::string, std::unique_ptr<Ahead>> ahead_;  // read or being read
  std::deque<std::string> toRead_;                                 // folders below, to read ahead
};

// A folder's name for the system, from its path in the walk ("" or "a/b/").
std::string folderName(const std::string& path);

// Reads the whole listing of the folder at `path` ("" or "a/b/"), as the walk keeps it.
plat::Failure readFolder(const std::string& path, Listing& listing);

}  // namespace verify
