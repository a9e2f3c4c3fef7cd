// What the checker writes: its report on standard output, causes and warnings on standard
// error, and the progress line on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "verify/base/request.hpp"
#include "verify/base/text.hpp"

namespace verify {

// Standard output in large writes of whole lines. Standard error is written at once, after
// what stdout holds so far, so that a terminal shows both in the order they were made. The
// progress line lives on a terminal's standard error and is erased before anything else is
// written to that terminal.
class Output {
 public:
  Output() : stdoutOnTerminal_(plat::isTerminal(plat::Stream::output)) {}

  void add(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= (64u << 10)) flush();
  }
  void error(std::string_view text) {
    flush();
    erase();
    plat::writeError(text);
  }
  // A failed write ends the run with status 2: a report that did not reach its reader must
  // not look like a success.
  void flush() {
    if (buffer_.empty()) return;
    if (stdoutOnTerminal_) erase();
    if (auto f = plat::writeOutput(buffer_)) {
      erase();
      plat::writeErrorAndExit(causeLine("write error", f.code), 2);
    }
    buffer_.clear();
  }
  // Rewrites the progress line in place. No escape sequences: a carriage return and spaces
  // over what is left of a longer line work on every terminal and console.
  void progress(std::string_view text) {
    if (shown_ != 0 && text == last_) return;
    last_ = text;
    std::string line = "\r";
    line += text;
    if (text.size() < shown_) line.append(shown_ - text.size(), ' ');
    shown_ = text.size();
    plat::writeError(line);
  }
  void erase() {
    if (shown_ == 0) return;
    std::string blank = "\r";
    blank.append(shown_, ' ');
    blank += '\r';
    shown_ = 0;
    plat::writeError(blank);
  }

 private:
  std::string buffer_;
  const bool stdoutOnTerminal_;
  std::size_t shown_ = 0;  // characters of the progress line on the terminal, 0 when none
  std::string last_;
};

// "sha256sweep-verify: WARNING: N ONE|MANY" and a line end.
std::string plural(std::size_t n, std::string_view one, std::string_view many);

// 1.5 GiB, 12.0 MiB, 512 B.
std::string amount(double bytes);

// Whether the run shows a progress line: on a terminal's standard error, unless --status.
bool showsProgress(Show show);

}  // namespace verify
