#include "verify/check/window.hpp"

namespace verify {

Record& Window::add(Record&& r, bool& wait) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(r));
  Record& placed = lines_.back();
  if (placed.verdict == Verdict::pending) {
    placed.pass = 1;
    ++undecided_;
  } else {
    tally(placed);
  }
  wait = fullNow();
  return placed;
}

void Window::decide(Record& r, Verdict v) {
  std::lock_guard lock(mutex_);
  --undecided_;
  r.verdict = v;
  tally(r);
  wake();
}

// A line counts as checked unless it only tells what the listing found: a new file, a folder
// that cannot be listed, or, where nothing is kept, a move.
void Window::tally(const Record& r) {
  if (r.verdict == Verdict::fresh || r.verdict == Verdict::unlisted ||
      (r.verdict == Verdict::moved && !keeping_))
    return;
  ++checked_.files;
  checked_.bytes += r.size;
  if (isFailure(r.verdict)) ++checked_.failures;
}

void Window::take(bool wait, std::vector<Record*>& again, std::vector<Record>& decided) {
  std::unique_lock lock(mutex_);
  if (wait) {
    waiting_ = true;
    if (ticking_) {
      changed_.wait_for(lock, tick_, [this] { return ready(); });
    } else {
      changed_.wait(lock, [this] { return ready(); });
    }
    waiting_ = false;
  }
  for (Record* r : again_) {
    r->pass = 2;
    again.push_back(r);
  }
  again_.clear();
  while (!lines_.empty() && lines_.front().verdict != Verdict::pending) {
    decided.push_back(std::move(lines_.front()));
    lines_.pop_front();
  }
}

}  // namespace verify
