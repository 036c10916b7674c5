// Browser requests as the engine reads them: the proxy port's first request (a CONNECT
// gives the tunnel its host and port) and then the requests inside the tunnel, each
// head read with the engine's parser limits, turned into a Request, its body streamed
// away, and its full URL and forwarding header built the way the tunnel does.
// Input: the browser's byte stream; the first byte sets the read size.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bump/http.hpp"
#include "fuzz_common.hpp"
#include "util/hostport.hpp"

using namespace wp;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// The browser connection as a synchronous stream: short reads of a fixed size, then
// end of stream. Beast's synchronous and asynchronous header reads share the parsing.
class BrowserBytes {
 public:
  BrowserBytes(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& bufs, error_code& ec) {
    ec = {};
    if (pos_ == data_.size()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    std::size_t n = boost::asio::buffer_copy(bufs, boost::asio::buffer(data_.substr(pos_, chunk_)));
    pos_ += n;
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& bufs) {
    error_code ec;
    std::size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

using Parser = http::request_parser<http::buffer_body>;

// One request head and body; false when the connection would end here.
bool ReadRequest(BrowserBytes& s, beast::flat_buffer& buf, bump::Request& req) {
  auto parser = std::make_shared<Parser>();
  parser->header_limit(1 << 20);
  parser->body_limit(boost::none);
  error_code ec;
  http::read_header(s, buf, *parser, ec);
  if (ec) return false;
  bump::FillRequestHead(req, parser->get());
  for (const auto& line : req.HeadLines()) (void)line;
  if (!parser->is_done()) {
    req.contentLength = parser->content_length() ? static_cast<std::int64_t>(*parser->content_length()) : -1;
    // The body read piece by piece, as ParserBody does.
    char chunk[512];
    while (!parser->is_done()) {
      auto& body = parser->get().body();
      body.data = chunk;
      body.size = sizeof chunk;
      http::read_some(s, buf, *parser, ec);
      body.data = nullptr;
      body.size = 0;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
    }
  }
  return parser->keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::size_t kChunks[] = {4096, 1, 7, 64};
  BrowserBytes s(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), kChunks[data[0] % 4]);
  beast::flat_buffer buf;

  // The proxy port's request. A plain one gets its full URL from the Host header; only a
  // CONNECT with a usable port opens a tunnel.
  bump::Request first;
  bool keep = ReadRequest(s, buf, first);
  if (first.method.empty()) return 0;
  if (first.method != "CONNECT") {
    boost::urls::url full = first.url;
    if (full.scheme().empty()) full.set_scheme("http");
    if (full.encoded_host().empty()) {
      auto hp = hostport::Parse(first.host);
      bump::SetURLAuthority(full, hp.host, hp.port);
    }
    (void)full.buffer();
    (void)keep;
    return 0;
  }
  auto target = hostport::Parse(first.target);
  if (target.host.empty() || target.port.empty() || target.port.size() > 5 ||
      target.port.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  int port = std::stoi(target.port);
  if (port < 1 || port > 65535) return 0;
  auto tunnel = hostport::Parse(hostport::Join(target.host, target.port));

  for (int i = 0; i < 16; ++i) {
    bump::Request req;
    bool more = ReadRequest(s, buf, req);
    if (req.method.empty()) break;
    // The request's full URL: its own, or the tunnel's host (and port unless 443).
    boost::urls::url full = req.url;
    if (full.scheme().empty()) full.set_scheme("https");
    if (full.encoded_host().empty())
      bump::SetURLAuthority(full, tunnel.host, port != 443 ? std::to_string(port) : std::string());
    (void)full.buffer();
    auto xff = req.header.find("X-Forwarded-For");
    std::string value = xff != req.header.end() ? std::string(xff->value()) + ", 127.0.0.1" : "127.0.0.1";
    req.header.erase("X-Forwarded-For");
    req.header.set("X-Forwarded-For", value);
    if (!more) break;
  }
  return 0;
}
