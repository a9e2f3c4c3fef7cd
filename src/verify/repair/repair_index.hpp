// Where a folder of copies may hold a file of a given digest: what the checksum files of its
// whole tree say, read once and kept small, since such a folder may hold a whole archive's
// replica. Built on the first repair that needs it, never by hashing the folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "platform/copy.hpp"

namespace verify {

class CopyIndex {
 public:
  // Walks the whole tree below `root` once, links never followed and no checksums256 entered
  // for files: the digest in every well-formed checksum file of every checksums256, and with
  // `sizes` the size of every regular file. A folder that cannot be listed, or a checksum file
  // that cannot be read, is passed over: it only means fewer places to look.
  void build(const plat::Root& root, bool sizes);

  // The paths whose checksum files hold a digest that starts as `digest` does (its first 8
  // bytes: a path found by chance is only tried, and its bytes decide), in the walk's order:
  // folders and names in ascending byte order, a folder's own files before its subfolders.
  void withDigest(const Digest& digest, std::vector<std::uint32_t>& ids) const;

  // The paths of the regular files of that size (only where built with sizes), in that order.
  void withSize(std::uint64_t size, std::vector<std::uint32_t>& ids) const;

  // A path relative to the root, '/' between folders.
  std::string path(std::uint32_t id) const;

  // What the index holds in memory, in bytes.
  std::size_t bytes() const;

  std::size_t checksums() const { return digests_.size(); }

 private:
  // A 64-bit key cut in two, so that an entry takes 12 bytes rather than 16.
  struct Key {
    std::uint32_t high, low, id;
  };
  struct Named {
    std::uint32_t folder, name;  // the folder's id; where the name starts in names_
  };

  std::uint32_t add(std::uint32_t folder, const std::string& name);
  static void find(const std::vector<Key>& keys, std::uint64_t key,
                   std::vector<std::uint32_t>& ids);

  std::string folders_;  // every folder's path ("" or "a/b/"), each ended by a NUL
  std::vector<std::uint32_t> folderAt_;
  std::string names_;  // every name, each ended by a NUL
  std::vector<Named> paths_;
  std::vector<Key> digests_, sizes_;  // sorted by key, then by id
};

}  // namespace verify
