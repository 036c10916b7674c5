// Host-and-port texts (CONNECT targets, Host headers, extender addresses) and the
// address filter's blacklist.
#include <cstring>

#include "fuzz_common.hpp"
#include "util/hostport.hpp"

using namespace wp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Join(Parse(x)) is a normal form: parsing and joining it again changes nothing. Hosts
  // holding "/", "[" or "]" besides the prefix are left out: Join's brackets around such a
  // host read back as a prefix ("/:1:60" gives "[/:1]:60"), and no target is named so.
  auto hp = hostport::Parse(text);
  std::string_view bare = hp.host;
  if (auto prefix = hostport::ParseExtenderPrefix(hp.host).prefix; !prefix.empty())
    bare.remove_prefix(prefix.size() + 1);
  // Likewise a host with ":" that is no address: without a port Join leaves it bare.
  bool named = bare.find(':') == std::string_view::npos || hostport::ParseIP(bare).has_value();
  if (named && bare.find_first_of("/[]") == std::string_view::npos) {
    std::string joined = hostport::Join(hp.host, hp.port);
    auto again = hostport::Parse(joined);
    fuzz::Check(hostport::Join(again.host, again.port) == joined, "Join(Parse(x)) is not stable");
    if (!hp.port.empty()) {
      // A port survives a round trip whole.
      fuzz::Check(again.port == hp.port, "port changed by Join/Parse");
      fuzz::Check(again.host == hp.host, "host changed by Join/Parse");
    }
  }

  auto pre = hostport::ParseExtenderPrefix(text);
  fuzz::Check(pre.prefix.find(':') == std::string::npos && pre.prefix.find('/') == std::string::npos,
              "extender prefix holds a separator");

  if (auto ip = hostport::ParseIP(text)) {
    // Only a whole address is an address.
    fuzz::Check(std::memchr(text.data(), '\0', text.size()) == nullptr, "address text with a NUL accepted");
    std::string canon = ip->String();
    auto back = hostport::ParseIP(canon);
    fuzz::Check(back && back->bytes == ip->bytes, "canonical address does not parse back");
    fuzz::Check(back->String() == canon, "canonical address text not stable");
  }

  if (auto net = hostport::ParseCIDR(text); net.ok()) {
    fuzz::Check(net.value.Contains(net.value.ip), "network does not contain its own address");
    fuzz::Check(net.value.bits >= 0 && net.value.bits <= (net.value.ip.v4 ? 32 : 128), "prefix length out of range");
  }

  auto filter = hostport::NewIPFilter(false, false, text);
  if (filter.ok()) {
    for (const auto& n : filter.value.blacklist) (void)n.String();
  }
  return 0;
}
