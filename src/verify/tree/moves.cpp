#include "verify/tree/moves.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "engine/completion.hpp"
#include "engine/engine.hpp"
#include "format/checksum_file.hpp"
#include "format/format.hpp"
#include "platform/iopool.hpp"
#include "verify/base/shard.hpp"
#include "verify/tree/order.hpp"

namespace verify {

namespace {

// For each digest of a gone file, the new files of that digest that come first in the
// report's order: as many as there are gone files to pair them with, so that a tree of
// thousands of equal new files (empty ones, say) keeps no more than it needs.
class Candidates final : public engine::Sink {
 public:
  // `all`: every one kept, for some may turn out taken over by another share (leaveTaken).
  Candidates(const std::map<Digest, std::vector<std::string>>& gone, bool all,
             engine::CompletionCounter& pending)
      : gone_(gone), all_(all), pending_(pending) {}

  void digested(std::string_view name, const Digest& digest, const plat::File&,
                const plat::Stamp&) override {
    const auto it = gone_.find(digest);
    if (it != gone_.end()) {
      std::lock_guard lock(mutex_);
      auto& kept = found_[digest];
      kept.emplace(name);
      if (!all_ && kept.size() > it->second.size()) kept.erase(std::prev(kept.end()));
    }
    pending_.done();
  }
  // A new file that cannot be read is no move; its own line tells why.
  void failed(std::string_view, const plat::Failure&) override { pending_.done(); }

  std::map<Digest, std::set<std::string>> take() { return std::move(found_); }

 private:
  const std::map<Digest, std::vector<std::string>>& gone_;
  const bool all_;
  engine::CompletionCounter& pending_;
  std::mutex mutex_;
  std::map<Digest, std::set<std::string>> found_;
};

// Where a gone file was when its checksum was made: its checksum file lies in a folder found
// moved whole (it moved with the folder, and the checksum went with it), so its old path is
// under that folder's old name; the nearest such folder tells. A folder that holds checksums
// and was found nowhere else (never recorded) leaves that unknown, and the path stands.
class Before {
 public:
  explicit Before(const Plan& plan) {
    for (const auto& segment : plan.segments)
      if (!segment.movedFrom.empty()) moved_.emplace(segment.at, segment.movedFrom);
    if (moved_.empty()) return;
    for (const auto& [path, first] : plan.unrecorded)
      if (moved_.count(path) == 0) unknown_.insert(path);
  }

  std::string of(const std::string& gone) const {
    if (moved_.empty()) return gone;
    for (std::size_t end = gone.rfind('/'); end != std::string::npos && end > 0;
         end = gone.rfind('/', end - 1)) {
      const std::string folder = gone.substr(0, end + 1);
      const auto it = moved_.find(folder);
      if (it != moved_.end()) return it->second + gone.substr(end + 1);
      if (unknown_.count(folder) != 0) break;
    }
    return gone;
  }

 private:
  std::unordered_map<std::string, std::string> moved_;  // by new path: the old one
  std::unordered_set<std::string> unknown_;
};

bool hasChecksumFile(const std::string& path) {
  std::string checksum;
  plat::Stamp stamp;
  plat::Kind kind;
  return !plat::isMissing(plat::lookAt(checksumFileOf(path, checksum), false, stamp, kind));
}

// Whether the folder at `path` holds a checksums256 without a checksum file or record in it,
// and nothing else but folders: what the shares of its files' new names leave of a folder
// whose every file moved out, once they have taken its checksum files.
bool emptiedByTakes(const std::string& path) {
  bool other = false, sums = false;
  if (plat::listDirectory(path,
                          [&](const plat::Entry& e) {
                            if (e.name == kOutputDir) {
                              sums = true;
                              return;
                            }
                            plat::Entry entry = e;
                            if (entry.kind == plat::Kind::unknown)
                              plat::fillMetadata(path + std::string(e.name), entry);
                            other = other || entry.kind != plat::Kind::directory;
                          }) ||
      other || !sums)
    return false;
  bool listed = false;
  return holdsNoChecksums(path, &listed) && listed;
}

// The segment before which a line of the folder `path` falls in the report's order.
std::size_t placeOf(const Plan& plan, const std::string& path) {
  const std::string_view folder(path.data(), path.size() - 1);
  for (std::size_t i = 0; i < plan.segments.size(); ++i) {
    const Segment& s = plan.segments[i];
    std::string first;
    if (s.folder != nullptr && s.from < s.to)
      first.assign(s.folder->path).append(Listing::Item(s.folder->lines[s.from]).name());
    else
      first = s.at;
    const bool isFolder = !first.empty() && first.back() == '/';
    if (isFolder) first.pop_back();
    if (!pathBefore(first, isFolder, folder, true)) return i;
  }
  return plan.segments.size();
}

// With --shard, other shares write while this one pairs. The share of a new name takes a move
// over by renaming the gone file's checksum file to the new name's, in one step; it adds a
// new file that pairs with nothing. A new file listed without a checksum file that has one
// now was so taken over, and pairs with none of the gone files left; a gone file whose
// checksum file is no longer there was taken over (or pruned by its own share) and pairs
// with nothing. Both ends of a move are seen taken only where no gone checksum file went
// between a look at the new files and the next look at the gone ones: looked at again until
// none did. What is left pairs as in a run of the whole tree, since each move taken over
// leaves both lists together, and the others keep their order.
void leaveTaken(std::map<Digest, std::vector<std::string>>& gone,
                std::map<Digest, std::set<std::string>>& found, Moves& moves) {
  for (bool changed = true; changed;) {
    for (auto& [digest, fresh] : found)
      std::erase_if(fresh, [](const std::string& path) { return hasChecksumFile(path); });
    changed = false;
    for (auto& [digest, paths] : gone) {
      std::erase_if(paths, [&](const std::string& path) {
        if (hasChecksumFile(path)) return false;
        moves.gone.insert(path);
        changed = true;
        return true;
      });
    }
  }
}

// The share of a folder's new path may have told its move already: it records the folder
// under its new name, and the old record stays until the shares that name files by their
// paths before the move have taken them (Check::settleFolderMoves). A gone folder whose
// record has the identity of a folder recorded now is that move, told: no share gives it a
// line, and the files in it are named by their old paths as where it is told. So too for a
// run without --shard after shares of which one was killed, or never run, before it took
// such a file: the folder is not lost, and the run finishes the shares' work. Looked for only
// where a gone folder's record is left unpaired: one look at every folder of the tree.
//
// With --shard, the shares of its files' new names may also have taken every checksum file
// out of a folder moved whole before the share of its new path looks: the folder then holds
// an empty checksums256 and no file, and is not recorded, for only that share records it
// (its old record stays meanwhile). It is the move still to be told, as one run tells it;
// the share of its new path tells it there, and removes the old record at its end.
void toldAlready(Plan& plan, std::unordered_map<std::string, std::size_t>& gone,
                 std::vector<std::pair<std::size_t, Segment>>& inserts) {
  std::size_t left = 0;
  for (const auto& [identity, at] : gone) left += at != SIZE_MAX ? 1 : 0;
  if (left == 0) return;
  std::unordered_set<std::string> unrecorded;
  for (const auto& [path, first] : plan.unrecorded) unrecorded.insert(path);
  for (const auto& folder : plan.folders) {
    const std::string& path = folder->path;
    if (path.empty() || unrecorded.count(path) != 0) continue;
    std::string identity;
    if (plat::folderIdentity(path.substr(0, path.size() - 1), identity) || identity.empty())
      continue;
    const auto it = gone.find(identity);
    if (it == gone.end() || it->second == SIZE_MAX) continue;
    plat::Stamp stamp;
    plat::Kind kind;
    const bool recorded =
        !plat::lookAt(folderMarkerOf(path), false, stamp, kind) && kind == plat::Kind::file;
    const bool emptied = !recorded && plan.share.n > 1 && emptiedByTakes(path);
    if (!recorded && !emptied) continue;
    Segment& was = plan.segments[it->second];
    was.dropped = true;
    Segment moved;
    moved.at = path;
    moved.movedFrom = was.at;
    moved.dropped = true;  // told by the share of its new path
    std::size_t place = it->second;
    if (emptied) {
      moved.dropped = !owns(plan.share, path);
      if (moved.dropped) plan.markers.leave.push_back(path);
      place = placeOf(plan, path);
    }
    inserts.emplace_back(place, std::move(moved));
    it->second = SIZE_MAX;
    if (--left == 0) return;
  }
}

}  // namespace

Moves findMoves(const Plan& plan) {
  Moves moves;
  // Shares at work together: another share may have taken a gone file's checksum file away
  // since the walk listed it, so each is looked at, whatever else the tree holds.
  const bool shared = plan.share.n > 1;
  if (plan.gone.empty() || (plan.fresh + plan.othersFresh == 0 && !shared)) return moves;
  // One small read each, as many at once as pay where the file system is slow.
  std::vector<std::optional<Digest>> stored(plan.gone.size());
  std::vector<char> vanished(plan.gone.size(), 0);
  plat::io::Spread(plan.gone.size(), [&](std::size_t i, std::string& checksum) {
    const auto file = readChecksumFile(checksumFileOf(plan.gone[i], checksum));
    if (file.is == ChecksumFile::Is::proper) stored[i] = file.digest;
    vanished[i] = file.is == ChecksumFile::Is::unreadable && plat::isMissing(file.failure);
  }).finish();
  std::map<Digest, std::vector<std::string>> gone;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i]) gone[*stored[i]].push_back(plan.gone[i]);
    // Only the share of a new name that a gone file's digest pairs with takes its checksum
    // file away, renamed to the new name: the file moved, and the move is that share's.
    if (shared && vanished[i]) moves.gone.insert(plan.gone[i]);
  }
  if (gone.empty() || plan.fresh + plan.othersFresh == 0) return moves;
  // Paths in byte order are in the report's order: a folder's files come where "name/" falls.
  for (auto& [digest, paths] : gone) std::sort(paths.begin(), paths.end());

  engine::CompletionCounter pending;
  Candidates candidates(gone, shared, pending);
  {
    // Every new file of the tree, the other shares' too: which new file pairs with which gone
    // one depends on all of them, and only so do N shares pair as one run does.
    engine::Engine hashing(candidates);
    std::string path;
    const auto submit = [&](const Folder& folder, std::byte* at) {
      const Listing::Item item(at);
      const auto facts = factsOf(item);
      if (facts.listed != Listed::fresh) return;
      pending.admit();
      path.assign(folder.path).append(item.name());
      hashing.submit(path, static_cast<std::uint64_t>(std::max<std::int64_t>(facts.stamp.size, 0)));
    };
    for (const auto& folder : plan.folders) {
      for (std::byte* at : folder->lines) submit(*folder, at);
      for (std::byte* at : folder->others) submit(*folder, at);
    }
    pending.wait();
  }
  auto found = candidates.take();
  if (shared) leaveTaken(gone, found, moves);
  const Before before(plan);
  for (const auto& [digest, fresh] : found) {
    const auto& paths = gone.at(digest);
    auto next = fresh.begin();
    for (std::size_t i = 0; i < paths.size() && next != fresh.end(); ++i, ++next) {
      moves.from.emplace(*next, Moves::Move{paths[i], before.of(paths[i]), digest});
      moves.gone.insert(paths[i]);
    }
  }
  return moves;
}

void findFolderMoves(Plan& plan) {
  // With --shard, the share of a folder's new path moves its record while the others walk;
  // and shares may have left a move told with both records: each gone folder's record is
  // looked at, whatever else the tree holds.
  const bool shared = plan.share.n > 1;
  if (plan.goneFolders.empty()) return;
  // What each gone folder's record says it was; records without an identity (made where the
  // system gives none, or by an earlier version) tell nothing.
  std::unordered_map<std::string, std::size_t> gone;  // identity -> segment
  for (const std::size_t at : plan.goneFolders) {
    char content[kMarkerMax + 1];
    std::size_t got = 0;
    bool regular = false;
    plat::Stamp stamp;
    const std::string marker = folderMarkerOf(plan.segments[at].at);
    if (auto f = plat::readSmallFile(marker, content, got, regular, stamp)) {
      // Listed, and gone since: only the shares that found the folder moved take a gone
      // folder's record away, once the share of its new path has told the move and recorded
      // it there (Check::settleFolderMoves). The folder's own share tells nothing of it, as
      // one run does not.
      if (shared && plat::isMissing(f)) plan.segments[at].dropped = true;
      continue;
    }
    if (!regular || got == 0 || got > kMarkerMax) continue;
    // An identity claimed twice names neither.
    if (!gone.emplace(std::string(content, got), at).second)
      gone[std::string(content, got)] = SIZE_MAX;
  }
  if (gone.empty()) return;
  std::vector<std::pair<std::size_t, Segment>> inserts;  // before which segment, what
  for (const auto& [path, first] : plan.unrecorded) {
    std::string identity;
    if (plat::folderIdentity(path.substr(0, path.size() - 1), identity) || identity.empty())
      continue;
    const auto it = gone.find(identity);
    if (it == gone.end() || it->second == SIZE_MAX) continue;
    Segment& was = plan.segments[it->second];
    was.dropped = true;
    Segment moved;
    moved.at = path;
    moved.movedFrom = was.at;
    // Its line is the share's of its new path, which moves its record too.
    moved.dropped = !owns(plan.share, path);
    if (moved.dropped) plan.markers.leave.push_back(path);
    inserts.emplace_back(first, std::move(moved));
    it->second = SIZE_MAX;
  }
  toldAlready(plan, gone, inserts);
  if (inserts.empty()) return;
  std::sort(inserts.begin(), inserts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Segment> segments;
  segments.reserve(plan.segments.size() + inserts.size());
  auto next = inserts.begin();
  for (std::size_t i = 0; i <= plan.segments.size(); ++i) {
    for (; next != inserts.end() && next->first == i; ++next)
      segments.push_back(std::move(next->second));
    if (i < plan.segments.size()) segments.push_back(std::move(plan.segments[i]));
  }
  plan.segments = std::move(segments);
}

bool holdsNoChecksums(const std::string& folder, bool* listed) {
  bool any = false;
  const bool failed =
      static_cast<bool>(plat::listDirectory(folder + kOutputDir, [&](const plat::Entry& e) {
        any = any || checksumOf(e.name) || folderOf(e.name);
      }));
  if (listed != nullptr) *listed = !failed;
  return !any;
}

}  // namespace verify
