// The walk of a tree (walk.hpp): each folder visited in steps, from its listing to the folders
// below it, which are visited in turn where their names fall in the report's order.
#include "verify/tree/walk.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "format/format.hpp"
#include "platform/iopool.hpp"
#include "verify/base/shard.hpp"
#include "verify/base/text.hpp"
#include "verify/tree/byname.hpp"
#include "verify/tree/choice.hpp"
#include "verify/tree/exclude.hpp"
#include "verify/tree/filelist.hpp"
#include "verify/tree/judge.hpp"
#include "verify/tree/readahead.hpp"

namespace verify {

namespace {

bool byName(std::byte* a, std::byte* b) { return nameAt(a) < nameAt(b); }

class Walker {
 public:
  Walker(Plan& plan, const std::string& shown, bool recursive, std::size_t sized,
         const Keeping& keeping, const Exclusions* exclusions, const Scope& scope, Sink* sink)
      : plan_(plan),
        shown_(shown),
        recursive_(recursive),
        sized_(sized),
        keeping_(keeping),
        exclusions_(exclusions != nullptr && !exclusions->empty() ? exclusions : nullptr),
        shard_(scope.shard),
        sizeLimit_(scope.sizeLimit),
        shared_(scope.shard.n > 1),
        list_(scope.list),
        descends_(recursive || scope.list != nullptr),
        sink_(sink) {}
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // What a folder's subtree holds: checksum files as listed, and after the run; whether
  // this run writes new ones there (with --shard, other shares may too); whether the
  // exclusions leave out a folder in it, or a record of one, which may hold checksums that
  // this run does not look at; and (--shard) whether another share's temporary file is
  // there, as a share at work leaves where its moves take checksum files from (Store::take).
  struct Held {
    bool listed = false;
    bool after = false;
    bool mine = false;
    bool hidden = false;
    bool taking = false;
  };
  Held visit(const std::string& path, Take take);

  // What the walk takes of the folder checked.
  Take first() const {
    if (list_ == nullptr) return {true, recursive_};
    return {list_->whole(), list_->whole() && recursive_};
  }

 private:
  // What a visit knows of its folder, step by step.
  struct Visit {
    Visit(Folder& f, Choice c) : folder(f), path(f.path), choice(std::move(c)) {}
    Folder& folder;
    const std::string& path;  // the folder's
    const Choice choice;
    bool sized = false;   // the walk takes the stamps of its files
    bool judged = false;  // its checksum folder was read: its files' verdicts can be told
    // The items taken, in ascending order of names once their checksum files are paired with
    // them (those of gone files added).
    std::vector<std::byte*> names;
    std::vector<std::byte*> through;    // names on the way to paths listed below them
    std::vector<std::byte*> below;      // the folders to enter
    std::vector<std::string> recorded;  // subfolders recorded there as holding checksums
    Held held;
  };

  // The steps of a visit, in the order it takes them.

  // Lists the folder, or reports why it cannot be; false then.
  bool listFolder(Folder& folder, Ahead* ahead);
  // Puts the names that may get a line into `v.names`, and those on the way to paths listed
  // below them into `v.through`. Returns the regular files whose stamps to take now.
  std::vector<std::byte*> selectNames(Visit& v);
  // Reads the checksum folder while the stamps of `files` are taken on other processors,
  // then puts the names in order.
  void readChecksums(Visit& v, const std::vector<std::byte*>& files, const Ahead* ahead);
  // The names of the folder's checksum files, marked on the items of their sources; those
  // whose source is not listed are added. False when the folder's files cannot be judged.
  // Also notes the subfolders recorded there as holding checksums, whether any checksum
  // file is there, and (keeping checksums) the temporary files there.
  bool pairChecksums(Visit& v, const Ahead* ahead);
  // Of the names judged, puts those that get a line in the folder's lines and counts them
  // (and the files too large for one), gone checksum files in the plan's, and (--shard) the
  // other shares' files that a move may have gone to in the folder's others; notes the folders
  // to enter.
  void gatherLines(Visit& v);
  // Adds the folders on the way to paths listed below them to those to enter.
  void addWaysThrough(Visit& v);
  // Visits the folders below in the report's order, each where its name falls among the
  // folder's lines and reports, and notes the records of folders to make and the folders that
  // hold checksums but are not recorded.
  void enterFolders(Visit& v, std::vector<Absent> absent);

  bool owns(std::string_view path) const { return !shared_ || verify::owns(shard_, path); }

  // With a sink, hands it the stretches whose place is settled, and frees the folders walked
  // whose stretches it has all taken.
  void pass();

  // Whether the checksums of the recorded folder `sub`, which holds none, were taken away by
  // shares at work: one's temporary file is still there, or its record is gone since.
  bool takenAway(const std::string& sub, const Held& child) const {
    if (!shared_) return false;
    if (child.taking) return true;
    plat::Stamp stamp;
    plat::Kind kind;
    return plat::isMissing(plat::lookAt(folderMarkerOf(sub), false, stamp, kind));
  }

  void cannotList(const std::string& path, std::string_view shown, const plat::Failure& f) {
    Segment s;
    s.at = path;
    s.report = causeLine(shown, f.code);
    tell(plan_, std::move(s));
  }

  // Whether the exclusions leave out the item of the folder at `path`; `folder` tells whether
  // it is a folder.
  bool left(const std::string& path, const Listing::Item& item, bool& folder) const;

  Plan& plan_;
  const std::string& shown_;
  const bool recursive_;
  const std::size_t sized_;
  const Keeping keeping_;
  const Exclusions* const exclusions_;  // null where nothing is left out
  const Shard shard_;
  const std::int64_t sizeLimit_;
  const bool shared_;           // the run takes one share of several
  const FileList* const list_;  // null where the whole of FOLDER is taken
  const bool descends_;         // folders below may be walked: -r, or a list
  std::size_t names_ = 0;       // listed so far
  ReadAhead ahead_;             // the listings of folders below, read ahead of the walk
  Sink* const sink_;            // null where the plan keeps the whole tree
  // With a sink: where the stretches of the outermost recorded folder being walked that holds
  // no checksum file so far start (FolderOrder::Start), none handed on from there; and the
  // folders walked whose stretches are not all handed on.
  static constexpr std::size_t kNoHold = SIZE_MAX;
  std::size_t hold_ = kNoHold;
  std::vector<std::unique_ptr<Folder>> walked_;
};

Walker::Held Walker::visit(const std::string& path, Take take) {
  pass();
  auto owned = std::make_unique<Folder>();
  Folder& folder = *owned;
  if (sink_ == nullptr) plan_.folders.push_back(std::move(owned));
  folder.path = path;
  const std::unique_ptr<Ahead> ahead = ahead_.take(path);
  if (!listFolder(folder, ahead.get())) return {};
  Visit v(folder, Choice(take, list_, path, recursive_));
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
  v.sized = names_ <= sized_;
  readChecksums(v, selectNames(v), ahead.get());
  judgeNames({path, v.choice, descends_, keeping_.changedOnly, v.sized, v.judged, sizeLimit_},
             v.names);
  gatherLines(v);
  addWaysThrough(v);
  // Each folder below goes where its name and a '/' fall among this folder's names.
  std::sort(v.below.begin(), v.below.end(), [](std::byte* a, std::byte* b) {
    return pathBefore(nameAt(a), true, nameAt(b), true);
  });
  std::vector<Absent> absent;
  if (v.judged && list_ != nullptr)
    absent = absentPaths(path, v.choice, *list_, {v.names, v.below, v.recorded}, exclusions_);
  v.names = {};
  if (descends_) ahead_.next(path, v.below);
  enterFolders(v, std::move(absent));
  // A folder without lines is not looked at again: of a tree that --add finds unchanged,
  // nothing stays but the folders' paths.
  if (folder.lines.empty() && folder.others.empty()) folder.listing = Listing(kFactsBytes);
  v.held.after = v.held.after || v.held.listed;
  if (sink_ != nullptr) {
    pass();
    if (!plan_.segments.empty()) walked_.push_back(std::move(owned));
  }
  return v.held;
}

void Walker::pass() {
  if (sink_ == nullptr) return;
  const std::size_t settled = std::min(hold_, plan_.passed + plan_.segments.size()) - plan_.passed;
  const auto end = plan_.segments.begin() + static_cast<std::ptrdiff_t>(settled);
  for (auto s = plan_.segments.begin(); s != end; ++s) sink_->take(*s);
  plan_.segments.erase(plan_.segments.begin(), end);
  plan_.passed += settled;
  if (plan_.segments.empty()) walked_.clear();
}

bool Walker::listFolder(Folder& folder, Ahead* ahead) {
  plat::Failure listed;
  if (ahead != nullptr) {
    folder.listing = std::move(ahead->listing);
    listed = ahead->listed;
  } else {
    listed = readFolder(folder.path, folder.listing);
  }
  if (!listed) return true;
  cannotList(folder.path, folder.path.empty() ? shown_ : escapeName(folderName(folder.path)),
             listed);
  return false;
}

std::vector<std::byte*> Walker::selectNames(Visit& v) {
  std::vector<std::byte*> files;
  v.names.reserve(v.folder.listing.size());
  std::string scratch;
  v.folder.listing.forEach([&](const Listing::Item& item) {
    if (bool folder = false; exclusions_ != nullptr && left(v.path, item, folder)) {
      v.held.hidden = v.held.hidden || (folder && item.name() != kOutputDir);
      return;
    }
    const auto name = item.name();
    if (!v.choice.lines(name)) {
      if (v.choice.enters(name)) v.through.push_back(item.at());
      return;
    }
    Facts facts;
    if (shared_) {
      facts.other = !owns(scratch.assign(v.path).append(name));
      if (facts.other) mark(item, facts);
    }
    v.names.push_back(item.at());
    if (v.sized && !facts.other && stampedFirst(item.entry())) files.push_back(item.at());
  });
  return files;
}

void Walker::readChecksums(Visit& v, const std::vector<std::byte*>& files, const Ahead* ahead) {
  plat::io::Spread stamping(files.size(), [&](std::size_t i, std::string& scratch) {
    std::byte* at = files[i];
    scratch.assign(v.path).append(nameAt(at));
    plat::Stamp stamp;
    plat::stampOf(scratch, stamp);
    store(Listing::Item(at), stamp);
  });
  v.judged = pairChecksums(v, ahead);
  std::sort(v.names.begin(), v.names.end(), byName);
}

bool Walker::pairChecksums(Visit& v, const Ahead* ahead) {
  Folder& folder = v.folder;
  const std::string sums = folder.path + kOutputDir;
  const ByName sources(v.names);
  std::vector<std::string> leftovers;
  std::string path;
  const auto each = [&](const plat::Entry& e) {
    if (keeping_.on && isTemporary(e.name)) leftovers.emplace_back(e.name);
    if (shared_ && isTemporary(e.name) && temporaryShare(e.name) != shareTag(shard_))
      v.held.taking = true;
    if (const auto sub = folderOf(e.name); sub && recursive_ && v.choice.records(*sub)) {
      if (exclusions_ == nullptr || !exclusions_->excluded(folder.path, *sub, true))
        v.recorded.emplace_back(*sub);
      else
        v.held.hidden = true;
    }
    // Entries of any other kind are not the sweep's.
    const auto checksumOfName = checksumOf(e.name);
    if (!checksumOfName) return;
    const auto name = *checksumOfName;
    v.held.listed = true;
    // Every folder being walked holds one now, so none of them is told missing: the stretches
    // held back for that may go.
    hold_ = kNoHold;
    if (!v.choice.lines(name)) return;
    Facts facts;
    facts.listed = Listed::checksum;
    facts.checksumRegular = e.kind == plat::Kind::file;
    if (std::byte* source = sources.find(name)) {
      // Its marks only: other threads are writing its stamp.
      facts.other = marksOf(Listing::Item(source)).other;
      mark(Listing::Item(source), facts);
    } else if (exclusions_ == nullptr || !exclusions_->excluded(folder.path, name, false)) {
      plat::Entry gone;
      gone.name = name;
      const auto item = folder.listing.add(gone);
      facts.gone = true;
      facts.other = !owns(path.assign(folder.path).append(name));
      store(item, facts);
      v.names.push_back(item.at());
    }
  };
  plat::Failure f;
  if (ahead != nullptr) {
    ahead->sums.forEach([&](const Listing::Item& item) { each(item.entry()); });
    f = ahead->sumsListed;
  } else {
    f = plat::listDirectory(sums, each);
  }
  // What a killed run left half made is of no use to anyone: the run removes it once the walk
  // is over, before it writes (store.hpp).
  if (!leftovers.empty()) plan_.leftovers.push_back({sums, std::move(leftovers)});
  if (f) {
    // Never swept: every file is new. Only a plain check of FOLDER alone calls that a
    // failure; a listed file is told as -r tells it, whether FOLDER was swept or not.
    if ((recursive_ || keeping_.on || list_ != nullptr || !folder.path.empty()) &&
        plat::isMissing(f))
      return true;
    if (plat::isMissing(f)) {
      // Most often a folder this program never saw: the line says how to begin.
      Segment s;
      s.report = std::string(kPrefix) + shown_ + " has no " + kOutputDir +
                 ": begin with sha256sweep-verify --add " + shown_ + "\n";
      tell(plan_, std::move(s));
    } else {
      cannotList(folder.path, escapeName(sums), f);
    }
    return false;
  }
  return true;
}

void Walker::gatherLines(Visit& v) {
  for (std::byte* at : v.names) {
    const Listing::Item item(at);
    const Facts facts = factsOf(item);
    if (facts.folder) v.below.push_back(at);
    if (!v.judged) continue;
    if (facts.other) {
      // Another share's line. Its gone checksum may have moved to a name of this share, and
      // its new file may be where one of this share's checksums moved to.
      if (facts.listed == Listed::checksum) {
        if (facts.gone) plan_.gone.push_back(v.path + std::string(item.name()));
      } else if (!facts.folder && item.entry().kind != plat::Kind::directory &&
                 item.entry().kind != plat::Kind::special) {
        v.folder.others.push_back(at);
      }
      continue;
    }
    if (facts.listed == Listed::nothing) continue;
    if (facts.listed == Listed::large) {
      ++plan_.large;
      continue;
    }
    if (facts.listed == Listed::checksum) {
      ++plan_.files;
      plan_.bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(facts.stamp.size, 0));
      if (facts.gone) plan_.gone.push_back(v.path + std::string(item.name()));
    } else {
      ++plan_.fresh;
      v.held.after = v.held.mine = keeping_.on;
    }
    v.folder.lines.push_back(at);
  }
}

void Walker::addWaysThrough(Visit& v) {
  for (std::byte* at : v.through) {
    const Listing::Item item(at);
    plat::Entry entry = item.entry();
    if (entry.kind == plat::Kind::unknown)
      plat::fillMetadata(v.path + std::string(entry.name), entry);
    if (entry.kind != plat::Kind::directory || entry.name == kOutputDir) continue;
    Facts facts;
    facts.folder = true;
    store(item, facts);
    v.below.push_back(at);
  }
  v.through = {};
}

void Walker::enterFolders(Visit& v, std::vector<Absent> absent) {
  // The subfolders recorded as holding checksums: those still here are walked like any
  // other, the others told where their names fall.
  std::sort(v.recorded.begin(), v.recorded.end(), [](const std::string& a, const std::string& b) {
    return pathBefore(a, true, b, true);
  });
  FolderOrder order(plan_, v.folder, std::move(absent));
  auto record = v.recorded.begin();
  for (std::byte* at : v.below) {
    const auto name = nameAt(at);
    for (; record != v.recorded.end() && pathBefore(*record, true, name, true); ++record)
      order.gone(*record);
    const bool isRecorded = record != v.recorded.end() && *record == name;
    if (isRecorded) ++record;
    order.before(name, true);
    const std::string sub = v.path + std::string(name) + "/";
    const FolderOrder::Start start = order.start();
    // Until a checksum file is found in it, a recorded folder may yet be told missing, before
    // all it holds.
    const bool holds = sink_ != nullptr && isRecorded && hold_ == kNoHold;
    if (holds) hold_ = start.segments;
    const Held child = visit(sub, v.choice.below(name));
    if (holds) hold_ = kNoHold;
    v.held.listed = v.held.listed || child.listed;
    v.held.after = v.held.after || child.after || child.listed;
    v.held.mine = v.held.mine || child.mine;
    v.held.hidden = v.held.hidden || child.hidden;
    v.held.taking = v.held.taking || child.taking;
    // Checksums left out are not looked at, so a folder that may hold them is not missed: its
    // record stays, and the next run that takes them in finds them as before. With --shard,
    // nor is a folder whose checksum files other shares took away as their files moved: one
    // of them is at work still and settles the record, or has settled it since.
    if (isRecorded && !child.listed && !child.hidden && !takenAway(sub, child))
      order.emptied(sub, start);
    if (!recursive_) continue;  // records are kept with -r only
    if (keeping_.on && child.hidden) plan_.markers.hidden.push_back(sub);
    // A record that --prune removes above is made again where the run gives the folder
    // checksums; one that stays is left as it is. With --shard, a share records a folder
    // where it writes, and one that holds checksums already only where the folder is its
    // own: a folder moved whole keeps its old record until the share of its new path tells
    // the move and moves the record.
    if (keeping_.on && child.after && (!isRecorded || !child.listed) && (child.mine || owns(sub)))
      (child.listed ? plan_.markers.make : plan_.markers.expect).push_back(sub);
    if (!isRecorded && child.listed && sink_ == nullptr)
      plan_.unrecorded.emplace_back(sub, start.segments);
  }
  for (; record != v.recorded.end(); ++record) order.gone(*record);
  order.finish();
}

bool Walker::left(const std::string& path, const Listing::Item& item, bool& folder) const {
  plat::Entry entry = item.entry();
  // Only a folder-only pattern needs the kind where the listing did not tell it.
  if (entry.kind == plat::Kind::unknown) plat::fillMetadata(path + std::string(entry.name), entry);
  folder = entry.kind == plat::Kind::directory;
  return exclusions_->excluded(path, entry.name, folder);
}

}  // namespace

Plan walk(const std::string& shown, bool recursive, std::size_t sized, const Keeping& keeping,
          const Exclusions* exclusions, const Scope& scope, Sink* sink) {
  Plan plan;
  plan.share = scope.shard;
  Walker walker(plan, shown, recursive, sized, keeping, exclusions, scope, sink);
  walker.visit("", walker.first());
  judgeOthers(plan, scope.sizeLimit);
  return plan;
}

}  // namespace verify
