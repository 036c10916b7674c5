#include "control/supervisor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

namespace wp::control {
namespace {

using namespace std::chrono_literals;

// A connection that fails every attempt and remembers when it was tried.
class FailingConn : public ClientConnection {
 public:
  void Fail() override { failed = true; }
  std::optional<HttpCookie> GetSessionCookie() override { return std::nullopt; }
  net::awaitable<Error> Run() override {
    ++attempts;
    co_return Error::New("connection refused");
  }
  void SetSessionCookie(std::optional<HttpCookie>) override {}
  net::awaitable<void> StatusUpdate(std::string) override { co_return; }
  std::atomic<int> attempts{0};
  std::atomic<bool> failed{false};
};

class OneConnFactory : public ClientConnectionFactory {
 public:
  std::shared_ptr<ClientConnection> NewClientConnection(std::string id, std::optional<HttpCookie>) override {
    ids.push_back(id);
    return conn;
  }
  std::shared_ptr<FailingConn> conn = std::make_shared<FailingConn>();
  std::vector<std::string> ids;
};

TEST(Supervisor, SingleInstanceBacksOffThenGivesUp) {
  net::Runtime rt(2);
  rt.Start();
  auto factory = std::make_shared<OneConnFactory>();
  // Shared: the pool thread may still be inside set_value when the test has its answer.
  auto fatal = std::make_shared<std::promise<std::string>>();
  auto fatalText = fatal->get_future();
  ClientConnectParameters p;
  p.Factory = factory;
  p.Protocol = "rdp-proxy";
  p.Options.BackoffUnit = 1ms;  // a "second" of back-off lasts a millisecond here
  p.Options.Fatal = [fatal](const std::string& text) { fatal->set_value(text); };

  ::testing::internal::CaptureStderr();
  net::Spawn(rt.executor(), clientConnectionHandler(p));
  EXPECT_EQ(fatalText.get(), "All client connections disconnected from Corvel server");
  auto log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(factory->ids, std::vector<std::string>{"1"});
  EXPECT_EQ(factory->conn->attempts.load(), 11);  // the first try and ten retries
  EXPECT_TRUE(factory->conn->failed.load());

  std::vector<std::string> waits;
  std::regex re("Waiting (\\d+) sec before reconnect attempt (\\d+)");
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
    waits.push_back((*it)[1].str() + "/" + (*it)[2].str());
  EXPECT_EQ(waits, (std::vector<std::string>{"2/1", "4/2", "8/3", "16/4", "32/5", "60/6", "60/7", "60/8", "60/9",
                                             "60/10"}));
  EXPECT_NE(log.find("Connection to Corvel server '1' has permanently failed after 10 retries"), std::string::npos)
      << log;
}

TEST(Supervisor, FormatAppIds) {
  EXPECT_EQ(FormatAppIds("proto-x"), "0");
  auto conn = std::make_shared<FailingConn>();
  StoreAppId("app-1", conn, "proto-x", HttpCookie{"lb", "v1"});
  StoreAppId("app-2", conn, "proto-x", std::nullopt);
  StoreAppId("app-3", conn, "proto-y", HttpCookie{"lb", "v3"});
  auto text = FormatAppIds("proto-x");
  EXPECT_TRUE(text == "2 [lb=v1,No cookie]" || text == "2 [No cookie,lb=v1]") << text;
  DeleteAppId("app-1");
  DeleteAppId("app-2");
  DeleteAppId("app-3");
  DeleteAppId("never-stored");
  EXPECT_EQ(FormatAppIds("proto-x"), "0");
}

// A connection whose session lasts until Fail, or whose first attempt is refused.
class SessionConn : public ClientConnection {
 public:
  explicit SessionConn(bool refuse_first) : refuse_first_(refuse_first) {}
  void Fail() override {
    failed = true;
    ended_.Set();
  }
  std::optional<HttpCookie> GetSessionCookie() override {
    std::lock_guard l(mu);
    return cookie;
  }
  net::awaitable<Error> Run() override {
    if (refuse_first_.exchange(false)) co_return Error::New("connection refused");
    co_await ended_.Wait();
    co_return Error{};
  }
  void SetSessionCookie(std::optional<HttpCookie> c) override {
    std::lock_guard l(mu);
    cookie = std::move(c);
  }
  net::awaitable<void> StatusUpdate(std::string) override { co_return; }

  std::mutex mu;
  std::optional<HttpCookie> cookie;
  std::atomic<bool> failed{false};

 private:
  net::AsyncEvent ended_;
  std::atomic<bool> refuse_first_;
};

class RecordingFactory : public ClientConnectionFactory {
 public:
  std::shared_ptr<ClientConnection> NewClientConnection(std::string id, std::optional<HttpCookie> cookie) override {
    // The first connection of app-a is refused once, which sends it to verification.
    auto c = std::make_shared<SessionConn>(id == "app-a" && !seen_a_.exchange(true));
    c->SetSessionCookie(cookie);
    std::lock_guard l(mu);
    made.emplace_back(id, c);
    if (made.size() == 3) third.set_value();
    return c;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::shared_ptr<SessionConn>>> made;
  std::promise<void> third;

 private:
  std::atomic<bool> seen_a_{false};
};

// Answers two instances first, then only app-a with a new cookie; verification always
// finds that the cookie now reaches another instance.
class ScriptedResolver : public HAInstanceResolver {
 public:
  net::awaitable<Result<HAInstances>> ResolveHAInstances() override {
    if (resolutions++ == 0) co_return HAInstances{{"app-a", HttpCookie{"lb", "a"}}, {"app-b", HttpCookie{"lb", "b"}}};
    co_return HAInstances{{"app-a", HttpCookie{"lb", "a2"}}};
  }
  net::awaitable<Result<std::optional<HttpCookie>>> VerifyHAInstance(std::string app_id,
                                                                     std::optional<HttpCookie> cookie) override {
    std::lock_guard l(mu);
    verified.emplace_back(app_id, cookie ? cookie->String() : "");
    co_return Result<std::optional<HttpCookie>>(Error::New("mismatching appID"));
  }
  bool IsAppIdMismatch(const Error& err) const override { return err.message() == "mismatching appID"; }
  std::atomic<int> resolutions{0};
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> verified;
};

TEST(Supervisor, HAInstancesFollowTheResolverAndMismatchesAreReplaced) {
  net::Runtime rt(2);
  rt.Start();
  auto factory = std::make_shared<RecordingFactory>();
  auto resolver = std::make_shared<ScriptedResolver>();
  ClientConnectParameters p;
  p.Factory = factory;
  p.Resolver = resolver;
  p.Protocol = "ha-test-proto";
  p.CookieRefreshInterval = std::chrono::hours(1);  // only the mismatch brings the second resolution
  p.Options.BackoffUnit = 1ms;
  p.Options.MismatchResolveDelay = 1ms;

  ::testing::internal::CaptureStderr();
  net::Spawn(rt.executor(), clientConnectionHandler(p));
  factory->third.get_future().get();
  // The new instance is registered right after it is started.
  for (int i = 0; i < 500 && FormatAppIds("ha-test-proto") != "1 [lb=a2]"; ++i) std::this_thread::sleep_for(10ms);
  auto log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(FormatAppIds("ha-test-proto"), "1 [lb=a2]");
  EXPECT_EQ(resolver->resolutions.load(), 2);
  {
    std::lock_guard l(resolver->mu);
    EXPECT_EQ(resolver->verified, (std::vector<std::pair<std::string, std::string>>{{"app-a", "lb=a"}}));
  }
  std::lock_guard l(factory->mu);
  ASSERT_EQ(factory->made.size(), 3u);
  EXPECT_EQ(factory->made[0].first, "app-a");
  EXPECT_EQ(factory->made[1].first, "app-b");
  EXPECT_EQ(factory->made[2].first, "app-a");
  EXPECT_TRUE(factory->made[0].second->failed.load());  // dropped after the mismatch
  EXPECT_TRUE(factory->made[1].second->failed.load());  // no longer resolved
  EXPECT_FALSE(factory->made[2].second->failed.load());
  EXPECT_EQ(factory->made[2].second->GetSessionCookie(), (HttpCookie{"lb", "a2"}));
  EXPECT_NE(log.find("Connection 'app-a' could not be verified: mismatching appID"), std::string::npos) << log;
  EXPECT_NE(log.find("Deleting connection 'app-b'"), std::string::npos) << log;
  DeleteAppId("app-a");  // the supervisor itself stays parked until the runtime goes
}

}  // namespace
}  // namespace wp::control
