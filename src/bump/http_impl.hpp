#pragma once
// Template parts of http.hpp.
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

namespace wp::bump {

template <class Fields>
void FillRequestHead(Request& r, const http::request_header<Fields>& h) {
  r.method = std::string(h.method_string());
  r.target = std::string(h.target());
  r.version = h.version();
  r.url = boost::urls::url();
  if (r.method != "CONNECT") {
    auto u = boost::urls::parse_uri_reference(r.target);
    if (u) r.url = boost::urls::url(*u);
  }
  r.header = http::fields();
  for (const auto& f : h) {
    if (f.name() == http::field::host) continue;
    r.header.insert(f.name_string(), f.value());
  }
  r.host = std::string(h[http::field::host]);
  if (r.method == "CONNECT") r.host = r.target;
  else if (!r.url.host().empty()) r.host = std::string(r.url.encoded_host_and_port());
}

template <class Stream, bool isRequest>
awaitable<std::tuple<error_code, std::size_t>> ParserBody<Stream, isRequest>::Read(asio::mutable_buffer b) {
  if (p_->is_done()) co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
  if (b.size() == 0) co_return std::tuple{error_code(), std::size_t{0}};
  auto& body = p_->get().body();
  for (;;) {
    body.data = b.data();
    body.size = b.size();
    auto [ec, n] = co_await http::async_read_some(s_, buf_, *p_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    std::size_t got = b.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return std::tuple{ec, got};
    if (got > 0) co_return std::tuple{error_code(), got};
    if (p_->is_done()) co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
  }
}

}  // namespace wp::bump
