#include "control/supervisor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <regex>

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
  std::promise<std::string> fatal;
  ClientConnectParameters p;
  p.Factory = factory;
  p.Protocol = "rdp-proxy";
  p.Options.BackoffUnit = 1ms;  // a "second" of back-off lasts a millisecond here
  p.Options.Fatal = [&](const std::string& text) { fatal.set_value(text); };

  ::testing::internal::CaptureStderr();
  net::Spawn(rt.executor(), clientConnectionHandler(p));
  EXPECT_EQ(fatal.get_future().get(), "All client connections disconnected from Corvel server");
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

}  // namespace
}  // namespace wp::control
