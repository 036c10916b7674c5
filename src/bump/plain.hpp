#pragma once
// The writer handed to the plain-HTTP policy handler; it knows the session so that
// Forward can pick the session's transport.
#include "bump/handler.hpp"

namespace wp::bump {

class httpResponseWriter final : public ResponseWriter {
 public:
  httpResponseWriter(std::shared_ptr<SSLBumpHandler> h, std::string sessionID, ResponseWriter& srcW)
      : h(std::move(h)), sessionID(std::move(sessionID)), srcW(srcW) {}
  http::fields& Header() override { return srcW.Header(); }
  void WriteHeader(int code) override { srcW.WriteHeader(code); }
  awaitable<Result<std::size_t>> Write(std::string_view data) override { return srcW.Write(data); }
  std::string TypeName() const override { return "*sslbump.httpResponseWriter"; }

  awaitable<Error> forward(std::shared_ptr<Request> r);

  std::shared_ptr<SSLBumpHandler> h;
  std::string sessionID;
  ResponseWriter& srcW;
};

}  // namespace wp::bump
