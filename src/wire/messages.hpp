/*
 * Defines the control-channel message records and the WireFields descriptions that the generic
 * Marshal and Unmarshal use to lay them out. Each top-level record carries a type code, the
 * version it sends, a Version member defaulting to it and an Accepts predicate, and its Version is
 * always the first wire field. Nested records such as MountPoints, StatusDetails_v6 and
 * WebServiceObject have none of these and are written inline inside their parent with no length
 * prefix. To decode, callers run DecodeMessage, which applies an optional size limit, decodes in
 * place and only then checks the version.
 */
#pragma once
// Control-channel vocabulary: message type codes, their records in wire order, the
// versions each side sends and accepts, and payload size limits.
#include "wire/encoding.hpp"
#include "wire/web_service_object.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace wp::wire {

// Message type codes.
inline constexpr std::uint8_t MSG_WEB_CONNECTION = 0x20;
// For each request that has a reply here, the reply code is the request code plus one, e.g.
// MSG_REGISTER 0x24 and MSG_REGISTER_REPLY 0x25.
inline constexpr std::uint8_t MSG_WEB_CONNECTION_REPLY = 0x21;
inline constexpr std::uint8_t MSG_WEB_CONNECTION_CLOSE = 0x22;
inline constexpr std::uint8_t MSG_WEB_CONNECTION_CLOSE_REPLY = 0x23;
inline constexpr std::uint8_t MSG_REGISTER = 0x24;
inline constexpr std::uint8_t MSG_REGISTER_REPLY = 0x25;
inline constexpr std::uint8_t MSG_RESOLVE_SESSION = 0x26;
inline constexpr std::uint8_t MSG_RESOLVE_SESSION_REPLY = 0x27;
inline constexpr std::uint8_t MSG_WEB_CONNECTION_STATUS_MESSAGE_REQUEST = 0x28;
inline constexpr std::uint8_t MSG_EXTENDER_CONNECT = 0x29;
inline constexpr std::uint8_t MSG_EXTENDER_CONNECT_REPLY = 0x2A;
inline constexpr std::uint8_t MSG_EXTENDER_VERIFY = 0x2B;
inline constexpr std::uint8_t MSG_EXTENDER_VERIFY_REPLY = 0x2C;
inline constexpr std::uint8_t MSG_WEB_UPGRADE_UPLOAD_REQUEST = 0x2D;
inline constexpr std::uint8_t MSG_WEB_UPGRADE_UPLOAD_RESPONSE = 0x2E;
// Highest code; the sixteen codes from 0x20 to here are all named by MessageName.
inline constexpr std::uint8_t MSG_WEB_UPGRADE_FILE_UPLOAD = 0x2F;

// "MSG_REGISTER_REPLY[37]"; "{unknown 48}" for codes outside the vocabulary.
std::string MessageName(int code);

// Protocol versions.
inline constexpr std::uint32_t kVersion1 = 100001;
inline constexpr std::uint32_t kVersion2 = 100002;
// Versions go on the wire as 4-byte big-endian integers, so kVersion3, 100003, is sent as 00 01 86
// A3.
inline constexpr std::uint32_t kVersion3 = 100003;
// Sent and accepted only by StatusMessageRequest_v6.
inline constexpr std::uint32_t kVersion6 = 100006;

// Payload size limits, checked before decoding.
inline constexpr std::size_t kMaxRegistrationReplySize = 16384;
// DecodeMessage compares these limits with the whole payload; the extender value is published by
// both extender reply records as kMaxPayload.
inline constexpr std::size_t kMaxExtenderReplySize = 1024;

// Each record names its message type, the version it is sent with and the versions a
// receiver accepts.

struct RegistrationRequest_v3 {
  // kType, kSendVersion and Accepts are static members, and the message code is not part of the
  // encoded record.
  static constexpr std::uint8_t kType = MSG_REGISTER;
  static constexpr std::uint32_t kSendVersion = kVersion3;
  // Defaulting to kSendVersion means a default-built record already encodes the version it is sent
  // with.
  std::uint32_t Version = kSendVersion;
  std::string ClientID;
  std::string ClientSecret;
  std::string ClientVersion;
  std::string Hostname;
  std::string Protocol;
  std::string CSR;
  // Only version 3 passes, so a well-formed payload with Version 100001 decodes fully and then
  // fails CheckVersion.
  static bool Accepts(std::uint32_t v) { return v == kVersion3; }
  friend bool operator==(const RegistrationRequest_v3&, const RegistrationRequest_v3&) = default;
};

struct RegistrationReply {
  static constexpr std::uint8_t kType = MSG_REGISTER_REPLY;
  static constexpr std::uint32_t kSendVersion = kVersion1;
  std::uint32_t Version = kSendVersion;
  // One byte on the wire; decoding maps any non-zero byte to true.
  bool Success = false;
  std::string Message;
  // A list that is always present: a 4-byte count, then each string with its own length, so {"a"}
  // is 00 00 00 01 00 00 00 01 61 and an empty list is four zero bytes.
  std::vector<std::string> Subnets;
  std::string Cert;
  std::string CA;
  static bool Accepts(std::uint32_t v) { return v == kVersion1; }
  friend bool operator==(const RegistrationReply&, const RegistrationReply&) = default;
};

struct ResolveSessionRequest {
  static constexpr std::uint8_t kType = MSG_RESOLVE_SESSION;
  static constexpr std::uint32_t kSendVersion = kVersion1;
  std::uint32_t Version = kSendVersion;
  std::string ID;
  std::string SessionID;
  std::string Rand;
  static bool Accepts(std::uint32_t v) { return v == kVersion1; }
  friend bool operator==(const ResolveSessionRequest&, const ResolveSessionRequest&) = default;
};

struct ResolveSessionReply {
  static constexpr std::uint8_t kType = MSG_RESOLVE_SESSION_REPLY;
  static constexpr std::uint32_t kSendVersion = kVersion1;
  std::uint32_t Version = kSendVersion;
  std::string ID;
  std::string Status;
  std::string SessionID;
  // A nested record written field after field in its WireFields order, with no count or length
  // before it.
  wire::WebServiceObject WebServiceObject;
  static bool Accepts(std::uint32_t v) { return v == kVersion1; }
  friend bool operator==(const ResolveSessionReply&, const ResolveSessionReply&) = default;
};

struct WebConnectionRequest_v2 {
  static constexpr std::uint8_t kType = MSG_WEB_CONNECTION;
  static constexpr std::uint32_t kSendVersion = kVersion2;
  std::uint32_t Version = kSendVersion;
  std::string ID;
  std::string SessionID;
  // A count, then each WebServiceObject inline; the decoder reserves at most 64 slots up front and
  // grows with what actually decodes.
  std::vector<wire::WebServiceObject> WebServiceObject;
  std::string ExtenderRoute;  // may be missing at the end of the payload: reads as empty
  // The only record accepting two versions, paired with the optional ExtenderRoute so a payload
  // that stops after the list still passes.
  static bool Accepts(std::uint32_t v) { return v == kVersion1 || v == kVersion2; }
  friend bool operator==(const WebConnectionRequest_v2&, const WebConnectionRequest_v2&) = default;
};

struct WebConnectionReply {
  static constexpr std::uint8_t kType = MSG_WEB_CONNECTION_REPLY;
  static constexpr std::uint32_t kSendVersion = kVersion1;
  std::uint32_t Version = kSendVersion;
  std::string ID;
  std::string Status;
  std::string StatusDetails;
  static bool Accepts(std::uint32_t v) { return v == kVersion1; }
  friend bool operator==(const WebConnectionReply&, const WebConnectionReply&) = default;
};

struct WebConnectionCloseRequest {
  static constexpr std::uint8_t kType = MSG_WEB_CONNECTION_CLOSE;
  static constexpr std::uint32_t kSendVersion = kVersion1;
  std::uint32_t Version = kSendVersion;
  std::string ID;
  std::string SessionID;
  static bool Accepts(std::uint32_t v) { return v == kVersion1; }
  friend bool operator==(const WebConnectionCloseRequest&, const WebConnectionCloseRequest&) = default;
};

struct WebConnectionCloseReply {
  static constexpr std::uint8_t kType = MSG_WEB_CONNECTION_CLOSE_REPLY;
  static constexpr std::uint32_t kSendVersion = kVersion1;
  std::uint32_t Version = kSendVersion;
  std::string ID;
  std::string Status;
  static bool Accepts(std::uint32_t v) { return v == kVersion1; }
  friend bool operator==(const WebConnectionCloseReply&, const WebConnectionCloseReply&) = default;
};

// Has no version or type code of its own; among these records it appears only as elements of
// StatusDetails_v6::DiskMountStatuses.
struct MountPoints {
  std::string Path;
  // Eight bytes each on the wire, as plain 64-bit fields; only the threshold below is narrowed, so
  // a mount point with Path "/" takes 4+1+8+8+4 = 25 bytes.
  std::int64_t FreeDiskSpace = 0;
  std::int64_t TotalDiskSpace = 0;
  std::int64_t AlertThresholdInGB = 0;  // platform-width on the wire
  friend bool operator==(const MountPoints&, const MountPoints&) = default;
};

// Carried inline as the last field of StatusMessageRequest_v6 and versioned only through that
// record.
struct StatusDetails_v6 {
  // Count-prefixed list of MountPoints; each element is decoded in turn, and a failure in any
  // element stops the whole decode.
  std::vector<MountPoints> DiskMountStatuses;
  std::int64_t AvailableMemory = 0;
  std::int64_t TotalMemory = 0;
  std::string HostOS;
  std::string HostID;
  std::string HostName;
  std::string HostArch;
  std::string HostPlatform;
  std::int64_t ActiveConnections = 0;  // platform-width on the wire
  // Full eight bytes, unlike ActiveConnections just above it.
  std::int64_t ExtenderUptime = 0;
  std::string SSHProxies;
  std::string RDPProxies;
  std::string SSHBastions;
  std::string RDPBastions;
  std::string ExtenderServices;
  std::string ClientVersion;
  std::string BuildDate;
  std::string GitVersion;
  // Platform-width fields send the low 32 bits and decode them as unsigned, so only values from 0
  // to 4294967295 come back unchanged.
  std::int64_t MaxInstances = 0;                  // platform-width on the wire
  std::int64_t CookieRefreshInterval = 0;         // platform-width on the wire
  std::int64_t StatusDetailsRefreshInterval = 0;  // platform-width on the wire
  std::string StatusMessage;
  std::string UpgradeStatus;
  std::string UpgradeTimestamp;
  std::string DockerVersion;
  std::string ContainerImagesInUse;
  friend bool operator==(const StatusDetails_v6&, const StatusDetails_v6&) = default;
};

struct StatusMessageRequest_v6 {
  static constexpr std::uint8_t kType = MSG_WEB_CONNECTION_STATUS_MESSAGE_REQUEST;
  static constexpr std::uint32_t kSendVersion = kVersion6;
  std::uint32_t Version = kSendVersion;
  std::string ClientVersion;
  std::string BuildDate;
  std::string Status;
  // Nested inline after Status, with no length prefix, so its fields continue the same byte
  // stream.
  StatusDetails_v6 StatusDetails;
  static bool Accepts(std::uint32_t v) { return v == kVersion6; }
  friend bool operator==(const StatusMessageRequest_v6&, const StatusMessageRequest_v6&) = default;
};

struct ExtenderConnectRequest_v1 {
  static constexpr std::uint8_t kType = MSG_EXTENDER_CONNECT;
  static constexpr std::uint32_t kSendVersion = kVersion1;
  std::uint32_t Version = kSendVersion;
  std::string ClientID;
  std::string ClientSecret;
  std::string ClientVersion;
  std::string Network;
  std::string Address;  // "<extender>/<host>:<port>"
  static bool Accepts(std::uint32_t v) { return v == kVersion1; }
  friend bool operator==(const ExtenderConnectRequest_v1&, const ExtenderConnectRequest_v1&) = default;
};

struct ExtenderVerifyRequest_v1 {
  static constexpr std::uint8_t kType = MSG_EXTENDER_VERIFY;
  static constexpr std::uint32_t kSendVersion = kVersion1;
  std::uint32_t Version = kSendVersion;
  std::string ClientID;
  std::string ClientSecret;
  std::string ClientVersion;
  std::string Extender;
  static bool Accepts(std::uint32_t v) { return v == kVersion1; }
  friend bool operator==(const ExtenderVerifyRequest_v1&, const ExtenderVerifyRequest_v1&) = default;
};

struct ExtenderConnectReply_v1 {
  static constexpr std::uint8_t kType = MSG_EXTENDER_CONNECT_REPLY;
  static constexpr std::uint32_t kSendVersion = kVersion1;
  // Equal to kMaxExtenderReplySize, 1024 bytes; DecodeMessage applies a limit only when one is
  // passed in.
  static constexpr std::size_t kMaxPayload = kMaxExtenderReplySize;
  std::uint32_t Version = kSendVersion;
  bool Success = false;
  std::string Message;
  static bool Accepts(std::uint32_t v) { return v == kVersion1; }
  friend bool operator==(const ExtenderConnectReply_v1&, const ExtenderConnectReply_v1&) = default;
};

struct ExtenderVerifyReply_v1 {
  static constexpr std::uint8_t kType = MSG_EXTENDER_VERIFY_REPLY;
  static constexpr std::uint32_t kSendVersion = kVersion1;
  static constexpr std::size_t kMaxPayload = kMaxExtenderReplySize;
  std::uint32_t Version = kSendVersion;
  bool Success = false;
  std::string Message;
  static bool Accepts(std::uint32_t v) { return v == kVersion1; }
  friend bool operator==(const ExtenderVerifyReply_v1&, const ExtenderVerifyReply_v1&) = default;
};

// --- Wire descriptions -----------------------------------------------------------------

constexpr auto WireFields(std::type_identity<WebServiceObject>) {
  using T = WebServiceObject;
  // WebServiceObject has no Version field; the order of this tuple alone fixes its byte layout.
  return std::make_tuple(
      Field(&T::SessionID, "SessionID"), Field(&T::RandomKey, "RandomKey"), Field(&T::Address, "Address"),
      Field(&T::Hostname, "Hostname"), Field(&T::LoginPageURL, "LoginPageURL"), Field(&T::Username, "Username"),
      Field(&T::Password, "Password"), Field(&T::UsernameFieldName, "UsernameFieldName"),
      Field(&T::PasswordFieldName, "PasswordFieldName"), Field(&T::LoginRequestUrl, "LoginRequestUrl"),
      Field(&T::LoginRequestPasswordProperty, "LoginRequestPasswordProperty"), Field(&T::AuthType, "AuthType"),
      Field(&T::RoleName, "RoleName"), Field(&T::AllowedDomains, "AllowedDomains"), Field(&T::UseSSO, "UseSSO"),
      Field(&T::SSOCookie, "SSOCookie"), Field(&T::SSOCookieExpires, "SSOCookieExpires"));
}

constexpr auto WireFields(std::type_identity<RegistrationRequest_v3>) {
  using T = RegistrationRequest_v3;
  // Tuple order is wire order: swapping two entries changes the encoded bytes even though the
  // struct is unchanged.
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::ClientID, "ClientID"),
                         Field(&T::ClientSecret, "ClientSecret"), Field(&T::ClientVersion, "ClientVersion"),
                         Field(&T::Hostname, "Hostname"), Field(&T::Protocol, "Protocol"), Field(&T::CSR, "CSR"));
}

constexpr auto WireFields(std::type_identity<RegistrationReply>) {
  using T = RegistrationReply;
  // Subnets sits between Message and Cert, so a decoder reads its count before reaching either
  // certificate string.
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::Success, "Success"), Field(&T::Message, "Message"),
                         Field(&T::Subnets, "Subnets"), Field(&T::Cert, "Cert"), Field(&T::CA, "CA"));
}

constexpr auto WireFields(std::type_identity<ResolveSessionRequest>) {
  using T = ResolveSessionRequest;
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::ID, "ID"), Field(&T::SessionID, "SessionID"),
                         Field(&T::Rand, "Rand"));
}

constexpr auto WireFields(std::type_identity<ResolveSessionReply>) {
  using T = ResolveSessionReply;
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::ID, "ID"), Field(&T::Status, "Status"),
                         Field(&T::SessionID, "SessionID"), Field(&T::WebServiceObject, "WebServiceObject"));
}

constexpr auto WireFields(std::type_identity<WebConnectionRequest_v2>) {
  using T = WebConnectionRequest_v2;
  // optionalUnmarshall forgives only ErrEOF, meaning no bytes are left at ExtenderRoute's length;
  // one to three stray bytes still give ErrUnexpectedEOF, and the member then keeps whatever value
  // it held before decoding.
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::ID, "ID"), Field(&T::SessionID, "SessionID"),
                         Field(&T::WebServiceObject, "WebServiceObject"),
                         Field(&T::ExtenderRoute, "ExtenderRoute", "optionalUnmarshall"));
}

constexpr auto WireFields(std::type_identity<WebConnectionReply>) {
  using T = WebConnectionReply;
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::ID, "ID"), Field(&T::Status, "Status"),
                         Field(&T::StatusDetails, "StatusDetails"));
}

constexpr auto WireFields(std::type_identity<WebConnectionCloseRequest>) {
  using T = WebConnectionCloseRequest;
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::ID, "ID"), Field(&T::SessionID, "SessionID"));
}

constexpr auto WireFields(std::type_identity<WebConnectionCloseReply>) {
  using T = WebConnectionCloseReply;
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::ID, "ID"), Field(&T::Status, "Status"));
}

constexpr auto WireFields(std::type_identity<MountPoints>) {
  using T = MountPoints;
  // AlertThresholdInGB uses PlatformIntField, which the static_assert limits to 64-bit integers,
  // and is written as 4 bytes.
  return std::make_tuple(Field(&T::Path, "Path"), Field(&T::FreeDiskSpace, "FreeDiskSpace"),
                         Field(&T::TotalDiskSpace, "TotalDiskSpace"),
                         PlatformIntField(&T::AlertThresholdInGB, "AlertThresholdInGB"));
}

constexpr auto WireFields(std::type_identity<StatusDetails_v6>) {
  using T = StatusDetails_v6;
  // Starts with the mount point list, then mixes 8-byte memory and uptime fields with 4-byte
  // platform-width counters; each integer's width comes only from its entry here.
  return std::make_tuple(
      Field(&T::DiskMountStatuses, "DiskMountStatuses"), Field(&T::AvailableMemory, "AvailableMemory"),
      Field(&T::TotalMemory, "TotalMemory"), Field(&T::HostOS, "HostOS"), Field(&T::HostID, "HostID"),
      Field(&T::HostName, "HostName"), Field(&T::HostArch, "HostArch"), Field(&T::HostPlatform, "HostPlatform"),
      PlatformIntField(&T::ActiveConnections, "ActiveConnections"), Field(&T::ExtenderUptime, "ExtenderUptime"),
      Field(&T::SSHProxies, "SSHProxies"), Field(&T::RDPProxies, "RDPProxies"), Field(&T::SSHBastions, "SSHBastions"),
      Field(&T::RDPBastions, "RDPBastions"), Field(&T::ExtenderServices, "ExtenderServices"),
      Field(&T::ClientVersion, "ClientVersion"), Field(&T::BuildDate, "BuildDate"),
      Field(&T::GitVersion, "GitVersion"), PlatformIntField(&T::MaxInstances, "MaxInstances"),
      PlatformIntField(&T::CookieRefreshInterval, "CookieRefreshInterval"),
      PlatformIntField(&T::StatusDetailsRefreshInterval, "StatusDetailsRefreshInterval"),
      Field(&T::StatusMessage, "StatusMessage"), Field(&T::UpgradeStatus, "UpgradeStatus"),
      Field(&T::UpgradeTimestamp, "UpgradeTimestamp"), Field(&T::DockerVersion, "DockerVersion"),
      Field(&T::ContainerImagesInUse, "ContainerImagesInUse"));
}

constexpr auto WireFields(std::type_identity<StatusMessageRequest_v6>) {
  using T = StatusMessageRequest_v6;
  // StatusDetails is the final field, so the whole status detail block ends the payload.
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::ClientVersion, "ClientVersion"),
                         Field(&T::BuildDate, "BuildDate"), Field(&T::Status, "Status"),
                         Field(&T::StatusDetails, "StatusDetails"));
}

constexpr auto WireFields(std::type_identity<ExtenderConnectRequest_v1>) {
  using T = ExtenderConnectRequest_v1;
  // Both extender requests share their first four fields and differ after ClientVersion: Network
  // and Address here, Extender in the verify request.
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::ClientID, "ClientID"),
                         Field(&T::ClientSecret, "ClientSecret"), Field(&T::ClientVersion, "ClientVersion"),
                         Field(&T::Network, "Network"), Field(&T::Address, "Address"));
}

constexpr auto WireFields(std::type_identity<ExtenderVerifyRequest_v1>) {
  using T = ExtenderVerifyRequest_v1;
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::ClientID, "ClientID"),
                         Field(&T::ClientSecret, "ClientSecret"), Field(&T::ClientVersion, "ClientVersion"),
                         Field(&T::Extender, "Extender"));
}

constexpr auto WireFields(std::type_identity<ExtenderConnectReply_v1>) {
  using T = ExtenderConnectReply_v1;
  // The connect and verify replies have identical layouts, so their bytes cannot be told apart;
  // only the frame's message code distinguishes them.
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::Success, "Success"), Field(&T::Message, "Message"));
}

constexpr auto WireFields(std::type_identity<ExtenderVerifyReply_v1>) {
  using T = ExtenderVerifyReply_v1;
  return std::make_tuple(Field(&T::Version, "Version"), Field(&T::Success, "Success"), Field(&T::Message, "Message"));
}

// --- Helpers ---------------------------------------------------------------------------

// "Unsupported protocol version %d" unless the record type accepts `version`.
template <class T>
Error CheckVersion(std::uint32_t version) {
  // Delegates to the record's own Accepts, so each type decides its versions.
  if (T::Accepts(version)) return {};
  // For example, RegistrationReply given 100002 yields Unsupported protocol version 100002.
  return Errorf("Unsupported protocol version %d", version);
}

// Decodes a payload and checks its version: the decode error's own text, or the
// version text. A payload over `max_size` (0: no limit) is refused unread.
template <class T>
Error DecodeMessage(std::span<const std::uint8_t> payload, T& out, std::size_t max_size = 0) {
  // The check is strictly greater, so a payload of exactly max_size passes: with 1024, a 1024-byte
  // payload is decoded and 1025 bytes are refused.
  if (max_size != 0 && payload.size() > max_size)
    return Errorf("payload of %d bytes exceeds the limit of %d", payload.size(), max_size);
  // Unmarshal uses the payload size as the length bound and does not check for leftover bytes, so
  // trailing data after the record is accepted.
  if (Error err = Unmarshal(payload, out)) return err;
  // The version is checked after decoding, so a payload of the wrong version that is also
  // malformed reports the decode error, and on a version failure out already holds the decoded
  // fields.
  return CheckVersion<T>(out.Version);
}

}  // namespace wp::wire
