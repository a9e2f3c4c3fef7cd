#include "verify/report/metrics.hpp"
#include "format/format.hpp"
#include "format/replacement.hpp"

#include <cctype>
#include <cstdio>
#include <map>

#include "platform/platform.hpp"
#include "verify/base/text.hpp"
#include "verify/base/times.hpp"
#include "verify/base/verdict.hpp"
#include "verify/report/json.hpp"

namespace verify {

namespace {

// A label's value: UTF-8, with backslash, double quote and line end escaped; stray bytes
// become U+FFFD.
std::string labelValue(std::string_view text) {
  std::string out;
  appendUtf8(out, text, [](std::string& to, char c) {
    if (c == '\\') {
      to += "\\\\";
    } else if (c == '"') {
      to += "\\\"";
    } else if (c == '\n') {
      to += "\\n";
    } else {
      to += c;
    }
  });
  return out;
}

// An outcome or reason of the report as a label value, in Prometheus' words: "FAILED" as
// "failed", "changed while read" as "changed_while_read".
std::string labelOf(std::string_view words) {
  std::string out(words);
  for (char& ch : out)
    ch = ch == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

class Text {
 public:
  explicit Text(const std::string& folder) : folder_(labelValue(folder)) {}

  void family(const char* name, const char* type, const char* help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    text_ += help;
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
  }
  void sample(const char* name, double value, const char* label = nullptr,
              std::string_view labelled = {}) {
    text_ += name;
    text_ += "{folder=\"" + folder_ + "\"";
    if (label != nullptr) {
      text_ += ',';
      text_ += label;
      text_ += "=\"";
      text_ += labelled;
      text_ += '"';
    }
    char number[40];
    std::snprintf(number, sizeof number, "} %.17g\n", value);
    text_ += number;
  }
  std::string take() { return std::move(text_); }

 private:
  const std::string folder_;
  std::string text_;
};

}  // namespace

std::string metricsText(const std::string& folder, const Counts& c, double seconds, int status,
                        std::int64_t endedAt) {
  Text t(folder);
  const auto d = [](std::size_t n) { return static_cast<double>(n); };
  // Every figure is the last run's own and starts again at the next run: gauges, never
  // counters, since Prometheus reads a counter that goes down or stays as a reset or as
  // nothing new, and increase() over two nights with the same damage would say none.
  t.family("sha256sweep_last_run_files", "gauge",
           "Lines of the last sha256sweep-verify run by outcome.");
  for (const auto& [outcome, n] : c.outcomes())
    t.sample("sha256sweep_last_run_files", d(n), "outcome", labelOf(outcome));
  t.family("sha256sweep_last_run_failures", "gauge",
           "FAILED lines of the last sha256sweep-verify run by reason.");
  // Every reason, so that a series is there at 0 before its first failure.
  std::map<std::string, std::size_t> reasons;
  for (const Meaning& m : kMeanings) {
    if (!m.failure) continue;
    if (!m.reason.empty()) reasons[std::string(m.reason)] = 0;
    if (!m.goneReason.empty()) reasons[std::string(m.goneReason)] = 0;
  }
  for (const auto& [reason, n] : c.reasons) reasons[std::string(reason)] = n;
  for (const auto& [reason, n] : reasons)
    t.sample("sha256sweep_last_run_failures", d(n), "reason", labelOf(reason));
  t.family("sha256sweep_checked_bytes", "gauge",
           "Bytes of the files checked by the last sha256sweep-verify run.");
  t.sample("sha256sweep_checked_bytes", static_cast<double>(c.bytes));
  t.family("sha256sweep_too_large_files", "gauge",
           "Files left without a checksum for their size by the last sha256sweep-verify run.");
  t.sample("sha256sweep_too_large_files", d(c.large));
  t.family("sha256sweep_duration_seconds", "gauge",
           "How long the last sha256sweep-verify run took.");
  t.sample("sha256sweep_duration_seconds", seconds);
  t.family("sha256sweep_exit_status", "gauge",
           "Exit status of the last sha256sweep-verify run: 0 all matched, 1 a failure, 2 an "
           "error.");
  t.sample("sha256sweep_exit_status", status);
  t.family("sha256sweep_last_run_timestamp_seconds", "gauge",
           "When the last sha256sweep-verify run ended, in seconds since 1970.");
  t.sample("sha256sweep_last_run_timestamp_seconds", static_cast<double>(endedAt) / 1e9);
  if (c.scrub) {
    const auto& s = *c.scrub;
    t.family("sha256sweep_scrub_files", "gauge",
             "Files checked by the scrub of the last sha256sweep-verify run.");
    t.sample("sha256sweep_scrub_files", d(s.files));
    t.family("sha256sweep_scrub_bytes", "gauge",
             "Bytes of the files checked by the scrub of the last sha256sweep-verify run.");
    t.sample("sha256sweep_scrub_bytes", static_cast<double>(s.bytes));
    t.family("sha256sweep_checksummed_files", "gauge",
             "Files with a checksum in the folder when the last scrub ended.");
    t.sample("sha256sweep_checksummed_files", d(s.ofFiles));
    t.family("sha256sweep_checksummed_bytes", "gauge",
             "Bytes of the files with a checksum in the folder when the last scrub ended.");
    t.sample("sha256sweep_checksummed_bytes", static_cast<double>(s.ofBytes));
    if (s.oldest != INT64_MAX) {
      t.family("sha256sweep_scrub_oldest_confirmation_timestamp_seconds", "gauge",
               "When the checksum confirmed longest ago was last confirmed, as the last scrub "
               "left it, in seconds since 1970.");
      t.sample("sha256sweep_scrub_oldest_confirmation_timestamp_seconds",
               static_cast<double>(s.oldest) / 1e9);
      t.family("sha256sweep_scrub_oldest_confirmation_age_seconds", "gauge",
               "How long ago the checksum confirmed longest ago was last confirmed, when the "
               "last scrub ended.");
      t.sample("sha256sweep_scrub_oldest_confirmation_age_seconds",
               static_cast<double>(endedAt - s.oldest) / 1e9);
    }
  }
  return t.take();
}

std::optional<std::string> writeMetrics(const std::string& file, const std::string& text) {
  // Beside it, under a short name of its own: FILE's name may already be as long as a name
  // can be.
  Replacement next;
  auto f = next.create(std::string_view(file).substr(0, file.find_last_of("/\\") + 1),
                       temporaryTag(), 1);
  if (!f) f = next.write(text);
  if (!f) f = next.flush();
  if (!f) f = next.replace(file);
  if (f) return causeLine(escapeName(file), f.code);
  return std::nullopt;
}

}  // namespace verify
