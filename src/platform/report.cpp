#include "platform/report.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Set by whoever ends the run first: a report, or the successful end. The process ends while
// it is set, so it is never cleared.
std::atomic_flag gEnding;

[[noreturn]] void waitForTheEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

[[noreturn]] void finish(std::string text) {
  if (gEnding.test_and_set()) waitForTheEnd();
  text += '\n';
  plat::writeErrorAndExit(text, 2);
}

}  // namespace

std::string reportText(const plat::Failure& failure, std::string_view path) {
  std::string text = "panic: ";
  text += failure.op;
  text += ' ';
  text += path;
  text += ": ";
  text += plat::errorText(failure.code);
  return text;
}

void panic(const plat::Failure& failure, std::string_view path) {
  finish(reportText(failure, path));
}

void panicMessage(std::string_view message) {
  std::string text = "panic: ";
  text += message;
  finish(std::move(text));
}

void closeReports() {
  if (gEnding.test_and_set()) waitForTheEnd();
}
