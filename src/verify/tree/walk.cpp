#include "verify/tree/walk.hpp"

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
#include <unordered_set>

#include "format/format.hpp"
#include "platform/iopool.hpp"
#include "verify/base/shard.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/store/store.hpp"
#include "verify/tree/exclude.hpp"
#include "verify/tree/filelist.hpp"

namespace verify {

namespace {

// The bytes of an item's facts: what it is (two bytes), then the stamp. Threads that fill in
// stamps and the one that marks names work on the same items at once, each on its own bytes.
void mark(const Listing::Item& item, const Facts& facts) {
  item.extra()[0] = static_cast<std::byte>(facts.listed);
  item.extra()[1] = static_cast<std::byte>(facts.folder | facts.checksumRegular << 1 |
                                           facts.gone << 2 | facts.other << 3);
}

void store(const Listing::Item& item, const plat::Stamp& stamp) {
  std::memcpy(item.extra() + 2, &stamp, sizeof stamp);
}

void store(const Listing::Item& item, const Facts& facts) {
  mark(item, facts);
  store(item, facts.stamp);
}

// Calls f(item, scratch) for every item, as many at once as pay (platform/iopool.hpp).
template <typename T, typename F>
void forEachAtOnce(const std::vector<T>& items, F f) {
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

// What a visit takes of its folder: every name (`all`) and every folder below too (`deep`);
// else, and below, what the list names.
struct Take {
  bool all = true;
  bool deep = false;
};

// The names of one folder that a visit takes, by its take and the list's word on them.
class Choice {
 public:
  Choice(Take take, const FileList* list, const std::string& path, bool recursive)
      : take_(take), recursive_(recursive) {
    if (list != nullptr && !take.deep) children_ = list->children(path);
  }

  // Whether the name gets a line (as far as what it is allows).
  bool lines(std::string_view name) const {
    if (take_.all) return true;
    const auto* c = find(name);
    return c != nullptr && c->named;
  }
  // Whether the name is walked where it is a folder.
  bool enters(std::string_view name) const { return take_.deep || find(name) != nullptr; }
  // Whether a record of the name, a folder, is looked at: where all below it is taken.
  bool records(std::string_view name) const {
    if (take_.deep) return true;
    const auto* c = find(name);
    return c != nullptr && c->named;
  }
  // What the visit of the folder `name` takes.
  Take below(std::string_view name) const {
    if (take_.deep) return {true, true};
    const auto* c = find(name);
    if (c != nullptr && c->named) return {true, recursive_};
    return {false, false};
  }
  const std::vector<FileList::Child>& children() const { return children_; }

 private:
  const FileList::Child* find(std::string_view name) const {
    const auto it =
        std::lower_bound(children_.begin(), children_.end(), name,
                         [](const FileList::Child& c, std::string_view n) { return c.name < n; });
    return it != children_.end() && it->name == name ? &*it : nullptr;
  }

  const Take take_;
  const bool recursive_;
  std::vector<FileList::Child> children_;  // none where the list has no word
};

// A name without a checksum file: new where the sweep would hash it. A checksum is written only
// for what leads to a regular file; a link to anything else (a folder, a FIFO, a device,
// nothing) can never have one, so no run could ever clear a NEW line for it: it is passed over.
void judgeNew(const std::string& path, const plat::Entry& entry, Facts& facts) {
  if (isSelected(entry)) facts.listed = Listed::fresh;
  if (facts.listed == Listed::fresh && entry.kind == plat::Kind::link) {
    plat::Kind kind;
    if (plat::lookAt(path, true, facts.stamp, kind) || kind != plat::Kind::file)
      facts.listed = Listed::nothing;
  }
}

class Walker {
 public:
  Walker(Plan& plan, const std::string& shown, bool recursive, std::size_t sized,
         const Keeping& keeping, const Exclusions* exclusions, const Scope& scope)
      : plan_(plan),
        shown_(shown),
        recursive_(recursive),
        sized_(sized),
        keeping_(keeping),
        exclusions_(exclusions != nullptr && !exclusions->empty() ? exclusions : nullptr),
        shard_(scope.shard),
        shared_(scope.shard.n > 1),
        shareTag_(shareTag(scope.shard)),
        list_(scope.list),
        descends_(recursive || scope.list != nullptr) {}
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

  // What a folder's subtree holds: checksum files as listed, and after the run; and whether
  // this run writes new ones there (with --shard, other shares may too).
  struct Held {
    bool listed = false;
    bool after = false;
    bool mine = false;
  };
  Held visit(const std::string& path, Take take);

  // What the walk takes of the folder checked.
  Take first() const {
    if (list_ == nullptr) return {true, recursive_};
    return {list_->whole(), list_->whole() && recursive_};
  }

  // With --shard, once the whole tree is walked: where it has gone checksum files, the other
  // shares' names without a checksum file are judged, and those the sweep would hash kept for
  // moves; else they are let go of.
  void keepOthers();

 private:
  bool owns(std::string_view path) const { return !shared_ || verify::owns(shard_, path); }

  // A report about a folder, or a line of a name that is not there: told by the share of its
  // path, but for FOLDER itself, which every share tells.
  void report(Segment&& s) {
    s.dropped = s.dropped || (!s.at.empty() && !owns(s.at));
    plan_.segments.push_back(std::move(s));
  }

  void cannotList(const std::string& path, std::string_view shown, const plat::Failure& f) {
    Segment s;
    s.at = path;
    s.report = causeLine(shown, f.code);
    report(std::move(s));
  }

  // The names of the folder's checksum files, marked on the items of their sources; those
  // whose source is not listed are added. False when the folder's files cannot be judged.
  // `recorded` gets the subfolders recorded there as holding checksums, `held` whether any
  // checksum file is there.
  bool markChecksums(Folder& folder, const Choice& choice, std::vector<std::byte*>& index,
                     const Ahead* ahead, std::vector<std::string>& recorded, bool& held);

  // A subfolder recorded as holding checksums whose checksums are gone: the folder itself
  // (`cause` what looking at it said) or its checksums256 (no cause).
  void missing(const std::string& path, const plat::Failure& cause);

  // Whether the exclusions leave out the item of the folder at `path`.
  bool left(const std::string& path, const Listing::Item& item) const;
  // Whether they leave out `relative`, a path below the folder at `path`, or a folder on the
  // way to it.
  bool leftOnTheWay(const std::string& path, std::string_view relative) const;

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
  const Shard shard_;
  const bool shared_;           // the run takes one share of several
  const std::string shareTag_;  // what its temporary files' names say of it
  const FileList* const list_;  // null where the whole of FOLDER is taken
  const bool descends_;         // folders below may be walked: -r, or a list
  std::size_t names_ = 0;       // listed so far

  std::mutex aheadMutex_;
  std::condition_variable aheadRead_;
  std::unordered_map<std::string, std::unique_ptr<Ahead>> ahead_;  // read or being read
  std::deque<std::string> toRead_;                                 // folders below, to read ahead
};

bool Walker::markChecksums(Folder& folder, const Choice& choice, std::vector<std::byte*>& index,
                           const Ahead* ahead, std::vector<std::string>& recorded, bool& held) {
  const std::string sums = folder.path + kOutputDir;
  const ByName sources(index);
  std::vector<std::string> leftovers;
  std::string path;
  const auto each = [&](const plat::Entry& e) {
    if (keeping_.on && isTemporary(e.name)) leftovers.emplace_back(e.name);
    if (const auto sub = folderOf(e.name); sub && recursive_ && choice.records(*sub)) {
      if (exclusions_ == nullptr || !exclusions_->excluded(folder.path, *sub, true))
        recorded.emplace_back(*sub);
    }
    // Entries of any other kind are not the sweep's.
    const auto checksumOfName = checksumOf(e.name);
    if (!checksumOfName) return;
    const auto name = *checksumOfName;
    held = true;
    if (!choice.lines(name)) return;
    Facts facts;
    facts.listed = Listed::checksum;
    facts.checksumRegular = e.kind == plat::Kind::file;
    if (std::byte* source = sources.find(name)) {
      // Its kind bytes only: other threads are writing its stamp.
      facts.other = (Listing::Item(source).extra()[1] & std::byte{8}) != std::byte{0};
      mark(Listing::Item(source), facts);
    } else if (exclusions_ == nullptr || !exclusions_->excluded(folder.path, name, false)) {
      plat::Entry gone;
      gone.name = name;
      const auto item = folder.listing.add(gone);
      facts.gone = true;
      facts.other = !owns(path.assign(folder.path).append(name));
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
  // old digits. Those of runs that may still be at work here are theirs.
  removeLeftovers(sums, leftovers, shareTag_);
  if (f) {
    // Never swept: every file is new. Only a plain check of FOLDER alone calls that a
    // failure; a listed file is told as -r tells it, whether FOLDER was swept or not.
    if ((recursive_ || keeping_.on || list_ != nullptr || !folder.path.empty()) &&
        plat::isMissing(f))
      return true;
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
  report(std::move(s));
}

bool Walker::left(const std::string& path, const Listing::Item& item) const {
  plat::Entry entry = item.entry();
  // Only a folder-only pattern needs the kind where the listing did not tell it.
  if (entry.kind == plat::Kind::unknown) plat::fillMetadata(path + std::string(entry.name), entry);
  return exclusions_->excluded(path, entry.name, entry.kind == plat::Kind::directory);
}

bool Walker::leftOnTheWay(const std::string& path, std::string_view relative) const {
  if (exclusions_ == nullptr) return false;
  std::string folder = path;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const auto name = relative.substr(0, slash);
    if (exclusions_->excluded(folder, name, slash != std::string_view::npos)) return true;
    if (slash == std::string_view::npos) return false;
    folder.append(name).append(1, '/');
    relative.remove_prefix(slash + 1);
  }
}

Walker::Held Walker::visit(const std::string& path, Take take) {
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
  const Choice choice(take, list_, path, recursive_);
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
  // will explain. Another share's names are never looked at, but to walk its folders.
  names_ += folder.listing.size();
  const bool sized = names_ <= sized_;
  std::vector<std::byte*> files;    // regular files, as listed, to stamp now
  std::vector<std::byte*> through;  // names on the way to paths listed below them
  {
    std::string scratch;
    folder.listing.forEach([&](const Listing::Item& item) {
      if (exclusions_ != nullptr && left(path, item)) return;
      const auto name = item.name();
      if (!choice.lines(name)) {
        if (choice.enters(name)) through.push_back(item.at());
        return;
      }
      Facts facts;
      if (shared_) {
        facts.other = !owns(scratch.assign(path).append(name));
        if (facts.other) mark(item, facts);
      }
      index.push_back(item.at());
      if (sized && !facts.other && stampedFirst(item.entry())) files.push_back(item.at());
    });
  }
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
    judged = markChecksums(folder, choice, index, ahead.get(), recorded, held.listed);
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
    if (descends_) {
      if (entry.kind == plat::Kind::unknown) plat::fillMetadata(scratch, entry);
      facts.folder = entry.kind == plat::Kind::directory && entry.name != kOutputDir &&
                     choice.enters(entry.name);
    }
    if (facts.other) {
      store(item, facts);
      return;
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
      judgeNew(scratch, entry, facts);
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
      bool now;
      if (facts.other) {
        now = !descends_ || entry.kind != plat::Kind::unknown;
      } else {
        const bool source = facts.listed == Listed::checksum;
        const bool looked = keeping_.changedOnly && source && !facts.gone;  // two looks each
        now =
            !looked && (entry.hasMetadata || (entry.kind == plat::Kind::file && (sized || source)));
      }
      if (now) {
        settle(at, scratch);
      } else {
        rest.push_back(at);
      }
    }
  }
  forEachAtOnce(rest, settle);
  std::vector<std::byte*> below;  // the folders to descend into
  for (std::byte* at : index) {
    const Listing::Item item(at);
    const Facts facts = factsOf(item);
    if (facts.folder) below.push_back(at);
    if (!judged) continue;
    if (facts.other) {
      // Another share's line. Its gone checksum may have moved to a name of this share, and
      // its new file may be where one of this share's checksums moved to.
      if (facts.listed == Listed::checksum) {
        if (facts.gone) plan_.gone.push_back(path + std::string(item.name()));
      } else if (!facts.folder && item.entry().kind != plat::Kind::directory &&
                 item.entry().kind != plat::Kind::special) {
        folder.others.push_back(at);
      }
      continue;
    }
    if (facts.listed == Listed::nothing) continue;
    if (facts.listed == Listed::checksum) {
      ++plan_.files;
      plan_.bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(facts.stamp.size, 0));
      if (facts.gone) plan_.gone.push_back(path + std::string(item.name()));
    } else {
      ++plan_.fresh;
      held.after = held.mine = keeping_.on;
    }
    folder.lines.push_back(at);
  }
  for (std::byte* at : through) {
    const Listing::Item item(at);
    plat::Entry entry = item.entry();
    if (entry.kind == plat::Kind::unknown)
      plat::fillMetadata(path + std::string(entry.name), entry);
    if (entry.kind != plat::Kind::directory || entry.name == kOutputDir) continue;
    Facts facts;
    facts.folder = true;
    store(item, facts);
    below.push_back(at);
  }
  through = {};

  // Each folder below goes where its name and a '/' fall among this folder's names.
  std::sort(below.begin(), below.end(), [](std::byte* a, std::byte* b) {
    return pathBefore(nameAt(a), true, nameAt(b), true);
  });

  // The paths listed here that are not: a name that is missing, or paths below a name that
  // is not a folder to walk (relative to this folder, in the report's order), and why.
  std::vector<std::pair<std::string, plat::Failure>> absent;
  if (judged && !choice.children().empty()) {
    std::unordered_set<std::string_view> walked;
    for (std::byte* at : below) walked.insert(nameAt(at));
    const auto isListed = [&](std::string_view name) {
      const auto it =
          std::lower_bound(index.begin(), index.end(), name,
                           [](std::byte* a, std::string_view n) { return nameAt(a) < n; });
      return it != index.end() && nameAt(*it) == name;
    };
    std::string full;
    for (const auto& c : choice.children()) {
      if (c.name == kOutputDir) continue;  // a checksums256 is never looked into
      full.assign(path).append(c.name);
      plat::Stamp stamp;
      plat::Kind kind;
      if (c.named && !isListed(c.name) && !leftOnTheWay(path, c.name) &&
          std::find(recorded.begin(), recorded.end(), c.name) == recorded.end()) {
        plat::Failure f = plat::lookAt(full, false, stamp, kind);
        // There now, but not when the folder was listed.
        if (!f) f = {"open", std::make_error_code(std::errc::no_such_file_or_directory)};
        absent.emplace_back(std::string(c.name), f);
      }
      if (c.through && walked.count(c.name) == 0 &&
          !(exclusions_ != nullptr && exclusions_->excluded(path, c.name, true))) {
        plat::Failure f = plat::lookAt(full, false, stamp, kind);
        // Anything but a folder in its place (a file, a link to a folder) does not hold them.
        if (!f) f = {"open", std::make_error_code(std::errc::not_a_directory)};
        for (const auto& p : list_->below(full + "/")) {
          const auto relative = std::string_view(p).substr(path.size());
          if (!leftOnTheWay(path, relative)) absent.emplace_back(std::string(relative), f);
        }
      }
    }
    std::sort(absent.begin(), absent.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  index = {};

  readAhead(path, below);
  // The subfolders recorded as holding checksums: those still here are walked like any
  // other, the others told where their names fall.
  std::sort(recorded.begin(), recorded.end(), [](const std::string& a, const std::string& b) {
    return pathBefore(a, true, b, true);
  });
  std::size_t from = 0;
  const auto segment = [&](std::size_t to) {
    if (to > from) plan_.segments.push_back({&folder, from, to, {}, {}, false, {}, false, {}});
    from = to;
  };
  // The lines before `name` (a folder's, with its '/', or a file's) go out first.
  const auto upTo = [&](std::string_view name, bool isFolder) {
    const auto to = std::partition_point(
        folder.lines.begin() + static_cast<std::ptrdiff_t>(from), folder.lines.end(),
        [&](std::byte* line) { return pathBefore(nameAt(line), false, name, isFolder); });
    segment(static_cast<std::size_t>(to - folder.lines.begin()));
  };
  auto nextAbsent = absent.begin();
  const auto absentBefore = [&](std::string_view name, bool isFolder, bool all) {
    for (; nextAbsent != absent.end() &&
           (all || pathBefore(nextAbsent->first, false, name, isFolder));
         ++nextAbsent) {
      upTo(nextAbsent->first, false);
      Segment s;
      s.at = path + nextAbsent->first;
      s.absent = nextAbsent->second;
      s.report = causeLine(escapeName(s.at), s.absent.code);
      report(std::move(s));
    }
  };
  const auto tellGone = [&](const std::string& name) {
    absentBefore(name, true, false);
    upTo(name, true);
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
    absentBefore(name, true, false);
    upTo(name, true);
    const std::string sub = path + std::string(name) + "/";
    const std::size_t first = plan_.segments.size();
    const std::size_t goneBefore = plan_.goneFolders.size();
    const std::size_t unrecordedBefore = plan_.unrecorded.size();
    const Held child = visit(sub, choice.below(name));
    held.listed = held.listed || child.listed;
    held.after = held.after || child.after || child.listed;
    held.mine = held.mine || child.mine;
    if (isRecorded && !child.listed) {
      // Its line goes where "name/" falls: before what the folder holds now, and so before
      // the places of the folders below it (those before it keep theirs, even where nothing
      // came between them and it).
      missing(sub, {});
      std::rotate(plan_.segments.begin() + static_cast<std::ptrdiff_t>(first),
                  plan_.segments.end() - 1, plan_.segments.end());
      for (std::size_t i = goneBefore; i < plan_.goneFolders.size(); ++i) ++plan_.goneFolders[i];
      for (std::size_t i = unrecordedBefore; i < plan_.unrecorded.size(); ++i)
        ++plan_.unrecorded[i].second;
    }
    if (!recursive_) continue;  // records are kept with -r only
    // A record that --prune removes above is made again where the run gives the folder
    // checksums; one that stays is left as it is. With --shard, a share records a folder
    // where it writes, and one that holds checksums already only where the folder is its
    // own: a folder moved whole keeps its old record until the share of its new path tells
    // the move and moves the record.
    if (keeping_.on && child.after && (!isRecorded || !child.listed) && (child.mine || owns(sub)))
      plan_.markers.make.push_back(sub);
    if (!isRecorded && child.listed) plan_.unrecorded.emplace_back(sub, first);
  }
  for (; record != recorded.end(); ++record) tellGone(*record);
  absentBefore({}, false, true);
  segment(folder.lines.size());
  // A folder without lines is not looked at again: of a tree that --add finds unchanged,
  // nothing stays but the folders' paths.
  if (folder.lines.empty() && folder.others.empty()) folder.listing = Listing(kFactsBytes);
  held.after = held.after || held.listed;
  return held;
}

void Walker::keepOthers() {
  std::vector<std::pair<const Folder*, std::byte*>> others;
  for (const auto& folder : plan_.folders) {
    if (plan_.gone.empty()) {
      folder->others = {};
    } else {
      for (std::byte* at : folder->others) others.emplace_back(folder.get(), at);
    }
  }
  forEachAtOnce(others, [](const std::pair<const Folder*, std::byte*>& other, std::string& path) {
    const Listing::Item item(other.second);
    Facts facts = factsOf(item);
    plat::Entry entry = item.entry();
    path.assign(other.first->path).append(entry.name);
    if (!entry.hasMetadata) plat::fillMetadata(path, entry);
    facts.stamp.size = entry.hasMetadata ? entry.size : -1;
    judgeNew(path, entry, facts);
    store(item, facts);
  });
  for (const auto& folder : plan_.folders) {
    std::erase_if(folder->others,
                  [](std::byte* at) { return factsOf(Listing::Item(at)).listed != Listed::fresh; });
    plan_.othersFresh += folder->others.size();
    if (folder->lines.empty() && folder->others.empty()) folder->listing = Listing(kFactsBytes);
  }
}

void Walker::readAhead(const std::string& path, const std::vector<std::byte*>& below) {
  if (!descends_) return;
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
  facts.other = (item.extra()[1] & std::byte{8}) != std::byte{0};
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
          const Exclusions* exclusions, const Scope& scope) {
  Plan plan;
  plan.share = scope.shard;
  Walker walker(plan, shown, recursive, sized, keeping, exclusions, scope);
  walker.visit("", walker.first());
  walker.keepOthers();
  return plan;
}

}  // namespace verify
