#pragma once
// Host figures for the periodic status report (disk usage of the watched mounts,
// memory, processors, host facts) and the report's details record built from them.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "wire/messages.hpp"

namespace wp::control {

struct Disk {
  std::string Path;
  std::uint64_t Total = 0, Used = 0, Free = 0, UsedPercent = 0;
};

struct VirtualMemory {
  std::uint64_t Total = 0, Used = 0, Free = 0;
};

struct Host {
  std::string Hostname, OS, Platform, PlatformFamily, PlatformVersion, KernelVersion, KernelArch,
      VirtualizationSystem, VirtualizationRole, HostID;
};

struct CPU {
  std::int32_t CPU = 0;
  std::string Family, Model;
  std::int32_t Cores = 0;
  std::string ModelName;
  double Mhz = 0;
  std::int32_t CacheSize = 0;
};

struct SystemStats {
  Disk HardDisk;
  std::vector<Disk> HardDisks;
  control::VirtualMemory VirtualMemory;
  control::Host Host;
  std::vector<control::CPU> CPU;
};

// Usage of the file system holding `path`; Free is what unprivileged users may use.
Result<Disk> DiskUsage(const std::string& path);
// Each entry is "path" or "path:threshold"; unmeasurable paths are left out.
std::vector<Disk> ResolveDiskUsage(const std::vector<std::string>& entries);
Result<VirtualMemory> Memory();
Result<std::vector<CPU>> CPUInfo();
Result<Host> HostInfo();
Result<SystemStats> ResolveSystemStats(const std::vector<std::string>& entries);

// Parsers over file contents, for the readers above and the tests.
Result<VirtualMemory> ParseMeminfo(std::string_view text);
std::vector<CPU> ParseCpuinfo(std::string_view text);
// os-release fields: ID, ID_LIKE, VERSION_ID -> platform, family, version.
void ParseOsRelease(std::string_view text, Host& host);

// Whole gigabytes (2^30 bytes) of "10", "10GB" or "2TB"; 5 on syntax errors.
std::int64_t ParseThreshold(std::string_view text);

// "MacOS 14.5" on darwin, else e.g. "Ubuntu Linux 22.04".
std::string HostOSText(const Host& host);
std::string TitleCase(std::string_view text);

// One entry per measured disk with its threshold from the entries (0 when the path
// is not a key there, keys taken as written); logs a warning for low free space.
std::vector<wire::MountPoints> MountStatuses(const std::vector<std::string>& entries, const std::vector<Disk>& disks);

// The status message for `status`, with the host figures and the settings' intervals.
// `rdp_proxies` is asked only when corvel_rdp_proxy_enabled is set.
Result<wire::StatusMessageRequest_v6> BuildStatusMessage(std::string_view status, std::int64_t start_time_utc,
                                                         const std::function<std::string()>& rdp_proxies);

}  // namespace wp::control
