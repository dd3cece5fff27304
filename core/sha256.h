// SHA-256 (FIPS 180-4), for the station's record of which file each board received: small
// enough to keep here rather than take a cryptography library for one digest per run.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vantro {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  void Update(std::span<const std::uint8_t> bytes);
  void Update(std::string_view text);
  // The digest of everything given; the object is then spent.
  Digest Finish();

 private:
  void Compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t blockUsed_ = 0;
  std::uint64_t length_ = 0;  // bytes given so far
};

// The digest as 64 lower-case hexadecimal digits.
std::string DigestHex(const Sha256::Digest& digest);

// The digest of a text (bytes), in hexadecimal.
std::string Sha256Hex(std::string_view bytes);

}  // namespace vantro
