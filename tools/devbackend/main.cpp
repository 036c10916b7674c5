// Development backend: plays the platform's backend on loopback for demos and integration
// tests. Serves the status URLs, the CA list and CRLs over HTTPS with its own API CA, the
// control WebSocket endpoints (registration, session announcements, credential
// resolution, status reports) and the extender service; an /admin/ API drives it.
//
//   devbackend --port 0 --data-dir /tmp/dev --sessions sessions.json
#include "pki.hpp"
#include "wire/messages.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <openssl/rand.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace ssl = asio::ssl;
namespace wire = wp::wire;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace devbackend {
namespace {

// Awaiting with this token yields a tuple with the error code first instead of throwing, so every
// await below checks the code itself.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Ws = websocket::stream<TlsStream>;

// Prefixes each line with the local wall-clock time; the flush keeps each line whole and in order
// with other stderr output.
template <class... A>
void Log(const char* fmt, const A&... a) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char ts[32];
  std::strftime(ts, sizeof ts, "%H:%M:%S", std::localtime(&now));
  std::cerr << ts << " devbackend: " << wp::Sprintf(fmt, a...) << "\n" << std::flush;
}

// Fills the given number of random bytes and renders them as lowercase hex, two characters per
// byte, so 12 bytes give 24 characters.
std::string RandomHex(int bytes) {
  std::vector<unsigned char> b(static_cast<std::size_t>(bytes));
  RAND_bytes(b.data(), bytes);
  std::string s;
  for (auto c : b) s += wp::Sprintf("%02x", c);
  return s;
}

// Placeholders are not secrets, but a short prefix is enough to follow them in the log.
std::string Short(const std::string& s) { return s.size() <= 6 ? s : s.substr(0, 6) + "..."; }

// Command-line settings. ha_instances above zero makes the status endpoint act like a load
// balancer over that many instances, chosen through the lb_cookie value.
struct Options {
  unsigned short port = 0;
  std::string data_dir = ".";
  std::string sessions_file;
  std::string client_id, client_secret;  // checked when set
  int ha_instances = 0;                  // 0: single instance
  std::string lb_cookie = "DEVLB";
  std::set<std::string> extenders;  // empty: every extender name is known
};

// A session as loaded from the sessions file; service defaults to rdp-proxy and decides which
// control connections it is announced on.
struct Session {
  std::string id, role, service = "rdp-proxy", extender_route;
  std::vector<wire::WebServiceObject> objects;  // Password holds the real password
};

struct ControlConn;

// All backend state; Main runs the single io_context on one thread and every coroutine runs there,
// so nothing here is locked.
struct Backend {
  Options opt;
  // api_ca signs server, the TLS certificate this backend presents; issuing signs the certificates
  // handed out at registration and the CRL.
  Issuer api_ca, server, issuing;
  std::string issuing_id = "dev-issuing-ca";
  std::unique_ptr<ssl::context> ctx;
  // sessions is keyed by id, and session_order holds each id once in first-load order for
  // announcements and the state page.
  std::map<std::string, Session> sessions;
  std::vector<std::string> session_order;
  // Control connections that have sent their first message; each is added after its registration
  // reply is queued and removed when its read loop ends.
  std::list<std::shared_ptr<ControlConn>> conns;
  int next_conn = 1;
  // Serials for issued certificates; issued records each one, so a revoke without a serial can
  // revoke them all.
  long next_serial = 1;
  std::set<long> issued, revoked;
  // Switches set through the admin API: refuse every registration, stop replying to resolve and
  // extender requests, and the status code the status endpoint returns.
  bool refuse_registration = false;
  bool stop_answering = false;
  unsigned status_code = 200;
  // Round-robin counter for assigning an instance to status requests that carry no valid
  // load-balancer cookie.
  unsigned ha_next = 0;
  json::array events;  // what the backend received, for tests and the state page

  // Keeps the 1000 newest events by dropping the oldest before appending.
  void Event(json::object o) {
    if (events.size() >= 1000) events.erase(events.begin());
    events.push_back(std::move(o));
  }
  void LoadSessions();
  void Announce(ControlConn& c, const Session& s);
  void CloseSession(ControlConn& c, const std::string& session);
};

// One control WebSocket. Outgoing frames go through a queue drained by a single writer coroutine,
// because a Beast stream allows only one write in flight at a time.
struct ControlConn : std::enable_shared_from_this<ControlConn> {
  int id = 0;
  std::string service, peer, app_id, client_id, hostname;
  std::shared_ptr<Ws> ws;
  struct Out {
    std::vector<std::uint8_t> frame;
    int close_code = 0;  // non-zero: close the connection with this code
  };
  std::deque<Out> outq;
  // True while a WriterLoop coroutine owns the queue; Push starts a writer only when this is
  // false.
  bool writing = false;
  int next_request = 1;

  // Builds the frame as the code byte, four big-endian length bytes, then the payload; a 300-byte
  // payload gives the length bytes 00 00 01 2c.
  void Send(std::uint8_t code, const std::vector<std::uint8_t>& payload) {
    Out o;
    o.frame.push_back(code);
    for (int i = 3; i >= 0; --i) o.frame.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
    o.frame.insert(o.frame.end(), payload.begin(), payload.end());
    Push(std::move(o));
  }
  template <class T>
  void SendRecord(const T& rec) {
    auto enc = wire::Marshal(rec);
    // A record that fails to encode is logged and dropped, not sent.
    if (enc.err) {
      Log("conn %d: cannot encode %s: %s", id, wire::MessageName(T::kType), enc.err.message());
      return;
    }
    Send(T::kType, enc.value);
  }
  // An Out with an empty frame and a close code tells the writer to close the stream instead of
  // writing.
  void CloseWith(int code) { Push(Out{{}, code}); }
  // Request ids count up per connection and are zero-padded to five digits: dev00001, dev00002 and
  // so on.
  std::string NextID() { return wp::Sprintf("dev%05d", next_request++); }

 private:
  void Push(Out o) {
    outq.push_back(std::move(o));
    // A running writer will reach the new entry, so a second writer must not be started.
    if (writing) return;
    writing = true;
    // The writer holds a shared_ptr to this connection, which keeps it alive after removal from
    // conns until the queue is drained.
    asio::co_spawn(ws->get_executor(), WriterLoop(shared_from_this()), asio::detached);
  }
  static asio::awaitable<void> WriterLoop(std::shared_ptr<ControlConn> self) {
    while (!self->outq.empty()) {
      Out o = std::move(self->outq.front());
      self->outq.pop_front();
      // After a close, as after a failed write, everything still queued is discarded.
      if (o.close_code) {
        co_await self->ws->async_close(websocket::close_code(static_cast<std::uint16_t>(o.close_code)), use_nothrow);
        self->outq.clear();
        break;
      }
      auto [ec, n] = co_await self->ws->async_write(asio::buffer(o.frame), use_nothrow);
      if (ec) {
        self->outq.clear();
        break;
      }
    }
    // Cleared only once the queue is empty or discarded, so a Push made during an await is picked
    // up by this loop instead of starting a second writer.
    self->writing = false;
  }
};

// Returns the string value at key, or an empty string when the key is missing or not a string.
std::string JStr(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Replaces all sessions from the file; with no file configured the backend has none. Malformed
// JSON or a wrong type throws from json::parse or an as_ call, which aborts startup or turns
// /admin/reload into a 400.
void Backend::LoadSessions() {
  sessions.clear();
  session_order.clear();
  if (opt.sessions_file.empty()) return;
  std::ifstream in(opt.sessions_file);
  if (!in) throw std::runtime_error("cannot read sessions file " + opt.sessions_file);
  std::stringstream ss;
  ss << in.rdbuf();
  json::value root = json::parse(ss.str());
  // The file may hold a bare array or an object with a sessions array.
  const json::array& list = root.is_array() ? root.as_array() : root.at("sessions").as_array();
  for (const auto& item : list) {
    const auto& o = item.as_object();
    Session s;
    s.id = JStr(o, "session_id");
    s.role = JStr(o, "role");
    if (auto svc = JStr(o, "service"); !svc.empty()) s.service = svc;
    s.extender_route = JStr(o, "extender_route");
    if (auto* objs = o.if_contains("web_service_objects")) {
      for (const auto& wv : objs->as_array()) {
        const auto& w = wv.as_object();
        wire::WebServiceObject x;
        x.SessionID = s.id;
        x.RandomKey = JStr(w, "random_key");
        // A target without a random key gets a fresh placeholder, PH followed by 24 hex
        // characters, which changes on every load.
        if (x.RandomKey.empty()) x.RandomKey = "PH" + RandomHex(12);
        x.Address = JStr(w, "address");
        x.LoginPageURL = JStr(w, "login_page_url");
        x.Username = JStr(w, "username");
        x.Password = JStr(w, "password");
        x.UsernameFieldName = JStr(w, "username_field_name");
        x.PasswordFieldName = JStr(w, "password_field_name");
        x.LoginRequestUrl = JStr(w, "login_request_url");
        x.LoginRequestPasswordProperty = JStr(w, "login_request_password_property");
        x.AuthType = JStr(w, "auth_type");
        x.RoleName = JStr(w, "role_name");
        // Targets inherit the session's role unless they name their own.
        if (x.RoleName.empty()) x.RoleName = s.role;
        if (auto* d = w.if_contains("allowed_domains"))
          for (const auto& e : d->as_array()) x.AllowedDomains.emplace_back(e.as_string());
        if (auto* u = w.if_contains("use_sso"); u && u->is_bool()) x.UseSSO = u->as_bool();
        x.SSOCookie = JStr(w, "sso_cookie");
        x.SSOCookieExpires = JStr(w, "sso_cookie_expires");
        s.objects.push_back(std::move(x));
      }
    }
    // An entry with an empty id aborts the whole load; sessions stored before it stay, because the
    // maps were already cleared and refilled up to that point.
    if (s.id.empty()) throw std::runtime_error("a session without session_id");
    // A repeated id keeps its first place in the order, while its contents are replaced by the
    // later entry.
    if (!sessions.count(s.id)) session_order.push_back(s.id);
    sessions[s.id] = std::move(s);
  }
  Log("loaded %d sessions from %s", sessions.size(), opt.sessions_file);
}

void Backend::Announce(ControlConn& c, const Session& s) {
  wire::WebConnectionRequest_v2 req;
  req.ID = c.NextID();
  req.SessionID = s.id;
  req.ExtenderRoute = s.extender_route;
  // o is a copy, so putting the placeholder in Password leaves the stored session untouched for
  // resolve replies.
  for (auto o : s.objects) {
    o.Password = o.RandomKey;  // the browser side only ever sees the placeholder
    req.WebServiceObject.push_back(std::move(o));
  }
  Log("conn %d: announcing session %s (role %s, %d targets, extender route %q) as request %s", c.id, s.id, s.role,
      s.objects.size(), s.extender_route, req.ID);
  c.SendRecord(req);
}

void Backend::CloseSession(ControlConn& c, const std::string& session) {
  wire::WebConnectionCloseRequest req;
  req.ID = c.NextID();
  req.SessionID = session;
  Log("conn %d: closing session %s as request %s", c.id, session, req.ID);
  c.SendRecord(req);
}

// --- HTTP ----------------------------------------------------------------------------

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Every reply echoes the request's HTTP version and keep-alive setting, and prepare_payload sets
// Content-Length from the body.
Response Reply(const Request& req, http::status st, std::string body, std::string type = "application/json") {
  Response res{st, req.version()};
  res.set(http::field::server, "devbackend");
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Scans every Cookie header for name=value pairs separated by semicolons, skipping leading spaces,
// and returns the first match or an empty string. For "a=1; DEVLB=app-2" and the name DEVLB it
// returns app-2.
std::string CookieValue(const Request& req, const std::string& name) {
  auto range = req.equal_range(http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto semi = v.find(';');
      auto part = v.substr(0, semi);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      // Comparing the name plus '=' keeps a cookie whose name merely starts with the wanted one
      // from matching.
      if (part.substr(0, name.size() + 1) == name + "=") return std::string(part.substr(name.size() + 1));
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
  return "";
}

// Finds the first query parameter with this key; a missing key and an empty value both give an
// empty string.
std::string QueryParam(const boost::urls::url_view& u, const std::string& key) {
  auto it = u.params().find(key);
  return it == u.params().end() ? std::string() : std::string((*it).value);
}

json::object ConnJson(const ControlConn& c) {
  return {{"id", c.id}, {"service", c.service}, {"peer", c.peer}, {"app_id", c.app_id},
          {"client_id", c.client_id}, {"hostname", c.hostname}};
}

// Serves the /admin/ paths. state answers any method, and every other path requires POST. count in
// the reply tells how many items the action touched.
Response HandleAdmin(Backend& b, const Request& req, const boost::urls::url_view& u) {
  std::string path(u.path());
  std::string on = QueryParam(u, "on");
  // When on is absent the switch is turned on; any value other than 1 or true turns it off.
  bool flag = on.empty() || on == "1" || on == "true";
  std::string session = QueryParam(u, "session");
  std::string service = QueryParam(u, "service");
  // Collects the connections whose service matches the service parameter, or all of them when it
  // is absent.
  auto targets = [&] {
    std::vector<std::shared_ptr<ControlConn>> out;
    for (auto& c : b.conns)
      if (service.empty() || c->service == service) out.push_back(c);
    return out;
  };
  if (path == "/admin/state") {
    json::array conns, sessions;
    for (auto& c : b.conns) conns.push_back(ConnJson(*c));
    for (auto& id : b.session_order) sessions.push_back(json::value(id));
    json::array issued, revoked;
    for (long s : b.issued) issued.push_back(s);
    for (long s : b.revoked) revoked.push_back(s);
    json::object st{{"connections", conns}, {"sessions", sessions}, {"issued_serials", issued},
                    {"revoked_serials", revoked}, {"refuse_registration", b.refuse_registration},
                    {"stop_answering", b.stop_answering}, {"status_code", b.status_code}, {"events", b.events}};
    return Reply(req, http::status::ok, json::serialize(st));
  }
  if (req.method() != http::verb::post) return Reply(req, http::status::method_not_allowed, "{}");
  int count = 0;
  if (path == "/admin/announce" || path == "/admin/close") {
    for (auto& c : targets()) {
      for (auto& id : b.session_order) {
        const Session& s = b.sessions[id];
        // With a session parameter, only that session is sent, to every target connection whatever
        // its service; without one, each connection gets the sessions of its own service.
        if (!session.empty() ? s.id != session : s.service != c->service) continue;
        if (path == "/admin/announce") b.Announce(*c, s);
        else b.CloseSession(*c, s.id);
        ++count;
      }
      // Closing an id that is not loaded still sends one close request to each target connection.
      if (path == "/admin/close" && !session.empty() && !b.sessions.count(session)) {
        b.CloseSession(*c, session);
        ++count;
      }
    }
  } else if (path == "/admin/reload") {
    // A bad file throws after the sessions were cleared, and HandleHttp turns the throw into a
    // 400.
    b.LoadSessions();
    count = static_cast<int>(b.sessions.size());
  } else if (path == "/admin/refuse-registration") {
    b.refuse_registration = flag;
  } else if (path == "/admin/stop-answering") {
    b.stop_answering = flag;
  } else if (path == "/admin/status-code") {
    // A missing code resets the status to 200; a non-number makes stoi throw, which becomes a 400.
    b.status_code = static_cast<unsigned>(std::stoi(QueryParam(u, "code").empty() ? "200" : QueryParam(u, "code")));
  } else if (path == "/admin/disconnect") {
    // Disconnect defaults to close code 1000, and the close is queued behind any frames already
    // waiting.
    int code = QueryParam(u, "code").empty() ? 1000 : std::stoi(QueryParam(u, "code"));
    for (auto& c : targets()) {
      c->CloseWith(code);
      ++count;
    }
  } else if (path == "/admin/revoke") {
    std::string serial = QueryParam(u, "serial");
    // Without a serial, every issued serial is revoked; the count is the total revoked so far, not
    // the number just added.
    if (serial.empty()) b.revoked.insert(b.issued.begin(), b.issued.end());
    else b.revoked.insert(std::stol(serial));
    count = static_cast<int>(b.revoked.size());
  } else {
    return Reply(req, http::status::not_found, "{\"error\":\"unknown admin path\"}");
  }
  Log("admin: %s %s (%d)", path, std::string(u.encoded_query()), count);
  return Reply(req, http::status::ok, json::serialize(json::object{{"ok", true}, {"count", count}}));
}

// Routes one plain HTTPS request: admin paths, the status endpoint under any prefix, the CA list,
// and the issuing CA's CRL; anything else gets 404. Exceptions from admin handling become a 400
// with the message as JSON.
Response HandleHttp(Backend& b, const Request& req) {
  auto parsed = boost::urls::parse_origin_form(req.target());
  if (!parsed) return Reply(req, http::status::bad_request, "{}");
  std::string path(parsed->path());
  // rfind with position 0 only matches at the start, so this is a prefix test.
  if (path.rfind("/admin/", 0) == 0) {
    try {
      return HandleAdmin(b, req, *parsed);
    } catch (const std::exception& e) {
      return Reply(req, http::status::bad_request, json::serialize(json::object{{"error", e.what()}}));
    }
  }
  // Matches any path that ends in /api/v1/status with something before it:
  // /rdp-proxy/api/v1/status qualifies, but the bare 14-character /api/v1/status does not.
  if (path.size() > 14 && path.substr(path.size() - 14) == "/api/v1/status") {
    std::string app = "dev-1";
    std::string set_cookie;
    if (b.opt.ha_instances > 0) {
      app = CookieValue(req, b.opt.lb_cookie);
      int n = 0;
      if (app.rfind("app-", 0) == 0) n = std::atoi(app.c_str() + 4);
      if (n < 1 || n > b.opt.ha_instances) {  // no or unknown cookie: the balancer picks one
        // With 3 instances, requests without a cookie get app-1, app-2, app-3, app-1 in turn; a
        // valid app-2 cookie is kept, and no Set-Cookie is sent.
        n = static_cast<int>(b.ha_next++ % static_cast<unsigned>(b.opt.ha_instances)) + 1;
        app = "app-" + std::to_string(n);
        set_cookie = b.opt.lb_cookie + "=" + app + "; Path=/";
      }
    }
    // A status code below 300 reports ok in the body; the same code is the HTTP status, so
    // /admin/status-code drives both.
    json::object body{{"version", "dev"}, {"status", b.status_code < 300 ? "ok" : "unavailable"},
                      {"status_message", ""}, {"status_details", json::array()}, {"app_id", app}};
    auto res = Reply(req, static_cast<http::status>(b.status_code), json::serialize(body));
    if (!set_cookie.empty()) res.set(http::field::set_cookie, set_cookie);
    return res;
  }
  const std::string cas = "/authorizer/api/v1/icap/cas";
  if (path == cas || path == cas + "/") {
    auto der = CertDer(b.issuing.cert.get());
    // encoded_size gives the padded base64 length; encode returns the count of characters written,
    // and the string is trimmed to it.
    std::string b64(beast::detail::base64::encoded_size(der.size()), '\0');
    b64.resize(beast::detail::base64::encode(b64.data(), der.data(), der.size()));
    json::array list{json::object{{"id", b.issuing_id}, {"group_id", "dev"}, {"type", "ssh-rsa"}, {"size", 2048},
                                  {"public_key", ""}, {"public_key_string", ""}, {"x509_certificate", b64}}};
    return Reply(req, http::status::ok, json::serialize(list));
  }
  // The CRL is rebuilt on every request from the current revoked set and served as raw DER.
  if (path == cas + "/" + b.issuing_id + "/crl") {
    auto der = MakeCrl(b.issuing, b.revoked);
    return Reply(req, http::status::ok, std::string(der.begin(), der.end()), "application/pkix-crl");
  }
  return Reply(req, http::status::not_found, "{\"error\":\"not found\"}");
}

// --- Control and extender WebSockets ---------------------------------------------------

struct Frame {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> payload;
};

// Splits one control frame; false when the header or payload is short.
bool ParseFrame(const beast::flat_buffer& buf, Frame& f) {
  // buf holds one whole WebSocket message in a flat_buffer, so its data is one contiguous block.
  auto data = static_cast<const std::uint8_t*>(buf.data().data());
  std::size_t n = buf.size();
  if (n < 5) return false;
  // Big-endian length: the bytes 00 00 01 2c give 300.
  std::uint32_t len = (std::uint32_t(data[1]) << 24) | (std::uint32_t(data[2]) << 16) | (std::uint32_t(data[3]) << 8) | data[4];
  // Comparing against n - 5 (never negative once n is at least 5) avoids adding to len; bytes
  // beyond the declared length are ignored.
  if (len > n - 5) return false;
  f.code = data[0];
  f.payload.assign(data + 5, data + 5 + len);
  return true;
}

// Reads one WebSocket message and splits it into a frame; on failure err holds the stream error or
// a fixed malformed-message text, and callers then end the connection.
asio::awaitable<bool> ReadFrame(Ws& ws, Frame& f, std::string& err) {
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws.async_read(buf, use_nothrow);
  if (ec) {
    err = ec.message();
    co_return false;
  }
  // Text messages are rejected the same way as short frames.
  if (!ws.got_binary() || !ParseFrame(buf, f)) {
    err = "malformed control message";
    co_return false;
  }
  co_return true;
}

// Builds exactly one registration reply. A wrong first message, an undecodable payload, an admin
// refusal, a credential mismatch, or a signing error gives Success false with a message.
// Credentials are only checked where Options set them.
void HandleRegistration(Backend& b, ControlConn& c, const Frame& f) {
  wire::RegistrationReply rep;
  wire::RegistrationRequest_v3 reg;
  if (f.code != wire::MSG_REGISTER) {
    rep.Message = "expected registration";
  } else if (wp::Error err = wire::DecodeMessage(f.payload, reg)) {
    rep.Message = "bad registration: " + err.message();
  } else {
    c.client_id = reg.ClientID;
    c.hostname = reg.Hostname;
    Log("conn %d: registration from client_id %q host %q version %q protocol %q, csr %s", c.id, reg.ClientID,
        reg.Hostname, reg.ClientVersion, reg.Protocol, reg.CSR.empty() ? "none" : "present");
    if (b.refuse_registration) {
      rep.Message = "registration refused";
    } else if ((!b.opt.client_id.empty() && reg.ClientID != b.opt.client_id) ||
               (!b.opt.client_secret.empty() && reg.ClientSecret != b.opt.client_secret)) {
      rep.Message = "invalid client credentials";
    } else {
      rep.Success = true;
      rep.Subnets = {"127.0.0.0/8", "::1/128"};
      // Without a CSR, a successful reply carries the subnets but no certificate.
      if (!reg.CSR.empty()) {
        try {
          std::string subject;
          // The serial is used up even when signing fails, so serials can skip but never repeat.
          long serial = b.next_serial++;
          auto cert = SignRequest(b.issuing, reg.CSR, serial, 365, &subject);
          rep.Cert = CertPem(cert.get());
          rep.CA = CertPem(b.issuing.cert.get());
          b.issued.insert(serial);
          Log("conn %d: issued certificate serial %d for %s", c.id, serial, subject);
        } catch (const std::exception& e) {
          rep.Success = false;
          rep.Message = std::string("invalid certificate request: ") + e.what();
        }
      }
    }
  }
  if (!rep.Success) Log("conn %d: registration refused: %s", c.id, rep.Message);
  // The event is recorded for every outcome; when decoding failed, reg keeps its default fields.
  b.Event({{"conn", c.id}, {"type", "register"}, {"success", rep.Success}, {"client_id", reg.ClientID},
           {"protocol", reg.Protocol}, {"csr", !reg.CSR.empty()}});
  c.SendRecord(rep);
}

// Handles messages after registration. Replies to announcements and close requests are only logged
// and recorded, even when their payload fails to decode.
void HandleControlMessage(Backend& b, ControlConn& c, const Frame& f) {
  switch (f.code) {
    case wire::MSG_WEB_CONNECTION_REPLY: {
      wire::WebConnectionReply r;
      wp::Error err = wire::DecodeMessage(f.payload, r);
      Log("conn %d: web connection reply id %s status %q%s", c.id, r.ID, r.Status, err ? " (" + err.message() + ")" : "");
      b.Event({{"conn", c.id}, {"type", "web_connection_reply"}, {"id", r.ID}, {"status", r.Status}});
      return;
    }
    case wire::MSG_WEB_CONNECTION_CLOSE_REPLY: {
      wire::WebConnectionCloseReply r;
      wp::Error err = wire::DecodeMessage(f.payload, r);
      Log("conn %d: web connection close reply id %s status %q%s", c.id, r.ID, r.Status,
          err ? " (" + err.message() + ")" : "");
      b.Event({{"conn", c.id}, {"type", "web_connection_close_reply"}, {"id", r.ID}, {"status", r.Status}});
      return;
    }
    case wire::MSG_RESOLVE_SESSION: {
      wire::ResolveSessionRequest r;
      if (wp::Error err = wire::DecodeMessage(f.payload, r)) {
        Log("conn %d: bad resolve request: %s", c.id, err.message());
        return;
      }
      Log("conn %d: resolve request id %s session %s placeholder %s", c.id, r.ID, r.SessionID, Short(r.Rand));
      b.Event({{"conn", c.id}, {"type", "resolve"}, {"id", r.ID}, {"session", r.SessionID}});
      // While stop_answering is set, the request is still logged and recorded but gets no reply.
      if (b.stop_answering) {
        Log("conn %d: not answering resolve request %s", c.id, r.ID);
        return;
      }
      wire::ResolveSessionReply rep;
      rep.ID = r.ID;
      rep.SessionID = r.SessionID;
      // The reply defaults to not found with the requested placeholder echoed; a match needs both
      // the session id and the placeholder.
      rep.Status = "not found";
      rep.WebServiceObject.RandomKey = r.Rand;
      if (auto it = b.sessions.find(r.SessionID); it != b.sessions.end()) {
        for (const auto& o : it->second.objects)
          if (o.RandomKey == r.Rand) {
            rep.WebServiceObject = o;  // carries the real password
            rep.Status = "ok";
            break;
          }
      }
      Log("conn %d: resolve reply id %s: %s", c.id, r.ID, rep.Status);
      c.SendRecord(rep);
      return;
    }
    // Status reports are logged and recorded for the state page; no reply is sent.
    case wire::MSG_WEB_CONNECTION_STATUS_MESSAGE_REQUEST: {
      wire::StatusMessageRequest_v6 r;
      if (wp::Error err = wire::DecodeMessage(f.payload, r)) {
        Log("conn %d: bad status report: %s", c.id, err.message());
        return;
      }
      const auto& d = r.StatusDetails;
      Log("conn %d: status report %q version %s host %s (%s, %s), memory %d/%d, %d mounts, uptime %ds, rdp proxies %q",
          c.id, r.Status, r.ClientVersion, d.HostName, d.HostOS, d.HostArch, d.AvailableMemory, d.TotalMemory,
          d.DiskMountStatuses.size(), d.ExtenderUptime, d.RDPProxies);
      json::array mounts;
      for (const auto& m : d.DiskMountStatuses)
        mounts.push_back(json::object{{"path", m.Path}, {"free_disk_space", m.FreeDiskSpace},
                                      {"total_disk_space", m.TotalDiskSpace},
                                      {"alert_threshold_in_gb", m.AlertThresholdInGB}});
      b.Event({{"conn", c.id}, {"type", "status"}, {"status", r.Status}, {"client_version", r.ClientVersion},
               {"host_name", d.HostName}, {"host_os", d.HostOS}, {"rdp_proxies", d.RDPProxies},
               {"max_instances", d.MaxInstances}, {"cookie_refresh_interval", d.CookieRefreshInterval},
               {"status_details_refresh_interval", d.StatusDetailsRefreshInterval}, {"mounts", mounts}});
      return;
    }
    default:
      // Unknown codes are logged and otherwise ignored; the connection stays open.
      Log("conn %d: unexpected message %s", c.id, wire::MessageName(f.code));
  }
}

// The first frame must be a registration, and its reply is queued whether or not it succeeded. The
// connection is then listed, gets every session of its service announced, and reads until the
// stream fails. If the first read fails, nothing is replied and the connection is never listed.
asio::awaitable<void> ServeControl(Backend& b, std::shared_ptr<Ws> ws, std::string service, std::string peer,
                                   std::string app_id) {
  auto c = std::make_shared<ControlConn>();
  c->id = b.next_conn++;
  c->service = std::move(service);
  c->peer = std::move(peer);
  c->app_id = std::move(app_id);
  c->ws = ws;
  Log("conn %d: control connection for %s from %s%s", c->id, c->service, c->peer,
      c->app_id.empty() ? "" : " instance " + c->app_id);
  Frame f;
  std::string err;
  if (!co_await ReadFrame(*ws, f, err)) {
    Log("conn %d: no registration: %s", c->id, err);
    co_return;
  }
  HandleRegistration(b, *c, f);
  // Listed only after the reply is queued, so announcements queue behind the registration reply;
  // admin actions can reach the connection from here on.
  b.conns.push_back(c);
  for (auto& id : b.session_order)
    if (b.sessions[id].service == c->service) b.Announce(*c, b.sessions[id]);
  while (co_await ReadFrame(*ws, f, err)) HandleControlMessage(b, *c, f);
  Log("conn %d: control connection ended: %s", c->id, err);
  b.Event({{"conn", c->id}, {"type", "disconnect"}, {"reason", err}});
  // Removal drops the list's reference; the writer coroutine may hold another until its queue
  // drains.
  b.conns.remove(c);
}

// Copies each WebSocket message to the TCP socket and each socket read back as one WebSocket
// message, until either direction fails.
asio::awaitable<void> Relay(std::shared_ptr<Ws> ws, tcp::socket sock) {
  using namespace asio::experimental::awaitable_operators;
  auto up = [&]() -> asio::awaitable<void> {
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      auto [ec, n] = co_await ws->async_read(buf, use_nothrow);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(sock, buf.data(), use_nothrow);
      if (wec) break;
    }
  };
  auto down = [&]() -> asio::awaitable<void> {
    std::vector<char> buf(16384);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
      auto [wec, wn] = co_await ws->async_write(asio::buffer(buf.data(), n), use_nothrow);
      if (wec) break;
    }
  };
  // The || operator waits for the first direction to finish and cancels the other, so one side
  // ending stops the tunnel.
  co_await (up() || down());
  boost::system::error_code ignored;
  // The socket is closed before the WebSocket close frame goes out; errors from both are ignored.
  sock.close(ignored);
  co_await ws->async_close(websocket::close_code::normal, use_nothrow);
}

// Only literal loopback names are accepted; the answer does not depend on any name lookup.
bool IsLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
}

// Handles one request per extender-service connection. A verify request gets a reply and a normal
// close. A connect request dials the target and, on success, turns the connection into a tunnel.
// Any other first message ends it without a reply.
asio::awaitable<void> ServeExtender(Backend& b, std::shared_ptr<Ws> ws, std::string peer) {
  Frame f;
  std::string err;
  if (!co_await ReadFrame(*ws, f, err)) {
    Log("extender: %s: %s", peer, err);
    co_return;
  }
  auto known = [&](const std::string& name) { return b.opt.extenders.empty() || b.opt.extenders.count(name) > 0; };
  // Frames a record the same way ControlConn::Send does, but writes it straight to the stream,
  // which no other writer shares.
  auto send = [&](std::uint8_t code, const auto& rec) -> asio::awaitable<bool> {
    auto enc = wire::Marshal(rec).value;
    std::vector<std::uint8_t> frame{code};
    for (int i = 3; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(enc.size() >> (8 * i)));
    frame.insert(frame.end(), enc.begin(), enc.end());
    auto [ec, n] = co_await ws->async_write(asio::buffer(frame), use_nothrow);
    co_return !ec;
  };
  if (f.code == wire::MSG_EXTENDER_VERIFY) {
    wire::ExtenderVerifyRequest_v1 r;
    wire::ExtenderVerifyReply_v1 rep;
    if (wp::Error e = wire::DecodeMessage(f.payload, r)) rep.Message = e.message();
    else if (!known(r.Extender)) rep.Message = "extender " + r.Extender + " is not connected";
    else rep.Success = true;
    Log("extender: verify %q from client_id %q: %s", r.Extender, r.ClientID, rep.Success ? "connected" : rep.Message);
    b.Event({{"type", "extender_verify"}, {"extender", r.Extender}, {"success", rep.Success}});
    // With stop_answering set, the event is still recorded, but neither a reply nor a close is
    // sent.
    if (b.stop_answering) co_return;
    co_await send(wire::MSG_EXTENDER_VERIFY_REPLY, rep);
    co_await ws->async_close(websocket::close_code::normal, use_nothrow);
    co_return;
  }
  if (f.code != wire::MSG_EXTENDER_CONNECT) {
    Log("extender: unexpected message %s", wire::MessageName(f.code));
    co_return;
  }
  wire::ExtenderConnectRequest_v1 r;
  wire::ExtenderConnectReply_v1 rep;
  tcp::socket sock(ws->get_executor());
  if (wp::Error e = wire::DecodeMessage(f.payload, r)) {
    rep.Message = e.message();
  } else {
    // Address has the form extender/host:port, and without a slash the extender name is empty. For
    // example, "edge1/[::1]:3389" gives extender edge1, host ::1 and port 3389.
    auto slash = r.Address.find('/');
    std::string ext = slash == std::string::npos ? "" : r.Address.substr(0, slash);
    std::string target = slash == std::string::npos ? r.Address : r.Address.substr(slash + 1);
    // rfind takes the last colon, so a bracketed IPv6 host keeps its inner colons.
    auto colon = target.rfind(':');
    std::string host = colon == std::string::npos ? target : target.substr(0, colon);
    std::string port = colon == std::string::npos ? "" : target.substr(colon + 1);
    // Strips the first and last character when the host starts with a bracket.
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (!known(ext)) {
      rep.Message = "extender " + ext + " is not connected";
    } else if (!IsLoopbackHost(host) || port.empty()) {
      rep.Message = "target " + target + " is not reachable from this extender";  // loopback only
    } else {
      tcp::resolver res(ws->get_executor());
      // A named value: GCC 12 mishandles temporaries inside co_await expressions.
      const std::string dial_host = host == "localhost" ? std::string("127.0.0.1") : host;
      auto [rec, eps] = co_await res.async_resolve(dial_host, port, use_nothrow);
      if (!rec) {
        auto [cec, ep] = co_await asio::async_connect(sock, eps, use_nothrow);
        if (!cec) rep.Success = true;
        else rep.Message = "dial " + target + ": " + cec.message();
      } else {
        rep.Message = "resolve " + target + ": " + rec.message();
      }
    }
    Log("extender: connect %s %s from client_id %q: %s", r.Network, r.Address, r.ClientID,
        rep.Success ? "tunnel open" : rep.Message);
  }
  // The event is recorded even when the request failed to decode.
  b.Event({{"type", "extender_connect"}, {"address", r.Address}, {"success", rep.Success}});
  if (b.stop_answering) co_return;
  // Relaying starts only when the reply was written and the dial succeeded; otherwise the
  // coroutine ends and sock is destroyed with it.
  if (!co_await send(wire::MSG_EXTENDER_CONNECT_REPLY, rep) || !rep.Success) co_return;
  co_await Relay(ws, std::move(sock));
  Log("extender: tunnel to %s closed", r.Address);
}

// Accepts the upgrade on the request already read, then routes on its target. Any target
// containing extender-service goes to the extender handler, one containing rdp-mitm to a control
// connection for that service, and everything else to rdp-proxy.
asio::awaitable<void> ServeWebSocket(Backend& b, std::shared_ptr<Ws> ws, Request req, std::string peer) {
  // Beast's suggested server timeouts cover the handshake and idle connections, since the TCP
  // deadline was cleared before the upgrade.
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // A message over 4 MiB fails the read, and that ends the connection.
  ws->read_message_max(4 << 20);
  // Every outgoing message is binary, as the framed control protocol requires.
  ws->binary(true);
  auto [ec] = co_await ws->async_accept(req, use_nothrow);
  if (ec) {
    Log("websocket handshake from %s failed: %s", peer, ec.message());
    co_return;
  }
  std::string target(req.target());
  // The instance cookie is only recorded when HA simulation is on.
  std::string app_id = b.opt.ha_instances > 0 ? CookieValue(req, b.opt.lb_cookie) : "";
  if (target.find("extender-service") != std::string::npos) co_await ServeExtender(b, ws, peer);
  else {
    std::string service = target.find("rdp-mitm") != std::string::npos ? "rdp-mitm" : "rdp-proxy";
    co_await ServeControl(b, ws, service, peer, app_id);
  }
}

// Handles one TCP connection: a TLS handshake with a 30 s deadline, then HTTP requests with 60 s
// each. It stops when the client closes, on an error, after a reply without keep-alive, or when a
// WebSocket upgrade takes over the stream.
asio::awaitable<void> ServeConnection(Backend& b, tcp::socket sock) {
  boost::system::error_code pec;
  auto rep = sock.remote_endpoint(pec);
  std::string peer = pec ? "?" : rep.address().to_string() + ":" + std::to_string(rep.port());
  TlsStream tls(std::move(sock), *b.ctx);
  beast::get_lowest_layer(tls).expires_after(30s);
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::server, use_nothrow);
  if (hec) {
    Log("TLS handshake from %s failed: %s", peer, hec.message());
    co_return;
  }
  // The buffer lives outside the loop, so bytes read past one request are kept for the next
  // pipelined one.
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // Request bodies are capped at 1 MiB.
    parser.body_limit(1 << 20);
    beast::get_lowest_layer(tls).expires_after(60s);
    auto [rec, n] = co_await http::async_read(tls, buf, parser, use_nothrow);
    if (rec) co_return;
    Request req = parser.release();
    if (websocket::is_upgrade(req)) {
      // The TCP deadline is cleared so it cannot cut off the WebSocket, which uses its own
      // timeouts.
      beast::get_lowest_layer(tls).expires_never();
      // The TLS stream moves into the WebSocket and tls is not used after that, hence the
      // immediate return.
      auto ws = std::make_shared<Ws>(std::move(tls));
      co_await ServeWebSocket(b, ws, std::move(req), peer);
      co_return;
    }
    Response res = HandleHttp(b, req);
    // Admin requests are not logged here because HandleAdmin logs them itself.
    if (std::string(req.target()).rfind("/admin/", 0) != 0)
      Log("http %s %s -> %d", std::string(req.method_string()), std::string(req.target()), res.result_int());
    auto [wec, wn] = co_await http::async_write(tls, res, use_nothrow);
    if (wec || !res.keep_alive()) break;
  }
  // A short deadline bounds the TLS shutdown, whose result is ignored.
  beast::get_lowest_layer(tls).expires_after(5s);
  co_await tls.async_shutdown(use_nothrow);
}

// Accept errors other than cancellation are skipped, and accepting goes on. Each connection runs
// as its own coroutine, and a std::exception escaping one is logged without affecting the others.
asio::awaitable<void> Accept(Backend& b, tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(use_nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acc.get_executor(), ServeConnection(b, std::move(sock)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        Log("connection failed: %s", x.what());
      }
    });
  }
}

// Truncates and writes the file, throwing if the stream has failed.
void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

void Usage() {
  std::cerr << "usage: devbackend [--port N] [--data-dir DIR] [--sessions FILE] [--client-id ID]\n"
               "                  [--client-secret SECRET] [--ha-instances N] [--lb-cookie NAME]\n"
               "                  [--extenders a,b]\n";
}

int Main(int argc, char** argv) {
  Backend b;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string v;
    // Both --name=value and --name value are accepted; only --help and -h take no value.
    if (auto eq = a.find('='); eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (a != "--help" && a != "-h") {
      // A flag missing its value prints the usage and exits with status 2.
      if (i + 1 >= argc) {
        Usage();
        return 2;
      }
      v = argv[++i];
    }
    while (a.size() > 1 && a[0] == '-' && a[1] == '-') a.erase(0, 1);
    // The dashes were trimmed to one, so --port, ---port and -port all arrive here as -port, while
    // a plain -h stays -h.
    if (a == "-port") b.opt.port = static_cast<unsigned short>(std::stoi(v));
    else if (a == "-data-dir") b.opt.data_dir = v;
    else if (a == "-sessions") b.opt.sessions_file = v;
    else if (a == "-client-id") b.opt.client_id = v;
    else if (a == "-client-secret") b.opt.client_secret = v;
    else if (a == "-ha-instances") b.opt.ha_instances = std::stoi(v);
    else if (a == "-lb-cookie") b.opt.lb_cookie = v;
    else if (a == "-extenders") {
      std::stringstream ss(v);
      // Names are comma-separated; empty items from doubled or trailing commas are skipped.
      for (std::string x; std::getline(ss, x, ',');)
        if (!x.empty()) b.opt.extenders.insert(x);
    } else {
      // Unknown flags exit with 2; the help flags print the usage and exit with 0.
      Usage();
      return a == "-help" || a == "-h" ? 0 : 2;
    }
  }
  // Sessions load before the data directory is created, so a bad sessions file stops startup
  // before anything is written.
  b.LoadSessions();
  std::filesystem::create_directories(b.opt.data_dir);
  std::filesystem::path dir(b.opt.data_dir);

  // Both CAs persist in the data directory, so that a web proxy configured with the API CA
  // and enrolled by the issuing CA keeps working across restarts.
  b.api_ca = LoadOrMakeCA((dir / "api-ca.pem").string(), (dir / "api-ca.key").string(), "devbackend API CA");
  // The server certificate is derived from the API CA and is not read from the data directory.
  b.server = MakeServerCert(b.api_ca);
  b.issuing = LoadOrMakeCA((dir / "issuing-ca.pem").string(), (dir / "issuing-ca.key").string(),
                           "devbackend issuing CA");
  const std::string api_ca_pem = CertPem(b.api_ca.cert.get());
  // Serials must not repeat across runs: revocations refer to them.
  b.next_serial = static_cast<long>(std::time(nullptr)) * 100;

  b.ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  // Only TLS 1.2 and later remain: SSLv2, SSLv3, TLS 1.0 and TLS 1.1 are disabled.
  b.ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  // The chain presents the server certificate followed by the API CA.
  const std::string chain = CertPem(b.server.cert.get()) + api_ca_pem;
  const std::string key = KeyPem(b.server.key.get());
  b.ctx->use_certificate_chain(asio::buffer(chain));
  b.ctx->use_private_key(asio::buffer(key), ssl::context::pem);

  asio::io_context ioc;
  // With port 0 the OS picks the port; it is read back and written to the port file.
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), b.opt.port));
  const unsigned port = acc.local_endpoint().port();
  const std::string base = wp::Sprintf("https://127.0.0.1:%d", port);
  const std::string wsbase = wp::Sprintf("wss://127.0.0.1:%d", port);
  WriteFile(dir / "port", std::to_string(port) + "\n");
  // A settings fragment for the web proxy that points it at this backend.
  WriteFile(dir / "web-proxy-backend.toml",
            wp::Sprintf("corvel_public_endpoint = \"%s\"\n"
                        "corvel_rdp_proxy_enabled = true\n"
                        "corvel_instance_rdp_proxy_endpoint = \"%s/rdp-proxy/api/v1/ws/icap\"\n"
                        "corvel_instance_rdp_mitm_endpoint = \"%s/rdp-mitm/api/v1/ws/icap\"\n"
                        "corvel_instance_extender_service_endpoint = \"%s/extender-service/api/v1/ws/icap\"\n"
                        "known_lb_cookies = \"%s\"\n"
                        "API_CA_CRT = '''\n%s'''\n",
                        base, wsbase, wsbase, wsbase, b.opt.lb_cookie, api_ca_pem));
  Log("listening on %s (API CA in %s)", base, (dir / "api-ca.pem").string());
  std::cout << "devbackend listening on " << base << std::endl;

  // A signal stops the io_context, abandoning open connections without closing them.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    Log("stopping");
    ioc.stop();
  });
  asio::co_spawn(ioc, Accept(b, acc), asio::detached);
  // run is called on this thread only, so every handler and all Backend state stay on one thread.
  ioc.run();
  return 0;
}

}  // namespace
}  // namespace devbackend

// Exceptions from Main, such as an unreadable sessions file or a non-numeric flag value, end the
// program with status 1.
int main(int argc, char** argv) {
  try {
    return devbackend::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "devbackend: " << e.what() << "\n";
    return 1;
  }
}
