#include "verify/walk.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "platform/iopool.hpp"
#include "sweep/sweep.hpp"
#include "verify/exclude.hpp"
#include "verify/store.hpp"
#include "verify/verify.hpp"

namespace verify {

namespace {

// The bytes of an item's facts: what it is (two bytes), then the stamp. Threads that fill in
// stamps and the one that marks names work on the same items at once, each on its own bytes.
void mark(const Listing::Item& item, const Facts& facts) {
  item.extra()[0] = static_cast<std::byte>(facts.listed);
  item.extra()[1] =
      static_cast<std::byte>(facts.folder | facts.checksumRegular << 1 | facts.gone << 2);
}

void store(const Listing::Item& item, const plat::Stamp& stamp) {
  std::memcpy(item.extra() + 2, &stamp, sizeof stamp);
}

void store(const Listing::Item& item, const Facts& facts) {
  mark(item, facts);
  store(item, facts.stamp);
}

// Calls f(item, scratch) for every item, as many at once as pay (platform/iopool.hpp).
template <typename F>
void forEachAtOnce(const std::vector<std::byte*>& items, F f) {
  plat::io::Spread(items.size(), [&](std::size_t i, std::string& scratch) {
    f(items[i], scratch);
  }).finish();
}

// A regular file whose listing gave its kind but not its size (POSIX): its stamp is taken with
// the first ones.
bool stampedFirst(const plat::Entry& e) { return e.kind == plat::Kind::file && !e.hasMetadata; }

std::string_view nameAt(std::byte* at) { return Listing::Item(at).name(); }

bool byName(std::byte* a, std::byte* b) { return nameAt(a) < nameAt(b); }

// The items of a listing found by name: a checksum file's source is looked up once per
// checksum file, a million times in a folder of a million files, where a binary search would
// compare names twenty times over.
class ByName {
 public:
  explicit ByName(const std::vector<std::byte*>& items)
      : items_(items),
        mask_(std::bit_ceil(std::max<std::size_t>(2 * items.size(), 16)) - 1),
        slots_(mask_ + 1, kEmpty) {
    for (std::size_t i = 0; i < items.size(); ++i)
      slots_[free(nameAt(items[i]))] = static_cast<std::uint32_t>(i);
  }

  // The item of that name, or null.
  std::byte* find(std::string_view name) const {
    for (std::size_t at = hashOf(name);; ++at) {
      const std::uint32_t i = slots_[at & mask_];
      if (i == kEmpty) return nullptr;
      if (nameAt(items_[i]) == name) return items_[i];
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static std::size_t hashOf(std::string_view name) { return std::hash<std::string_view>{}(name); }
  std::size_t free(std::string_view name) const {
    std::size_t at = hashOf(name) & mask_;
    while (slots_[at] != kEmpty) at = (at + 1) & mask_;
    return at;
  }

  const std::vector<std::byte*>& items_;
  const std::size_t mask_;
  std::vector<std::uint32_t> slots_;
};

// A folder's name for the system, from its path in the walk ("" or "a/b/").
std::string folderName(const std::string& path) {
  return path.empty() ? "." : path.substr(0, path.size() - 1);
}

bool everything(const plat::Entry&) { return true; }

// A folder's listing and its checksum folder's, read ahead of the walk.
struct Ahead {
  Listing listing{kFactsBytes};
  plat::Failure listed;
  Listing sums;
  plat::Failure sumsListed;
  bool done = false;
};

constexpr std::size_t kFoldersAhead = 32;

class Walker {
 public:
  Walker(Plan& plan, const std::string& shown, bool recursive, std::size_t sized,
         const Keeping& keeping, const Exclusions* exclusions)
      : plan_(plan),
        shown_(shown),
        recursive_(recursive),
        sized_(sized),
        keeping_(keeping),
        exclusions_(exclusions != nullptr && !exclusions->empty() ? exclusions : nullptr) {}
  // Every folder read ahead is one the walk reaches, so none is still being read by now;
  // waits all the same rather than leave a thread with a walker that is gone.
  ~Walker() {
    std::unique_lock lock(aheadMutex_);
    aheadRead_.wait(lock, [this] {
      return std::all_of(ahead_.begin(), ahead_.end(),
                         [](const auto& a) { return a.second->done; });
    });
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // What a folder's subtree holds: checksum files as listed, and after the run.
  struct Held {
    bool listed = false;
    bool after = false;
  };
  Held visit(const std::string& path);

 private:
  void cannotList(const std::string& path, std::string_view shown, const plat::Failure& f) {
    Segment s;
    s.at = path;
    s.report = causeLine(shown, f.code);
    plan_.segments.push_back(std::move(s));
  }

  // The names of the folder's checksum files, marked on the items of their sources; those
  // whose source is not listed are added. False when the folder's files cannot be judged.
  // `recorded` gets the subfolders recorded there as holding checksums, `held` whether any
  // checksum file is there.
  bool markChecksums(Folder& folder, std::vector<std::byte*>& index, const Ahead* ahead,
                     std::vector<std::string>& recorded, bool& held);

  // A subfolder recorded as holding checksums whose checksums are gone: the folder itself
  // (`cause` what looking at it said) or its checksums256 (no cause).
  void missing(const std::string& path, const plat::Failure& cause);

  // Whether the exclusions leave out the item of the folder at `path`.
  bool left(const std::string& path, const Listing::Item& item) const;

  // Where the file system is slow, the listings of folders below are read on I/O threads while
  // the walk is still above them, in the order it will reach them (a folder's own folders
  // before those that follow it), as many at once as kFoldersAhead.
  void readAhead(const std::string& path, const std::vector<std::byte*>& below);
  // The listings of a folder read ahead, once they are there; null where none were.
  std::unique_ptr<Ahead> takeAhead(const std::string& path);

  // --add: whether the file at `path` has a checksum file that needs no new look: a regular
  // file of a well-formed length, not older than the file. Its stamp goes into `facts`.
  static bool unchanged(const std::string& path, const plat::Entry& entry, bool stamped,
                        Facts& facts);

  Plan& plan_;
  const std::string& shown_;
  const bool recursive_;
  const std::size_t sized_;
  const Keeping keeping_;
  const Exclusions* const exclusions_;  // null where nothing is left out
  std::size_t names_ = 0;               // listed so far

  std::mutex aheadMutex_;
  std::condition_variable aheadRead_;
  std::unordered_map<std::string, std::unique_ptr<Ahead>> ahead_;  // read or being read
  std::deque<std::string> toRead_;                                 // folders below, to read ahead
};

bool Walker::markChecksums(Folder& folder, std::vector<std::byte*>& index, const Ahead* ahead,
                           std::vector<std::string>& recorded, bool& held) {
  const std::string sums = folder.path + kOutputDir;
  const ByName sources(index);
  std::vector<std::string> leftovers;
  const auto each = [&](const plat::Entry& e) {
    if (keeping_.on && isTemporary(e.name)) leftovers.emplace_back(e.name);
    if (const auto sub = folderOf(e.name); sub && recursive_) {
      if (exclusions_ == nullptr || !exclusions_->excluded(folder.path, *sub, true))
        recorded.emplace_back(*sub);
    }
    // Entries of any other kind are not the sweep's.
    const auto checksumOfName = checksumOf(e.name);
    if (!checksumOfName) return;
    const auto name = *checksumOfName;
    held = true;
    Facts facts;
    facts.listed = Listed::checksum;
    facts.checksumRegular = e.kind == plat::Kind::file;
    if (std::byte* source = sources.find(name)) {
      mark(Listing::Item(source), facts);
    } else if (exclusions_ == nullptr || !exclusions_->excluded(folder.path, name, false)) {
      plat::Entry gone;
      gone.name = name;
      const auto item = folder.listing.add(gone);
      facts.gone = true;
      store(item, facts);
      index.push_back(item.at());
    }
  };
  plat::Failure f;
  if (ahead != nullptr) {
    ahead->sums.forEach([&](const Listing::Item& item) { each(item.entry()); });
    f = ahead->sumsListed;
  } else {
    f = plat::listDirectory(sums, each);
  }
  // What a killed run left half made is of no use to anyone: its checksum files kept their
  // old digits. One that cannot be removed is left for the next run.
  for (const auto& name : leftovers) plat::removeFile(sums + "/" + name);
  if (f) {
    // Never swept: every file is new.
    if ((recursive_ || keeping_.on) && plat::isMissing(f)) return true;
    cannotList(folder.path, escapeName(sums), f);
    return false;
  }
  return true;
}

bool Walker::unchanged(const std::string& path, const plat::Entry& entry, bool stamped,
                       Facts& facts) {
  if (!stamped || entry.kind != plat::Kind::file) {
    plat::Kind kind;
    if (plat::lookAt(path, true, facts.stamp, kind) || kind != plat::Kind::file) return false;
  } else if (facts.stamp.size < 0) {
    return false;  // the engine's open tells why
  }
  thread_local std::string checksum;
  plat::Stamp stamp;
  plat::Kind kind;
  if (plat::lookAt(checksumFileOf(path, checksum), false, stamp, kind) || kind != plat::Kind::file)
    return false;
  if (stamp.size < 64 || stamp.size > static_cast<std::int64_t>(kChecksumFileMax)) return false;
  return !modifiedSince(facts.stamp.mtime, stamp.mtime);
}

void Walker::missing(const std::string& path, const plat::Failure& cause) {
  Segment s;
  s.at = path;
  s.missing = true;
  s.report = cause ? causeLine(escapeName(path), cause.code)
                   : std::string(kPrefix) + escapeName(path) +
                         ": no checksum file left in it or below it\n";
  plan_.segments.push_back(std::move(s));
}

bool Walker::left(const std::string& path, const Listing::Item& item) const {
  plat::Entry entry = item.entry();
  // Only a folder-only pattern needs the kind where the listing did not tell it.
  if (entry.kind == plat::Kind::unknown) plat::fillMetadata(path + std::string(entry.name), entry);
  return exclusions_->excluded(path, entry.name, entry.kind == plat::Kind::directory);
}

Walker::Held Walker::visit(const std::string& path) {
  plan_.folders.push_back(std::make_unique<Folder>());
  Folder& folder = *plan_.folders.back();
  folder.path = path;
  const std::string here = folderName(path);
  const std::unique_ptr<Ahead> ahead = takeAhead(path);
  plat::Failure listed;
  if (ahead != nullptr) {
    folder.listing = std::move(ahead->listing);
    listed = ahead->listed;
  } else {
    listed = folder.listing.read(here, everything);
  }
  if (listed) {
    cannotList(path, path.empty() ? shown_ : escapeName(here), listed);
    return {};
  }
  std::vector<std::byte*> index;
  index.reserve(folder.listing.size());
  // A stat per name is most of what a walk of many files costs, and the engine waits for the
  // whole walk. Sources' sizes let the engine start the largest files first and share the
  // bytes out evenly, and give the progress line its total; among thousands of files waiting,
  // what order they start in matters little, and the engine learns each size as it opens the
  // file. So sizes are taken as long as the names listed are few (or a progress line needs
  // them): the stamps of regular files (as a source or as a new file needs them) are taken on
  // every other processor while this thread reads the checksum folder and puts the names in
  // order, then on this one too. A failure leaves a stamp unknown, which the engine's own open
  // will explain.
  names_ += folder.listing.size();
  const bool sized = names_ <= sized_;
  std::vector<std::byte*> files;  // regular files, as listed, to stamp now
  folder.listing.forEach([&](const Listing::Item& item) {
    if (exclusions_ != nullptr && left(path, item)) return;
    index.push_back(item.at());
    if (sized && stampedFirst(item.entry())) files.push_back(item.at());
  });
  bool judged = false;
  std::vector<std::string> recorded;
  Held held;
  {
    plat::io::Spread stamping(files.size(), [&](std::size_t i, std::string& scratch) {
      std::byte* at = files[i];
      scratch.assign(path).append(nameAt(at));
      plat::Stamp stamp;
      plat::stampOf(scratch, stamp);
      store(Listing::Item(at), stamp);
    });
    judged = markChecksums(folder, index, ahead.get(), recorded, held.listed);
    std::sort(index.begin(), index.end(), byName);
  }
  files = {};

  // What each name is. Mostly known by now; links, gone sources, new files without a stamp
  // and names whose kind the listing did not tell take a system call each, spread over every
  // processor.
  const auto settle = [&](std::byte* at, std::string& scratch) {
    const Listing::Item item(at);
    Facts facts = factsOf(item);
    plat::Entry entry = item.entry();
    scratch.assign(path).append(entry.name);
    if (recursive_) {
      if (entry.kind == plat::Kind::unknown) plat::fillMetadata(scratch, entry);
      facts.folder = entry.kind == plat::Kind::directory && entry.name != kOutputDir;
    }
    const bool stamped = sized && stampedFirst(entry);
    if (judged && facts.listed == Listed::checksum) {
      if (keeping_.changedOnly && !facts.gone) {
        if (unchanged(scratch, entry, stamped, facts)) facts.listed = Listed::nothing;
      } else if (sized && !stamped) {
        plat::stampOf(scratch, facts.stamp);
      }
    } else if (judged) {
      if (stamped) {
        entry.hasMetadata = facts.stamp.size >= 0;
        entry.size = facts.stamp.size;
      } else {
        plat::fillMetadata(scratch, entry);
      }
      if (isSelected(entry)) facts.listed = Listed::fresh;
      // A checksum is written only for what leads to a regular file; a link to anything else
      // (a folder, a FIFO, a device, nothing) can never have one, so no run could ever clear
      // a NEW line for it: it is passed over.
      if (facts.listed == Listed::fresh && entry.kind == plat::Kind::link) {
        plat::Kind kind;
        if (plat::lookAt(scratch, true, facts.stamp, kind) || kind != plat::Kind::file)
          facts.listed = Listed::nothing;
      }
    }
    store(item, facts);
  };
  std::vector<std::byte*> rest;
  {
    std::string scratch;
    for (std::byte* at : index) {
      const Listing::Item item(at);
      const plat::Entry entry = item.entry();
      const Facts facts = factsOf(item);
      const bool source = facts.listed == Listed::checksum;
      const bool looked = keeping_.changedOnly && source && !facts.gone;  // two looks each
      if (!looked && (entry.hasMetadata || (entry.kind == plat::Kind::file && (sized || source)))) {
        settle(at, scratch);
      } else {
        rest.push_back(at);
      }
    }
  }
  forEachAtOnce(rest, settle);
  std::vector<std::byte*> below;  // the folders to descend into
  for (std::byte* at : index) {
    const Facts facts = factsOf(Listing::Item(at));
    if (facts.folder) below.push_back(at);
    if (!judged || facts.listed == Listed::nothing) continue;
    if (facts.listed == Listed::checksum) {
      ++plan_.files;
      plan_.bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(facts.stamp.size, 0));
      if (facts.gone) plan_.gone.push_back(path + std::string(nameAt(at)));
    } else {
      ++plan_.fresh;
      held.after = keeping_.on;
    }
    folder.lines.push_back(at);
  }
  index = {};

  // Each folder below goes where its name and a '/' fall among this folder's names.
  std::sort(below.begin(), below.end(), [](std::byte* a, std::byte* b) {
    return pathBefore(nameAt(a), true, nameAt(b), true);
  });
  readAhead(path, below);
  // The subfolders recorded as holding checksums: those still here are walked like any
  // other, the others told where their names fall.
  std::sort(recorded.begin(), recorded.end(), [](const std::string& a, const std::string& b) {
    return pathBefore(a, true, b, true);
  });
  std::size_t from = 0;
  const auto segment = [&](std::size_t to) {
    if (to > from) plan_.segments.push_back({&folder, from, to, {}, {}, false, {}, false});
    from = to;
  };
  const auto upTo = [&](std::string_view name) {
    const auto to = std::partition_point(
        folder.lines.begin() + static_cast<std::ptrdiff_t>(from), folder.lines.end(),
        [&](std::byte* line) { return pathBefore(nameAt(line), false, name, true); });
    segment(static_cast<std::size_t>(to - folder.lines.begin()));
  };
  const auto tellGone = [&](const std::string& name) {
    upTo(name);
    const std::string gone = path + name + "/";
    plat::Stamp stamp;
    plat::Kind kind;
    plat::Failure f = plat::lookAt(folderName(gone), false, stamp, kind);
    // Anything but a folder in its place (a file, a link to a folder) does not hold it.
    if (!f) f = {"open", std::make_error_code(std::errc::not_a_directory)};
    plan_.goneFolders.push_back(plan_.segments.size());
    missing(gone, f);
  };
  auto record = recorded.begin();
  for (std::byte* at : below) {
    const auto name = nameAt(at);
    for (; record != recorded.end() && pathBefore(*record, true, name, true); ++record)
      tellGone(*record);
    const bool isRecorded = record != recorded.end() && *record == name;
    if (isRecorded) ++record;
    upTo(name);
    const std::string sub = path + std::string(name) + "/";
    const std::size_t first = plan_.segments.size();
    const Held child = visit(sub);
    held.listed = held.listed || child.listed;
    held.after = held.after || child.after || child.listed;
    if (isRecorded && !child.listed) {
      // Its line goes where "name/" falls: before what the folder holds now.
      missing(sub, {});
      std::rotate(plan_.segments.begin() + static_cast<std::ptrdiff_t>(first),
                  plan_.segments.end() - 1, plan_.segments.end());
      for (auto& seg : plan_.goneFolders) seg += seg >= first ? 1 : 0;
      for (auto& [_, seg] : plan_.unrecorded) seg += seg >= first ? 1 : 0;
    }
    // A record that --prune removes above is made again where the run gives the folder
    // checksums; one that stays is left as it is.
    if (keeping_.on && child.after && (!isRecorded || !child.listed)) plan_.markers.push_back(sub);
    if (!isRecorded && child.listed) plan_.unrecorded.emplace_back(sub, first);
  }
  for (; record != recorded.end(); ++record) tellGone(*record);
  segment(folder.lines.size());
  // A folder without lines is not looked at again: of a tree that --add finds unchanged,
  // nothing stays but the folders' paths.
  if (folder.lines.empty()) folder.listing = Listing(kFactsBytes);
  held.after = held.after || held.listed;
  return held;
}

void Walker::readAhead(const std::string& path, const std::vector<std::byte*>& below) {
  if (!recursive_) return;
  // The walk reaches them next, in this order, before what it knew of already.
  for (auto at = below.rbegin(); at != below.rend(); ++at)
    toRead_.push_front(path + std::string(nameAt(*at)) + "/");
  if (!plat::io::slow()) return;
  std::vector<std::pair<std::string, Ahead*>> go;
  {
    std::lock_guard lock(aheadMutex_);
    while (ahead_.size() < kFoldersAhead && !toRead_.empty()) {
      std::string folder = std::move(toRead_.front());
      toRead_.pop_front();
      Ahead* a = (ahead_[folder] = std::make_unique<Ahead>()).get();
      go.emplace_back(std::move(folder), a);
    }
  }
  // Posted without the lock: where no thread can be started, the task runs right here.
  for (auto& [folder, a] : go) {
    plat::io::post([this, a = a, folder = std::move(folder)] {
      a->listed = a->listing.read(folderName(folder), everything);
      if (!a->listed) a->sumsListed = a->sums.read(folder + kOutputDir, everything);
      std::lock_guard lock(aheadMutex_);
      a->done = true;
      aheadRead_.notify_all();
    });
  }
}

std::unique_ptr<Ahead> Walker::takeAhead(const std::string& path) {
  std::unique_lock lock(aheadMutex_);
  const auto it = ahead_.find(path);
  if (it == ahead_.end()) {
    // Not read ahead: it is the first of those still to be.
    if (!toRead_.empty() && toRead_.front() == path) toRead_.pop_front();
    return nullptr;
  }
  aheadRead_.wait(lock, [&] { return it->second->done; });
  auto a = std::move(it->second);
  ahead_.erase(it);
  return a;
}

}  // namespace

Facts factsOf(const Listing::Item& item) {
  Facts facts;
  facts.listed = static_cast<Listed>(item.extra()[0]);
  facts.folder = (item.extra()[1] & std::byte{1}) != std::byte{0};
  facts.checksumRegular = (item.extra()[1] & std::byte{2}) != std::byte{0};
  facts.gone = (item.extra()[1] & std::byte{4}) != std::byte{0};
  std::memcpy(&facts.stamp, item.extra() + 2, sizeof facts.stamp);
  return facts;
}

bool pathBefore(std::string_view a, bool aFolder, std::string_view b, bool bFolder) {
  const std::size_t n = std::min(a.size(), b.size());
  if (const int c = a.substr(0, n).compare(b.substr(0, n)); c != 0) return c < 0;
  // One is the start of the other: what follows decides, the '/' of a folder included.
  const auto next = [n](std::string_view s, bool folder) {
    return n < s.size() ? static_cast<int>(static_cast<unsigned char>(s[n]))
           : folder     ? int{'/'}
                        : -1;
  };
  return next(a, aFolder) < next(b, bFolder);
}

Plan walk(const std::string& shown, bool recursive, std::size_t sized, const Keeping& keeping,
          const Exclusions* exclusions) {
  Plan plan;
  Walker(plan, shown, recursive, sized, keeping, exclusions).visit("");
  return plan;
}

}  // namespace verify
