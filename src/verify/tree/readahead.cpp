// Reading the listings of the walk's folders, now or ahead of the walk (readahead.hpp).
#include "verify/tree/readahead.hpp"

#include <algorithm>
#include <utility>

#include "format/format.hpp"
#include "platform/iopool.hpp"
#include "verify/tree/byname.hpp"

namespace verify {

namespace {

bool everything(const plat::Entry&) { return true; }

}  // namespace

std::string folderName(const std::string& path) {
  return path.empty() ? "." : path.substr(0, path.size() - 1);
}

plat::Failure readFolder(const std::string& path, Listing& listing) {
  return listing.read(folderName(path), everything);
}

ReadAhead::~ReadAhead() {
  std::unique_lock lock(mutex_);
  read_.wait(lock, [this] {
    return std::all_of(ahead_.begin(), ahead_.end(), [](const auto& a) { return a.second->done; });
  });
}

void ReadAhead::next(const std::string& path, const std::vector<std::byte*>& below) {
  for (auto at = below.rbegin(); at != below.rend(); ++at)
    toRead_.push_front(path + std::string(nameAt(*at)) + "/");
  if (!plat::io::slow()) return;
  std::vector<std::pair<std::string, Ahead*>> go;
  {
    std::lock_guard lock(mutex_);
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
      a->listed = readFolder(folder, a->listing);
      if (!a->listed) a->sumsListed = a->sums.read(folder + kOutputDir, everything);
      std::lock_guard lock(mutex_);
      a->done = true;
      read_.notify_all();
    });
  }
}

std::unique_ptr<Ahead> ReadAhead::take(const std::string& path) {
  std::unique_lock lock(mutex_);
  const auto it = ahead_.find(path);
  if (it == ahead_.end()) {
    // Not read ahead: it is the first of those still to be.
    if (!toRead_.empty() && toRead_.front() == path) toRead_.pop_front();
    return nullptr;
  }
  read_.wait(lock, [&] { return it->second->done; });
  auto a = std::move(it->second);
  ahead_.erase(it);
  return a;
}

}  // namespace verify
