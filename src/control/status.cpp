/*
 * Collects host facts for a status report. Disk usage comes from statvfs, memory and CPU data are
 * parsed from /proc, and host identity comes from gethostname, uname, os-release and machine id
 * files. BuildStatusMessage reads the configured disk mounts, gathers stats with
 * ResolveSystemStats, and turns each "path:threshold" entry into an alert threshold in GB through
 * ParseThreshold. It warns for mounts at or under their threshold and fills the wire message with
 * build info, uptime and config-driven intervals. A failure in the memory, CPU or host lookup
 * aborts the whole message, while an unreadable disk is simply left out.
 */
#include "control/status.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "app/buildinfo.hpp"
#include "config/settings.hpp"
#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace wp::control {

namespace {

// Threshold in GB used when an entry has none or its text does not parse.
constexpr std::int64_t kDefaultThreshold = 5;

// Reads the whole file as raw bytes; only a failure to open it is reported.
Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(Sprintf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A decimal integer with an optional sign, as the threshold texts are written.
Result<std::int64_t> Atoi(std::string_view s) {
  // Negation is done in unsigned arithmetic, so the negative limit, one larger in size than
  // INT64_MAX, still fits. Examples: "+5" gives 5, "-9223372036854775808" gives INT64_MIN, and ""
  // or "5x" is invalid syntax.
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size())
    return Error::New(Sprintf("strconv.Atoi: parsing %q: invalid syntax", s));
  if (ec == std::errc::result_out_of_range || v > std::uint64_t(INT64_MAX) + (neg ? 1 : 0))
    return Error::New(Sprintf("strconv.Atoi: parsing %q: value out of range", s));
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// Trims whitespace, then drops one pair of matching quotes, single or double. Mismatched quotes
// are kept.
std::string Unquote(std::string_view v) {
  v = TrimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Either the id or any space-separated word of ID_LIKE can match. Groups are tried in the order
// below, so an ID_LIKE naming both debian and rhel members yields debian. With no match the id
// itself is the family.
std::string FamilyOf(const std::string& id, const std::string& id_like) {
  auto any = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (id == n) return true;
      for (auto w : SplitAll(id_like, ' '))
        if (w == n) return true;
    }
    return false;
  };
  if (any({"debian", "ubuntu", "linuxmint", "raspbian"})) return "debian";
  if (any({"rhel", "centos", "fedora", "rocky", "almalinux", "ol", "amzn", "redhat"})) return "rhel";
  if (any({"suse", "opensuse", "sles", "opensuse-leap", "opensuse-tumbleweed"})) return "suse";
  if (any({"alpine"})) return "alpine";
  if (any({"arch", "manjaro"})) return "arch";
  return id;
}

}  // namespace

// The block counts are in f_frsize units, with f_bsize as the fallback when f_frsize is 0. Used
// counts every block that is not free, including root-reserved ones, while Free counts only blocks
// open to unprivileged users. Example: 100 blocks, 10 free and 5 available give Used 90, Free 5
// and 95% (90 of 95, rounded).
Result<Disk> DiskUsage(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Error::New(Sprintf("statvfs %s: %s", path, std::strerror(errno)));
  Disk d;
  d.Path = path;
  std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  d.Total = std::uint64_t(st.f_blocks) * unit;
  d.Free = std::uint64_t(st.f_bavail) * unit;
  d.Used = (std::uint64_t(st.f_blocks) - std::uint64_t(st.f_bfree)) * unit;
  // Share of the space an unprivileged user can see (used + available), as df shows it.
  std::uint64_t seen = d.Used + d.Free;
  d.UsedPercent = seen ? static_cast<std::uint64_t>(std::llround(double(d.Used) * 100.0 / double(seen))) : 0;
  return d;
}

// Only the trimmed text before the first colon is used as the path. Paths that statvfs rejects are
// left out without an error.
std::vector<Disk> ResolveDiskUsage(const std::vector<std::string>& entries) {
  std::vector<Disk> out;
  for (const auto& e : entries) {
    std::string_view trimmed = TrimSpace(e);
    std::string path(trimmed.substr(0, trimmed.find(':')));
    auto d = DiskUsage(path);
    if (d.ok()) out.push_back(std::move(d.value));
  }
  return out;
}

// Values with a " kB" suffix are scaled by 1024; lines whose value is not a plain unsigned number
// are skipped. Missing Buffers or Cached count as 0, and Used is floored at 0. Example: MemTotal
// 1000 kB, MemFree 200 kB, Buffers 100 kB and Cached 300 kB give Used 409600 bytes.
Result<VirtualMemory> ParseMeminfo(std::string_view text) {
  std::map<std::string, std::uint64_t, std::less<>> kv;
  for (auto line : SplitAll(text, '\n')) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view rest = TrimSpace(line.substr(colon + 1));
    bool kb = rest.size() > 3 && rest.substr(rest.size() - 3) == " kB";
    if (kb) rest = TrimSpace(rest.substr(0, rest.size() - 3));
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || p != rest.data() + rest.size()) continue;
    kv[std::string(TrimSpace(line.substr(0, colon)))] = kb ? v * 1024 : v;
  }
  if (!kv.count("MemTotal") || !kv.count("MemFree")) return Error::New("meminfo: MemTotal or MemFree missing");
  VirtualMemory m;
  m.Total = kv["MemTotal"];
  m.Free = kv["MemFree"];
  std::uint64_t reclaimable = m.Free + kv["Buffers"] + kv["Cached"];
  m.Used = m.Total > reclaimable ? m.Total - reclaimable : 0;
  return m;
}

Result<VirtualMemory> Memory() {
  auto text = ReadText("/proc/meminfo");
  if (!text.ok()) return text.err;
  return ParseMeminfo(text.value);
}

// Each "processor" line starts a new CPU with Cores = 1. Later keys fill the most recent entry,
// and keys before the first processor line are dropped. A number that fails to parse leaves its
// field unchanged. "cache size" keeps only the leading digits, so "512 KB" gives 512.
std::vector<CPU> ParseCpuinfo(std::string_view text) {
  std::vector<CPU> out;
  for (auto line : SplitAll(text, '\n')) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "processor") {
      CPU c;
      std::from_chars(value.data(), value.data() + value.size(), c.CPU);
      c.Cores = 1;
      out.push_back(std::move(c));
      continue;
    }
    if (out.empty()) continue;
    CPU& c = out.back();
    if (key == "cpu family") c.Family = std::string(value);
    else if (key == "model") c.Model = std::string(value);
    else if (key == "model name" || key == "Processor") c.ModelName = std::string(value);
    else if (key == "cpu MHz") c.Mhz = std::strtod(std::string(value).c_str(), nullptr);
    else if (key == "cache size") std::from_chars(value.data(), value.data() + value.size(), c.CacheSize);
    else if (key == "cpu cores") std::from_chars(value.data(), value.data() + value.size(), c.Cores);
  }
  return out;
}

Result<std::vector<CPU>> CPUInfo() {
  auto text = ReadText("/proc/cpuinfo");
  if (!text.ok()) return text.err;
  return ParseCpuinfo(text.value);
}

// ID and ID_LIKE are lowercased, and for a repeated key the last line wins. The host fields are
// always overwritten, and a missing key leaves its field empty.
void ParseOsRelease(std::string_view text, Host& host) {
  std::string id, id_like, version;
  for (auto line : SplitAll(text, '\n')) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, eq));
    if (key == "ID") id = AsciiLower(Unquote(line.substr(eq + 1)));
    else if (key == "ID_LIKE") id_like = AsciiLower(Unquote(line.substr(eq + 1)));
    else if (key == "VERSION_ID") version = Unquote(line.substr(eq + 1));
  }
  host.Platform = id;
  host.PlatformFamily = FamilyOf(id, id_like);
  host.PlatformVersion = version;
}

// The last byte of the name buffer stays zero, so the hostname is terminated even if gethostname
// truncates it. The first readable os-release file and the first non-empty id file are used; if
// none is found, those fields stay empty. Only a /.dockerenv file marks the host as a docker
// guest.
Result<Host> HostInfo() {
  Host h;
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return Error::New(Sprintf("gethostname: %s", std::strerror(errno)));
  h.Hostname = name;
  struct utsname u {};
  if (::uname(&u) != 0) return Error::New(Sprintf("uname: %s", std::strerror(errno)));
  h.OS = AsciiLower(u.sysname);
  h.KernelVersion = u.release;
  h.KernelArch = u.machine;
  for (const char* f : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = ReadText(f); text.ok()) {
      ParseOsRelease(text.value, h);
      break;
    }
  }
  for (const char* f : {"/etc/machine-id", "/var/lib/dbus/machine-id", "/sys/class/dmi/id/product_uuid"}) {
    if (auto text = ReadText(f); text.ok() && !TrimSpace(text.value).empty()) {
      h.HostID = AsciiLower(TrimSpace(text.value));
      break;
    }
  }
  if (std::ifstream("/.dockerenv").good()) {
    h.VirtualizationSystem = "docker";
    h.VirtualizationRole = "guest";
  }
  return h;
}

// An empty entry list means the root filesystem only. Disks never fail the whole call, but memory,
// CPU and host errors do.
Result<SystemStats> ResolveSystemStats(const std::vector<std::string>& entries) {
  SystemStats s;
  s.HardDisks = ResolveDiskUsage(entries.empty() ? std::vector<std::string>{"/"} : entries);
  auto mem = Memory();
  if (!mem.ok()) return mem.err;
  s.VirtualMemory = mem.value;
  // Gathered though no report field carries it: a host without it sends no reports.
  auto cpus = CPUInfo();
  if (!cpus.ok()) return cpus.err;
  s.CPU = std::move(cpus.value);
  auto host = HostInfo();
  if (!host.ok()) return host.err;
  s.Host = std::move(host.value);
  return s;
}

// Lowercase gb or tb suffixes are refused with a hint and fall back to the default. GB values are
// taken as given and TB values are multiplied by 1024. For example, "2TB" gives 2048, " 10 GB"
// gives 10, and any parse failure gives 5.
std::int64_t ParseThreshold(std::string_view text) {
  auto ends = [&](std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
  };
  if (text.size() >= 2 && ends("gb")) {
    log::Errorf("Invalid syntax \"%s\". Did you mean GB?", text);
    return kDefaultThreshold;
  }
  if (ends("tb")) {
    log::Errorf("Invalid syntax \"%s\". Did you mean TB?", text);
    return kDefaultThreshold;
  }
  Result<std::int64_t> n;
  std::int64_t factor = 1;
  if (ends("GB")) {
    n = Atoi(TrimSpace(text.substr(0, text.find("GB"))));
  } else if (ends("TB")) {
    n = Atoi(TrimSpace(text.substr(0, text.find("TB"))));
    factor = 1024;
  } else {
    n = Atoi(TrimSpace(text));
  }
  std::int64_t value = 0;
  if (!n.ok()) {
    log::Errorf("Failed to parse threshold: %s", n.err.message());
    value = kDefaultThreshold;
  } else if (__builtin_mul_overflow(n.value, factor, &value)) {
    // A threshold beyond the range means "always warn" (or never, below it), not a wrap.
    value = n.value < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  log::NOVUTrace(3, "Parsed threshold %d GB", value);
  return value;
}

// Upper-cases the first letter of each whitespace-separated word and lower-cases the rest; for
// example, "ubuntu linux" becomes "Ubuntu Linux".
std::string TitleCase(std::string_view text) {
  std::string out(text);
  bool start = true;
  for (auto& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      start = true;
      continue;
    }
    c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
    start = false;
  }
  return out;
}

// darwin hosts show "MacOS" and the version. Other hosts show the platform and the OS name in
// title case, followed by the version.
std::string HostOSText(const Host& host) {
  if (host.OS == "darwin") return "MacOS " + host.PlatformVersion;
  return TitleCase(host.Platform + " " + host.OS) + " " + host.PlatformVersion;
}

// Thresholds are keyed by the text before the first colon of each entry, and a later entry for the
// same path overrides an earlier one. A disk with no entry gets threshold 0. The warning fires
// when threshold times 2^30 bytes is at least the free space: with threshold 5, 4 GiB free warns
// and 6 GiB free does not.
std::vector<wire::MountPoints> MountStatuses(const std::vector<std::string>& entries, const std::vector<Disk>& disks) {
  std::map<std::string, std::int64_t, std::less<>> thresholds;
  for (const auto& e : entries) {
    auto pieces = SplitAll(e, ':');
    thresholds[std::string(pieces[0])] = pieces.size() > 1 ? ParseThreshold(pieces[1]) : kDefaultThreshold;
  }
  std::vector<wire::MountPoints> out;
  for (const auto& d : disks) {
    auto it = thresholds.find(d.Path);
    std::int64_t threshold = it == thresholds.end() ? 0 : it->second;
    wire::MountPoints mp;
    mp.Path = d.Path;
    mp.FreeDiskSpace = static_cast<std::int64_t>(d.Free);
    mp.TotalDiskSpace = static_cast<std::int64_t>(d.Total);
    mp.AlertThresholdInGB = threshold;
    // Compared in floating point so that huge thresholds cannot overflow.
    if (static_cast<long double>(threshold) * (1ull << 30) >= static_cast<long double>(d.Free))
      log::Warningf("Disk Space is running Low for %s", d.Path);
    out.push_back(std::move(mp));
  }
  return out;
}

// Mount entries come from verify_disk_mounts and default to the root mount with a 5 GB threshold.
// Uptime is wall-clock seconds since start_time_utc. The RDP proxy text comes from the callback
// only when the config flag is on and a callback was given; otherwise the field says "Disabled".
Result<wire::StatusMessageRequest_v6> BuildStatusMessage(std::string_view status, std::int64_t start_time_utc,
                                                         const std::function<std::string()>& rdp_proxies) {
  log::Debugf("Sending status message: %s", status);
  auto entries = config::GetStringSlice("verify_disk_mounts").value_or(std::vector<std::string>{});
  if (entries.empty()) entries = {"/:5GB"};
  auto stats = ResolveSystemStats(entries);
  if (!stats.ok()) {
    log::Errorf("Failed to resolve system stats: %s", stats.err.message());
    return stats.err;
  }
  wire::StatusDetails_v6 d;
  d.DiskMountStatuses = MountStatuses(entries, stats.value.HardDisks);
  d.AvailableMemory = static_cast<std::int64_t>(stats.value.VirtualMemory.Free);
  d.TotalMemory = static_cast<std::int64_t>(stats.value.VirtualMemory.Total);
  d.HostOS = HostOSText(stats.value.Host);
  d.HostID = stats.value.Host.HostID;
  d.HostName = stats.value.Host.Hostname;
  d.HostArch = stats.value.Host.KernelArch;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  d.ExtenderUptime = now.count() - start_time_utc;
  bool rdp_enabled = config::GetBoolWithDefault("corvel_rdp_proxy_enabled", false);
  d.RDPProxies = rdp_enabled && rdp_proxies ? rdp_proxies() : "Disabled";
  d.ClientVersion = buildinfo::version;
  d.BuildDate = buildinfo::build_date;
  d.GitVersion = buildinfo::revision;
  d.MaxInstances = config::GetIntWithDefault("max_instances", 16);
  d.CookieRefreshInterval = config::GetIntWithDefault("lb_cookie_refresh_interval", 300);
  d.StatusDetailsRefreshInterval = config::GetIntWithDefault("status_reporting_interval_sec", 30);
  log::Debugf("ExtenderUptime: %d", d.ExtenderUptime);

  wire::StatusMessageRequest_v6 msg;
  msg.ClientVersion = buildinfo::version;
  msg.BuildDate = buildinfo::build_date;
  msg.Status = std::string(status);
  msg.StatusDetails = std::move(d);
  return msg;
}

}  // namespace wp::control
