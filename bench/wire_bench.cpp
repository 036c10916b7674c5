// Encode and decode of a web connection request carrying 20 web service objects, the
// largest message the control connection carries in normal operation.
#include "wire/messages.hpp"

#include <benchmark/benchmark.h>

namespace {

wp::wire::WebConnectionRequest_v2 MakeRequest() {
  wp::wire::WebConnectionRequest_v2 req;
  req.ID = "0a1b2c3d";
  req.SessionID = "7c3d9e2f-session";
  req.ExtenderRoute = "extender-east";
  for (int i = 0; i < 20; ++i) {
    wp::wire::WebServiceObject o;
    o.SessionID = req.SessionID;
    o.RandomKey = "rk-3f9a8b7c6d5e4f30-" + std::to_string(i);
    o.Address = "https://app" + std::to_string(i) + ".example.test:8443/login";
    o.Hostname = "https://app" + std::to_string(i) + ".example.test";
    o.LoginPageURL = o.Address;
    o.Username = "operator" + std::to_string(i);
    o.Password = o.RandomKey;
    o.UsernameFieldName = "username";
    o.PasswordFieldName = "password";
    o.LoginRequestUrl = o.Address + "/submit";
    o.LoginRequestPasswordProperty = "password";
    o.AuthType = "form";
    o.RoleName = "operators";
    o.AllowedDomains = {"example.test", "cdn.example.test", "auth.example.test"};
    o.SSOCookie = "sso=abcdef";
    o.SSOCookieExpires = "1700000000";
    req.WebServiceObject.push_back(std::move(o));
  }
  return req;
}

// Each iteration encodes and then decodes into a fresh record. The DoNotOptimize calls keep the
// error and the decoded vector alive so the decode is not dropped.
void BM_EncodeDecodeWebConnectionRequest(benchmark::State& state) {
  const auto req = MakeRequest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto enc = wp::wire::Marshal(req);
    wp::wire::WebConnectionRequest_v2 out;
    auto err = wp::wire::DecodeMessage(enc.value, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.WebServiceObject.data());
    // The total counts encoded bytes, so the reported throughput is encoded bytes per second of
    // the full round trip.
    bytes += enc.value.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeDecodeWebConnectionRequest);

void BM_EncodeWebConnectionRequest(benchmark::State& state) {
  const auto req = MakeRequest();
  // Holding on to the encoded data pointer keeps Marshal from being optimised away; only encoding
  // is timed.
  for (auto _ : state) benchmark::DoNotOptimize(wp::wire::Marshal(req).value.data());
}
BENCHMARK(BM_EncodeWebConnectionRequest);

void BM_DecodeWebConnectionRequest(benchmark::State& state) {
  // The message is encoded once, outside the loop, so only decoding is timed; out is recreated
  // each time, so every decode starts from an empty record.
  const auto enc = wp::wire::Marshal(MakeRequest()).value;
  for (auto _ : state) {
    wp::wire::WebConnectionRequest_v2 out;
    benchmark::DoNotOptimize(wp::wire::DecodeMessage(enc, out));
  }
}
BENCHMARK(BM_DecodeWebConnectionRequest);

}  // namespace
