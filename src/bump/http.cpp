#include "bump/http.hpp"

#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <cstring>

#include "net/runtime.hpp"

namespace wp::bump {

awaitable<std::tuple<error_code, std::size_t>> responseBody::Read(asio::mutable_buffer b) {
  if (off_ >= data_.size()) co_return std::tuple{error_code(asio::error::eof), std::size_t{0}};
  std::size_t n = std::min(b.size(), data_.size() - off_);
  std::memcpy(b.data(), data_.data() + off_, n);
  off_ += n;
  co_return std::tuple{error_code(), n};
}

awaitable<error_code> DrainBody(Body& b) {
  char tmp[4096];
  for (;;) {
    auto [ec, n] = co_await b.Read(asio::buffer(tmp));
    (void)n;
    if (ec == asio::error::eof) co_return error_code();
    if (ec) co_return ec;
  }
}

awaitable<std::tuple<error_code, std::string>> ReadAll(Body& b) {
  std::string out;
  char tmp[4096];
  for (;;) {
    auto [ec, n] = co_await b.Read(asio::buffer(tmp));
    out.append(tmp, n);
    if (ec == asio::error::eof) co_return std::tuple{error_code(), std::move(out)};
    if (ec) co_return std::tuple{ec, std::move(out)};
  }
}

std::string Request::Proto() const {
  return "HTTP/" + std::to_string(ProtoMajor()) + "." + std::to_string(ProtoMinor());
}

std::shared_ptr<Request> Request::WithContext(std::shared_ptr<const Context> c) const {
  auto r = std::make_shared<Request>(*this);
  r->ctx = std::move(c);
  return r;
}

std::vector<std::string> Request::HeadLines() const {
  std::vector<std::string> lines;
  lines.push_back(method + " " + target + " " + Proto());
  if (!host.empty()) lines.push_back("Host: " + host);
  for (const auto& f : header) lines.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  return lines;
}

void SetURLAuthority(boost::urls::url& u, std::string_view host, std::string_view port) {
  if (auto v6 = boost::urls::parse_ipv6_address(host)) u.set_host_ipv6(*v6);
  else u.set_host(host);
  bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) u.set_port(port);
  else u.remove_port();
}

std::string StatusText(int code) {
  auto s = http::obsolete_reason(static_cast<http::status>(code));
  if (s == "<unknown-status>" || s.empty()) return "status code " + std::to_string(code);
  return std::string(s);
}

awaitable<void> WriteError(ResponseWriter& w, std::string_view text, int code) {
  w.Header().erase(http::field::content_length);
  w.Header().set(http::field::content_type, "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  co_await w.Write(body);
}

}  // namespace wp::bump
