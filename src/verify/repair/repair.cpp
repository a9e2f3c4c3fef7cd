#include "verify/repair/repair.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include "format/format.hpp"
#include "format/replacement.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/repair/repair_index.hpp"

namespace verify {

namespace {

constexpr std::size_t kPiece = std::size_t{1} << 20;

// A damaged file edited, replaced or removed while its copy was made: it is no longer the file
// that was found damaged, and is left as it is now.
class ChangedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sha256sweep"; }
  std::string message(int) const override { return "changed while it was being repaired"; }
};
const ChangedCategory kChanged;

plat::Failure changed(const char* op) { return {op, std::error_code(1, kChanged)}; }

std::string joined(std::string_view given, std::string_view name) {
  std::string out(given);
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  if (!out.ends_with('/')) out += '/';
  return out.append(name);
}

std::span<const char> chars(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads the file from its start, piece by piece, handing each to `each`; a failing read, or
// `each` returning a failure, ends it.
template <typename Each>
plat::Failure readAll(const plat::File& file, std::span<std::byte> buffer, Each each) {
  for (std::uint64_t offset = 0;;) {
    std::size_t got = 0;
    if (auto f = plat::readPiece(file, offset, buffer, got)) return f;
    if (got == 0) return {};
    if (auto f = each(buffer.first(got))) return f;
    offset += got;
  }
}

}  // namespace

// One repair on its way.
struct Repairer::Job {
  std::string path;    // in the folder checked
  std::string folder;  // its folder: "" or "a/b/"
  std::string output;  // that folder's checksums256: "checksums256/" or "a/b/checksums256/"
  std::string name;
  Digest want{};
  std::optional<std::uint64_t> size;
  plat::FileInfo damaged;          // as opened; nothing where the file is gone
  Replacement temporary;           // the good copy, written whole and synced
  std::string kept;                // NAME.damaged or NAME.N.damaged, where this repair made it
  std::string from;                // the copy used, as reports show it
  std::vector<std::string> tried;  // in the folder of copies at hand
  plat::Failure failure;           // where a copy could not be written
  bool gone() const { return !size.has_value(); }
};

Repairer::Repairer(RepairOptions options) : options_(std::move(options)), tag_(temporaryTag()) {
  if (auto f = plat::openRoot(options_.folder, folder_)) {
    folderFailure_ = f;
    reports_.push_back(causeLine(options_.folder, f.code));
  }
  for (const auto& given : options_.from) {
    Source& source = sources_.emplace_back();
    source.given = given;
    if (auto f = plat::openRoot(given, source.root)) {
      if (!unopened_) unopened_ = Unopened{given, f.code};
    } else {
      source.opened = true;
    }
  }
}

Repairer::~Repairer() = default;

Repaired Repairer::failed(const Job& job, const plat::Failure& failure, std::string_view on) {
  Repaired out;
  out.how = Repaired::How::failed;
  out.failure = failure;
  // A read-only medium refuses every repair alike: said once, and none tried after it.
  if (plat::isReadOnlyMedia(failure)) {
    out.how = Repaired::How::readOnly;
    readOnly_ = true;
  }
  out.report = causeLine(escapeName(on.empty() ? std::string_view(job.path) : on), failure.code);
  return out;
}

Repaired Repairer::abandon(Job& job, const plat::Failure& failure, std::string_view on) {
  job.temporary.discard();
  if (!job.kept.empty()) plat::removeBeneath(folder_, job.kept);
  return failed(job, failure, on);
}

Repairer::Tried Repairer::copy(Job& job, const Source& source, const std::string& name) {
  plat::File in;
  plat::FileInfo info;
  if (plat::openBeneath(source.root, name, in, info)) return Tried::bad;
  // Hashed piece by piece as it is written to a temporary file, which finish() renames over
  // the damaged file.
  Replacement out(folder_);
  if (auto f = out.create(job.output, tag_, ++count_)) {
    job.failure = f;
    return Tried::failed;
  }
  // A copy that cannot be read, or whose bytes are not the ones wanted, is only no copy; a
  // write that fails ends the repair, as it would fail the same with any copy.
  plat::Failure wrote;
  Sha256 hash;
  const auto read = readAll(in, buffer(), [&](std::span<const std::byte> piece) {
    hash.update(piece);
    return wrote = out.write(chars(piece));
  });
  if (wrote) {
    job.failure = wrote;
    return Tried::failed;
  }
  if (read || hash.finish() != job.want) {
    out.discard();
    return Tried::bad;
  }
  // The repaired file keeps the damaged one's permissions, owner and time, so that its
  // checksum file still dates it; a file that was gone gets its copy's, as `cp -p` gives them.
  auto f = plat::keepAttributes(out.file(), job.gone() ? info : job.damaged, !job.gone());
  if (f) out.discard();
  if (!f) f = out.sync();
  if (!f) f = out.close();
  if (f) {
    job.failure = f;
    return Tried::failed;
  }
  job.temporary = std::move(out);
  job.from = joined(source.given, name);
  return Tried::good;
}

std::span<std::byte> Repairer::buffer() {
  if (buffer_.empty()) buffer_.resize(2 * kPiece);
  return std::span(buffer_).first(kPiece);
}

bool Repairer::sameBytes(const Job& job, const std::string& kept, const plat::FileInfo& there) {
  if (there.sameFile(job.damaged)) return true;  // a second name made by a repair cut short
  if (there.kind != plat::Kind::file || there.stamp.size != job.damaged.stamp.size) return false;
  plat::File a, b;
  plat::FileInfo ia, ib;
  if (plat::openBeneath(folder_, kept, a, ia) || plat::openBeneath(folder_, job.path, b, ib))
    return false;
  buffer();
  const auto other = std::span(buffer_).last(kPiece);
  std::uint64_t offset = 0;
  bool same = true;
  const auto f = readAll(a, buffer(), [&](std::span<const std::byte> piece) -> plat::Failure {
    std::size_t got = 0;
    if (auto r = plat::readPiece(b, offset, other.first(piece.size()), got)) return r;
    // A short read of the other file is read on, until the piece is matched or it ends.
    while (got < piece.size()) {
      std::size_t more = 0;
      if (auto r = plat::readPiece(b, offset + got, other.subspan(got, piece.size() - got), more))
        return r;
      if (more == 0) break;
      got += more;
    }
    if (got != piece.size() || std::memcmp(piece.data(), other.data(), got) != 0) {
      same = false;
      return {"read", {}};
    }
    offset += got;
    return {};
  });
  return !f && same && offset == static_cast<std::uint64_t>(job.damaged.stamp.size);
}

bool Repairer::keptAlready(const Job& job, const std::string& kept) {
  plat::FileInfo there;
  return !plat::lookBeneath(folder_, kept, there) && sameBytes(job, kept, there);
}

// Each damaged version of a file is kept under the first of its names (NAME.damaged,
// NAME.1.damaged, ...) that is free, so that a file damaged again after a repair is repaired
// again; a name taken is never replaced. Bytes kept already under one of the names taken on the
// way (by a repair cut short, or the same damage found once more) need no second copy.
std::optional<Repaired> Repairer::keepDamaged(Job& job) {
  std::string kept;
  for (std::uint64_t n = 0;; ++n) {
    kept = damagedFileOf(job.path, n);
    const auto f = plat::linkBeneath(folder_, job.path, kept);
    if (!f) {
      job.kept = kept;
      // The second name must be of the file found damaged, not of one put there meanwhile.
      plat::FileInfo there;
      if (plat::lookBeneath(folder_, kept, there) || !there.sameFile(job.damaged))
        return abandon(job, changed("link"), job.path);
      break;
    }
    if (!plat::isTaken(f)) {
      if (auto r = copyDamaged(job, n)) return r;
      if (!job.kept.empty()) kept = job.kept;
      break;
    }
    if (keptAlready(job, kept)) break;
  }
  // On the disk before the damaged file's own name goes to the good bytes.
  if (auto f = plat::syncFolder(folder_, job.output)) return abandon(job, f, kept);
  return std::nullopt;
}

// From name `n` on, the first that is free (true) or holds the damaged bytes already (false,
// nothing to keep); a name that cannot even be looked at (one too long for the system) fails.
std::optional<bool> Repairer::freeName(const Job& job, std::uint64_t& n, plat::Failure& failure) {
  for (;; ++n) {
    const std::string kept = damagedFileOf(job.path, n);
    plat::FileInfo there;
    const auto f = plat::lookBeneath(folder_, kept, there);
    if (f) {
      if (plat::isMissing(f)) return true;
      failure = f;
      return std::nullopt;
    }
    if (sameBytes(job, kept, there)) return false;
  }
}

// Where the file system makes no second names (FAT, some shares), or not this one: the damaged
// bytes are copied to a temporary file, synced, and renamed to the first name from `n` on that
// is still free.
std::optional<Repaired> Repairer::copyDamaged(Job& job, std::uint64_t n) {
  plat::Failure unusable;
  const auto free = freeName(job, n, unusable);
  if (!free) return abandon(job, unusable, damagedFileOf(job.path, n));
  if (!*free) return std::nullopt;
  plat::File in;
  plat::FileInfo info;
  if (auto f = plat::openBeneath(folder_, job.path, in, info)) return abandon(job, f, job.path);
  if (!info.sameFile(job.damaged)) return abandon(job, changed("open"), job.path);
  Replacement out(folder_);
  if (auto f = out.create(job.output, tag_, ++count_))
    return abandon(job, f, damagedFileOf(job.path, n));
  plat::Failure wrote;
  auto f = readAll(in, buffer(), [&](std::span<const std::byte> piece) {
    return wrote = out.write(chars(piece));
  });
  // A damaged file may well fail to be read: then it is reported, not its second name.
  const bool reading = f && !wrote;
  if (!f) f = plat::keepAttributes(out.file(), job.damaged, true);
  if (!f) f = out.sync();
  if (!f) f = out.close();
  // A name taken meanwhile (by another run's repair) is passed over like the others.
  while (!f) {
    const std::string kept = damagedFileOf(job.path, n);
    f = out.replace(kept, false);
    if (!f) {
      job.kept = kept;
      return std::nullopt;
    }
    if (!plat::isTaken(f)) break;
    const auto next = freeName(job, ++n, f);
    if (!next) break;
    if (!*next) {
      out.discard();
      return std::nullopt;
    }
    f = {};
  }
  out.discard();
  const std::string on = reading ? job.path : damagedFileOf(job.path, n);
  return abandon(job, f, on);
}

Repaired Repairer::finish(Job& job) {
  // Asked before anything is changed, rather than learnt from the rename at the end.
  if (!job.gone()) {
    if (auto f = plat::replaceable(folder_, job.path)) return abandon(job, f, job.path);
  }
  if (!job.gone() && !options_.discardDamaged) {
    if (auto r = keepDamaged(job)) return *r;
  }
  // The file must still be the one found damaged: one edited, replaced or removed since is no
  // longer this repair's to replace.
  if (!job.gone()) {
    plat::FileInfo now;
    if (auto f = plat::lookBeneath(folder_, job.path, now)) return abandon(job, f, job.path);
    if (!now.sameFile(job.damaged) || now.stamp != job.damaged.stamp)
      return abandon(job, changed("rename"), job.path);
  }
  // A gone file's name is taken only where it is still free.
  if (auto f = job.temporary.replace(job.path, !job.gone())) return abandon(job, f, job.path);
  Repaired out;
  out.how = Repaired::How::repaired;
  out.from = std::move(job.from);
  if (auto f = plat::syncFolder(folder_, job.folder)) {
    out.failure = f;
    out.report = causeLine(escapeName(job.path), f.code);
  }
  return out;
}

Repaired Repairer::repair(std::string_view path, const Digest& want,
                          std::optional<std::uint64_t> size) {
  std::lock_guard lock(mutex_);
  Job job;
  job.path = path;
  const auto [folder, name] = splitPath(path);
  job.folder = folder;
  job.name = name;
  job.output.assign(folder).append(kOutputDir).append("/");
  job.want = want;
  job.size = size;
  if (readOnly_) {
    Repaired out;
    out.how = Repaired::How::readOnly;
    return out;
  }
  if (folderFailure_) {  // told once by reports()
    Repaired out;
    out.how = Repaired::How::failed;
    out.failure = folderFailure_;
    return out;
  }
  if (!job.gone()) {
    plat::File file;
    if (auto f = plat::openBeneath(folder_, job.path, file, job.damaged))
      return failed(job, f, job.path);
  }

  std::vector<std::uint32_t> ids;
  for (auto& source : sources_) {
    if (!source.opened) continue;
    job.tried.clear();
    std::optional<Repaired> done;
    const auto attempt = [&](const std::string& candidate) {
      if (std::find(job.tried.begin(), job.tried.end(), candidate) != job.tried.end()) return false;
      job.tried.push_back(candidate);
      switch (copy(job, source, candidate)) {
        case Tried::good:
          done = finish(job);
          return true;
        case Tried::failed:
          done = failed(job, job.failure, job.path);
          return true;
        case Tried::bad:
          break;
      }
      return false;
    };
    if (attempt(job.path)) return *done;
    if (!source.index) {
      source.index = std::make_unique<CopyIndex>();
      source.index->build(source.root, options_.byContent);
    }
    source.index->withDigest(want, ids);
    for (const auto id : ids)
      if (attempt(source.index->path(id))) return *done;
    if (!options_.byContent || job.gone()) continue;
    // Files of the damaged one's size are hashed before anything is written: most are other
    // files, and only the one that matches is copied (and hashed once more as it is).
    source.index->withSize(*size, ids);
    for (const auto id : ids) {
      const std::string candidate = source.index->path(id);
      if (std::find(job.tried.begin(), job.tried.end(), candidate) != job.tried.end()) continue;
      plat::File file;
      plat::FileInfo info;
      if (plat::openBeneath(source.root, candidate, file, info)) continue;
      Sha256 hash;
      const auto f = readAll(file, buffer(), [&](std::span<const std::byte> piece) {
        hash.update(piece);
        return plat::Failure{};
      });
      if (f || hash.finish() != want) {
        job.tried.push_back(candidate);
        continue;
      }
      if (attempt(candidate)) return *done;
    }
  }
  Repaired out;
  out.how = Repaired::How::noCopy;
  for (const auto& source : sources_) {
    if (!out.from.empty()) out.from += ", ";
    out.from += source.given;
  }
  return out;
}

}  // namespace verify
