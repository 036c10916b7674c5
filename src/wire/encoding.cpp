/*
 * Implements the byte-level primitives behind the record encoder and decoder: readers that report
 * how input ended, big-endian integer reads, mpint layout and length-checked bodies. ReadFull sits
 * under every decode read and turns a short read into ErrEOF or ErrUnexpectedEOF, which the
 * decoder's optionalUnmarshall handling depends on.
 */
#include "wire/encoding.hpp"

#include <boost/asio/error.hpp>

#include <cstring>

namespace wp::wire {

// Carries the asio end-of-stream code, so an EOF coming from a network reader counts too.
const Error ErrEOF = Error::FromCode(boost::asio::error::eof);
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrTruncatedInput = Error::New("Truncated input");

std::pair<std::size_t, Error> BytesReader::Read(std::uint8_t* p, std::size_t n) {
  // Only an exhausted buffer reports ErrEOF; a request for more than remains returns the shorter
  // count with no error.
  if (pos_ >= data_.size()) return {0, ErrEOF};
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(p, data_.data() + pos_, k);
  pos_ += k;
  return {k, {}};
}

Error ReadFull(Reader& r, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto [k, err] = r.Read(p + got, n - got);
    got += k;
    // Tested before the error so that bytes delivered together with an error still complete the
    // read.
    if (got >= n) break;
    if (err) {
      // EOF after partial progress becomes ErrUnexpectedEOF: wanting 4 bytes and getting 2 then
      // EOF fails that way, while getting 0 returns ErrEOF.
      if (err.Is(ErrEOF)) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      return err;
    }
    if (k == 0) return ErrUnexpectedEOF;  // a reader that makes no progress would spin forever
  }
  return {};
}

Result<std::uint64_t> ReadUint(Reader& r, int width) {
  if (width != 1 && width != 2 && width != 4 && width != 8) return Errorf("invalid integer width %d", width);
  std::uint8_t b[8];
  if (Error err = ReadFull(r, b, static_cast<std::size_t>(width))) return err;
  std::uint64_t v = 0;
  // Big-endian: bytes 01 02 with width 2 give 0x0102, that is 258.
  for (int i = 0; i < width; ++i) v = (v << 8) | b[i];
  return v;
}

Result<std::uint64_t> ReadInt(Reader& r, int width) { return ReadUint(r, width); }

BigInt BigInt::FromUint64(std::uint64_t v) {
  BigInt b;
  for (int i = 7; i >= 0; --i) {
    auto byte = static_cast<std::uint8_t>(v >> (8 * i));
    // Leading zero bytes are skipped until the first non-zero one, so 256 becomes {01, 00} and 0
    // an empty magnitude.
    if (byte != 0 || !b.magnitude.empty()) b.magnitude.push_back(byte);
  }
  return b;
}

BigInt BigInt::FromBytes(std::span<const std::uint8_t> big_endian) {
  BigInt b;
  b.magnitude.assign(big_endian.begin(), big_endian.end());
  return b;
}

std::span<const std::uint8_t> BigInt::Minimal() const {
  std::span<const std::uint8_t> m(magnitude);
  std::size_t i = 0;
  while (i < m.size() && m[i] == 0) ++i;
  return m.subspan(i);
}

bool hasTagValue(std::string_view tags, std::string_view name) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  while (true) {
    std::size_t comma = tags.find(',');
    std::string_view entry = tags.substr(0, comma);
    std::size_t b = entry.find_first_not_of(ws);
    if (b != std::string_view::npos) {
      entry = entry.substr(b, entry.find_last_not_of(ws) - b + 1);
      if (entry == name) return true;
    } else if (name.empty()) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    tags.remove_prefix(comma + 1);
  }
}

namespace detail {

void AppendBigInt(std::vector<std::uint8_t>& out, const BigInt& v) {
  auto m = v.Minimal();
  // A set top bit gets a 0x00 prefix so the value stays non-negative: magnitude {80} is written as
  // length 2, then 00 80; zero is length 0 with no body.
  bool pad = !m.empty() && (m[0] & 0x80) != 0;
  PutUint(out, static_cast<std::uint32_t>(m.size() + (pad ? 1 : 0)), 4);
  if (pad) out.push_back(0);
  out.insert(out.end(), m.begin(), m.end());
}

Error ReadLength(Reader& r, std::uint64_t max, std::uint64_t& len) {
  auto res = ReadUint(r, 4);
  if (res.err) return res.err;
  // The bound is strict: a length equal to max fails too.
  if (res.value >= max) return ErrTruncatedInput;
  len = res.value;
  return {};
}

namespace {
// Reads in bounded steps so that memory follows the bytes that actually arrive, not the
// declared length.
template <class Buf>
Error ReadBodyImpl(Reader& r, std::uint64_t len, Buf& out) {
  constexpr std::uint64_t kStep = 64 * 1024;
  out.clear();
  std::uint64_t done = 0;
  while (done < len) {
    std::size_t step = static_cast<std::size_t>(std::min(kStep, len - done));
    // Allocation grows one 64 KiB step at a time: a declared 200000 with only 10 bytes present
    // fails after sizing the buffer to 65536.
    out.resize(static_cast<std::size_t>(done) + step);
    Error err = ReadFull(r, reinterpret_cast<std::uint8_t*>(out.data()) + done, step);
    if (err) {
      if (done > 0 && err.Is(ErrEOF)) return ErrUnexpectedEOF;
      return err;
    }
    done += step;
  }
  return {};
}
}  // namespace

Error ReadBody(Reader& r, std::uint64_t len, std::string& out) { return ReadBodyImpl(r, len, out); }
Error ReadBody(Reader& r, std::uint64_t len, std::vector<std::uint8_t>& out) { return ReadBodyImpl(r, len, out); }

}  // namespace detail

Error EncodeData(Writer& w, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> head;
  detail::PutUint(head, static_cast<std::uint32_t>(data.size()), 4);
  if (Error err = w.Write(head.data(), head.size())) return err;
  // An empty string is just the zero count; the second Write is skipped.
  if (data.empty()) return {};
  return w.Write(data.data(), data.size());
}

Error EncodeBigInt(Writer& w, const BigInt& v) {
  std::vector<std::uint8_t> buf;
  detail::AppendBigInt(buf, v);
  return w.Write(buf.data(), buf.size());
}

}  // namespace wp::wire
