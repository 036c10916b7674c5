/*
 * Encodes and decodes Base64 with the standard alphabet. The encoder packs every three bytes into
 * 24 bits and emits four characters, then handles a final group of one or two bytes, with padding
 * optional. The decoder requires a length that is a multiple of four and accepts '=' only as the
 * last one or two characters.
 */
#include "util/base64.hpp"

#include <cstdint>

#include "util/format.hpp"

namespace wp {

std::string Base64Encode(const std::uint8_t* data, std::size_t n, bool pad) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Reserves room for the padded length, for example 4 characters for n = 1 to 3 and 8 for n = 4
  // to 6.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  // For a leftover single byte 0x4D, v becomes 0x4D0000 and gives "TQ", followed by "==" when
  // padding is on; two leftover bytes give three characters and one "=".
  if (std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    if (rest == 2) out += kAlpha[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // A length error points at the start of the incomplete group, so a 6-character input reports
  // byte 4.
  if (s.size() % 4 != 0) return Error::New(Sprintf("illegal base64 data at input byte %d", s.size() / 4 * 4));
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int j = 0; j < 4; ++j) {
      char c = s[i + j];
      bool last_quad = i + 4 == s.size();
      // '=' is accepted only in the third or fourth place of the last group. "ab=c" fails at
      // position 2, and "abc=" counts one pad.
      if (c == '=' && last_quad && j >= 2) {
        // Padding only at the end, and nothing but padding after it.
        if (j == 2 && s[i + 3] != '=') return Error::New(Sprintf("illegal base64 data at input byte %d", i + j));
        v[j] = 0;
        ++pads;
        continue;
      }
      v[j] = pads ? -1 : val(c);
      if (v[j] < 0) return Error::New(Sprintf("illegal base64 data at input byte %d", i + j));
    }
    // Padded places contribute zero bits, and each pad removes one output byte, so "TQ==" decodes
    // to a single byte.
    std::uint32_t w = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | v[3];
    out += static_cast<char>((w >> 16) & 0xFF);
    if (pads < 2) out += static_cast<char>((w >> 8) & 0xFF);
    if (pads < 1) out += static_cast<char>(w & 0xFF);
  }
  return out;
}

}  // namespace wp
