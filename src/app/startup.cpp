#include "app/startup.hpp"

#include <ctime>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "log/log.hpp"

namespace wp::app {

namespace {
struct Lists {
  std::vector<std::string> global, role, deny;
};

Lists ReadLists() {
  Lists l;
  if (auto g = config::GetStringSlice("whitelisted_global_urls")) {
    l.global = *g;
  } else {
    log::Infof("whitelisted_global_urls missing, assuming ['*']");
    l.global = {"*"};
  }
  if (auto r = config::GetStringSlice("whitelisted_role_urls")) l.role = *r;
  if (auto d = config::GetStringSlice("blacklisted_urls")) {
    l.deny = *d;
  } else {
    log::Infof("blacklisted_urls missing, assuming ['']");
    l.deny = {""};
  }
  return l;
}
}  // namespace

Error startServer(bool registerOnly) {
  (void)registerOnly;
  Lists lists = ReadLists();
  (void)lists;
  return Error::New("the server connection is not built yet");
}

}  // namespace wp::app
