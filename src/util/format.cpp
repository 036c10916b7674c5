/*
 * Renders Go-style printf verbs into a std::string. FormatImpl walks the format text and parses
 * the flags, width, precision and verb of each directive. It takes the next erased Arg and hands
 * both to FormatArg, which dispatches on the argument kind to FormatInt, FormatFloat, GoQuote,
 * GoDuration or a custom callback, with Pad applying width and alignment last. A verb that does
 * not fit its argument, a missing argument or a surplus argument is written inline as a %!-marker
 * rather than failing. FormatV and ErrorfV share FormatImpl; only ErrorfV passes a slot that
 * captures the first error consumed by %w, which then becomes the wrapped cause.
 */
#include "util/format.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace wp {
namespace fmt {

namespace {

// Writes v in hex with no leading zeros. The do-while makes 0 come out as "0", and 16 slots hold
// every nibble of a 64-bit value. Digits are collected least significant first, then copied out in
// reverse.
void AppendHex(std::string& out, std::uint64_t v, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[16];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xF];
    v >>= 4;
  } while (v);
  while (n) out += buf[--n];
}

// 72 bytes cover the longest case, base 2, which needs 64 digits.
void AppendUint(std::string& out, std::uint64_t v, int base = 10) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

// Pads `body` (which may start with a sign) to the requested width.
void Pad(std::string& out, std::string_view body, const Spec& spec, bool numeric) {
  // Width is measured in code points: every byte that is not a UTF-8 continuation byte (10xxxxxx)
  // counts once, so a two-byte character takes one column.
  int len = 0;
  for (unsigned char c : body)
    if ((c & 0xC0) != 0x80) ++len;  // count runes, not bytes
  int pad = spec.width > len ? spec.width - len : 0;
  if (pad == 0) {
    out += body;
  } else if (spec.minus) {
    out += body;
    out.append(pad, ' ');
  } else if (spec.zero && numeric) {
    // Zero padding goes after the sign and any 0x/0X prefix, so "-0x1f" at width 8 becomes
    // "-0x0001f". Non-numeric bodies take the space branch below, so %05s pads with spaces.
    std::size_t sign = 0;
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) sign = 1;
    if (body.size() >= sign + 2 && body[sign] == '0' && (body[sign + 1] == 'x' || body[sign + 1] == 'X')) sign += 2;
    out += body.substr(0, sign);
    out.append(pad, '0');
    out += body.substr(sign);
  } else {
    out.append(pad, ' ');
    out += body;
  }
}

// Writes the sign, then the base prefix requested by the # flag, then the digits of the magnitude.
// The sign comes in separately as neg, so no negation happens here. %b gets no prefix, and %#o
// gets a single leading 0.
void FormatInt(std::string& out, bool neg, std::uint64_t mag, const Spec& spec) {
  std::string body;
  if (neg)
    body += '-';
  else if (spec.plus)
    body += '+';
  else if (spec.space)
    body += ' ';
  std::string digits;
  switch (spec.verb) {
    case 'x':
      if (spec.sharp) body += "0x";
      AppendHex(digits, mag, false);
      break;
    case 'X':
      if (spec.sharp) body += "0X";
      AppendHex(digits, mag, true);
      break;
    case 'o':
      if (spec.sharp) body += "0";
      AppendUint(digits, mag, 8);
      break;
    case 'b':
      AppendUint(digits, mag, 2);
      break;
    default:
      AppendUint(digits, mag);
  }
  // Precision is a minimum digit count, filled with zeros between the prefix and the digits: %#.4x
  // of 0x1f gives "0x001f".
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision)
    digits.insert(0, spec.precision - digits.size(), '0');
  body += digits;
  Spec s = spec;
  // An explicit precision turns off the 0 flag, so any remaining width is filled with spaces.
  if (spec.precision >= 0) s.zero = false;
  Pad(out, body, s, true);
}

void FormatFloat(std::string& out, double v, const Spec& spec) {
  char buf[512];
  std::to_chars_result r{};
  char verb = spec.verb;
  // Inf and NaN skip to_chars. Only +Inf honours the + flag, and both are padded with spaces even
  // under the 0 flag.
  if (std::isinf(v) || std::isnan(v)) {
    std::string body = std::isnan(v) ? "NaN" : (v > 0 ? (spec.plus ? "+Inf" : "Inf") : "-Inf");
    Spec s = spec;
    s.zero = false;
    Pad(out, body, s, true);
    return;
  }
  // %f and %e default to six digits after the point when no precision is given.
  if (verb == 'f' || verb == 'F') {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, spec.precision < 0 ? 6 : spec.precision);
  } else if (verb == 'e' || verb == 'E') {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, spec.precision < 0 ? 6 : spec.precision);
  } else {
    // %v and %g: shortest representation, exponent form for large and small magnitudes.
    if (spec.precision >= 0) {
      // With a precision, general format counts significant digits, so %.3g of 1234.5 gives
      // 1.23e+03.
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, spec.precision);
    } else {
      // Without a precision, magnitudes below 1e-4 or at least 1e21 use scientific form and the
      // rest use fixed form. Both take the shortest digits that round-trip, so 0.1 prints as 0.1
      // and 1e21 as 1e+21.
      double a = std::fabs(v);
      if (a != 0 && (a < 1e-4 || a >= 1e21))
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
      else
        r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    }
  }
  std::string body(buf, r.ptr);
  // Go writes exponents with at least two digits: 1e+06, 1e-05.
  auto e = body.find_first_of("eE");
  // Normalises the exponent: a missing sign becomes +, and a single exponent digit gets a leading
  // zero, so "1e5" would become "1e+05".
  if (e != std::string::npos && e + 2 < body.size() + 1) {
    std::size_t d = e + 1;
    if (d < body.size() && (body[d] == '+' || body[d] == '-')) ++d;
    else body.insert(d++, "+");
    if (body.size() - d == 1) body.insert(d, "0");
  }
  // The + flag is added only to non-negative values; negative ones already carry '-' from
  // to_chars.
  if (spec.plus && v >= 0) body.insert(0, "+");
  Pad(out, body, spec, true);
}

// Writes the %!verb(type=value) marker for a verb the argument kind does not take. The value is
// shown with a default Spec, that is plain %v, so %d of "hi" gives %!d(string=hi).
void BadVerb(std::string& out, const Arg& a, const Spec& spec) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += a.kind == Arg::Kind::Custom ? Demangle(a.type_name) : std::string(a.type_name);
  out += '=';
  Spec v;
  FormatArg(out, a, v);
  out += ')';
}

}  // namespace

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so it is released with std::free. On any failure
  // status is non-zero and the mangled name is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && p ? std::string(p.get()) : std::string(name);
}

std::string GoDuration(std::chrono::nanoseconds d) {
  std::int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // The magnitude is computed as -(v+1)+1 and then made unsigned, so even the most negative count
  // is never negated directly. The sign is put back at the end.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  std::string out;
  // Returns val divided by 10^prec. It sets dst only when some fractional digit is non-zero and
  // leaves it untouched otherwise; for 1500000 with prec 6 it stores ".5" and returns 1.
  auto frac = [](std::uint64_t val, int prec, std::string& dst) -> std::uint64_t {
    // Writes the fractional digits of val/10^prec without trailing zeros.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(val % 10);
      print = print || digit != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
      val /= 10;
    }
    if (print) dst = "." + digits;
    return val;
  };
  // Below one second a single unit is chosen by size: plain nanoseconds below 1000, otherwise
  // three or six fractional digits are kept, so 1500000 ns gives 1.5ms.
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f;
    std::uint64_t whole = frac(u, prec, f);
    out = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    // Whole seconds and their fraction come first. Minutes and hours are prefixed only when
    // something remains above them, but inner zero units stay, so 3600 s gives 1h0m0s and 61 s
    // gives 1m1s.
    std::uint64_t secs = frac(u, 9, f);
    std::string s = std::to_string(secs % 60) + f + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      std::uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other control bytes and DEL become \x escapes with two lowercase hex digits.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += "0123456789abcdef"[c >> 4];
          out += "0123456789abcdef"[c & 0xF];
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          // Keep valid UTF-8 sequences; escape stray bytes.
          int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
          // The lead byte gives the sequence length (2, 3 or 4). The sequence is copied only when
          // it fits in s and each following byte is a continuation byte; otherwise only the lead
          // byte is escaped and the scan resumes at the next byte.
          bool valid = len > 0 && i + len <= s.size();
          for (int k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
          if (valid) {
            out.append(s.substr(i, len));
            i += len - 1;
          } else {
            out += "\\x";
            out += "0123456789abcdef"[c >> 4];
            out += "0123456789abcdef"[c & 0xF];
          }
        }
    }
  }
  out += '"';
  return out;
}

// Each kind case either writes and returns or breaks out, and every break ends in BadVerb, so an
// unsupported kind and verb pair always shows a marker. %T is checked before the switch so it
// works for every kind.
void FormatArg(std::string& out, const Arg& a, const Spec& spec) {
  const char verb = spec.verb;
  if (verb == 'T') {
    Pad(out, a.kind == Arg::Kind::Custom ? Demangle(a.type_name) : std::string(a.type_name), spec, false);
    return;
  }
  switch (a.kind) {
    case Arg::Kind::Nil:
      Pad(out, "<nil>", spec, false);
      return;
    case Arg::Kind::Bool:
      if (verb == 'v' || verb == 't') {
        Pad(out, a.b ? "true" : "false", spec, false);
        return;
      }
      break;
    case Arg::Kind::Int:
    case Arg::Kind::Uint: {
      bool neg = a.kind == Arg::Kind::Int && a.i < 0;
      // Int and Uint share one path. A negative Int uses the same -(x+1)+1 negation as GoDuration,
      // and %v is rewritten to %d before FormatInt.
      std::uint64_t mag = a.kind == Arg::Kind::Uint ? a.u : neg ? static_cast<std::uint64_t>(-(a.i + 1)) + 1 : static_cast<std::uint64_t>(a.i);
      switch (verb) {
        case 'v': case 'd': case 'x': case 'X': case 'o': case 'b': {
          Spec s = spec;
          if (verb == 'v') s.verb = 'd';
          FormatInt(out, neg, mag, s);
          return;
        }
        case 'c': {
          std::string body;
          // %c writes the number as one UTF-8 sequence whose length follows its size; for example,
          // 0xE9 is below 0x800 and takes two bytes.
          std::uint32_t cp = static_cast<std::uint32_t>(mag);
          if (cp < 0x80) body += static_cast<char>(cp);
          else if (cp < 0x800) { body += static_cast<char>(0xC0 | (cp >> 6)); body += static_cast<char>(0x80 | (cp & 0x3F)); }
          else if (cp < 0x10000) { body += static_cast<char>(0xE0 | (cp >> 12)); body += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); body += static_cast<char>(0x80 | (cp & 0x3F)); }
          else { body += static_cast<char>(0xF0 | (cp >> 18)); body += static_cast<char>(0x80 | ((cp >> 12) & 0x3F)); body += static_cast<char>(0x80 | ((cp >> 6) & 0x3F)); body += static_cast<char>(0x80 | (cp & 0x3F)); }
          Pad(out, body, spec, false);
          return;
        }
        case 'q': {
          std::string ch;
          if (mag < 0x80) ch += static_cast<char>(mag);
          std::string q = GoQuote(ch);
          // %q reuses GoQuote and swaps its double quotes for single ones, so a newline prints as
          // '\n'.
          q.front() = q.back() = '\'';
          Pad(out, q, spec, false);
          return;
        }
        // Float verbs on an integer fall out to BadVerb.
        case 'f': case 'g': case 'e':
          break;
        default:
          break;
      }
      break;
    }
    case Arg::Kind::Float:
      switch (verb) {
        case 'v': case 'f': case 'F': case 'g': case 'G': case 'e': case 'E':
          FormatFloat(out, a.f, spec);
          return;
        default:
          break;
      }
      break;
    case Arg::Kind::Str:
    case Arg::Kind::Bytes: {
      std::string_view sv(a.s.p, a.s.n);
      // Precision cuts the text to that many bytes, not code points, before any verb runs. %x and
      // %X are exempt and always encode the whole value.
      if (spec.precision >= 0 && verb != 'x' && verb != 'X' && static_cast<std::size_t>(spec.precision) < sv.size())
        sv = sv.substr(0, spec.precision);
      switch (verb) {
        case 'v':
          // %#v quotes strings only. %v of a byte vector lists each byte in decimal, for example
          // [104 105].
          if (spec.sharp && a.kind == Arg::Kind::Str) {
            Pad(out, GoQuote(sv), spec, false);
          } else if (a.kind == Arg::Kind::Bytes) {
            std::string body = "[";
            for (std::size_t k = 0; k < sv.size(); ++k) {
              if (k) body += ' ';
              AppendUint(body, static_cast<unsigned char>(sv[k]));
            }
            body += ']';
            Pad(out, body, spec, false);
          } else {
            Pad(out, sv, spec, false);
          }
          return;
        case 's':
          Pad(out, sv, spec, false);
          return;
        case 'q':
          Pad(out, GoQuote(sv), spec, false);
          return;
        case 'x': case 'X': {
          // Each byte becomes two hex digits with no separator.
          std::string body;
          const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          for (unsigned char c : sv) {
            body += digits[c >> 4];
            body += digits[c & 0xF];
          }
          Pad(out, body, spec, false);
          return;
        }
        default:
          break;
      }
      break;
    }
    case Arg::Kind::Err:
      switch (verb) {
        case 'v': case 's': case 'w':
          // An Error prints its message for %v, %s and %w; an empty Error prints as "<nil>".
          Pad(out, a.e->message(), spec, false);
          return;
        case 'q':
          Pad(out, GoQuote(a.e->message()), spec, false);
          return;
        default:
          break;
      }
      break;
    case Arg::Kind::Dur:
      switch (verb) {
        case 'v': case 's':
          // A duration prints in Go text form for %v and %s, and as its nanosecond count for %d,
          // %x and %X.
          Pad(out, GoDuration(std::chrono::nanoseconds(a.i)), spec, false);
          return;
        case 'd': case 'x': case 'X': {
          bool neg = a.i < 0;
          FormatInt(out, neg, neg ? static_cast<std::uint64_t>(-(a.i + 1)) + 1 : static_cast<std::uint64_t>(a.i), spec);
          return;
        }
        default:
          break;
      }
      break;
    case Arg::Kind::Custom:
      switch (verb) {
        case 'v': case 's': case 'q': case 'w': {
          std::string body;
          // The callback runs at width -1 so that only the outer Pad applies the width. %q keeps
          // its verb in the inner Spec and quotes the callback's text afterwards; the other three
          // are rendered as %v.
          Spec inner = spec;
          inner.width = -1;
          if (verb != 'q') inner.verb = 'v';
          a.c.fn(a.c.obj, body, inner);
          Pad(out, verb == 'q' ? GoQuote(body) : body, spec, false);
          return;
        }
        default: {
          // Lists and optionals pass the verb to their elements (%x of a list of numbers).
          std::string body;
          Spec inner = spec;
          inner.width = -1;
          a.c.fn(a.c.obj, body, inner);
          Pad(out, body, spec, false);
          return;
        }
      }
  }
  // Reached by every kind and verb pair that no case above returns from.
  BadVerb(out, a, spec);
}

namespace {

// wrapped is null for plain formatting. Otherwise it receives the first Err argument consumed by
// %w; that pointer refers to the caller's Error, so it is valid only while the arguments are.
std::string FormatImpl(std::string_view f, const Arg* args, std::size_t n, const Error** wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * n);
  std::size_t argi = 0;
  for (std::size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      // Copies the whole run of literal text up to the next % in one append.
      std::size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    // A lone % at the end writes %!(NOVERB) and stops formatting.
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      // - overrides 0 in either order: - clears zero, and a later 0 is ignored while minus is set.
      if (fl == '-') { spec.minus = true; spec.zero = false; }
      else if (fl == '+') spec.plus = true;
      else if (fl == '#') spec.sharp = true;
      else if (fl == ' ') spec.space = true;
      else if (fl == '0') spec.zero = !spec.minus;
      else break;
    }
    // Reads a width or precision. A * takes the value from the next argument, which must be Int or
    // Uint; otherwise %!(BADWIDTH) is written and no argument is consumed. Decimal digits are
    // capped at 1000000 so the int cannot overflow, and dst stays unchanged when neither form is
    // present.
    auto read_num = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < n && (args[argi].kind == Arg::Kind::Int || args[argi].kind == Arg::Kind::Uint)) {
          dst = static_cast<int>(args[argi].i);
          ++argi;
        } else {
          out += "%!(BADWIDTH)";
        }
        return;
      }
      int v = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        v = v * 10 + (f[i] - '0');
        if (v > 1000000) v = 1000000;
        ++i;
        any = true;
      }
      if (any) dst = v;
    };
    read_num(spec.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A bare '.' means precision 0, so %.s prints empty text.
      spec.precision = 0;
      read_num(spec.precision);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Verbs are single bytes in every literal the service uses.
    spec.verb = f[i++];
    // %% writes one percent sign and consumes no argument.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    // A directive with no argument left writes a marker such as %!d(MISSING), and formatting
    // continues.
    if (argi >= n) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    // Under ErrorfV (wrapped set) the first Err is recorded as the cause, and every argument is
    // then printed with verb w; Err and Custom accept it and other kinds turn it into a %!w
    // marker. Under FormatV an Err still prints its message, and any other kind gets
    // %!w(type=value).
    if (spec.verb == 'w') {
      if (a.kind == Arg::Kind::Err) {
        if (wrapped && !*wrapped) *wrapped = a.e;
      } else if (!wrapped || a.kind != Arg::Kind::Custom) {
        spec.verb = wrapped ? 'w' : 'v';
        if (!wrapped) {
          Spec bad = spec;
          bad.verb = 'w';
          BadVerb(out, a, bad);
          continue;
        }
      }
    }
    FormatArg(out, a, spec);
  }
  // Leftover arguments are listed as %!(EXTRA type=value, type=value).
  if (argi < n) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      out += args[k].kind == Arg::Kind::Custom ? Demangle(args[k].type_name) : std::string(args[k].type_name);
      out += '=';
      Spec v;
      FormatArg(out, args[k], v);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string FormatV(std::string_view format, const Arg* args, std::size_t n) {
  return FormatImpl(format, args, n, nullptr);
}

}  // namespace fmt

// The message is formatted first. The cause is attached only when %w captured a non-empty Error;
// otherwise a plain error with that text is made.
Error ErrorfV(std::string_view format, const fmt::Arg* args, std::size_t n) {
  const Error* wrapped = nullptr;
  std::string text = fmt::FormatImpl(format, args, n, &wrapped);
  if (wrapped && *wrapped) return Error::Wrap(std::move(text), *wrapped);
  return Error::New(std::move(text));
}

}  // namespace wp
