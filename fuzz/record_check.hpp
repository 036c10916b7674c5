/*
 * Decodes one control-message payload into the record type its code names and checks what decoded.
 * DecodeByCode maps the code to a type. DecodeAs decodes it, either through DecodeMessage with a
 * size cap from MaxPayload or through plain Unmarshal, and stops quietly on a decode error. A
 * record that decoded goes through RoundTrip, where any broken check aborts through Check. Codes
 * 0x30 to 0x32 decode nested records on their own, and codes outside the switch are dropped.
 */
#pragma once
// Decoding of one control-message payload by its code, as the control client does,
// with the round-trip check: what decodes re-encodes to bytes that decode to the
// same record.
#include <span>

#include "fuzz_common.hpp"
#include "wire/messages.hpp"
#include "wire/web_service_object.hpp"

namespace wp::fuzz {

// The cap is the type's own kMaxPayload when it declares one, the registration-reply constant for
// RegistrationReply, and 0 for every other type.
template <class T>
constexpr std::size_t MaxPayload() {
  if constexpr (requires { T::kMaxPayload; }) return T::kMaxPayload;
  else if constexpr (std::is_same_v<T, wire::RegistrationReply>) return wire::kMaxRegistrationReplySize;
  else return 0;
}

// There are four checks in order: the record encodes, those bytes decode, the decoded copy equals
// the original, and encoding the copy gives the same bytes again.
template <class T>
void RoundTrip(const T& x) {
  auto enc = wire::Marshal(x);
  Check(!enc.err, "a decoded record does not encode");
  // y is value-initialised, so a field that Unmarshal leaves unset cannot pass the equality check
  // by chance.
  T y{};
  Error err = wire::Unmarshal(std::span<const std::uint8_t>(enc.value), y);
  Check(!err, "a re-encoded record does not decode");
  Check(y == x, "decode(encode(x)) differs from x");
  auto enc2 = wire::Marshal(y);
  Check(!enc2.err && enc2.value == enc.value, "re-encoding is not stable");
}

template <class T>
void DecodeAs(std::span<const std::uint8_t> payload) {
  T x{};
  Error err;
  // Only types that expose Accepts(unsigned) go through DecodeMessage with the cap; the rest use
  // Unmarshal with no cap.
  if constexpr (requires { T::Accepts(0u); }) err = wire::DecodeMessage(payload, x, MaxPayload<T>());
  else err = wire::Unmarshal(payload, x);
  (void)err.message();
  // A rejected payload is an allowed result, not a broken invariant, so only records that decoded
  // reach the checks.
  if (err) return;
  RoundTrip(x);
  // After the round trip, connection requests also run SetCredentials over their service objects
  // and format each one, and resolve replies format their single object.
  if constexpr (std::is_same_v<T, wire::WebConnectionRequest_v2>) {
    wire::SetCredentials(x.WebServiceObject);
    for (const auto& o : x.WebServiceObject) (void)o.String();
  } else if constexpr (std::is_same_v<T, wire::ResolveSessionReply>) {
    (void)x.WebServiceObject.String();
  }
}

inline void DecodeByCode(std::uint8_t code, std::span<const std::uint8_t> payload) {
  (void)wire::MessageName(code);
  switch (code) {
    case wire::MSG_WEB_CONNECTION: return DecodeAs<wire::WebConnectionRequest_v2>(payload);
    case wire::MSG_WEB_CONNECTION_REPLY: return DecodeAs<wire::WebConnectionReply>(payload);
    case wire::MSG_WEB_CONNECTION_CLOSE: return DecodeAs<wire::WebConnectionCloseRequest>(payload);
    case wire::MSG_WEB_CONNECTION_CLOSE_REPLY: return DecodeAs<wire::WebConnectionCloseReply>(payload);
    case wire::MSG_REGISTER: return DecodeAs<wire::RegistrationRequest_v3>(payload);
    case wire::MSG_REGISTER_REPLY: return DecodeAs<wire::RegistrationReply>(payload);
    case wire::MSG_RESOLVE_SESSION: return DecodeAs<wire::ResolveSessionRequest>(payload);
    case wire::MSG_RESOLVE_SESSION_REPLY: return DecodeAs<wire::ResolveSessionReply>(payload);
    case wire::MSG_WEB_CONNECTION_STATUS_MESSAGE_REQUEST: return DecodeAs<wire::StatusMessageRequest_v6>(payload);
    case wire::MSG_EXTENDER_CONNECT: return DecodeAs<wire::ExtenderConnectRequest_v1>(payload);
    case wire::MSG_EXTENDER_CONNECT_REPLY: return DecodeAs<wire::ExtenderConnectReply_v1>(payload);
    case wire::MSG_EXTENDER_VERIFY: return DecodeAs<wire::ExtenderVerifyRequest_v1>(payload);
    case wire::MSG_EXTENDER_VERIFY_REPLY: return DecodeAs<wire::ExtenderVerifyReply_v1>(payload);
    case 0x30: return DecodeAs<wire::WebServiceObject>(payload);
    case 0x31: return DecodeAs<wire::StatusDetails_v6>(payload);
    case 0x32: return DecodeAs<wire::MountPoints>(payload);
    default: return;
  }
}

}  // namespace wp::fuzz
