// Big-endian byte access and a bounds-checked reader for binary records.
#ifndef LX_WIRE_BYTES_H
#define LX_WIRE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lx {

inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void append_be32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

inline void store_be32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Reads fields front to back; every read checks the remaining length, and a
// failed read leaves the reader failed for good, so callers check once at
// the end.
class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t len) : p_(data), left_(len) {}

  std::uint8_t u8() {
    if (!take(1)) return 0;
    return p_[-1];
  }
  std::uint32_t u32() {
    if (!take(4)) return 0;
    return load_be32(p_ - 4);
  }
  std::string_view bytes(std::size_t n) {
    if (!take(n)) return {};
    return {reinterpret_cast<const char*>(p_ - n), n};
  }
  // A 4-byte length followed by that many bytes.
  std::string_view lv32() { return bytes(u32()); }

  bool ok() const { return ok_; }
  std::size_t remaining() const { return left_; }
  // True when every read succeeded and nothing is left over.
  bool done() const { return ok_ && left_ == 0; }

 private:
  bool take(std::size_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      left_ = 0;
      return false;
    }
    p_ += n;
    left_ -= n;
    return true;
  }
  const std::uint8_t* p_;
  std::size_t left_;
  bool ok_ = true;
};

}  // namespace lx

#endif
