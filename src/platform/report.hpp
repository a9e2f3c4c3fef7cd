// Failures end the run. The report text is formed here and nowhere else.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.hpp"

// "panic: OP PATH: CAUSE", then exit status 2. The first report wins; a thread that fails
// while another is reporting waits for the process to end.
[[noreturn]] void panic(const plat::Failure& failure, std::string_view path);

// "panic: MESSAGE", then exit status 2.
[[noreturn]] void panicMessage(std::string_view message);

// The report line without the trailing newline, for tests.
std::string reportText(const plat::Failure& failure, std::string_view path);

// Called once the run has succeeded: from here on no report can start, so a task that began
// to fail before this point keeps the process from ending with status 0.
void closeReports();
