// SHA-256 against the examples of FIPS 180-4 (and NIST's long message), whole and fed in
// pieces that cross the 64-byte blocks and the padding's edge.
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantro {
namespace {

struct Vector {
  std::string message;
  std::string digest;
};

const std::vector<Vector>& Vectors() {
  static const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55 and 56 bytes: the length fits the last block, or needs one more.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
  };
  return vectors;
}

TEST(Sha256Test, TheStandardsExamplesGiveTheirDigests) {
  for (const Vector& vector : Vectors()) {
    SCOPED_TRACE(vector.message.substr(0, 60));
    EXPECT_EQ(Sha256Hex(vector.message), vector.digest);
  }
}

TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
  for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u, 1000u}) {
    for (const Vector& vector : Vectors()) {
      Sha256 hash;
      for (std::size_t at = 0; at < vector.message.size(); at += piece)
        hash.Update(std::string_view(vector.message).substr(at, piece));
      EXPECT_EQ(DigestHex(hash.Finish()), vector.digest) << "pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace vantro
