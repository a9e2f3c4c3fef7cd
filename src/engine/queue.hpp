// Files waiting for a worker. Large files are handed out largest first, so that the one that
// takes longest starts first instead of running alone at the end of the run; smaller ones in
// the order they came, their names packed together, since a folder may hold millions of them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct Job {
  std::string name;
  std::uint64_t size = 0;  // as listed
};

class FileQueue {
 public:
  // Files from this size on are handed out largest first.
  static constexpr std::uint64_t kLarge = 1 << 20;

  void push(std::string_view name, std::uint64_t size);
  // The next file: the largest large one if there is one, else the oldest small one. False
  // when nothing waits.
  bool pop(Job& job);
  bool empty() const { return large_.empty() && small_ == 0; }
  // The listed size of the file pop() gives next; 0 when nothing waits.
  std::uint64_t nextSize() const;
  // Listed bytes of the files waiting.
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::vector<Job> large_;  // a heap, the largest on top
  // Small files as records of [size: 4 bytes][name length: 4 bytes][name], in blocks that are
  // freed as soon as their last record is taken.
  std::deque<std::vector<char>> blocks_;
  std::size_t front_ = 0;  // where the next record starts in blocks_.front()
  std::size_t small_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace engine
