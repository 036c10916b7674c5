#include "wire/messages.hpp"
#include "wire/web_service_object.hpp"

#include <gtest/gtest.h>

#include <random>

namespace wp::wire {
namespace {

TEST(StripUrlPath, KeepsSchemeAndHostOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://app.example.test:8443/login?x=1", "https://app.example.test"},
      {"http://[2001:db8::1]:8080/", "http://2001:db8::1"},
      {"intranet.example.test", "://"},
      {"http://b.example.test", "http://b.example.test"},
      {"https://user:pw@c.example.test:/p#f", "https://c.example.test"},
      {"HTTPS://Mixed.Example.Test/", "HTTPS://Mixed.Example.Test"},
      {"http://a b/", ""},  // does not parse
  };
  for (const auto& c : cases) EXPECT_EQ(stripUrlPath(c.in), c.want) << c.in;
}

TEST(WebServiceObject, SetCredentialsOverwritesHostname) {
  std::vector<WebServiceObject> objs(2);
  objs[0].Address = "https://a.example.test:8443/x";
  objs[0].Hostname = "https://evil.example.test";
  objs[1].Address = "http://b.example.test";
  SetCredentials(objs);
  EXPECT_EQ(objs[0].Hostname, "https://a.example.test");
  EXPECT_EQ(objs[1].Hostname, "http://b.example.test");
}

TEST(WebServiceObject, TextFormHidesSecrets) {
  WebServiceObject o;
  o.SessionID = "s1";
  o.RandomKey = "PLACEHOLDER-7f3a";
  o.Password = "hunter2-secret";
  o.SSOCookie = "sso=cookie-secret";
  o.SSOCookieExpires = "1700000000";
  o.UseSSO = true;
  o.Address = "https://a.example.test/";
  o.Hostname = "https://a.example.test";
  o.Username = "alice";
  o.AllowedDomains = {"a.example.test", "b.example.test"};
  const std::string s = o.String();
  EXPECT_EQ(s,
            "session_id: 's1' address: 'https://a.example.test/' hostname: 'https://a.example.test' "
            "login_page_url: '' username: 'alice' username_field_name: '' password_field_name: '' "
            "login_request_url: '' login_request_password_property: '' auth_type: '' role_name: '' "
            "allowed_domains: '[a.example.test b.example.test]'");
  for (const char* secret : {"PLACEHOLDER", "hunter2", "cookie-secret", "1700000000"})
    EXPECT_EQ(s.find(secret), std::string::npos) << secret;
  EXPECT_NE(WebServiceObject{}.String().find("allowed_domains: '[]'"), std::string::npos);
}


// Builds expected wire bytes by hand, independently of the generic walk.
struct WireBuilder {
  std::vector<std::uint8_t> b;
  WireBuilder& U32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  WireBuilder& I64(std::int64_t v) {
    U32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32));
    return U32(static_cast<std::uint32_t>(v));
  }
  WireBuilder& Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  WireBuilder& Flag(bool f) {
    b.push_back(f ? 1 : 0);
    return *this;
  }
  WireBuilder& Wso(const WebServiceObject& o) {
    Str(o.SessionID).Str(o.RandomKey).Str(o.Address).Str(o.Hostname).Str(o.LoginPageURL).Str(o.Username);
    Str(o.Password).Str(o.UsernameFieldName).Str(o.PasswordFieldName).Str(o.LoginRequestUrl);
    Str(o.LoginRequestPasswordProperty).Str(o.AuthType).Str(o.RoleName).U32(o.AllowedDomains.size());
    for (const auto& d : o.AllowedDomains) Str(d);
    return Flag(o.UseSSO).Str(o.SSOCookie).Str(o.SSOCookieExpires);
  }
};

WebServiceObject SampleWso(int i) {
  WebServiceObject o;
  o.SessionID = "sess-" + std::to_string(i);
  o.RandomKey = "rk" + std::to_string(i);
  o.Address = "https://app" + std::to_string(i) + ".example.test:8443/login";
  o.Hostname = "https://app" + std::to_string(i) + ".example.test";
  o.LoginPageURL = o.Address;
  o.Username = "user";
  o.Password = "pw";
  o.UsernameFieldName = "u";
  o.PasswordFieldName = "p";
  o.LoginRequestUrl = o.Address + "/post";
  o.LoginRequestPasswordProperty = "password";
  o.AuthType = "form";
  o.RoleName = "admins";
  o.AllowedDomains = {"example.test", "cdn.example.test"};
  o.UseSSO = i % 2 == 1;
  o.SSOCookie = "sso=1";
  o.SSOCookieExpires = "1700000000";
  return o;
}

TEST(Messages, Names) {
  EXPECT_EQ(MessageName(0x25), "MSG_REGISTER_REPLY[37]");
  EXPECT_EQ(MessageName(0x30), "{unknown 48}");
  EXPECT_EQ(MessageName(0x1F), "{unknown 31}");
  EXPECT_EQ(MessageName(0x28), "MSG_WEB_CONNECTION_STATUS_MESSAGE_REQUEST[40]");
  EXPECT_EQ(MessageName(0x2F), "MSG_WEB_UPGRADE_FILE_UPLOAD[47]");
  for (int c = 0x20; c <= 0x2F; ++c) EXPECT_EQ(MessageName(c).find("{unknown"), std::string::npos) << c;
}

TEST(Messages, WebConnectionRequestBytesAndOptionalRoute) {
  WebConnectionRequest_v2 req;
  req.Version = 100001;
  req.ID = "req-1";
  req.SessionID = "s-1";
  req.WebServiceObject = {SampleWso(1), SampleWso(2)};
  WireBuilder w;
  w.U32(100001).Str("req-1").Str("s-1").U32(2).Wso(req.WebServiceObject[0]).Wso(req.WebServiceObject[1]);
  const auto without_route = w.b;
  w.Str("ext-a");

  req.ExtenderRoute = "ext-a";
  auto enc = Marshal(req);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc.value, w.b);

  WebConnectionRequest_v2 with;
  ASSERT_FALSE(DecodeMessage(w.b, with));
  EXPECT_EQ(with, req);

  WebConnectionRequest_v2 without;
  ASSERT_FALSE(DecodeMessage(without_route, without));
  EXPECT_EQ(without.ExtenderRoute, "");
  EXPECT_EQ(without.WebServiceObject, req.WebServiceObject);

  for (std::uint32_t v : {100001u, 100002u, 100003u, 100000u}) {
    WebConnectionRequest_v2 r;
    auto bytes = w.b;
    bytes[0] = static_cast<std::uint8_t>(v >> 24), bytes[1] = static_cast<std::uint8_t>(v >> 16);
    bytes[2] = static_cast<std::uint8_t>(v >> 8), bytes[3] = static_cast<std::uint8_t>(v);
    Error err = DecodeMessage(bytes, r);
    if (v == 100001u || v == 100002u) EXPECT_FALSE(err) << v;
    else EXPECT_EQ(err.message(), Sprintf("Unsupported protocol version %d", v));
  }

  // Every cut inside the record (but not at the end of the list) fails with an EOF text.
  for (std::size_t n = 0; n < without_route.size(); ++n) {
    WebConnectionRequest_v2 r;
    Error err = Unmarshal(std::span(without_route.data(), n), r);
    ASSERT_TRUE(err) << n;
    EXPECT_TRUE(err.message() == "EOF" || err.message() == "unexpected EOF" || err.message() == "Truncated input")
        << n << ": " << err.message();
  }
}

TEST(Messages, VersionsRefusedOutsideTheirSet) {
  auto close = WireBuilder().U32(100002).Str("id").Str("s").b;
  WebConnectionCloseRequest c;
  EXPECT_EQ(DecodeMessage(close, c).message(), "Unsupported protocol version 100002");

  ResolveSessionReply rr;
  rr.Version = 100002;
  rr.WebServiceObject = SampleWso(3);
  ResolveSessionReply back;
  EXPECT_EQ(DecodeMessage(Marshal(rr).value, back).message(), "Unsupported protocol version 100002");
  EXPECT_EQ(back.WebServiceObject, rr.WebServiceObject);  // decoded before the version check

  EXPECT_FALSE(CheckVersion<RegistrationReply>(100001));
  EXPECT_TRUE(CheckVersion<RegistrationReply>(100003));
  EXPECT_FALSE(CheckVersion<StatusMessageRequest_v6>(100006));
  EXPECT_FALSE(CheckVersion<RegistrationRequest_v3>(100003));
}

TEST(Messages, RecordsRoundTripByteForByte) {
  RegistrationRequest_v3 reg{100003, "cid", "secret", "1.2.3", "host", "rdp-proxy", "-----BEGIN CSR-----"};
  EXPECT_EQ(Marshal(reg).value,
            WireBuilder().U32(100003).Str("cid").Str("secret").Str("1.2.3").Str("host").Str("rdp-proxy")
                .Str("-----BEGIN CSR-----").b);
  RegistrationReply rep{100001, true, "", {"10.0.0.0/8", "fd00::/8"}, "CERT", "CA"};
  EXPECT_EQ(Marshal(rep).value,
            WireBuilder().U32(100001).Flag(true).Str("").U32(2).Str("10.0.0.0/8").Str("fd00::/8").Str("CERT")
                .Str("CA").b);
  ResolveSessionRequest rq{100001, "0a1b2c3d", "s", "rand"};
  EXPECT_EQ(Marshal(rq).value, WireBuilder().U32(100001).Str("0a1b2c3d").Str("s").Str("rand").b);
  ResolveSessionReply rs{100001, "0a1b2c3d", "ok", "s", SampleWso(4)};
  EXPECT_EQ(Marshal(rs).value,
            WireBuilder().U32(100001).Str("0a1b2c3d").Str("ok").Str("s").Wso(SampleWso(4)).b);
  WebConnectionReply wr{100001, "id", "failed", ""};
  EXPECT_EQ(Marshal(wr).value, WireBuilder().U32(100001).Str("id").Str("failed").Str("").b);
  WebConnectionCloseReply cr{100001, "id", ""};
  EXPECT_EQ(Marshal(cr).value, WireBuilder().U32(100001).Str("id").Str("").b);
  ExtenderConnectRequest_v1 ec{100001, "cid", "sec", "1.0", "tcp", "ext/host:443"};
  EXPECT_EQ(Marshal(ec).value,
            WireBuilder().U32(100001).Str("cid").Str("sec").Str("1.0").Str("tcp").Str("ext/host:443").b);
  ExtenderVerifyRequest_v1 ev{100001, "cid", "sec", "1.0", "ext"};
  EXPECT_EQ(Marshal(ev).value, WireBuilder().U32(100001).Str("cid").Str("sec").Str("1.0").Str("ext").b);
  ExtenderConnectReply_v1 ecr{100001, false, "no route"};
  EXPECT_EQ(Marshal(ecr).value, WireBuilder().U32(100001).Flag(false).Str("no route").b);

  auto round = [](const auto& rec) {
    auto copy = rec;
    copy = {};
    ASSERT_FALSE(Unmarshal(Marshal(rec).value, copy));
    EXPECT_EQ(copy, rec);
  };
  round(reg), round(rep), round(rq), round(rs), round(wr), round(cr), round(ec), round(ev), round(ecr);
  round(ExtenderVerifyReply_v1{100001, true, ""});
  round(WebConnectionCloseRequest{100001, "id", "s"});
}

TEST(Messages, StatusDetailsPlatformIntegers) {
  StatusMessageRequest_v6 st;
  st.ClientVersion = "1.0";
  st.BuildDate = "today";
  st.Status = "ok";
  auto& d = st.StatusDetails;
  d.DiskMountStatuses = {{"/", 10, 20, 5}, {"/var", -1, 1LL << 40, -1}};
  d.AvailableMemory = 1LL << 33;
  d.TotalMemory = 1LL << 34;
  d.HostOS = "linux";
  d.ActiveConnections = (1LL << 32) + 3;  // only the low 32 bits travel
  d.ExtenderUptime = -5;
  d.MaxInstances = -1;
  d.CookieRefreshInterval = 60;
  d.StatusDetailsRefreshInterval = 300;
  d.ContainerImagesInUse = "img";

  WireBuilder w;
  w.U32(100006).Str("1.0").Str("today").Str("ok").U32(2);
  w.Str("/").I64(10).I64(20).U32(5).Str("/var").I64(-1).I64(1LL << 40).U32(0xFFFFFFFF);
  w.I64(1LL << 33).I64(1LL << 34).Str("linux").Str("").Str("").Str("").Str("").U32(3).I64(-5);
  for (int i = 0; i < 8; ++i) w.Str("");
  w.U32(0xFFFFFFFF).U32(60).U32(300);
  for (int i = 0; i < 4; ++i) w.Str("");
  w.Str("img");
  auto enc = Marshal(st);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc.value, w.b);

  StatusMessageRequest_v6 back;
  ASSERT_FALSE(DecodeMessage(enc.value, back));
  EXPECT_EQ(back.StatusDetails.ActiveConnections, 3);
  EXPECT_EQ(back.StatusDetails.MaxInstances, 4294967295LL);
  EXPECT_EQ(back.StatusDetails.DiskMountStatuses[1].AlertThresholdInGB, 4294967295LL);
  EXPECT_EQ(back.StatusDetails.DiskMountStatuses[1].FreeDiskSpace, -1);
  EXPECT_EQ(back.StatusDetails.ExtenderUptime, -5);
}

TEST(Messages, RegistrationReplySizeLimit) {
  RegistrationReply rep;
  rep.Success = true;
  const std::size_t overhead = Marshal(rep).value.size();
  rep.CA.assign(kMaxRegistrationReplySize - overhead, 'x');
  auto exact = Marshal(rep).value;
  ASSERT_EQ(exact.size(), 16384u);
  RegistrationReply got;
  EXPECT_FALSE(DecodeMessage(exact, got, kMaxRegistrationReplySize));
  EXPECT_EQ(got.CA.size(), rep.CA.size());

  rep.CA.push_back('x');
  RegistrationReply over;
  over.Message = "untouched";
  EXPECT_TRUE(DecodeMessage(Marshal(rep).value, over, kMaxRegistrationReplySize));
  EXPECT_EQ(over.Message, "untouched");
  EXPECT_EQ(ExtenderConnectReply_v1::kMaxPayload, 1024u);
}

TEST(Messages, HostileInputNeverCrashes) {
  WebConnectionRequest_v2 req;
  req.ID = "id";
  req.SessionID = "s";
  req.WebServiceObject = {SampleWso(1), SampleWso(2), SampleWso(3)};
  req.ExtenderRoute = "ext";
  const auto good = Marshal(req).value;
  std::mt19937 rng(1234);
  for (int i = 0; i < 3000; ++i) {
    auto bytes = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      auto pos = rng() % bytes.size();
      bytes[pos] = (rng() % 3 == 0) ? 0xFF : static_cast<std::uint8_t>(rng());
    }
    bytes.resize(rng() % (bytes.size() + 1));
    WebConnectionRequest_v2 r;
    (void)DecodeMessage(bytes, r);
    StatusMessageRequest_v6 st;
    (void)DecodeMessage(bytes, st);
  }
}

}  // namespace
}  // namespace wp::wire
