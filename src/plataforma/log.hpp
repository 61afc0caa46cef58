// The process-wide log: every line is "YYYY/MM/DD HH:MM:SS message\n" in local time on standard error,
// written with a single write so that lines of concurrent threads never interleave. No level, no prefix.
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace plataforma {

void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture lines here; an empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void SetLogSink(LogSink sink);

}  // namespace plataforma
