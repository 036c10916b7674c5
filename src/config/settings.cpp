/*
 * Keeps the process-wide settings. ReadSettings parses one or more TOML files from the settings
 * directory into one merged table, and LoadFromString replaces it with parsed text; both then
 * rebuild a flat map from dotted lower-case key to node. Getters take a shared lock, look the key
 * up through Find and convert the node with ToText, ToBool or ToInt, while the loaders take the
 * exclusive lock. The map points into the tables held in docs, so it is rebuilt whenever docs
 * changes.
 */
#include "config/settings.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "log/event.hpp"
#include "log/log.hpp"
#include "util/strings.hpp"

namespace wp::config {

namespace {

// The store keeps a flat map from lower-cased dotted key to the TOML node, so a
// look-up is one map search whatever the letter case in the file.
struct Store {
  // Readers take it shared; ReadSettings and LoadFromString take it exclusive.
  std::shared_mutex lock;
  // Every file name ever passed to ReadSettings, in first-seen order and without repeats; each
  // call re-reads them all.
  std::vector<std::string> names;
  std::vector<toml::table> docs;  // owners of the nodes below
  // Holds table nodes as well as leaf values, so IsSet is true for a section name such as "tls".
  std::map<std::string, const toml::node*> values;
  // Path of the last file read, or the name given to LoadFromString.
  std::string file;
};

Store& TheStore() {
  static Store s;
  return s;
}

// Registers each key under its parent's dotted name and recurses into sub-tables; keys that differ
// only in case collapse into one entry, and the later one wins.
void Flatten(const toml::table& t, const std::string& prefix, std::map<std::string, const toml::node*>& out) {
  for (const auto& [k, v] : t) {
    std::string key = prefix.empty() ? AsciiLower(k.str()) : prefix + "." + AsciiLower(k.str());
    out[key] = &v;
    if (const auto* sub = v.as_table()) Flatten(*sub, key, out);
  }
}

// The caller must hold the store lock; the key is lower-cased to match the stored keys.
const toml::node* Find(Store& s, std::string_view key) {
  auto it = s.values.find(AsciiLower(key));
  return it == s.values.end() ? nullptr : it->second;
}

std::string NumberText(double d) {
  // Plain decimal digits (no exponent), as few as give the value back; whole numbers
  // print without a fraction. Large enough for any finite double.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return {};
  return std::string(buf, r.ptr);
}

// Only scalars convert; tables, arrays, dates and times give no text.
std::optional<std::string> ToText(const toml::node& n) {
  if (auto v = n.value_exact<std::string>()) return *v;
  if (auto v = n.value_exact<int64_t>()) return std::to_string(*v);
  if (auto v = n.value_exact<double>()) return NumberText(*v);
  if (auto v = n.value_exact<bool>()) return std::string(*v ? "true" : "false");
  return std::nullopt;
}

// Numbers are true when non-zero; only the listed strings are true, so any other string, such as
// "yes", is false.
bool ToBool(const toml::node& n) {
  if (auto v = n.value_exact<bool>()) return *v;
  if (auto v = n.value_exact<int64_t>()) return *v != 0;
  if (auto v = n.value_exact<double>()) return *v != 0;
  if (auto v = n.value_exact<std::string>()) {
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    for (auto* y : yes)
      if (*v == y) return true;
  }
  return false;
}

// Floats truncate toward zero (3.9 gives 3); values that do not convert give 0.
std::int64_t ToInt(const toml::node& n) {
  if (auto v = n.value_exact<int64_t>()) return *v;
  if (auto v = n.value_exact<double>()) {
    // Out of range (or NaN) does not convert; the cast would be undefined.
    if (!(*v > -9223372036854775808.0 && *v < 9223372036854775808.0)) return 0;
    return static_cast<std::int64_t>(*v);
  }
  if (auto v = n.value_exact<bool>()) return *v ? 1 : 0;
  if (auto v = n.value_exact<std::string>()) {
    std::string_view s = *v;
    // The string must be a whole decimal number with an optional sign: "+42" gives 42, while
    // "12abc", "" and "+" give 0.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    std::int64_t out = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) return out;
  }
  return 0;
}

// Writes a time-stamped line straight to stderr and exits with status 1; _Exit skips exit handlers
// and static destructors.
[[noreturn]] void FatalStderr(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = std::string(stamp) + text + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
  std::_Exit(1);
}

// Reads through Find rather than the public getters because ReadSettings calls it while holding
// the exclusive lock, which the getters' shared lock would wait on forever.
log::SyslogSettings CollectSyslog(Store& s) {
  auto text = [&](std::string_view k) {
    const auto* n = Find(s, k);
    return n ? ToText(*n).value_or("") : std::string();
  };
  auto flag = [&](std::string_view k) {
    const auto* n = Find(s, k);
    return n && ToBool(*n);
  };
  log::SyslogSettings r;
  r.Protocol = text("shared.syslog_protocol");
  r.Address = text("shared.syslog_address");
  r.AuditEventProtocol = text("shared.audit_event_syslog_protocol");
  r.AuditEventAddress = text("shared.audit_event_syslog_address");
  r.AuditEventsToSyslog = flag("shared.send_audit_events_to_syslog");
  r.AuditEventsToStdout = flag("shared.send_audit_events_to_stdout");
  r.EventsToStdout = flag("shared.send_regular_events_to_stdout");
  r.EventsToSyslog = flag("shared.send_regular_events_to_syslog");
  r.Format = text("shared.audit_event_format");
  // The audit event target falls back to the regular syslog protocol and address when unset or
  // empty.
  if (r.AuditEventProtocol.empty()) {
    log::Debugf("shared.audit_event_syslog_protocol not set, using syslog_protocol for audit events");
    r.AuditEventProtocol = r.Protocol;
  }
  if (r.AuditEventAddress.empty()) {
    log::Debugf("shared.audit_event_syslog_address not set, using syslog_address for audit events");
    r.AuditEventAddress = r.Address;
  }
  return r;
}

// Must follow any change to docs, since the old map points into the old tables.
void Rebuild(Store& s) {
  s.values.clear();
  for (const auto& d : s.docs) Flatten(d, "", s.values);
}

// Merges `src` into `dst`, src winning, descending into tables.
void Merge(toml::table& dst, const toml::table& src) {
  for (const auto& [k, v] : src) {
    // Case-insensitive: drop any existing key that differs only in case.
    std::string lk = AsciiLower(k.str());
    toml::node* existing = nullptr;
    std::string existing_key;
    for (auto& [dk, dv] : dst)
      if (AsciiLower(dk.str()) == lk) {
        existing = &dv;
        existing_key = std::string(dk.str());
      }
    // Tables on both sides merge key by key; any other pair is replaced by the source value, so a
    // scalar can replace a table and the other way round.
    if (existing && existing->is_table() && v.is_table()) {
      Merge(*existing->as_table(), *v.as_table());
      continue;
    }
    // The old key is removed first under its own spelling, so the source spelling takes its place.
    if (existing) dst.erase(existing_key);
    dst.insert(k, v);
  }
}

}  // namespace

std::string SettingsDir() {
  const char* d = std::getenv("WP_SETTINGS_DIR");
  return d && *d ? std::string(d) : std::string("/opt/corvel/etc");
}

void ReadSettings(const std::vector<std::string>& names) {
  Store& s = TheStore();
  std::unique_lock l(s.lock);
  // Names accumulate across calls; empty names and repeats are ignored.
  for (const auto& n : names)
    if (!n.empty() && std::find(s.names.begin(), s.names.end(), n) == s.names.end()) s.names.push_back(n);
  // The store is emptied before reading, so with no names the process runs with no settings at
  // all.
  s.docs.clear();
  s.values.clear();
  s.file.clear();
  if (s.names.empty()) {
    log::Warningf("No config file given, running with empty settings!");
    return;
  }
  toml::table merged;
  for (std::size_t i = 0; i < s.names.size(); ++i) {
    log::Debugf("***** Filename is %s", s.names[i]);
    std::string path = SettingsDir() + "/" + s.names[i] + ".toml";
    try {
      toml::table t = toml::parse_file(path);
      // The first file is the base, and each later file overrides it key by key through Merge.
      if (i == 0) merged = std::move(t);
      else Merge(merged, t);
      s.file = path;
    } catch (const toml::parse_error& e) {
      std::string why = std::string(e.description());
      if (e.source().begin) why += Sprintf(" (line %d, column %d)", e.source().begin.line, e.source().begin.column);
      // Logging is set up only at the end of this function, so parse failures go to stderr
      // directly. Both messages end the process; only the one for the first file says the server
      // stopped.
      if (i == 0) FatalStderr(Sprintf("*** FATAL ERROR %v. Server stopped ***", path + ": " + why));
      FatalStderr(Sprintf("*** FATAL ERROR %v ***", path + ": " + why));
    }
  }
  s.docs.push_back(std::move(merged));
  Rebuild(s);
  if (log::TraceEnabled(10)) {
    std::string keys;
    for (const auto& [k, v] : s.values) {
      if (!keys.empty()) keys += ',';
      keys += k;
    }
    log::NOVUTrace(10, "All settings keys for the service: %s", keys);
  }
  // Hands the syslog settings just read to the logger while the exclusive lock is still held.
  log::Setup(CollectSyslog(s));
}

std::string LoadFromString(std::string_view text, std::string file_name) {
  Store& s = TheStore();
  std::unique_lock l(s.lock);
  try {
    // Parsing comes before any change, so invalid text leaves the current settings in place and
    // returns the parser's description.
    toml::table t = toml::parse(text);
    s.docs.clear();
    s.docs.push_back(std::move(t));
    s.file = std::move(file_name);
    Rebuild(s);
  } catch (const toml::parse_error& e) {
    return std::string(e.description());
  }
  return {};
}

std::string GetConfigFileName() {
  Store& s = TheStore();
  std::shared_lock l(s.lock);
  return s.file;
}

bool IsSet(std::string_view key) {
  Store& s = TheStore();
  std::shared_lock l(s.lock);
  return Find(s, key) != nullptr;
}

std::string GetString(std::string_view key) { return GetStringWithDefault(key, ""); }

std::string GetStringWithDefault(std::string_view key, std::string_view def) {
  Store& s = TheStore();
  std::shared_lock l(s.lock);
  const auto* n = Find(s, key);
  // An absent key gives the default, but a key holding a table or array gives an empty string.
  if (!n) return std::string(def);
  return ToText(*n).value_or("");
}

bool GetBool(std::string_view key) { return GetBoolWithDefault(key, false); }

bool GetBoolWithDefault(std::string_view key, bool def) {
  Store& s = TheStore();
  std::shared_lock l(s.lock);
  const auto* n = Find(s, key);
  return n ? ToBool(*n) : def;
}

std::int64_t GetInt(std::string_view key) { return GetIntWithDefault(key, 0); }

std::int64_t GetIntWithDefault(std::string_view key, std::int64_t def) {
  Store& s = TheStore();
  std::shared_lock l(s.lock);
  const auto* n = Find(s, key);
  return n ? ToInt(*n) : def;
}

std::optional<std::vector<std::string>> GetStringSlice(std::string_view key) {
  Store& s = TheStore();
  std::shared_lock l(s.lock);
  const auto* n = Find(s, key);
  if (!n) return std::nullopt;
  // An array gives each element's text; a single non-scalar element leaves the whole result empty.
  if (const auto* arr = n->as_array()) {
    if (arr->empty()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : *arr) {
      auto t = ToText(e);
      if (!t) return std::nullopt;
      out.push_back(std::move(*t));
    }
    return out;
  }
  // A string is split on runs of whitespace: "a  b " gives ["a", "b"], and a blank string gives an
  // empty list rather than none.
  if (auto v = n->value_exact<std::string>()) {
    std::vector<std::string> out;
    std::string_view sv = *v;
    std::size_t i = 0;
    while (i < sv.size()) {
      while (i < sv.size() && std::isspace(static_cast<unsigned char>(sv[i]))) ++i;
      std::size_t j = i;
      while (j < sv.size() && !std::isspace(static_cast<unsigned char>(sv[j]))) ++j;
      if (j > i) out.emplace_back(sv.substr(i, j - i));
      i = j;
    }
    return out;
  }
  return std::nullopt;
}

// Keys come out in the map's sorted order and include section names.
std::vector<std::string> AllKeys() {
  Store& s = TheStore();
  std::shared_lock l(s.lock);
  std::vector<std::string> out;
  for (const auto& [k, v] : s.values) out.push_back(k);
  return out;
}

// Looks the name up in a fixed table of suite names and their numeric identifiers. Names must
// match exactly, letter case included, and an unknown name gives 0.
std::uint16_t convertCipherSuite(std::string_view name) {
  static const std::pair<std::string_view, std::uint16_t> table[] = {
      {"TLS_FALLBACK_SCSV", 0x5600},
      {"TLS_AES_128_GCM_SHA256", 0x1301},
      {"TLS_AES_256_GCM_SHA384", 0x1302},
      {"TLS_CHACHA20_POLY1305_SHA256", 0x1303},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002F},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003C},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009C},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009D},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xC013},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xC014},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xC009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xC00A},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xCCA8},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xC027},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xC030},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xCCA9},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xC023},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xC02B},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xC02C},
  };
  for (const auto& [n, v] : table)
    if (n == name) return v;
  return 0;
}

// Built once and shared; used when the configuration names no known suite.
const std::vector<std::uint16_t>& DefaultCipherSuites() {
  static const std::vector<std::uint16_t> d = {0xC02F, 0xC030, 0xC02B, 0xC02C, 0xCCA8, 0xCCA9};
  return d;
}

// Unknown names are dropped silently. For ["TLS_AES_128_GCM_SHA256", "foo"] only the first suite
// is kept; if none is kept, the defaults are returned.
std::vector<std::uint16_t> GetCipherSuitesFromConfig(std::string_view key) {
  std::vector<std::uint16_t> out;
  if (auto list = GetStringSlice(key)) {
    for (const auto& name : *list) {
      if (auto n = convertCipherSuite(name)) {
        log::NOVUTrace(5, "Using cipher %s", name);
        out.push_back(n);
      }
    }
  }
  if (!out.empty()) return out;
  log::Debugf("Using default ciphers");
  return DefaultCipherSuites();
}

// Lower-cases each ASCII byte before the lookup, so upper-case letters in allowed never match;
// with allowed "ab1", "Ab-1" gives "ab1".
std::string StripInvalidChars(std::string_view text, std::string_view allowed) {
  if (allowed.empty()) allowed = "abcdefghijklmnopqrztuvwxyz0123456789-";
  // Multi-byte characters are never in an allowed set of this service, so a byte walk
  // that drops every non-ASCII byte gives the same result as a rune walk.
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) continue;
    char l = static_cast<char>(std::tolower(u));
    if (allowed.find(l) != std::string_view::npos) out += l;
  }
  return out;
}

}  // namespace wp::config
