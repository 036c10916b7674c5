/*
 * Decides whether a request carries a credential placeholder where a password belongs, and
 * supplies the encodings used to write the real password back. GetMatchingRandomString picks the
 * placeholder from a Basic Authorization header, a form-encoded castle token or the first
 * candidate found in the body. Matcher::RandStringReallyMatches then confirms it for each content
 * type against the service's password property, sniffing JSON or XML when no type is set. XML is
 * turned into a JSON-like tree, so FindJSONField searches both formats. The caller chooses the
 * form, JSON, XML or GWT-RPC escape by the same content type.
 */
#include "policy/matcher.hpp"

#include <boost/json/parse.hpp>
#include <pugixml.hpp>

#include "log/log.hpp"
#include "util/base64.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace wp::policy {

namespace json = boost::json;
namespace http = boost::beast::http;

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A null field set or a missing header gives an empty string; only the first occurrence of the
// header is read.
std::string FirstHeader(const http::fields* h, http::field f) {
  if (!h) return {};
  auto it = h->find(f);
  return it == h->end() ? std::string() : std::string(it->value());
}

// A JSON text whose top level is an object.
Result<json::object> ParseJSONObject(std::string_view text) {
  // Any JSON text that is not an object, such as an array or a bare string, is rejected, since the
  // password search walks object keys.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Error::New(ec.message());
  if (!v.is_object()) return Error::New("json: cannot unmarshal a non-object into a map");
  return std::move(v.as_object());
}

const char* TypeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "text";
    case json::kind::array: return "list";
    case json::kind::object: return "object";
  }
  return "unknown";
}

// One UTF-8 sequence at s[i]: its code point and length, or -1 for an invalid byte.
int DecodeUtf8(std::string_view s, std::size_t i, std::size_t* len) {
  // Example: the bytes C3 A9 give n 1, cp 0x03, then (0x03 << 6) | 0x29 = 0xE9, with length 2.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *len = 1;
  if (c < 0x80) return c;
  int n = 0, cp = 0, min = 0;
  // The lead bytes C0, C1 and F5 and above are never valid, and min rejects overlong forms of
  // longer sequences.
  if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07, min = 0x10000;
  else return -1;
  // All n continuation bytes must lie before the end; a truncated sequence is invalid and consumes
  // a single byte.
  if (i + static_cast<std::size_t>(n) >= s.size()) return -1;
  for (int k = 1; k <= n; ++k) {
    unsigned char cc = b(i + k);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Surrogate code points and values above U+10FFFF are invalid even when well formed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = static_cast<std::size_t>(n) + 1;
  return cp;
}

// Tab, CR, backspace, LF and space are trimmed from both ends of character data.
bool IsTrimmed(char c) { return c == '\t' || c == '\r' || c == '\b' || c == '\n' || c == ' '; }

std::string TrimCharData(std::string_view s) {
  while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Drops a namespace prefix: p:pw becomes pw, and a name without a colon is kept.
std::string LocalName(std::string_view name) {
  auto colon = name.find(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// Example: two b children with text 1 and 2 give b: ["1", "2"], while a single b stays a plain
// value.
void Put(json::object& obj, const std::string& key, json::value v) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    obj.emplace(key, std::move(v));
    return;
  }
  // A repeated child name turns into a list in document order.
  if (!it->value().is_array()) {
    json::array list;
    list.push_back(std::move(it->value()));
    it->value() = std::move(list);
  }
  it->value().as_array().push_back(std::move(v));
}

// Far deeper than any login form; pugixml's walk itself does not recurse.
struct DepthLimit : pugi::xml_tree_walker {
  static constexpr int kMax = 256;
  bool exceeded = false;
  // Called for every node below the root with its depth; returning false stops the walk at the
  // first node that deep.
  bool for_each(pugi::xml_node&) override {
    exceeded = depth() >= kMax;
    return !exceeded;
  }
};

// A leaf element without attributes becomes its trimmed text as a string. Otherwise it becomes an
// object holding attributes under '-' plus the local name, child elements under their local names,
// and the joined text under #text. Example: <pw x="1">K</pw> gives {"-x": "1", "#text": "K"}.
json::value ElementToTree(const pugi::xml_node& el) {
  std::string text;
  bool has_children = false;
  for (auto child : el.children()) {
    if (child.type() == pugi::node_element) {
      has_children = true;
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      // Each text or CDATA piece is trimmed and then joined; comments and other nodes are ignored.
      text += TrimCharData(child.value());
    }
  }
  if (!has_children && el.attributes().empty()) return json::value(text);
  json::object obj;
  for (auto attr : el.attributes()) {
    std::string key = "-";  // appended, not "-" + name: g++ 12 warns falsely on the latter
    key += LocalName(attr.name());
    Put(obj, key, json::value(attr.value()));
  }
  for (auto child : el.children())
    if (child.type() == pugi::node_element) Put(obj, LocalName(child.name()), ElementToTree(child));
  if (!text.empty()) Put(obj, "#text", json::value(text));
  return obj;
}

// Writes the given number of hex digits, most significant first, in lowercase.
void AppendHex(std::string& out, const char* prefix, unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

// Keeps letters, digits and - _ . ~, writes a space as '+', and writes every other byte as %XX in
// uppercase hex; e.g. a b& becomes a+b%26.
std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Inverse of FormEscape: '+' becomes a space and %XX a byte; e.g. a+%41 gives a A.
Result<std::string> FormUnescape(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // A '%' needs two characters after it: a trailing %4 fails, as does any non-hex digit.
      if (i + 2 >= s.size()) {
        return Error::New(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      }
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return Error::New(Sprintf("invalid URL escape %q", s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// The short escapes of control characters; \a and \v only where the quoting has them.
const char* ControlEscape(int cp, bool bellAndVtab) {
  switch (cp) {
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\a': return bellAndVtab ? "\\a" : nullptr;
    case '\v': return bellAndVtab ? "\\v" : nullptr;
    default: return nullptr;
  }
}

}  // namespace

std::string jsonEscape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    int cp = DecodeUtf8(s, i, &len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (const char* e = ControlEscape(cp, false)) {
      out += e;
    } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029) {
      AppendHex(out, "\\u", static_cast<unsigned>(cp), 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Works byte by byte, so multibyte UTF-8 passes through unchanged.
std::string xmlEscapeChars(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Escapes in the manner of a quoted string and then turns every '|' into \!; e.g. a|b gives a\!b
// and a tab gives \t.
std::string xGWTRPCEscape(std::string_view s) {
  if (s.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    int cp = DecodeUtf8(s, i, &len);
    if (cp < 0) {
      // An invalid byte is written as \x with the raw byte value, and decoding resumes at the next
      // byte.
      AppendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (cp == '\\' || cp == '"') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (const char* e = ControlEscape(cp, true)) {
      out += e;
    } else if (cp < 0x20 || cp == 0x7F) {
      AppendHex(out, "\\x", static_cast<unsigned>(cp), 2);
    } else if (cp < 0x10000) {
      AppendHex(out, "\\u", static_cast<unsigned>(cp), 4);
    } else {
      AppendHex(out, "\\U", static_cast<unsigned>(cp), 8);
    }
    i += len;
  }
  // Runs after escaping: backslashes are already doubled, so a \! made from '|' cannot be confused
  // with an escaped backslash.
  std::string piped;
  for (char c : out) {
    if (c == '|') piped += "\\!";
    else piped += c;
  }
  return piped;
}

// Returns "Basic " followed by the base64 of user:password.
std::string GenerateBasicAuthHeader(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  return "Basic " + Base64Encode(plain);
}

// Splits on single spaces and decodes the second piece. The password is everything after the first
// colon, so it may itself contain colons. Fewer than two pieces, another scheme (compared
// case-insensitively), bad base64 or a missing colon each give an error.
Result<BasicCreds> ExtractBasicAuthHeaderCreds(std::string_view value) {
  auto pieces = SplitAll(value, ' ');
  if (pieces.size() < 2) return Error::New("Invalid header");
  if (AsciiLower(pieces[0]) != "basic") return Error::New("Not Basic auth, ignoring");
  auto decoded = Base64Decode(pieces[1]);
  if (!decoded.ok()) {
    log::Warningf("Failed to decode header: %v", decoded.err);
    return Error::New("Invalid header");
  }
  auto colon = decoded.value.find(':');
  if (colon == std::string::npos) return Error::New("Invalid header");
  return BasicCreds{decoded.value.substr(0, colon), decoded.value.substr(colon + 1)};
}

// Takes the text after the first '=' up to the next '=', form-unescapes it and parses it as an
// Authorization value, e.g. CastleAuthorization=Basic%20xyz gives Basic xyz.
Result<BasicCreds> ExtractCastleAuthCreds(std::string_view body) {
  auto eq = body.find('=');
  if (eq == std::string_view::npos) return Error::New("Invalid token");
  std::string_view token = body.substr(eq + 1);
  token = token.substr(0, token.find('='));
  auto unescaped = FormUnescape(token);
  if (!unescaped.ok()) {
    log::Warningf("Failed to decode castle auth token: %v", unescaped.err);
    return Error::New("Invalid token");
  }
  return ExtractBasicAuthHeaderCreds(unescaped.value);
}

// FormEscape writes '=' as %3D, so base64 padding in the token cannot end it early when
// ExtractCastleAuthCreds reads it back.
std::string MakeCastleAuth(std::string_view user, std::string_view password) {
  return "CastleAuthorization=" + FormEscape(GenerateBasicAuthHeader(user, password));
}

// Keeps the token's user name and swaps in the password; the result holds only the rebuilt castle
// field.
Result<std::string> ReplaceCastleAuthPassword(std::string_view body, std::string_view password) {
  auto creds = ExtractCastleAuthCreds(body);
  if (!creds.ok()) return creds.err;
  return MakeCastleAuth(creds.value.user, password);
}

std::string GetMatchingRandomString(std::string_view body, const std::vector<std::string>& candidates,
                                    const http::fields& headers) {
  // A parsable Basic header wins even when its password is not among the candidates.
  std::string auth = FirstHeader(&headers, http::field::authorization);
  if (!auth.empty()) {
    log::Debugf("Found Authorization header");
    if (auto creds = ExtractBasicAuthHeaderCreds(auth); creds.ok()) {
      log::Debugf("Found auth header");
      return creds.value.password;
    }
  }
  // Bodies under four bytes are neither checked for a castle token nor searched for candidates.
  if (body.size() < 4) return {};
  if (StartsWith(body, "CastleAuthorization=Basic") &&
      StartsWith(FirstHeader(&headers, http::field::content_type), "application/x-www-form-urlencoded")) {
    auto creds = ExtractCastleAuthCreds(body);
    if (!creds.ok()) return {};
    log::Debugf("castle parameters were extracted");
    return creds.value.password;
  }
  // The first candidate in vector order that appears anywhere in the body wins.
  for (const auto& c : candidates)
    if (body.find(c) != std::string_view::npos) return c;
  return {};
}

Result<json::value> XMLToTree(std::string_view xml) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!res) return Error::New(res.description());
  pugi::xml_node root = doc.document_element();
  if (!root) return Error::New("no root element");
  // The tree is built recursively: a body nested thousands deep would exhaust the stack.
  DepthLimit limit;
  // The depth check runs before ElementToTree, whose recursion follows the nesting.
  root.traverse(limit);
  if (limit.exceeded) return Error::New("XML nesting too deep");
  json::object top;
  // The root element becomes the single key of the top object, which adds one level for
  // FindJSONField to descend.
  top.emplace(LocalName(root.name()), ElementToTree(root));
  return json::value(std::move(top));
}

// Empty when no service object was matched, which makes every typed branch accept the match.
std::string Matcher::passwordProperty() const { return service ? service->LoginRequestPasswordProperty : ""; }

bool Matcher::RandStringReallyMatches() {
  log::Debugf("Content-Type: %s", contentType);
  if (auto creds = ExtractBasicAuthHeaderCreds(FirstHeader(header, http::field::authorization)); creds.ok()) {
    log::Debugf("Found Authorization: Basic header");
    // A Basic header password equal to the placeholder confirms at once; any other password falls
    // through to the body checks.
    if (creds.value.password == randomString) return true;
  }
  if (!body) {
    log::Infof("No request body, ignoring request");
    return false;
  }
  const std::string& b = *body;
  if (StartsWith(b, "CastleAuthorization=Basic") && StartsWith(contentType, "application/x-www-form-urlencoded")) {
    if (auto creds = ExtractCastleAuthCreds(b); creds.ok()) {
      log::Debugf("Found Castle Authorization");
      if (creds.value.password == randomString) return true;
    }
  }

  std::optional<json::object> parsed;
  // A declared JSON body that does not parse as an object fails the match outright.
  if (!contentType.empty()) {
    if (StartsWith(contentType, "application/json")) {
      auto obj = ParseJSONObject(b);
      if (!obj.ok()) {
        log::Warningf("Failed to parse request: %s", obj.err.message());
        return false;
      }
      parsed = std::move(obj.value);
    }
  } else {
    // Without a Content-Type the body is sniffed: a JSON object sets application/json, text
    // starting with '<' sets application/xml, and anything else fails. The caller later reads this
    // updated member to choose the escape.
    auto obj = ParseJSONObject(b);
    if (obj.ok()) {
      contentType = "application/json";
      parsed = std::move(obj.value);
    } else {
      log::Debugf("Not JSON data: %s", obj.err.message());
      if (StartsWith(b, "<")) {
        contentType = "application/xml";
      } else {
        log::Infof("No Content-Type set, ignoring request");
        return false;
      }
    }
  }

  std::string property = passwordProperty();
  auto accept_without_property = [&] {
    log::Debugf("No password property defined, accepting match");
    return true;
  };

  if (StartsWith(contentType, "application/x-www-form-urlencoded") || StartsWith(contentType, "text/plain")) {
    if (property.empty()) return accept_without_property();
    // Example: property pass and placeholder K require the text pass=K in the body, with both
    // sides form-escaped as the browser sends them.
    std::string expected = FormEscape(property) + "=" + FormEscape(randomString);
    log::Debugf("Matching '%s'", expected);
    if (b.find(expected) != std::string::npos) {
      log::Debugf("OK");
      return true;
    }
    log::Debugf("Fail");
    return false;
  }
  if (StartsWith(contentType, "multipart/form-data")) {
    if (property.empty()) return accept_without_property();
    // Only the order is checked: the first quoted property name must come before the first
    // occurrence of the placeholder.
    auto prop_at = b.find("\"" + property + "\"");
    auto key_at = b.find(randomString);
    if (prop_at == std::string::npos || key_at == std::string::npos || key_at <= prop_at) return false;
    log::Debugf("OK");
    return true;
  }
  if (StartsWith(contentType, "application/xml") || StartsWith(contentType, "text/xml")) {
    if (property.empty()) return accept_without_property();
    auto tree = XMLToTree(b);
    if (!tree.ok()) {
      log::Debugf("Failed to parse XML");
      return false;
    }
    // With the root wrapper, <login><password>K</password></login> is found one level down as
    // login.password.
    return FindJSONField(tree.value.as_object(), 0);
  }
  if (StartsWith(contentType, "application/json")) {
    if (property.empty()) return accept_without_property();
    return parsed && FindJSONField(*parsed, 0);
  }
  if (StartsWith(contentType, "text/x-gwt-rpc")) {
    if (property.empty()) return accept_without_property();
    // For GWT-RPC a defined property is enough to accept; the body's structure is not examined.
    return true;
  }
  log::Debugf("Fail");
  return false;
}

// Compares string values, alone or inside arrays, under keys equal to the property. It descends
// into nested objects while depth is at most 2 and into objects within arrays while depth is at
// most 1, so from depth 0 a field is found at most three object levels down. Numbers, booleans and
// nulls are only logged.
bool Matcher::FindJSONField(const json::object& object, int depth) {
  std::string property = passwordProperty();
  for (const auto& [k, v] : object) {
    std::string_view key(k.data(), k.size());
    if (v.is_string()) {
      std::string_view text(v.as_string());
      log::Debugf("Checking %s", text);
      if (key == property) {
        log::Debugf("Found %s", key);
        if (text == randomString) return true;
      }
    } else if (v.is_array()) {
      for (const auto& e : v.as_array()) {
        if (e.is_string()) {
          if (key == property && std::string_view(e.as_string()) == randomString) return true;
        } else if (e.is_object()) {
          if (depth <= 1 && FindJSONField(e.as_object(), depth + 1)) return true;
        } else {
          log::Debugf("Unhandled type e %s", TypeName(e));
        }
      }
    } else if (v.is_object()) {
      if (depth <= 2 && FindJSONField(v.as_object(), depth + 1)) return true;
    } else {
      log::Debugf("Unhandled type v %s", TypeName(v));
    }
  }
  return false;
}

}  // namespace wp::policy
