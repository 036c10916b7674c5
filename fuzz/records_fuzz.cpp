// Control-message records: first byte is the message code, the rest its payload.
// Codes 0x30-0x32 decode the nested records alone.
#include "record_check.hpp"

using namespace wp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fuzz::DecodeByCode(data[0], std::span<const std::uint8_t>(data + 1, size - 1));
  return 0;
}
