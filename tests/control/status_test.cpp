#include "control/status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "config/settings.hpp"
#include "log/log.hpp"

namespace wp::control {
namespace {

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { config::LoadFromString(""); }
};

TEST_F(StatusTest, ParseThresholdTable) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"5GB", 5},     {"10GB", 10},  {" 7 GB", 7},  {"2TB", 2048}, {"1 TB", 1024}, {"12", 12},     {" 3 ", 3},
      {"-1GB", -1},   {"+4", 4},     {"10gb", 5},   {"1tb", 5},    {"Gb", 5},  {"10Gb", 5},    {"10gB", 5},
      {"", 5},        {"GB", 5},     {"x", 5},      {"1.5GB", 5},  {"9GBGB", 9},   {"b", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseThreshold(c.text), c.want) << '"' << c.text << '"';
}

TEST_F(StatusTest, HostOsText) {
  Host mac;
  mac.OS = "darwin";
  mac.Platform = "darwin";
  mac.PlatformVersion = "14.5";
  EXPECT_EQ(HostOSText(mac), "MacOS 14.5");
  Host ubuntu;
  ubuntu.OS = "linux";
  ubuntu.Platform = "ubuntu";
  ubuntu.PlatformVersion = "22.04";
  EXPECT_EQ(HostOSText(ubuntu), "Ubuntu Linux 22.04");
  EXPECT_EQ(TitleCase("oRACLE linux"), "Oracle Linux");
}

TEST_F(StatusTest, ParsersOfProcFiles) {
  auto mem = ParseMeminfo("MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n"
                          "Buffers:          200000 kB\nCached:          3000000 kB\n");
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem.value.Total, 16000000ull * 1024);
  EXPECT_EQ(mem.value.Free, 1000000ull * 1024);  // not the available figure
  EXPECT_EQ(mem.value.Used, (16000000ull - 1000000 - 200000 - 3000000) * 1024);
  EXPECT_FALSE(ParseMeminfo("MemAvailable: 1 kB\n").ok());

  auto cpus = ParseCpuinfo("processor\t: 0\ncpu family\t: 6\nmodel\t\t: 85\nmodel name\t: Xeon\ncpu MHz\t\t: 2500.5\n"
                           "cache size\t: 1024 KB\ncpu cores\t: 4\n\nprocessor\t: 1\nmodel name\t: Xeon\n");
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].Family, "6");
  EXPECT_EQ(cpus[0].Model, "85");
  EXPECT_EQ(cpus[0].ModelName, "Xeon");
  EXPECT_DOUBLE_EQ(cpus[0].Mhz, 2500.5);
  EXPECT_EQ(cpus[0].CacheSize, 1024);
  EXPECT_EQ(cpus[0].Cores, 4);
  EXPECT_EQ(cpus[1].CPU, 1);

  Host h;
  ParseOsRelease("NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n", h);
  EXPECT_EQ(h.Platform, "ubuntu");
  EXPECT_EQ(h.PlatformFamily, "debian");
  EXPECT_EQ(h.PlatformVersion, "22.04");
}

TEST_F(StatusTest, RealHostFiguresArePlausible) {
  auto stats = ResolveSystemStats({});
  ASSERT_TRUE(stats.ok()) << stats.err.message();
  const auto& s = stats.value;
  ASSERT_EQ(s.HardDisks.size(), 1u);
  EXPECT_EQ(s.HardDisks[0].Path, "/");
  EXPECT_GT(s.HardDisks[0].Total, 0u);
  EXPECT_LE(s.HardDisks[0].Free, s.HardDisks[0].Total);
  EXPECT_LE(s.HardDisks[0].Used, s.HardDisks[0].Total);
  EXPECT_LE(s.HardDisks[0].UsedPercent, 100u);
  EXPECT_GT(s.VirtualMemory.Total, 16ull << 20);
  EXPECT_LT(s.VirtualMemory.Free, s.VirtualMemory.Total);
  EXPECT_FALSE(s.CPU.empty());
  EXPECT_EQ(s.Host.OS, "linux");
  char name[256] = {};
  gethostname(name, sizeof(name) - 1);
  EXPECT_EQ(s.Host.Hostname, name);
  EXPECT_FALSE(s.Host.KernelArch.empty());
  EXPECT_FALSE(s.Host.KernelVersion.empty());
  EXPECT_FALSE(s.Host.Platform.empty());
}

TEST_F(StatusTest, MountStatusesAndThresholds) {
  auto tmp = std::filesystem::temp_directory_path().string();
  std::vector<std::string> entries = {"/", tmp + ":2TB", "/does/not/exist:1GB", " " + tmp + ":10GB", "/:10gb"};
  auto disks = ResolveDiskUsage(entries);
  // The missing path is left out; the blank-led entry still measures its path.
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(disks[0].Path, "/");
  EXPECT_EQ(disks[1].Path, tmp);
  EXPECT_EQ(disks[2].Path, tmp);
  auto mounts = MountStatuses(entries, disks);
  ASSERT_EQ(mounts.size(), 4u);
  // "/" appears twice as a key: the later "/:10gb" (a syntax error, so 5) wins.
  EXPECT_EQ(mounts[0].AlertThresholdInGB, 5);
  EXPECT_EQ(mounts[1].AlertThresholdInGB, 2048);
  EXPECT_EQ(mounts[0].FreeDiskSpace, static_cast<std::int64_t>(disks[0].Free));
  EXPECT_EQ(mounts[0].TotalDiskSpace, static_cast<std::int64_t>(disks[0].Total));

  // A key written with a leading blank matches no measured path: threshold 0.
  std::vector<Disk> blank = {Disk{"/data", 100, 0, 100, 0}};
  EXPECT_EQ(MountStatuses({" /data:10GB"}, blank)[0].AlertThresholdInGB, 0);
  EXPECT_EQ(MountStatuses({"/data"}, blank)[0].AlertThresholdInGB, 5);
}

TEST_F(StatusTest, LowDiskWarningAtExactlyTheThreshold) {
  std::vector<Disk> disks = {Disk{"/a", 10ull << 30, 0, 5ull << 30, 50}, Disk{"/b", 10ull << 30, 0, (5ull << 30) + 1, 50}};
  ::testing::internal::CaptureStderr();
  auto mounts = MountStatuses({"/a:5GB", "/b:5GB"}, disks);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Disk Space is running Low for /a"), std::string::npos) << err;
  EXPECT_EQ(err.find("Disk Space is running Low for /b"), std::string::npos) << err;
  ASSERT_EQ(mounts.size(), 2u);
}

TEST_F(StatusTest, StatusMessageCarriesFiguresAndSettings) {
  config::LoadFromString("max_instances = 4\nlb_cookie_refresh_interval = 120\nstatus_reporting_interval_sec = 15\n");
  auto start = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count() -
               100;
  bool asked = false;
  auto msg = BuildStatusMessage("Web-Proxy started at x", start, [&] {
    asked = true;
    return std::string("list");
  });
  ASSERT_TRUE(msg.ok()) << msg.err.message();
  EXPECT_FALSE(asked);
  const auto& m = msg.value;
  EXPECT_EQ(m.Version, 100006u);
  EXPECT_EQ(m.Status, "Web-Proxy started at x");
  const auto& d = m.StatusDetails;
  ASSERT_EQ(d.DiskMountStatuses.size(), 1u);
  EXPECT_EQ(d.DiskMountStatuses[0].Path, "/");
  EXPECT_EQ(d.DiskMountStatuses[0].AlertThresholdInGB, 5);
  EXPECT_GT(d.TotalMemory, 0);
  EXPECT_LT(d.AvailableMemory, d.TotalMemory);
  EXPECT_EQ(d.RDPProxies, "Disabled");
  EXPECT_GE(d.ExtenderUptime, 100);
  EXPECT_LT(d.ExtenderUptime, 100000);
  EXPECT_EQ(d.MaxInstances, 4);
  EXPECT_EQ(d.CookieRefreshInterval, 120);
  EXPECT_EQ(d.StatusDetailsRefreshInterval, 15);
  EXPECT_EQ(d.ClientVersion, m.ClientVersion);
  EXPECT_FALSE(d.HostName.empty());
  EXPECT_NE(d.HostOS.find("Linux"), std::string::npos);
  EXPECT_TRUE(d.SSHProxies.empty());

  config::LoadFromString("corvel_rdp_proxy_enabled = true\nverify_disk_mounts = [\"/\", \"/nonexistent\"]\n");
  auto enabled = BuildStatusMessage("", start, [] { return std::string("2 [a b]"); });
  ASSERT_TRUE(enabled.ok());
  EXPECT_EQ(enabled.value.StatusDetails.RDPProxies, "2 [a b]");
  EXPECT_EQ(enabled.value.StatusDetails.DiskMountStatuses.size(), 1u);
  EXPECT_EQ(enabled.value.StatusDetails.MaxInstances, 16);
}

}  // namespace
}  // namespace wp::control
