#pragma once
// Shared bits of the fuzz targets: quiet logging, input splitting, a hard-stop check.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace wp::fuzz {

// Parsers log what they reject; at the default level that floods the fuzzer's output.
// NOVU_LOG_LEVEL still wins, to watch a reproducer.
inline void QuietLogs() {
  if (std::getenv("NOVU_LOG_LEVEL") == nullptr) log::SetLoggingLevel("ERROR");
}

// An invariant the fuzzer broke: print it and abort so libFuzzer keeps the input.
[[noreturn]] inline void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

// Splits the input at NUL bytes into at most `max` pieces (the last keeps the rest).
inline std::vector<std::string> SplitNul(const std::uint8_t* data, std::size_t size, std::size_t max) {
  std::vector<std::string> out;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  while (out.size() + 1 < max) {
    auto nul = s.find('\0');
    if (nul == std::string_view::npos) break;
    out.emplace_back(s.substr(0, nul));
    s.remove_prefix(nul + 1);
  }
  out.emplace_back(s);
  return out;
}

}  // namespace wp::fuzz
