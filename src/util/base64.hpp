#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace wp {

// Standard Base64 (RFC 4648), with or without "=" padding.
std::string Base64Encode(const std::uint8_t* data, std::size_t n, bool pad = true);
inline std::string Base64Encode(std::string_view s, bool pad = true) {
  return Base64Encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), pad);
}
// Strict standard Base64 with padding; error on any invalid input.
Result<std::string> Base64Decode(std::string_view s);

}  // namespace wp
