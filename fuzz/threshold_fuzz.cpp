// Disk thresholds from the watched-mounts setting ("path:10GB").
#include "control/status.hpp"
#include "fuzz_common.hpp"

using namespace wp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)control::ParseThreshold(text);

  // The same text as a mount entry, against a made-up disk of that path.
  auto parts = fuzz::SplitNul(data, size, 8);
  std::vector<control::Disk> disks;
  for (const auto& p : parts) {
    control::Disk d;
    d.Path = p.substr(0, p.find(':'));
    d.Total = 100ull << 30;
    d.Free = static_cast<std::uint64_t>(p.size()) << 20;
    disks.push_back(d);
  }
  (void)control::MountStatuses(parts, disks);
  return 0;
}
