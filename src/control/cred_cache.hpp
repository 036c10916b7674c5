#pragma once
// The process-wide per-session cache: the session's web targets, the service instance
// that announced the session, and its extender route. Mappings and routes go away a
// while after the session closes, so that in-flight requests of a closing session
// still find their way; a re-announcement within that delay keeps them.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "control/timer.hpp"
#include "wire/web_service_object.hpp"

namespace wp::control {

using wire::WebServiceObject;

class CredCache {
 public:
  static constexpr std::chrono::seconds kRemovalDelay{30};

  // The removal delay is a parameter only so that tests need not wait 30 seconds.
  explicit CredCache(asio::any_io_executor ex = net::Runtime::Global().executor(),
                     std::chrono::steady_clock::duration removal_delay = kRemovalDelay);
  CredCache(const CredCache&) = delete;
  CredCache& operator=(const CredCache&) = delete;

  void InitIcap();

  void SetCredentials(const std::string& session, std::vector<WebServiceObject> objects);
  // A copy of the session's list, and whether the session has one.
  std::pair<std::vector<WebServiceObject>, bool> GetCredentials(const std::string& session);
  void ClearCredentials(const std::string& session);

  void AddSession(const std::string& service_id, const std::string& session);
  void RemoveSession(const std::string& session);
  std::string GetServiceID(const std::string& session);

  void AddExtenderRoute(const std::string& session, const std::string& extender_name);
  void RemoveExtenderRoute(const std::string& session);
  std::string GetExtenderRoute(const std::string& session);

 private:
  struct serviceMapping {
    std::string serviceID;
    std::shared_ptr<CancellableTimer> deleteTimer;
  };
  struct extenderRoute {
    std::string extenderName;
    std::shared_ptr<CancellableTimer> deleteTimer;
  };
  // Shared with pending removal tasks, which may outlive the cache object in tests.
  struct Maps {
    std::mutex credmutex;
    std::map<std::string, std::vector<WebServiceObject>> credCache;
    std::map<std::string, serviceMapping> serviceCache;
    std::map<std::string, extenderRoute> extenderRouteCache;
  };
  template <class Entry>
  void scheduleRemoval(std::map<std::string, Entry> Maps::*map, const std::string& session, bool route);

  asio::any_io_executor ex_;
  std::chrono::steady_clock::duration removal_delay_;
  std::shared_ptr<Maps> m_ = std::make_shared<Maps>();
};

}  // namespace wp::control
