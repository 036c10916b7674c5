// Linked into every target: each starts with quiet logs.
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wp::fuzz::QuietLogs();
  return 0;
}
