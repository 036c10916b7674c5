/*
 * Sprintf and Errorf turn each argument into a type-erased Arg through MakeArg, keep them in an
 * array for the duration of the call, and pass them to FormatV or ErrorfV. Built-in kinds carry
 * their value or a pointer to the caller's data. Any other type becomes Custom, holding the
 * object's address and a FormatCustom<T> instantiation that renders it later. Args own nothing, so
 * they are valid only while the call's arguments are alive.
 */
#pragma once
// Printf-style formatting with the verbs and default text forms of the service's
// message literals: %s %d %v %x %X %q %w %T %#v %t %f %g %c %p %%, flags "-+# 0",
// widths and precisions. Values: texts, integers, booleans, floats, durations
// (1h0m0s), errors, lists ([a b]) and any type with a String() member or a
// free to_string(const T&) found by lookup.
#include "util/error.hpp"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace wp {

namespace fmt {

// Parsed form of one directive; -1 for width or precision means none was given.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

// One argument, erased. Small and trivially copyable; refers to the caller's value.
struct Arg {
  // kind selects the live union member: i for Int and Dur (in nanoseconds), u for Uint, f for
  // Float, b for Bool, s for Str and Bytes, e for Err, c for Custom; Nil uses none.
  enum class Kind : std::uint8_t { Int, Uint, Float, Bool, Str, Bytes, Err, Dur, Custom, Nil };
  Kind kind = Kind::Nil;
  union {
    std::int64_t i;
    std::uint64_t u;
    double f;
    bool b;
    struct { const char* p; std::size_t n; } s;
    const Error* e;
    struct { const void* obj; void (*fn)(const void*, std::string&, const Spec&); } c;
  };
  // A Go-style name for built-in kinds, and a typeid name for Custom, which is demangled when %T
  // or a marker prints it.
  const char* type_name = "";
  Arg() : i(0) {}
};

std::string GoDuration(std::chrono::nanoseconds d);
std::string GoQuote(std::string_view s);
std::string Demangle(const char* name);
void FormatArg(std::string& out, const Arg& a, const Spec& spec);
std::string FormatV(std::string_view format, const Arg* args, std::size_t n);

template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasToString = requires(const T& v) {
  { to_string(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept ByteVector = std::same_as<T, std::vector<std::uint8_t>> || std::same_as<T, std::vector<char>>;

template <class T>
void FormatCustom(const void* obj, std::string& out, const Spec& spec);

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::remove_cvref_t<T>;
  // Order matters: bool and char are tested before the integral branches that would otherwise take
  // them. char becomes a number typed uint8, so %v of 'a' prints 97.
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::Bool; a.b = v; a.type_name = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::Int; a.i = static_cast<unsigned char>(v); a.type_name = "uint8";
  } else if constexpr (std::is_enum_v<D> && !HasToString<D>) {
    using U = std::underlying_type_t<D>;
    // An enum without to_string prints as its underlying integer and is typed int whatever its
    // signedness.
    if constexpr (std::is_signed_v<U>) { a.kind = Arg::Kind::Int; a.i = static_cast<std::int64_t>(v); }
    else { a.kind = Arg::Kind::Uint; a.u = static_cast<std::uint64_t>(v); }
    a.type_name = "int";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::Int; a.i = v; a.type_name = sizeof(D) == 8 ? "int64" : sizeof(D) == 4 ? "int32" : sizeof(D) == 2 ? "int16" : "int8";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::Uint; a.u = v; a.type_name = sizeof(D) == 8 ? "uint64" : sizeof(D) == 4 ? "uint32" : sizeof(D) == 2 ? "uint16" : "uint8";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::Float; a.f = v; a.type_name = "float64";
  } else if constexpr (std::is_same_v<D, Error>) {
    // Stores the address of v, so the Error must outlive the formatting call.
    a.kind = Arg::Kind::Err; a.e = &v; a.type_name = "*errors.errorString";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Kind::Nil; a.type_name = "<nil>";
  } else if constexpr (requires { typename D::rep; typename D::period; }) {
    a.kind = Arg::Kind::Dur;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.type_name = "time.Duration";
  } else if constexpr (ByteVector<D>) {
    a.kind = Arg::Kind::Bytes; a.s.p = reinterpret_cast<const char*>(v.data()); a.s.n = v.size(); a.type_name = "[]uint8";
  } else if constexpr (StringLike<D>) {
    std::string_view sv(v);
    a.kind = Arg::Kind::Str; a.s.p = sv.data(); a.s.n = sv.size(); a.type_name = "string";
  } else {
    // Custom keeps only the object's address and a pointer to FormatCustom for its exact decayed
    // type.
    a.kind = Arg::Kind::Custom; a.c.obj = &v; a.c.fn = &FormatCustom<D>; a.type_name = typeid(D).name();
  }
  return a;
}

// Default text form of v into out, as %v does.
template <class T>
void FormatCustom(const void* obj, std::string& out, const Spec& spec) {
  // Picks the text form by priority: a String() member, then to_string, then optional-like and
  // pointer-like types (<nil> when empty, else their pointee), then ranges as [a b], then pairs as
  // {a b}. Anything else fails to compile.
  const T& v = *static_cast<const T*>(obj);
  if constexpr (HasStringMember<T>) {
    out += std::string_view(v.String());
  } else if constexpr (HasToString<T>) {
    out += to_string(v);
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (!v.has_value()) { out += "<nil>"; return; }
    Arg a = MakeArg(*v);
    FormatArg(out, a, spec);
  } else if constexpr (requires { v.get(); v == nullptr; }) {
    if (v == nullptr) { out += "<nil>"; return; }
    Arg a = MakeArg(*v);
    FormatArg(out, a, spec);
  } else if constexpr (std::ranges::range<T>) {
    out += '[';
    bool first = true;
    // Elements share the verb but not the width, so %x of {10, 255} gives [a ff].
    Spec inner = spec;
    inner.width = -1;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      Arg a = MakeArg(e);
      FormatArg(out, a, inner);
    }
    out += ']';
  } else if constexpr (requires { v.first; v.second; }) {
    Arg a = MakeArg(v.first), b = MakeArg(v.second);
    out += '{';
    FormatArg(out, a, spec);
    out += ' ';
    FormatArg(out, b, spec);
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "type has no text form: give it a String() member or to_string()");
  }
}

}  // namespace fmt

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  // With no arguments an empty array would be ill-formed, so a null pointer and zero are passed
  // instead.
  if constexpr (sizeof...(A) == 0) {
    return fmt::FormatV(format, nullptr, 0);
  } else {
    const fmt::Arg arr[] = {fmt::MakeArg(args)...};
    return fmt::FormatV(format, arr, sizeof...(A));
  }
}

// An error whose message is the formatted text; the first Error argument that a %w
// verb consumes becomes the wrapped cause.
Error ErrorfV(std::string_view format, const fmt::Arg* args, std::size_t n);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return ErrorfV(format, nullptr, 0);
  } else {
    const fmt::Arg arr[] = {fmt::MakeArg(args)...};
    return ErrorfV(format, arr, sizeof...(A));
  }
}

}  // namespace wp
