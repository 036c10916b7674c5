/*
 * Tests the binary wire encoding. Marshal and Unmarshal walk the fields that a record's WireFields
 * overload lists, in tuple order. The worked bytes show big-endian fixed-width integers, one byte
 * per bool, a 4-byte length before strings, byte data and lists, 4-byte platform-width integers,
 * and big integers as a length plus a minimal magnitude. Field options and condition callbacks
 * decide which fields are written or read. Decode errors tell apart a clean end (EOF), a cut item
 * (unexpected EOF) and lengths too large for the input (Truncated input).
 */
#include "wire/encoding.hpp"

#include <gtest/gtest.h>

#include <map>

namespace wp::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Spaces are dropped and each pair of hex digits becomes one byte. A last unpaired digit is
// ignored.
Bytes Hex(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

std::string ToHex(const Bytes& b) {
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) s += Sprintf(i ? " %02X" : "%02X", b[i]);
  return s;
}

struct Example1 {
  std::uint32_t A = 0;
  bool B = false;
  std::string C;
  bool operator==(const Example1&) const = default;
};
// This overload is found through the std::type_identity tag. The tuple order is the wire order,
// and the strings are the field names.
constexpr auto WireFields(std::type_identity<Example1>) {
  return std::make_tuple(Field(&Example1::A, "A"), Field(&Example1::B, "B"), Field(&Example1::C, "C"));
}

struct Example2 {
  std::int64_t A = 0;
  std::vector<std::string> B;
  std::int64_t C = 0;  // platform width
};
constexpr auto WireFields(std::type_identity<Example2>) {
  // PlatformIntField puts C on the wire as 4 bytes, not 8.
  return std::make_tuple(Field(&Example2::A, "A"), Field(&Example2::B, "B"), PlatformIntField(&Example2::C, "C"));
}

struct Example3 {
  std::uint32_t N = 0;
  std::string Tail;
};
constexpr auto WireFields(std::type_identity<Example3>) {
  return std::make_tuple(Field(&Example3::N, "N"), Field(&Example3::Tail, "Tail", "optionalUnmarshall"));
}

TEST(Encoding, WorkedExamples) {
  Example1 e1{100001, true, "ok"};
  auto b1 = Marshal(e1);
  ASSERT_TRUE(b1.ok());
  // 100001 is 0x000186A1 and true is 01. "ok" is a length of 2 followed by 6F 6B.
  EXPECT_EQ(ToHex(b1.value), "00 01 86 A1 01 00 00 00 02 6F 6B");
  Example1 d1;
  ASSERT_TRUE(Unmarshal(b1.value, d1).ok());
  EXPECT_EQ(d1, e1);
  // Bytes after the last field are left unread without an error.
  Bytes longer = b1.value;
  longer.push_back(0xFF);
  longer.push_back(0xFF);
  Example1 d1b;
  ASSERT_TRUE(Unmarshal(longer, d1b).ok());
  EXPECT_EQ(d1b, e1);

  Example2 e2{-2, {"a", "bc"}, 7};
  auto b2 = Marshal(e2);
  ASSERT_TRUE(b2.ok());
  // -2 takes eight two's-complement bytes. The list is a count of 2 followed by each
  // length-prefixed string, and C uses four bytes.
  EXPECT_EQ(ToHex(b2.value), "FF FF FF FF FF FF FF FE 00 00 00 02 00 00 00 01 61 00 00 00 02 62 63 00 00 00 07");

  Example3 d3;
  // An optionalUnmarshall field may be missing when the input ends right before it, and the target
  // then keeps its value. Two stray bytes of a length are still an error.
  EXPECT_TRUE(Unmarshal(Hex("00000002"), d3).ok());
  EXPECT_EQ(d3.N, 2u);
  EXPECT_EQ(d3.Tail, "");
  Example3 keep{0, "kept"};
  EXPECT_TRUE(Unmarshal(Hex("00000002"), keep).ok());
  EXPECT_EQ(keep.Tail, "kept");
  Example3 d3b;
  EXPECT_EQ(Unmarshal(Hex("00000002 0000"), d3b).message(), "unexpected EOF");
  Example3 d3c;
  EXPECT_TRUE(Unmarshal(Hex("00000002 00000001 41"), d3c).ok());
  EXPECT_EQ(d3c.Tail, "A");
}


struct Empty {};
constexpr auto WireFields(std::type_identity<Empty>) { return std::tuple<>(); }

struct Scalars {
  bool F = false;
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int16_t I16 = 0;
  std::uint16_t U16 = 0;
  std::int32_t I32 = 0;
  std::uint64_t U64 = 0;
  std::int64_t P = 0;
  std::uint64_t PU = 0;
  bool operator==(const Scalars&) const = default;
};
constexpr auto WireFields(std::type_identity<Scalars>) {
  using T = Scalars;
  return std::make_tuple(Field(&T::F, "F"), Field(&T::I8, "I8"), Field(&T::U8, "U8"), Field(&T::I16, "I16"),
                         Field(&T::U16, "U16"), Field(&T::I32, "I32"), Field(&T::U64, "U64"),
                         PlatformIntField(&T::P, "P"), PlatformIntField(&T::PU, "PU"));
}

TEST(Encoding, ScalarWidthsAndSigns) {
  Scalars s{true, -1, 200, -2, 0xBEEF, -3, 0x0102030405060708ull, -1, 4294967296ull};
  auto b = Marshal(s);
  ASSERT_TRUE(b.ok());
  // Traced: F is 01, I8 is FF, U8 200 is C8, I16 is FFFE, U16 is BEEF, I32 is FFFFFFFD and U64
  // takes eight bytes. P -1 becomes FFFFFFFF and PU 2^32 is cut to 00000000, four bytes each.
  EXPECT_EQ(ToHex(b.value), "01 FF C8 FF FE BE EF FF FF FF FD 01 02 03 04 05 06 07 08 FF FF FF FF 00 00 00 00");
  Scalars d;
  ASSERT_TRUE(Unmarshal(b.value, d).ok());
  EXPECT_EQ(d.I8, -1);
  EXPECT_EQ(d.I16, -2);
  EXPECT_EQ(d.I32, -3);
  EXPECT_EQ(d.P, 4294967295);  // no sign extension for platform-width fields
  // PU lost its 33rd bit when written, so it reads back as 0.
  EXPECT_EQ(d.PU, 0u);
  EXPECT_EQ(d.U64, 0x0102030405060708ull);

  Bytes two = b.value;
  // Any nonzero byte decodes as true.
  two[0] = 0x02;
  ASSERT_TRUE(Unmarshal(two, d).ok());
  EXPECT_TRUE(d.F);
}

struct Texts {
  std::string S;
  std::vector<std::string> L;
  Bytes Raw;
  BigInt N;
};
constexpr auto WireFields(std::type_identity<Texts>) {
  return std::make_tuple(Field(&Texts::S, "S"), Field(&Texts::L, "L"), Field(&Texts::Raw, "Raw"),
                         Field(&Texts::N, "N"));
}

TEST(Encoding, EmptyValuesAndBigInts) {
  EXPECT_TRUE(Marshal(Empty{}).value.empty());
  // Four empty fields, each written as a 4-byte zero length. A zero BigInt has no magnitude bytes.
  EXPECT_EQ(ToHex(Marshal(Texts{}).value), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

  const struct {
    std::uint64_t v;
    const char* hex;
  } ints[] = {{0, "00 00 00 00"}, {127, "00 00 00 01 7F"}, {128, "00 00 00 02 00 80"},
              {0x10000, "00 00 00 03 01 00 00"}, {0xFFFFFFFFFFFFFFFFull, "00 00 00 09 00 FF FF FF FF FF FF FF FF"}};
  // The magnitude is minimal, with a 00 byte put in front when its top bit is set. So 127 is 7F,
  // 128 is 00 80, and 2^64-1 needs nine bytes.
  for (const auto& c : ints) {
    Bytes out;
    VectorWriter w(out);
    ASSERT_TRUE(EncodeBigInt(w, BigInt::FromUint64(c.v)).ok());
    EXPECT_EQ(ToHex(out), c.hex) << c.v;
    // The generic walk writes the same bytes and reads back the same value.
    Texts t;
    t.N = BigInt::FromUint64(c.v);
    auto enc = Marshal(t);
    Texts back;
    ASSERT_TRUE(Unmarshal(enc.value, back).ok());
    EXPECT_EQ(back.N, t.N);
  }
  // Leading zero bytes in memory do not reach the wire.
  Bytes out;
  VectorWriter w(out);
  // 000080 without its leading zeros is 80, and its top bit then brings a single 00 back.
  ASSERT_TRUE(EncodeBigInt(w, BigInt::FromBytes(Hex("000080"))).ok());
  EXPECT_EQ(ToHex(out), "00 00 00 02 00 80");

  // w still refers to out, so clearing out lets the writer start over.
  out.clear();
  ASSERT_TRUE(EncodeData(w, Hex("DEAD")).ok());
  EXPECT_EQ(ToHex(out), "00 00 00 02 DE AD");
}

struct FailingWriter : Writer {
  Error err = Error::New("disk on fire");
  Error Write(const std::uint8_t*, std::size_t) override { return err; }
};

TEST(Encoding, WriterErrorIsReturnedUnchanged) {
  FailingWriter w;
  // The writer's own Error object comes back, not a wrapped copy.
  EXPECT_EQ(EncodeData(w, Hex("01")), w.err);
  EXPECT_EQ(EncodeBigInt(w, BigInt::FromUint64(5)), w.err);
}

struct TwoTexts {
  std::string A;
  std::string B;
  std::vector<std::string> L;
};
constexpr auto WireFields(std::type_identity<TwoTexts>) {
  return std::make_tuple(Field(&TwoTexts::A, "A"), Field(&TwoTexts::B, "B"), Field(&TwoTexts::L, "L"));
}

// Each field is assigned only once it is fully read. Earlier fields keep their new values, the
// failing field keeps its old one, and a list is replaced only when complete. A length not below
// the whole input's length, or a list count too large for it, gives Truncated input. A body that
// never began is EOF, and one cut part-way is unexpected EOF.
TEST(Decoding, ErrorTextsAndPartialTargets) {
  const struct {
    const char* name;
    const char* input;
    const char* err;
    const char* wantA;  // value of A afterwards (target starts as {"oldA","oldB",{"old"}})
    const char* wantB;
    std::size_t wantL;
  } cases[] = {
      {"length equals total input", "00000008 41424344", "Truncated input", "oldA", "oldB", 1},
      {"length above total input", "FFFFFFFF", "Truncated input", "oldA", "oldB", 1},
      {"body cut short", "00000007 41424344", "unexpected EOF", "oldA", "oldB", 1},
      {"body missing entirely", "00000003", "EOF", "oldA", "oldB", 1},
      {"length cut short", "0000", "unexpected EOF", "oldA", "oldB", 1},
      {"nothing at all", "", "EOF", "oldA", "oldB", 1},
      {"second field missing", "00000001 41", "EOF", "A", "oldB", 1},
      {"list ends after first element", "00000001 41 00000000 00000002 00000001 78", "EOF", "A", "", 1},
      {"list count too large", "00000001 41 00000000 00000100 00000001 78", "Truncated input", "A", "", 1},
      {"complete", "00000001 41 00000001 42 00000002 00000001 78 00000000", "", "A", "B", 2},
  };
  for (const auto& c : cases) {
    // Every case starts from the same old values, so partial writes show.
    TwoTexts t{"oldA", "oldB", {"old"}};
    Error err = Unmarshal(Hex(c.input), t);
    EXPECT_EQ(err ? err.message() : std::string(), c.err) << c.name;
    EXPECT_EQ(t.A, c.wantA) << c.name;
    EXPECT_EQ(t.B, c.wantB) << c.name;
    EXPECT_EQ(t.L.size(), c.wantL) << c.name;
  }
}

struct Opts {
  std::uint32_t A = 0;
  std::uint32_t Ign = 0;
  std::uint32_t IgnU = 0;
  std::uint32_t Omit = 0;
  std::uint32_t Cond = 0;
  std::uint32_t Last = 0;
};
constexpr auto WireFields(std::type_identity<Opts>) {
  using T = Opts;
  // Options are comma-separated and blanks around them are trimmed. Unknown words like foo are
  // passed over, and names are case-sensitive, so Last is an ordinary field. The fourth argument
  // names the condition checked for Cond.
  return std::make_tuple(Field(&T::A, "A"), Field(&T::Ign, "Ign", " ignore "), Field(&T::IgnU, "IgnU", "ignoreUnmarshall"),
                         Field(&T::Omit, "Omit", "foo, omitempty"), Field(&T::Cond, "Cond", "", "withCond"),
                         Field(&T::Last, "Last", "Ignore"));  // option names are case-sensitive
}

TEST(Encoding, FieldOptions) {
  Opts o{1, 2, 3, 0, 5, 6};
  auto b = Marshal(o);
  // ignore: absent; ignoreUnmarshall: written; omitempty zero: absent; cond without a function: written.
  EXPECT_EQ(ToHex(b.value), "00 00 00 01 00 00 00 03 00 00 00 05 00 00 00 06");

  // A nonzero Omit is written between IgnU and Cond.
  o.Omit = 4;
  EXPECT_EQ(ToHex(Marshal(o).value), "00 00 00 01 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06");

  std::vector<std::string> seen;
  ConditionFunc no = [&](const RecordRef& r, std::string_view cond) {
    seen.emplace_back(cond);
    EXPECT_NE(r.As<Opts>(), nullptr);
    return false;
  };
  // A callback returning false drops Cond. It is called once, with the condition name and a
  // reference to the record.
  EXPECT_EQ(ToHex(MarshalWithCondition(o, no).value), "00 00 00 01 00 00 00 03 00 00 00 04 00 00 00 06");
  EXPECT_EQ(seen, std::vector<std::string>{"withCond"});

  // Decoding: ignore and ignoreUnmarshall fields keep their values and read nothing, so the
  // written ignoreUnmarshall value shifts everything after it.
  Opts d{0, 77, 88, 0, 0, 0};
  // Decoding skips IgnU, but the stream holds its 3, so 3 lands in Omit and 5 and 6 follow into
  // Cond and Last.
  ASSERT_TRUE(Unmarshal(b.value, d).ok());
  EXPECT_EQ(d.A, 1u);
  EXPECT_EQ(d.Ign, 77u);
  EXPECT_EQ(d.IgnU, 88u);
  EXPECT_EQ(d.Omit, 3u);  // misaligned on purpose
  EXPECT_EQ(d.Cond, 5u);
  EXPECT_EQ(d.Last, 6u);

  Opts dc{};
  const Bytes in = Hex("00000001 00000009 00000006");
  BytesReader r(in);
  // With the same false condition, Cond reads nothing on decode either, so 1, 9 and 6 go to A,
  // Omit and Last. 12 is the input's byte count.
  ASSERT_TRUE(UnmarshalReaderWithCondition(r, 12, dc, no).ok());
  EXPECT_EQ(dc.Omit, 9u);
  EXPECT_EQ(dc.Cond, 0u);
  EXPECT_EQ(dc.Last, 6u);
}

struct OptionalMiddle {
  std::uint32_t A = 0;
  std::string Opt;
  std::uint32_t After = 0;
};
constexpr auto WireFields(std::type_identity<OptionalMiddle>) {
  using T = OptionalMiddle;
  return std::make_tuple(Field(&T::A, "A"), Field(&T::Opt, "Opt", "optionalUnmarshall"), Field(&T::After, "After"));
}

// An optionalUnmarshall field that is not last gets no tolerance. The missing Opt is reported as
// EOF, and A has already been set.
TEST(Decoding, OptionalFieldOnlyToleratedAtEnd) {
  OptionalMiddle m;
  EXPECT_EQ(Unmarshal(Hex("00000001"), m).message(), "EOF");
  EXPECT_EQ(m.A, 1u);
}

struct WithRef {
  std::uint32_t A = 0;
  std::unique_ptr<Example1> R;
  std::optional<std::uint16_t> O;
};
constexpr auto WireFields(std::type_identity<WithRef>) {
  return std::make_tuple(Field(&WithRef::A, "A"), Field(&WithRef::R, "R"), Field(&WithRef::O, "O", "omitempty"));
}

TEST(Encoding, References) {
  WithRef w;
  w.A = 1;
  EXPECT_FALSE(Marshal(w).ok());  // an absent reference cannot be expressed
  // On failure Marshal returns no partial bytes.
  EXPECT_TRUE(Marshal(w).value.empty());
  w.R = std::make_unique<Example1>(Example1{2, true, "x"});
  w.O = 0x0A0B;
  auto b = Marshal(w);
  ASSERT_TRUE(b.ok());
  // References carry no presence marker. R's fields follow A inline, and O's uint16 takes two
  // bytes, 0A 0B.
  EXPECT_EQ(ToHex(b.value), "00 00 00 01 00 00 00 02 01 00 00 00 01 78 0A 0B");

  WithRef none;  // absent references read nothing
  BytesReader r(b.value);
  // Only A's four bytes are consumed, and the call still succeeds with the rest unread.
  ASSERT_TRUE(UnmarshalReaderWithCondition(r, b.value.size(), none).ok());
  EXPECT_EQ(none.A, 1u);
  EXPECT_EQ(r.Remaining(), b.value.size() - 4);

  // Targets that already exist are filled in place, and an engaged optional reads its value.
  WithRef some;
  some.R = std::make_unique<Example1>();
  some.O = 0;
  ASSERT_TRUE(Unmarshal(b.value, some).ok());
  EXPECT_EQ(*some.R, *w.R);
  EXPECT_EQ(*some.O, 0x0A0B);
}

struct Nested {
  Example1 Inner;
  std::optional<std::vector<std::uint32_t>> Maybe;
  std::vector<std::uint32_t> Present;
  std::string After;
};
constexpr auto WireFields(std::type_identity<Nested>) {
  using T = Nested;
  return std::make_tuple(Field(&T::Inner, "Inner", "omitempty"), Field(&T::Maybe, "Maybe", "omitempty"),
                         Field(&T::Present, "Present", "omitempty"), Field(&T::After, "After"));
}

TEST(Encoding, OmitEmptyOnRecordsAndLists) {
  // Empty nested record and absent list are left out; a present empty list is written.
  EXPECT_EQ(ToHex(Marshal(Nested{}).value), "00 00 00 00 00 00 00 00");
  Nested n;
  n.Inner.C = "z";
  n.Maybe.emplace();
  // Inner is now non-empty and is written as 4+1+5 bytes. The engaged but empty Maybe adds a zero
  // count, making 22 bytes in all.
  EXPECT_EQ(ToHex(Marshal(n).value), "00 00 00 00 00 00 00 00 01 7A 00 00 00 00 00 00 00 00 00 00 00 00");
}

struct Unsupported {
  std::uint32_t A = 0;
  std::map<std::string, int> M;
};
constexpr auto WireFields(std::type_identity<Unsupported>) {
  return std::make_tuple(Field(&Unsupported::A, "A"), Field(&Unsupported::M, "M"));
}
struct Floats {
  double D = 0;
};
constexpr auto WireFields(std::type_identity<Floats>) { return std::make_tuple(Field(&Floats::D, "D")); }
struct Arrays {
  std::array<std::uint8_t, 4> X{};
};
constexpr auto WireFields(std::type_identity<Arrays>) { return std::make_tuple(Field(&Arrays::X, "X")); }

// Maps, doubles and fixed arrays are refused with the kind named in the message. Marshal then
// returns no bytes, while Unmarshal has already set A.
TEST(Encoding, KindsOutsideTheFormatFail) {
  auto m = Marshal(Unsupported{});
  EXPECT_EQ(m.err.message(), "Marshal: value map not implemented yet");
  EXPECT_TRUE(m.value.empty());
  Unsupported u;
  EXPECT_EQ(Unmarshal(Hex("00000001 00000000"), u).message(), "Unmarshal: value map not implemented yet");
  EXPECT_EQ(u.A, 1u);
  EXPECT_EQ(Marshal(Floats{}).err.message(), "Marshal: value float64 not implemented yet");
  EXPECT_EQ(Marshal(Arrays{}).err.message(), "Marshal: value array not implemented yet");
}

// ReadInt and ReadUint both return the raw unsigned value, so signed results need a cast.
TEST(Encoding, ReadIntAndTags) {
  const Bytes in = Hex("FF FFFE FFFFFFFD FFFFFFFFFFFFFFFC 01");
  BytesReader r(in);
  EXPECT_EQ(ReadInt(r, 1).value, 0xFFu);
  EXPECT_EQ(ReadUint(r, 2).value, 0xFFFEu);
  EXPECT_EQ(static_cast<std::int32_t>(ReadInt(r, 4).value), -3);
  EXPECT_EQ(static_cast<std::int64_t>(ReadUint(r, 8).value), -4);
  // The failed two-byte read consumes the only byte left, so the next read finds a clean EOF.
  EXPECT_EQ(ReadInt(r, 2).err.message(), "unexpected EOF");
  EXPECT_EQ(ReadInt(r, 1).err.message(), "EOF");

  // Tags match whole comma-separated words, exactly and case-sensitively, with blanks and tabs
  // trimmed.
  EXPECT_TRUE(hasTagValue("a, optionalUnmarshall ,b", "optionalUnmarshall"));
  EXPECT_TRUE(hasTagValue("\tignore", "ignore"));
  EXPECT_FALSE(hasTagValue("ignoreUnmarshall", "ignore"));
  EXPECT_FALSE(hasTagValue("Ignore", "ignore"));
  EXPECT_FALSE(hasTagValue("", "ignore"));
}

// Hands out at most one byte per call and never more than it holds; the declared
// lengths below are far beyond what arrives.
struct TrickleReader : Reader {
  Bytes data;
  std::size_t pos = 0;
  // The requested size is ignored, so every read moves at most one byte.
  std::pair<std::size_t, Error> Read(std::uint8_t* p, std::size_t) override {
    if (pos >= data.size()) return {0, ErrEOF};
    *p = data[pos++];
    return {1, {}};
  }
};

TEST(Decoding, HugeDeclaredLengthsDoNotAllocateUpFront) {
  TrickleReader r;
  r.data = Hex("FFFFFFF0 41424344");
  TwoTexts t;
  // 0xFFFFFFF0 is below the 0xFFFFFFFF limit, so the length passes the truncation check. The
  // string then fails after the four bytes that are there, and A stays empty.
  EXPECT_EQ(UnmarshalReaderWithCondition(r, 0xFFFFFFFFull, t).message(), "unexpected EOF");
  EXPECT_TRUE(t.A.empty());

  TrickleReader lr;  // a count of 2^32-2 empty records with no input behind it
  lr.data = Hex("00000000 00000000 FFFFFFFE");
  TwoTexts l;
  // Both strings read as empty. The first of the 2^32-2 records then finds no input and reports
  // EOF.
  EXPECT_EQ(UnmarshalReaderWithCondition(lr, 0xFFFFFFFFull, l).message(), "EOF");
}

}  // namespace
}  // namespace wp::wire
