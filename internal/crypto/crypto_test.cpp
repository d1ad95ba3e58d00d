/*
 * Checks the hashing, key derivation, token, signature and sealing functions against published
 * vectors, then against inputs they must refuse. Vectors are written as hex, turned into raw bytes
 * before a call and compared as hex afterwards, so a mismatch prints readably. The signature and
 * sealing tests first prove that a vector is accepted and then change one part at a time, so each
 * refusal can be traced to that change.
 */
#include "internal/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace scanlume::crypto {
namespace {

// Reads two digits per byte, so "af82" gives 0xaf and 0x82. An odd last digit is dropped without
// notice, and std::stoi throws if a pair does not begin with a hex digit; vectors must therefore
// be complete.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(hexEncode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The explicit length is needed because the text begins with a zero byte, where a plain C string
  // would end. The values also cover a leading zero digit and a byte above 0x7f.
  EXPECT_EQ(hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");

  // How the data is cut must not affect the digest, and an empty piece must change nothing.
  Sha256 pieces;
  for (std::string_view piece : {"a", "", "bc"}) pieces.update(piece);
  EXPECT_EQ(pieces.finishHex(), sha256Hex("abc"));
}

// RFC 4231 test cases 1, 2 and 6 (key longer than the block).
TEST(HmacSha256, Rfc4231) {
  struct Case {
    std::string key;
    std::string data;
    std::string_view mac;
  };
  // SHA-256 works in blocks of 64 bytes. The 131-byte key exceeds that, so HMAC hashes it first,
  // while the 20-byte and 4-byte keys are filled up with zeros.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.mac) << c.data;
}

TEST(Pbkdf2HmacSha256, PublishedVectors) {
  struct Case {
    std::string_view password;
    std::string_view salt;
    int iterations;
    size_t length;
    std::string_view key;
  };
  // One iteration is the bare first HMAC round; from two on, the rounds are chained by XOR, so the
  // higher counts test the chaining. The 64-byte key needs two 32-byte blocks and so tests the
  // block counter too.
  const Case cases[] = {
      {"password", "salt", 1, 32,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32,
       "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 32,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      // RFC 7914 section 11: a derived key longer than one hash block.
      {"passwd", "salt", 1, 64,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& c : cases) {
    auto key = pbkdf2HmacSha256(c.password, c.salt, c.iterations, c.length);
    // Stops the test here on an error, because the next line dereferences the result.
    ASSERT_TRUE(key.has_value()) << key.error().message;
    EXPECT_EQ(hexEncode(*key), c.key) << c.iterations;
  }
  EXPECT_FALSE(pbkdf2HmacSha256("password", "salt", 0, 32).has_value());
}

// "tokem" differs only in its last byte, so a comparison that stopped early would miss it.
// "token2" begins with the whole of "token", so only the length tells them apart.
TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("token", "token"));
  EXPECT_FALSE(constantTimeEqual("token", "tokem"));
  EXPECT_FALSE(constantTimeEqual("token", "token2"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
}

TEST(Random, TokensAreFreshUrlSafeAndFullLength) {
  // Zero bytes is a valid request and gives an empty string without drawing from the source.
  EXPECT_EQ(randomBytes(0), "");
  EXPECT_EQ(randomBytes(57).size(), 57u);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string token = newToken();
    ASSERT_EQ(token.size(), 43u);
    ASSERT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    // Decoding proves that the 43 characters are well-formed base64url and carry the full 32
    // bytes.
    auto raw = base64UrlDecode(token);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 32u);
    seen.insert(token);
  }
  // The set drops duplicates, so a repeated token would leave fewer than 50. With 256 random bits
  // each, a repeat by chance is not a practical concern.
  EXPECT_EQ(seen.size(), 50u);
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519, Rfc8032Vectors) {
  // All three fields are hex: a 32-byte key, a message that may be empty, and a 64-byte signature.
  struct Case {
    std::string_view publicKey;
    std::string_view message;
    std::string_view signature;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    std::string key = fromHex(c.publicKey);
    std::string message = fromHex(c.message);
    std::string signature = fromHex(c.signature);
    EXPECT_TRUE(ed25519Verify(key, message, signature)) << c.publicKey;

    // Flips one bit in the first half of the signature, leaving its size right, so the refusal
    // must come from the verification itself.
    std::string tampered = signature;
    tampered[10] ^= 0x01;
    EXPECT_FALSE(ed25519Verify(key, message, tampered));
    EXPECT_FALSE(ed25519Verify(key, message + "x", signature));
    // Dropping the first byte leaves a 31-byte key here and a 63-byte signature below; both must
    // give false rather than be read past their end.
    EXPECT_FALSE(ed25519Verify(key.substr(1), message, signature));
    EXPECT_FALSE(ed25519Verify(key, message, signature.substr(1)));
  }
}

// NIST GCM test cases 13, 14 (zero key) and 16 (with additional data).
TEST(Aes256Gcm, NistVectorsSealAndOpen) {
  // The sealed field holds the ciphertext and then the tag, so it is always 32 hex digits longer
  // than the plaintext.
  struct Case {
    std::string_view key;
    std::string_view nonce;
    std::string_view plaintext;
    std::string_view aad;
    std::string_view sealed;
  };
  const std::string_view zeroKey =
      "0000000000000000000000000000000000000000000000000000000000000000";
  // The first case has no plaintext, so its sealed form is the 16-byte tag alone. The second fills
  // exactly one 16-byte block. The third has 60 bytes, which end inside a block, and seals to 76.
  const Case cases[] = {
      {zeroKey, "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {zeroKey, "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    std::string key = fromHex(c.key), nonce = fromHex(c.nonce), aad = fromHex(c.aad);
    auto sealed = aes256GcmSeal(key, nonce, fromHex(c.plaintext), aad);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    EXPECT_EQ(hexEncode(*sealed), c.sealed);

    auto opened = aes256GcmOpen(key, nonce, *sealed, aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(hexEncode(*opened), c.plaintext);

    // The last byte belongs to the tag, so the ciphertext stays intact and only the tag comparison
    // can fail.
    std::string tampered = *sealed;
    tampered.back() ^= 0x01;
    EXPECT_FALSE(aes256GcmOpen(key, nonce, tampered, aad).has_value());
    // The additional data is not stored in the sealed text, so the opener must supply the same
    // bytes; one extra byte changes the expected tag.
    EXPECT_FALSE(aes256GcmOpen(key, nonce, *sealed, aad + "x").has_value());
  }
}

// Each call is one byte short: a 31-byte key, an 11-byte nonce, and a sealed text of 15 bytes that
// cannot hold a tag.
TEST(Aes256Gcm, RefusesBadSizes) {
  std::string key(32, 'k'), nonce(12, 'n');
  EXPECT_FALSE(aes256GcmSeal(key.substr(1), nonce, "x").has_value());
  EXPECT_FALSE(aes256GcmSeal(key, nonce.substr(1), "x").has_value());
  EXPECT_FALSE(aes256GcmOpen(key, nonce, std::string(15, 't')).has_value());
}

}  // namespace
}  // namespace scanlume::crypto
