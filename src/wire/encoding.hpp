#pragma once
// Positional binary records for the control channel: SSH wire types (uint32, string,
// mpint, boolean) laid out field after field, no names, tags or padding.
//
// A record type publishes one description, used by both the encoder and the decoder:
//
//   struct Hello { std::uint32_t Version = 0; std::string Name; std::int64_t Count = 0; };
//   constexpr auto WireFields(std::type_identity<Hello>) {
//     return std::make_tuple(wire::Field(&Hello::Version, "Version"),
//                            wire::Field(&Hello::Name, "Name", "optionalUnmarshall"),
//                            wire::PlatformIntField(&Hello::Count, "Count"));
//   }
//
// C++ types and their wire kinds: bool = flag; 8/16/32/64-bit integers = fixed width;
// a 64-bit integer described with PlatformIntField = platform-width (4 bytes, low half);
// std::string = text; std::vector<std::uint8_t> = byte list; std::vector<T> = list
// (always present); std::optional<std::vector<T>> = list that may be absent (nullopt);
// BigInt = non-negative mpint; T*, std::unique_ptr<T>, std::shared_ptr<T>,
// std::optional<T> = reference; a described type = nested record.
#include "util/error.hpp"
#include "util/format.hpp"

#include <algorithm>
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wp::wire {

// Input ran out before the first byte of a read.
extern const Error ErrEOF;
// Input ran out in the middle of a read.
extern const Error ErrUnexpectedEOF;
// A declared length is not below the maximum length.
extern const Error ErrTruncatedInput;

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(const std::uint8_t* p, std::size_t n) = 0;
};

class VectorWriter final : public Writer {
 public:
  explicit VectorWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  Error Write(const std::uint8_t* p, std::size_t n) override {
    out_.insert(out_.end(), p, p + n);
    return {};
  }

 private:
  std::vector<std::uint8_t>& out_;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n (> 0) bytes into p. Returns the count; 0 together with an error at the
  // end of input (ErrEOF) or on failure.
  virtual std::pair<std::size_t, Error> Read(std::uint8_t* p, std::size_t n) = 0;
};

class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> data) : data_(data) {}
  explicit BytesReader(std::string_view data)
      : data_(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) {}
  std::pair<std::size_t, Error> Read(std::uint8_t* p, std::size_t n) override;
  std::size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Reads exactly n bytes: ErrEOF when none was there, ErrUnexpectedEOF when only some were.
Error ReadFull(Reader& r, std::uint8_t* p, std::size_t n);

// Read exactly `width` (1, 2, 4 or 8) bytes and compose them big-endian, without sign
// extension; the caller narrows to the field's type. The two are the same operation.
Result<std::uint64_t> ReadInt(Reader& r, int width);
Result<std::uint64_t> ReadUint(Reader& r, int width);

// A non-negative multiple-precision integer as its big-endian magnitude.
struct BigInt {
  std::vector<std::uint8_t> magnitude;  // leading zero bytes carry no value

  static BigInt FromUint64(std::uint64_t v);
  static BigInt FromBytes(std::span<const std::uint8_t> big_endian);
  // Magnitude without leading zero bytes (empty for zero).
  std::span<const std::uint8_t> Minimal() const;
  bool IsZero() const { return Minimal().empty(); }
  friend bool operator==(const BigInt& a, const BigInt& b) {
    auto x = a.Minimal(), y = b.Minimal();
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
  }
};

// One SSH string: uint32 byte count, then the bytes.
Error EncodeData(Writer& w, std::span<const std::uint8_t> data);
// One non-negative mpint: uint32 length, minimal magnitude, 0x00 in front when the top bit is set.
Error EncodeBigInt(Writer& w, const BigInt& v);

// True when the comma-separated option list holds `name` (entries trimmed of white space).
bool hasTagValue(std::string_view tags, std::string_view name);

// The record whose field is being considered, for condition functions.
struct RecordRef {
  const void* ptr = nullptr;
  const std::type_info* type = nullptr;
  template <class T>
  const T* As() const {
    return type && *type == typeid(T) ? static_cast<const T*>(ptr) : nullptr;
  }
};
// Answers true to include a field whose condition text is not empty.
using ConditionFunc = std::function<bool(const RecordRef& record, std::string_view cond)>;

// --- Descriptions ---------------------------------------------------------------------

template <class C, class M>
struct FieldDesc {
  M C::*member;
  std::string_view name;
  std::string_view secsh;  // option list: ignore, omitempty, ignoreUnmarshall, optionalUnmarshall
  std::string_view cond;
  bool platform = false;  // 64-bit integer carried as 4 bytes
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(M C::*member, std::string_view name, std::string_view secsh = {},
                                std::string_view cond = {}) {
  return {member, name, secsh, cond, false};
}

template <class C, class M>
constexpr FieldDesc<C, M> PlatformIntField(M C::*member, std::string_view name, std::string_view secsh = {},
                                           std::string_view cond = {}) {
  static_assert(std::is_integral_v<M> && sizeof(M) == 8 && !std::is_same_v<M, bool>,
                "platform-width fields are 64-bit integers in memory");
  return {member, name, secsh, cond, true};
}

template <class T>
concept Record = requires { WireFields(std::type_identity<T>{}); };

namespace detail {

template <class T> struct IsVector : std::false_type {};
template <class E, class A> struct IsVector<std::vector<E, A>> : std::true_type { using elem = E; };
template <class T> struct IsOptional : std::false_type {};
template <class E> struct IsOptional<std::optional<E>> : std::true_type { using elem = E; };
template <class T> struct IsOptionalVector : std::false_type {};
template <class E, class A> struct IsOptionalVector<std::optional<std::vector<E, A>>> : std::true_type {};
template <class T> struct IsSmartPtr : std::false_type {};
template <class E, class D> struct IsSmartPtr<std::unique_ptr<E, D>> : std::true_type {};
template <class E> struct IsSmartPtr<std::shared_ptr<E>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class... A> struct IsMap<std::map<A...>> : std::true_type {};
template <class... A> struct IsMap<std::unordered_map<A...>> : std::true_type {};
template <class T> struct IsArray : std::false_type {};
template <class E, std::size_t N> struct IsArray<std::array<E, N>> : std::true_type {};
template <class E, std::size_t N> struct IsArray<E[N]> : std::true_type {};
template <class T> struct IsFunction : std::false_type {};
template <class S> struct IsFunction<std::function<S>> : std::true_type {};

template <class T>
constexpr bool kIsByteList = std::is_same_v<T, std::vector<std::uint8_t>>;
template <class T>
constexpr bool kIsNullableList = IsOptionalVector<T>::value;
template <class T>
constexpr bool kIsReference = (std::is_pointer_v<T> && !std::is_void_v<std::remove_pointer_t<T>> &&
                               !std::is_function_v<std::remove_pointer_t<T>>) ||
                              IsSmartPtr<T>::value || (IsOptional<T>::value && !kIsNullableList<T>);
template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The kind name used in "not implemented" errors.
template <class T>
std::string KindName() {
  if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, std::complex<float>>) return "complex64";
  else if constexpr (requires { typename T::value_type; } && std::is_same_v<T, std::complex<typename T::value_type>>)
    return "complex128";
  else if constexpr (IsMap<T>::value) return "map";
  else if constexpr (IsArray<T>::value) return "array";
  else if constexpr (IsFunction<T>::value || std::is_function_v<std::remove_pointer_t<T>>) return "func";
  else if constexpr (std::is_pointer_v<T>) return "unsafe.Pointer";
  else return fmt::Demangle(typeid(T).name());
}

inline void PutUint(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  std::uint8_t b[8];
  for (int i = 0; i < width; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
  out.insert(out.end(), b, b + width);
}

// Reads a length-prefixed byte run after checking the declared length against `max`.
Error ReadLength(Reader& r, std::uint64_t max, std::uint64_t& len);
Error ReadBody(Reader& r, std::uint64_t len, std::string& out);
Error ReadBody(Reader& r, std::uint64_t len, std::vector<std::uint8_t>& out);
void AppendBigInt(std::vector<std::uint8_t>& out, const BigInt& v);

template <class T>
bool IsEmpty(const T& v);

template <class R, class F>
void ForEachField(F&& f) {
  std::apply([&](const auto&... d) { (f(d), ...); }, WireFields(std::type_identity<R>{}));
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (kIsInteger<T>) return v == 0;
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (kIsNullableList<T>) return !v.has_value();
  else if constexpr (kIsReference<T>) return !static_cast<bool>(v);
  else if constexpr (Record<T>) {
    bool empty = true;
    ForEachField<T>([&](const auto& d) { empty = empty && IsEmpty(v.*(d.member)); });
    return empty;
  } else return false;  // present lists, byte lists and mpints are never empty
}

struct Encoder {
  std::vector<std::uint8_t>& out;
  const ConditionFunc* cond;

  template <class T>
  Error Value(const T& v, bool platform = false) {
    if constexpr (std::is_same_v<T, bool>) {
      out.push_back(v ? 1 : 0);
    } else if constexpr (kIsInteger<T>) {
      if (platform) PutUint(out, static_cast<std::uint32_t>(v), 4);
      else PutUint(out, static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v)), sizeof(T));
    } else if constexpr (std::is_same_v<T, BigInt>) {
      AppendBigInt(out, v);
    } else if constexpr (std::is_same_v<T, std::string> || kIsByteList<T>) {
      PutUint(out, static_cast<std::uint32_t>(v.size()), 4);
      out.insert(out.end(), v.begin(), v.end());
    } else if constexpr (IsVector<T>::value) {
      PutUint(out, static_cast<std::uint32_t>(v.size()), 4);
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        for (bool b : v) out.push_back(b ? 1 : 0);
      } else {
        for (const auto& e : v)
          if (Error err = Value(e)) return err;
      }
    } else if constexpr (kIsNullableList<T>) {
      if (!v) PutUint(out, 0, 4);
      else return Value(*v);
    } else if constexpr (kIsReference<T>) {
      if (!v) return Error::New("Marshal: reference is absent");
      return Value(*v);
    } else if constexpr (Record<T>) {
      Error err;
      ForEachField<T>([&](const auto& d) {
        if (err || hasTagValue(d.secsh, "ignore")) return;
        const auto& field = v.*(d.member);
        if (hasTagValue(d.secsh, "omitempty") && IsEmpty(field)) return;
        if (cond && *cond && !d.cond.empty() && !(*cond)(RecordRef{&v, &typeid(T)}, d.cond)) return;
        err = Value(field, d.platform);
      });
      return err;
    } else {
      return Errorf("Marshal: value %s not implemented yet", KindName<T>());
    }
    return {};
  }
};

struct Decoder {
  Reader& r;
  std::uint64_t max;
  const ConditionFunc* cond;

  template <class T>
  Error Value(T& v, bool platform = false) {
    if constexpr (std::is_same_v<T, bool>) {
      auto res = ReadUint(r, 1);
      if (res.err) return res.err;
      v = res.value != 0;
    } else if constexpr (kIsInteger<T>) {
      auto res = ReadUint(r, platform ? 4 : static_cast<int>(sizeof(T)));
      if (res.err) return res.err;
      v = static_cast<T>(res.value);
    } else if constexpr (std::is_same_v<T, BigInt> || std::is_same_v<T, std::string> || kIsByteList<T>) {
      std::uint64_t len = 0;
      if (Error err = ReadLength(r, max, len)) return err;
      if constexpr (std::is_same_v<T, BigInt>) {
        std::vector<std::uint8_t> body;
        if (Error err = ReadBody(r, len, body)) return err;
        v.magnitude = std::move(body);
      } else {
        T body;
        if (Error err = ReadBody(r, len, body)) return err;
        v = std::move(body);
      }
    } else if constexpr (IsVector<T>::value) {
      std::uint64_t count = 0;
      if (Error err = ReadLength(r, max, count)) return err;
      T tmp;
      // Grow with the input actually decoded rather than trusting the count.
      tmp.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 64)));
      for (std::uint64_t i = 0; i < count; ++i) {
        typename T::value_type e{};
        if (Error err = Value(e)) return err;
        tmp.push_back(std::move(e));
      }
      v = std::move(tmp);
    } else if constexpr (kIsNullableList<T>) {
      typename T::value_type tmp;
      if (Error err = Value(tmp)) return err;
      v = std::move(tmp);
    } else if constexpr (kIsReference<T>) {
      if (v) return Value(*v);
    } else if constexpr (Record<T>) {
      Error err;
      ForEachField<T>([&](const auto& d) {
        if (err || hasTagValue(d.secsh, "ignore") || hasTagValue(d.secsh, "ignoreUnmarshall")) return;
        if (cond && *cond && !d.cond.empty() && !(*cond)(RecordRef{&v, &typeid(T)}, d.cond)) return;
        Error e = Value(v.*(d.member), d.platform);
        if (e && !(e.Is(ErrEOF) && hasTagValue(d.secsh, "optionalUnmarshall"))) err = std::move(e);
      });
      return err;
    } else {
      return Errorf("Unmarshal: value %s not implemented yet", KindName<T>());
    }
    return {};
  }
};

}  // namespace detail

template <class T>
Result<std::vector<std::uint8_t>> MarshalWithCondition(const T& v, const ConditionFunc& cond = {}) {
  std::vector<std::uint8_t> out;
  detail::Encoder enc{out, &cond};
  if (Error err = enc.Value(v)) return err;
  return out;
}

template <class T>
Result<std::vector<std::uint8_t>> Marshal(const T& v) {
  return MarshalWithCondition(v);
}

// Decodes into `target` in place. Every declared length must be below `max_len`. Bytes
// after the record are left unread. On failure the fields decoded so far keep their values.
template <class T>
Error UnmarshalReaderWithCondition(Reader& r, std::uint64_t max_len, T& target, const ConditionFunc& cond = {}) {
  detail::Decoder dec{r, max_len, &cond};
  return dec.Value(target);
}

template <class T>
Error Unmarshal(std::span<const std::uint8_t> data, T& target) {
  BytesReader r(data);
  return UnmarshalReaderWithCondition(r, data.size(), target);
}

template <class T>
Error Unmarshal(std::string_view data, T& target) {
  return Unmarshal(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                   target);
}

}  // namespace wp::wire
