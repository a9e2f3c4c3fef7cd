// Judging the names of a folder by what the listings tell (judge.hpp).
#include "verify/tree/judge.hpp"

#include <cstdint>
#include <utility>

#include "format/format.hpp"
#include "platform/iopool.hpp"
#include "verify/base/times.hpp"

namespace verify {

namespace {

// Calls f(item, scratch) for every item, as many at once as pay (platform/iopool.hpp).
template <typename T, typename F>
void forEachAtOnce(const std::vector<T>& items, F f) {
  plat::io::Spread(items.size(), [&](std::size_t i, std::string& scratch) {
    f(items[i], scratch);
  }).finish();
}

// A name without a checksum file: new where the sweep's rules would hash it below the run's
// size limit, large where only its size keeps it out (its size is the listing's, as the
// sweep's). A checksum is written only for what leads to a regular file; a link to anything
// else (a folder, a FIFO, a device, nothing) can never have one, so no run could ever clear a
// NEW line for it: it is passed over.
void judgeNew(const std::string& path, const plat::Entry& entry, std::int64_t sizeLimit,
              Facts& facts) {
  if (isSelected(entry, INT64_MAX))
    facts.listed = entry.size < sizeLimit ? Listed::fresh : Listed::large;
  if (facts.listed != Listed::nothing && entry.kind == plat::Kind::link) {
    plat::Kind kind;
    if (plat::lookAt(path, true, facts.stamp, kind) || kind != plat::Kind::file)
      facts.listed = Listed::nothing;
  }
}

// --add: whether the file at `path` has a checksum file that needs no new look: a regular
// file of a well-formed length, of a time that tells no edit of the file (times.hpp). Its
// stamp, a link's own time counted, goes into `facts`.
bool unchanged(const std::string& path, const plat::Entry& entry, bool stamped, Facts& facts) {
  if (!stamped || entry.kind != plat::Kind::file) {
    if (!regularStamp(path, facts.stamp)) return false;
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

// Whether what the item is can be told without a system call, or one of no more than a look.
bool settlesAtOnce(const Judging& judging, const Listing::Item& item) {
  const plat::Entry entry = item.entry();
  const Facts facts = factsOf(item);
  if (facts.other) return !judging.descends || entry.kind != plat::Kind::unknown;
  const bool source = facts.listed == Listed::checksum;
  const bool looked = judging.changedOnly && source && !facts.gone;  // two looks each
  return !looked &&
         (entry.hasMetadata || (entry.kind == plat::Kind::file && (judging.sized || source)));
}

// Tells what the item is, with the system calls that takes; `scratch` holds its path.
void settle(const Judging& judging, const Listing::Item& item, std::string& scratch) {
  Facts facts = factsOf(item);
  plat::Entry entry = item.entry();
  scratch.assign(judging.path).append(entry.name);
  if (judging.descends) {
    if (entry.kind == plat::Kind::unknown) plat::fillMetadata(scratch, entry);
    facts.folder = entry.kind == plat::Kind::directory && entry.name != kOutputDir &&
                   judging.choice.enters(entry.name);
  }
  if (facts.other) {
    store(item, facts);
    return;
  }
  const bool stamped = judging.sized && stampedFirst(entry);
  if (judging.judged && facts.listed == Listed::checksum) {
    if (judging.changedOnly && !facts.gone) {
      if (unchanged(scratch, entry, stamped, facts)) facts.listed = Listed::nothing;
    } else if (judging.sized && !stamped) {
      plat::stampOf(scratch, facts.stamp);
    }
  } else if (judging.judged) {
    if (stamped) {
      entry.hasMetadata = facts.stamp.size >= 0;
      entry.size = facts.stamp.size;
    } else {
      plat::fillMetadata(scratch, entry);
    }
    judgeNew(scratch, entry, judging.sizeLimit, facts);
  }
  store(item, facts);
}

}  // namespace

void judgeNames(const Judging& judging, const std::vector<std::byte*>& names) {
  std::vector<std::byte*> rest;
  std::string scratch;
  for (std::byte* at : names) {
    const Listing::Item item(at);
    if (settlesAtOnce(judging, item)) {
      settle(judging, item, scratch);
    } else {
      rest.push_back(at);
    }
  }
  forEachAtOnce(
      rest, [&](std::byte* at, std::string& path) { settle(judging, Listing::Item(at), path); });
}

void judgeOthers(Plan& plan, std::int64_t sizeLimit) {
  std::vector<std::pair<const Folder*, std::byte*>> others;
  for (const auto& folder : plan.folders) {
    if (plan.gone.empty()) {
      folder->others = {};
    } else {
      for (std::byte* at : folder->others) others.emplace_back(folder.get(), at);
    }
  }
  const auto judge = [sizeLimit](const std::pair<const Folder*, std::byte*>& other,
                                 std::string& path) {
    const Listing::Item item(other.second);
    Facts facts = factsOf(item);
    plat::Entry entry = item.entry();
    path.assign(other.first->path).append(entry.name);
    if (!entry.hasMetadata) plat::fillMetadata(path, entry);
    facts.stamp.size = entry.hasMetadata ? entry.size : -1;
    judgeNew(path, entry, sizeLimit, facts);
    store(item, facts);
  };
  forEachAtOnce(others, judge);
  for (const auto& folder : plan.folders) {
    std::erase_if(folder->others,
                  [](std::byte* at) { return factsOf(Listing::Item(at)).listed != Listed::fresh; });
    plan.othersFresh += folder->others.size();
    if (folder->lines.empty() && folder->others.empty()) folder->listing = Listing(kFactsBytes);
  }
}

}  // namespace verify
