#include "verify/repair/repair_index.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "format/checksum_file.hpp"
#include "format/format.hpp"
#include "platform/iopool.hpp"

namespace verify {

namespace {

std::uint64_t prefixOf(const Digest& digest) {
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | digest[static_cast<std::size_t>(i)];
  return key;
}

// An entry of a folder as its listing gave it, kept beyond the listing's call.
struct Entry {
  std::string name;
  plat::Kind kind;
  std::int64_t size;
};

// A folder's entries in ascending byte order, so that the walk, and with it the order in which
// copies are tried, does not hang on the order of the system's listing.
bool listSorted(const plat::Root& root, const std::string& folder, bool sizes,
                std::vector<Entry>& out) {
  out.clear();
  const auto f = plat::listBeneath(root, folder, sizes, [&](const plat::Entry& e) {
    out.push_back({std::string(e.name), e.kind, e.size});
  });
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return !f;
}

}  // namespace

std::uint32_t CopyIndex::add(std::uint32_t folder, const std::string& name) {
  paths_.push_back({folder, static_cast<std::uint32_t>(names_.size())});
  names_.append(name).push_back('\0');
  return static_cast<std::uint32_t>(paths_.size() - 1);
}

void CopyIndex::build(const plat::Root& root, bool sizes) {
  // Ids and offsets are 32 bits: a tree beyond that (billions of names) is indexed in part.
  constexpr std::size_t kFull = std::numeric_limits<std::uint32_t>::max() - 65536;
  // The walk lists every folder and its checksums256 first, and notes the names that have a
  // checksum file; the checksum files are read afterwards, all at once.
  std::vector<std::uint32_t> stack{0}, pending;
  folderAt_.push_back(0);
  folders_.push_back('\0');
  std::vector<Entry> entries, checksums;
  std::string output;
  while (!stack.empty() && names_.size() < kFull && folders_.size() < kFull) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    const std::string folder(folders_.c_str() + folderAt_[id]);
    if (!listSorted(root, folder, sizes, entries)) continue;
    for (const auto& e : entries) {
      if (e.kind != plat::Kind::directory || e.name != kOutputDir) continue;
      output.assign(folder).append(kOutputDir);
      if (!listSorted(root, output, false, checksums)) continue;
      for (const auto& c : checksums) {
        const auto name = checksumOf(c.name);
        if (name && c.kind == plat::Kind::file) pending.push_back(add(id, std::string(*name)));
      }
    }
    if (sizes) {
      for (const auto& e : entries) {
        if (e.kind != plat::Kind::file) continue;
        const auto size = static_cast<std::uint64_t>(e.size);
        sizes_.push_back({static_cast<std::uint32_t>(size >> 32), static_cast<std::uint32_t>(size),
                          add(id, e.name)});
      }
    }
    // Subfolders in order: pushed last first, so that the first is walked next.
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
      if (e->kind != plat::Kind::directory || e->name == kOutputDir) continue;
      folderAt_.push_back(static_cast<std::uint32_t>(folders_.size()));
      folders_.append(folder).append(e->name).append("/").push_back('\0');
      stack.push_back(static_cast<std::uint32_t>(folderAt_.size() - 1));
    }
  }

  // On every processor, or many at once on a slow file system (a share, where each read waits
  // a round trip: the reads are timed, and tell the run so).
  std::vector<std::uint64_t> keys(pending.size());
  std::vector<std::uint8_t> read(pending.size());
  plat::io::Spread(pending.size(), [&](std::size_t i, std::string& path) {
    const Named& n = paths_[pending[i]];
    path.assign(folders_.c_str() + folderAt_[n.folder]).append(kOutputDir).append("/");
    path.append(names_.c_str() + n.name).append(kSuffix);
    const auto file = readChecksumFile(root, path);
    if (file.is == ChecksumFile::Is::proper) {
      keys[i] = prefixOf(file.digest);
      read[i] = 1;
    }
  }).finish();
  digests_.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (read[i])
      digests_.push_back({static_cast<std::uint32_t>(keys[i] >> 32),
                          static_cast<std::uint32_t>(keys[i]), pending[i]});
  }

  // Ids grew in the walk's order, which ties between equal keys keep.
  const auto byKey = [](const Key& a, const Key& b) {
    return std::tie(a.high, a.low, a.id) < std::tie(b.high, b.low, b.id);
  };
  std::sort(digests_.begin(), digests_.end(), byKey);
  std::sort(sizes_.begin(), sizes_.end(), byKey);
  // What the walk left over is memory the run keeps for nothing.
  folders_.shrink_to_fit();
  folderAt_.shrink_to_fit();
  names_.shrink_to_fit();
  paths_.shrink_to_fit();
  digests_.shrink_to_fit();
  sizes_.shrink_to_fit();
}

void CopyIndex::find(const std::vector<Key>& keys, std::uint64_t key,
                     std::vector<std::uint32_t>& ids) {
  ids.clear();
  const Key probe{static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key), 0};
  auto at = std::lower_bound(keys.begin(), keys.end(), probe, [](const Key& a, const Key& b) {
    return std::tie(a.high, a.low) < std::tie(b.high, b.low);
  });
  for (; at != keys.end() && at->high == probe.high && at->low == probe.low; ++at)
    ids.push_back(at->id);
}

void CopyIndex::withDigest(const Digest& digest, std::vector<std::uint32_t>& ids) const {
  find(digests_, prefixOf(digest), ids);
}

void CopyIndex::withSize(std::uint64_t size, std::vector<std::uint32_t>& ids) const {
  find(sizes_, size, ids);
}

std::string CopyIndex::path(std::uint32_t id) const {
  const Named& n = paths_[id];
  std::string out(folders_.c_str() + folderAt_[n.folder]);
  return out.append(names_.c_str() + n.name);
}

std::size_t CopyIndex::bytes() const {
  return folders_.capacity() + names_.capacity() + folderAt_.capacity() * sizeof(std::uint32_t) +
         paths_.capacity() * sizeof(Named) +
         (digests_.capacity() + sizes_.capacity()) * sizeof(Key);
}

}  // namespace verify
