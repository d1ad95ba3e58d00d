/*
 * Checks signing proofs, key parsing and sealed payloads from both sides: a simulated agent signs
 * and opens, and the openssl command line does the same as an independent counterpart. The tests
 * pass a fixed time as now, so the proof window can be probed to the second. They need a shell
 * with openssl and a base64 that knows -w0. One agent and its key serve the whole suite, while
 * files for openssl go to a folder made for each test.
 */
#include "cmd/connector/terminals/provisioning.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "internal/crypto/crypto.h"
#include "testing/cc600agent/agent.h"
#include "testing/support/temp_dir.h"

namespace scanlume::terminals {
namespace {

using cc600agent::AgentKey;
using cc600agent::Cc600Agent;

constexpr std::int64_t kTestNow = 1'760'000'000;

// Standard output of a shell command; fails the test when it does not succeed.
std::string run(const std::string& command) {
  // The deleter closes the pipe only if the function is left early; the normal path closes it by
  // hand below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buffer[4096];
  std::size_t got = 0;
  while (pipe && (got = std::fread(buffer, 1, sizeof(buffer), pipe.get())) > 0) {
    // Appended by length, so zero bytes in DER or raw key output survive.
    out.append(buffer, got);
  }
  // release() keeps the deleter from closing the pipe a second time. The status is that of the
  // last command in a shell pipeline, so an openssl failure ahead of base64 shows up only in the
  // output.
  EXPECT_EQ(::pclose(pipe.release()), 0) << command;
  return out;
}

// A path as one word of a shell command, whatever blanks the temporary folder holds.
std::string quoted(const std::filesystem::path& path) {
  return "'" + path.string() + "'";
}

// The stream is a temporary, closed at the end of the statement, so the bytes are on file before a
// command reads them. Binary mode keeps line feeds as they are, which matters for signed text.
void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Only decodes, without normalising, so the proof functions get the fields as the agent sent them.
// On failure the test is marked failed and goes on with an empty announcement.
DiscoveryAnnounce decodeAnnounce(const json::Value& value) {
  auto announce = json::decode<DiscoveryAnnounce>(value);
  EXPECT_TRUE(announce) << announce.error().message;
  return announce ? *announce : DiscoveryAnnounce{};
}

class ProvisioningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = std::make_unique<Cc600Agent>(); }
  static void TearDownTestSuite() { agent_.reset(); }

  static std::unique_ptr<Cc600Agent> agent_;
  testsupport::TempDir dir_;
};
std::unique_ptr<Cc600Agent> ProvisioningTest::agent_;

TEST_F(ProvisioningTest, ProofChecksEveryBound) {
  // 13 bytes, within the bounds of 12 to 96, so cases that leave the nonce alone cannot fail on
  // it.
  const std::string nonce = "n0123456789ab";
  struct Case {
    const char* what;
    std::function<void(json::Object&)> change;  // applied before signing
    bool verifies;
  };
  // Captures copies, because the returned function runs long after the arguments are gone.
  auto set = [](std::string key, json::Value value) {
    return [key, value](json::Object& a) { a.set(key, value); };
  };
  // The limits are tried in pairs, the last accepted value and the first refused one. The
  // signature fits the changed body each time, so a refusal comes from the bound and not from a
  // mismatch.
  const Case cases[] = {
      {"signed now", [](json::Object&) {}, true},
      {"120 s ago", set("provisioning_timestamp", kTestNow - 120), true},
      {"120 s ahead", set("provisioning_timestamp", kTestNow + 120), true},
      {"121 s ago", set("provisioning_timestamp", kTestNow - 121), false},
      {"121 s ahead", set("provisioning_timestamp", kTestNow + 121), false},
      {"nonce of 12 bytes", set("provisioning_nonce", std::string(12, 'n')), true},
      {"nonce of 96 bytes", set("provisioning_nonce", std::string(96, 'n')), true},
      {"nonce of 11 bytes", set("provisioning_nonce", std::string(11, 'n')), false},
      {"nonce of 97 bytes", set("provisioning_nonce", std::string(97, 'n')), false},
      {"ack of 160 bytes", set("provisioning_ack", std::string(160, 'a')), true},
      {"ack of 161 bytes", set("provisioning_ack", std::string(161, 'a')), false},
      {"version code 2900", set("agent_version_code", 2900), true},
      {"version code 2899", set("agent_version_code", 2899), false},
      {"empty hardware id", set("hardware_id", ""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json::Value body = agent_->unsignedAnnouncement();
    json::Object& a = body.asObject();
    a.append("provisioning_public_key", agent_->key().publicKeyBase64());
    a.append("provisioning_timestamp", kTestNow);
    a.append("provisioning_nonce", nonce);
    a.append("provisioning_ack", "");
    c.change(a);
    // Must come after the change, or the signature would cover the old values and the accepted
    // cases would fail as well.
    a.set("provisioning_signature", agent_->key().sign(Cc600Agent::proofMessage(body)));
    auto proof = verifyProvisioningProof(kTestNow, decodeAnnounce(body));
    EXPECT_EQ(proof.has_value(), c.verifies);
    if (proof) {
      EXPECT_EQ(proof->fingerprint, agent_->key().fingerprint());
      EXPECT_EQ(proof->publicKey, agent_->key().publicKeyBase64());
    }
  }
}

TEST_F(ProvisioningTest, SpacesAroundFieldsLeaveTheProofTextAlone) {
  DiscoveryAnnounce announce = decodeAnnounce(agent_->announcement(kTestNow, "env-1"));
  // Adds four bytes to each field, including the nonce, whose length limit still holds. The key
  // and the signature are widened too, as they are trimmed before decoding.
  for (std::string* field : {&announce.device_id, &announce.hardware_id, &announce.boot_id,
                             &announce.provisioning_nonce, &announce.provisioning_ack,
                             &announce.provisioning_public_key, &announce.provisioning_signature}) {
    *field = " \t" + *field + "  ";
  }
  const auto proof = verifyProvisioningProof(kTestNow, announce);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->publicKey, agent_->key().publicKeyBase64());

  // The empty field keeps its line feed, so two follow each other; without it the boot id would
  // slide into the hardware id's place.
  announce.hardware_id = "";
  EXPECT_NE(provisioningProofMessage(announce).find("\n\n"), std::string::npos);
}

TEST_F(ProvisioningTest, ProofFailsForAnotherSignerOrSignatureSize) {
  // Same identity but a key of its own, so the two agents differ in what they can sign, not in
  // what they claim.
  const Cc600Agent impostor(agent_->identity);
  DiscoveryAnnounce announce = decodeAnnounce(agent_->announcement(kTestNow));
  const DiscoveryAnnounce signedByOther = decodeAnnounce(impostor.announcement(kTestNow));

  // Takes the other agent's nonce along with its signature, so the signed text matches what the
  // impostor signed and the key alone is wrong.
  DiscoveryAnnounce swapped = announce;
  swapped.provisioning_signature = signedByOther.provisioning_signature;
  swapped.provisioning_nonce = signedByOther.provisioning_nonce;
  EXPECT_FALSE(verifyProvisioningProof(kTestNow, swapped));

  // One byte outside the accepted 128 to 512 on either side.
  for (std::size_t size : {127u, 513u}) {
    DiscoveryAnnounce sized = announce;
    sized.provisioning_signature = crypto::base64Encode(crypto::randomBytes(size));
    EXPECT_FALSE(verifyProvisioningProof(kTestNow, sized)) << size;
  }
  announce.provisioning_signature.clear();
  EXPECT_FALSE(verifyProvisioningProof(kTestNow, announce));
}

TEST_F(ProvisioningTest, KeysMustBeStrongRsaInStandardBase64) {
  const std::string strong = agent_->key().publicKeyBase64();
  // A 1024-bit key's DER is under 200 bytes, so it is refused before its size is looked at.
  const std::string shortRsa = AgentKey(1024).publicKeyBase64();
  // Long enough in DER to pass the 200-byte test, so this key is refused for its strength and gets
  // the other error.
  const std::string weakRsa = AgentKey(1536).publicKeyBase64();
  // Explicit curve parameters make the key long enough for the size test.
  const std::string ec =
      run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 "
          "-pkeyopt ec_param_enc:explicit 2>/dev/null | openssl pkey -pubout -outform DER | "
          "base64 -w0");
  auto der = crypto::base64Decode(strong);
  ASSERT_TRUE(der);
  std::string urlForm = crypto::base64UrlEncode(*der);

  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: accepted
  };
  // The last two fail at different steps: 199 bytes of a real key are too short, while 300 bytes
  // of "x" pass the size test and then do not parse as DER.
  const Case cases[] = {
      {"2048-bit RSA, exponent 65537", strong, ""},
      {"surrounded by spaces", "  " + strong + "\n", ""},
      {"1536-bit RSA", weakRsa, std::string(kWeakProvisioningKey)},
      {"1024-bit RSA", shortRsa, std::string(kInvalidProvisioningKey)},
      {"elliptic curve", ec, std::string(kWeakProvisioningKey)},
      {"base64url", urlForm, std::string(kInvalidProvisioningKey)},
      {"under 200 bytes", crypto::base64Encode(der->substr(0, 199)),
       std::string(kInvalidProvisioningKey)},
      {"not a key", crypto::base64Encode(std::string(300, 'x')),
       std::string(kInvalidProvisioningKey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto key = parseProvisioningPublicKey(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(key) << key.error().message;
      // The accepted texts hold the same DER with and without blanks around it, so both must give
      // the same fingerprint.
      EXPECT_EQ(keyFingerprint(key->der), agent_->key().fingerprint());
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message, c.error);
    }
  }
}

TEST_F(ProvisioningTest, ASignatureMadeByOpensslVerifies) {
  const auto dir = dir_.path();
  run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
      quoted(dir / "key.pem") + " 2>/dev/null");
  const std::string publicKey =
      run("openssl pkey -in " + quoted(dir / "key.pem") + " -pubout -outform DER | base64 -w0");

  DiscoveryAnnounce announce;
  announce.device_id = "cc600-agent-openssl";
  announce.hardware_id = "HW-1";
  announce.boot_id = "boot-7";
  // The lowest version code whose proof is looked at; one less and no signature would count.
  announce.agent_version_code = 2900;
  announce.provisioning_public_key = publicKey;
  announce.provisioning_timestamp = kTestNow;
  announce.provisioning_nonce = "openssl-nonce-1";
  // Every signed field has to be set before this line, since openssl signs the file as written
  // here. The key and the signature are not part of that text. For an RSA key openssl dgst uses
  // PKCS #1 v1.5 padding by default, the kind the verifier expects.
  writeFile(dir / "proof.txt", provisioningProofMessage(announce));
  announce.provisioning_signature = run("openssl dgst -sha256 -sign " + quoted(dir / "key.pem") +
                                        " " + quoted(dir / "proof.txt") + " | base64 -w0");

  const auto proof = verifyProvisioningProof(kTestNow, announce);
  ASSERT_TRUE(proof);
  auto der = crypto::base64Decode(publicKey);
  ASSERT_TRUE(der);
  EXPECT_EQ(proof->fingerprint, crypto::sha256Hex(*der));
}

TEST_F(ProvisioningTest, SealedPayloadOpensWithOpensslAndIsFreshEachTime) {
  // The members are deliberately out of alphabetical order, so the plain text compared below shows
  // that sealing sorts them.
  const json::Value payload = json::Value::object(
      {{"token", "t-1"}, {"device_id", "cc600-agent-7f3a01"}, {"expires_at", 5}});
  auto first = sealProvisioningPayload(agent_->key().publicKeyBase64(), payload);
  auto second = sealProvisioningPayload(agent_->key().publicKeyBase64(), payload);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->encrypted_key, second->encrypted_key);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ciphertext, second->ciphertext);
  // 12 nonce bytes make 16 base64 characters, and a key wrapped for a 2048-bit modulus is 256
  // bytes long.
  EXPECT_EQ(first->nonce.size(), 16u);
  EXPECT_EQ(crypto::base64Decode(first->encrypted_key)->size(), 256u);

  // The wrapped key opens with openssl's RSA-OAEP (SHA-1) ...
  const auto dir = dir_.path();
  writeFile(dir / "agent.pem", agent_->key().privatePem());
  writeFile(dir / "wrapped.bin", *crypto::base64Decode(first->encrypted_key));
  const std::string aesKey = run(
      "openssl pkeyutl -decrypt -inkey " + quoted(dir / "agent.pem") +
      " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 -in " +
      quoted(dir / "wrapped.bin"));
  // Stops here if openssl gave anything but a whole AES-256 key, as the decryption below depends
  // on it.
  ASSERT_EQ(aesKey.size(), 32u);
  // ... and the key opens the AES-256-GCM ciphertext: compact JSON with sorted keys.
  auto plain = crypto::aes256GcmOpen(aesKey, *crypto::base64Decode(first->nonce),
                                     *crypto::base64Decode(first->ciphertext));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"device_id":"cc600-agent-7f3a01","expires_at":5,"token":"t-1"})");

  // The second payload goes the agent's way, through a complete envelope. It must give the same
  // text as the first although all three sealed parts differ.
  auto opened = agent_->key().openEnvelope(envelopeJSON(newEnvelopeID(), *second, 5));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(json::write(*opened), *plain);
}

TEST_F(ProvisioningTest, SealingRefusesWeakKeysAndIdsAreFresh) {
  auto sealed = sealProvisioningPayload(AgentKey(1536).publicKeyBase64(), json::Value::object());
  ASSERT_FALSE(sealed);
  // The error from parsing the key reaches the caller unchanged, before anything is encrypted.
  EXPECT_EQ(sealed.error().message, kWeakProvisioningKey);

  const std::string id = newEnvelopeID();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_NE(id, newEnvelopeID());
}

}  // namespace
}  // namespace scanlume::terminals
