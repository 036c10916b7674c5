/*
 * Keeps the three per-session maps in one shared Maps object behind one mutex. Credentials are
 * replaced or erased at once. Service mappings and extender routes are removed through
 * scheduleRemoval, which attaches a timer to the entry and spawns a task. After the delay, that
 * task erases the entry only if the same timer is still attached. AddSession and AddExtenderRoute
 * cancel and detach the timer, which is what keeps a re-announced session.
 */
#include "control/cred_cache.hpp"

#include "log/log.hpp"

namespace wp::control {

CredCache::CredCache(asio::any_io_executor ex, std::chrono::steady_clock::duration removal_delay)
    : ex_(std::move(ex)), removal_delay_(removal_delay) {}

// Pending removal tasks then find no entry, or one without their timer, and do nothing.
void CredCache::InitIcap() {
  std::lock_guard l(m_->credmutex);
  m_->credCache.clear();
  m_->serviceCache.clear();
  m_->extenderRouteCache.clear();
}

void CredCache::SetCredentials(const std::string& session, std::vector<WebServiceObject> objects) {
  // Done before locking; each object's Hostname is derived from its Address.
  for (auto& o : objects) o.Hostname = wire::stripUrlPath(o.Address);
  std::lock_guard l(m_->credmutex);
  // Replaces any list set earlier for the session.
  m_->credCache[session] = std::move(objects);
}

std::pair<std::vector<WebServiceObject>, bool> CredCache::GetCredentials(const std::string& session) {
  std::lock_guard l(m_->credmutex);
  auto it = m_->credCache.find(session);
  if (it == m_->credCache.end()) return {{}, false};
  return {it->second, true};
}

void CredCache::ClearCredentials(const std::string& session) {
  std::lock_guard l(m_->credmutex);
  log::Debugf("Clearing web credentials for containerSession %s", session);
  m_->credCache.erase(session);
}

void CredCache::AddSession(const std::string& service_id, const std::string& session) {
  std::lock_guard l(m_->credmutex);
  auto it = m_->serviceCache.find(session);
  if (it == m_->serviceCache.end()) {
    m_->serviceCache.emplace(session, serviceMapping{service_id, nullptr});
    return;
  }
  if (it->second.deleteTimer) {
    // A timer that already fired cannot be cancelled; clearing the field is what keeps
    // its removal task from deleting this re-added entry.
    it->second.deleteTimer->Cancel();
    it->second.deleteTimer.reset();
  }
  it->second.serviceID = service_id;
}

template <class Entry>
void CredCache::scheduleRemoval(std::map<std::string, Entry> Maps::*map, const std::string& session, bool route) {
  // The member pointer selects which map. Callers already hold credmutex, which this function does
  // not take.
  auto& entries = (*m_).*map;
  auto it = entries.find(session);
  // An existing timer is left running, so repeated removals do not restart the delay.
  if (it == entries.end() || it->second.deleteTimer) return;
  auto timer = NewCancellableTimer(ex_, removal_delay_);
  it->second.deleteTimer = timer;
  // Captures m_ by value rather than this, so the task keeps the maps alive on its own.
  net::Spawn(ex_, [m = m_, map, session, timer, route]() -> net::awaitable<void> {
    auto fired = co_await timer->Wait();
    // Anything but a fired wait leaves the entry alone.
    if (!fired || !*fired) co_return;
    std::lock_guard l(m->credmutex);
    auto& entries = (*m).*map;
    auto e = entries.find(session);
    // Only the entry this timer was set for: a re-add cleared or replaced the timer.
    if (e == entries.end() || e->second.deleteTimer != timer) co_return;
    if (route)
      log::NOVUTrace(3, "Deleting extender route for session %s", session);
    else
      log::NOVUTrace(3, "Deleting service mapping for session %s", session);
    entries.erase(e);
  });
}

void CredCache::RemoveSession(const std::string& session) {
  std::lock_guard l(m_->credmutex);
  scheduleRemoval(&Maps::serviceCache, session, false);
}

std::string CredCache::GetServiceID(const std::string& session) {
  std::lock_guard l(m_->credmutex);
  auto it = m_->serviceCache.find(session);
  // An unknown session yields an empty service id.
  return it == m_->serviceCache.end() ? std::string() : it->second.serviceID;
}

void CredCache::AddExtenderRoute(const std::string& session, const std::string& extender_name) {
  std::lock_guard l(m_->credmutex);
  auto it = m_->extenderRouteCache.find(session);
  if (it == m_->extenderRouteCache.end()) {
    // A new route starts without a timer, even when extender_name is empty.
    m_->extenderRouteCache.emplace(session, extenderRoute{extender_name, nullptr});
    return;
  }
  if (it->second.deleteTimer) {
    it->second.deleteTimer->Cancel();
    it->second.deleteTimer.reset();
  }
  // On an existing entry, an empty name erases the route at once instead of after the delay.
  if (!extender_name.empty()) {
    it->second.extenderName = extender_name;
    return;
  }
  log::NOVUTrace(3, "Deleting extender route for session %s", session);
  m_->extenderRouteCache.erase(it);
}

void CredCache::RemoveExtenderRoute(const std::string& session) {
  std::lock_guard l(m_->credmutex);
  scheduleRemoval(&Maps::extenderRouteCache, session, true);
}

std::string CredCache::GetExtenderRoute(const std::string& session) {
  std::lock_guard l(m_->credmutex);
  auto it = m_->extenderRouteCache.find(session);
  return it == m_->extenderRouteCache.end() ? std::string() : it->second.extenderName;
}

}  // namespace wp::control
