#include "common/online/request_envelope.h"

#include <crypto++/base64.h>
#include <crypto++/filters.h>
#include <crypto++/hmac.h>
#include <crypto++/sha.h>
#include <gtest/gtest.h>

using namespace NV;
using namespace NV::net;

namespace {

MachineId identity(int type) {
  MachineId id;
  id.type = type;
  if (type != 0)
    for (size_t i = 0; i < id.digest.size(); ++i) id.digest[i] = static_cast<uint8_t>(i);
  return id;
}

std::vector<uint8_t> fixedRandom() {
  std::vector<uint8_t> r;
  for (int i = 0xA0; i < 0xC0; ++i) r.push_back(static_cast<uint8_t>(i));
  return r;
}

std::vector<uint8_t> decode(const std::string& text) {
  std::string out;
  CryptoPP::StringSource(text, true, new CryptoPP::Base64Decoder(new CryptoPP::StringSink(out)));
  return {out.begin(), out.end()};
}

// The receiving side: the MAC key from R and the identity, the tag checked over C.
bool tagHolds(const std::vector<uint8_t>& envelope, const MachineId& id) {
  if (envelope.size() < 64) return false;
  const std::vector<uint8_t> r(envelope.begin(), envelope.begin() + 32);
  const auto key = deriveKey(r, id.identityBytes());
  CryptoPP::HMAC<CryptoPP::SHA256> hmac(key.data(), key.size());
  hmac.Update(envelope.data() + 64, envelope.size() - 64);
  return hmac.Verify(envelope.data() + 32);
}

}  // namespace

// Envelopes worked out apart: the keys with Python's hashlib, C with `openssl enc
// -aes-256-cbc`, the tag with Python's hmac, for R = A0..BF and the identity bytes 00..1F
// (type 2), 00..13 (type 1) or sixteen zeros (type 0).
TEST(RequestEnvelope, KnownEnvelopes) {
  const std::string json = R"({"alt_mids":["0EEAC463-1A8C-6E4E-6533-ABD5BA973CFB-4B74BCB6"]})";
  const std::tuple<int, std::string, std::string> cases[] = {
      {2, "", "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr+UsEYuxq7RMbM/5YcRuwKtBKhlgbFdm574J6MQWdmXr11qy1P/quotADIZMwDSDsU="},
      {2, "0123456789abcdef",
       "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr9zV8HsRVpooSixrspU9D8WUo/nxebgX2gkGQgI8ItQrehS7POzx4XL/l4hA1tQF6SNBWSlPrUahlpXTZuUvK5Z"},
      {2, json,
       "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr9sgjDbwJij+JrysJkS9IU8lB3gWvGFchrqU2g4UYwNJAVVSiI/62fdpQ4fNhrne7LZvP8sf/"
       "KuR/9VAyyWSTXraNrLQIlUKPM+dzkD1QPit6yfzQIQYQgacNNah7qLq7s="},
      {1, "0123456789abcdef",
       "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr8vtnhkFmso3/AkIq5vndCMHUtK1din4WtYl1WVLRi6qF8+9QSR8SxYm+ZGZJSo1deP+eNl+bv6m3v62T2L/4BE"},
      {0, json,
       "oKGio6SlpqeoqaqrrK2ur7CxsrO0tba3uLm6u7y9vr9HgyYCr8w7rutu0aNUrq4mtZuyZfZU0PHCbhsTBdj9K6LzxCZE/c0yNLptQafqH8IcbQFW9fjMl2v57ukirev4+q3UmgA2B075CGYJOP5x9R1hu5FrAjiFSkO+QHkKpLc="},
  };
  for (const auto& [type, plaintext, expected] : cases)
    EXPECT_EQ(encryptEnvelope(identity(type), fixedRandom(), plaintext), expected) << type << " " << plaintext;
}

TEST(RequestEnvelope, SizesAndPadding) {
  // n bytes of plaintext take 16 * (n / 16 + 1) bytes of C: a full block of padding at 16.
  const std::pair<size_t, size_t> cases[] = {{0, 16}, {15, 16}, {16, 32}, {17, 32}, {100, 112}};
  for (const auto& [n, sealed] : cases) {
    EXPECT_EQ(encryptAesCbc(identity(2), fixedRandom(), std::string(n, 'x')).size(), sealed) << n;
    std::error_code ec(5, std::generic_category());
    const auto text = encryptEnvelope(identity(2), std::string(n, 'x'), ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(decode(text).size(), 64 + sealed);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
  std::error_code ec;
  EXPECT_EQ(encryptEnvelope(identity(2), "", ec).size(), 108u);
  // The argument order of the key derivation matters.
  EXPECT_NE(deriveKey({1, 2}, {3}), deriveKey({3}, {1, 2}));
}

TEST(RequestEnvelope, FreshEnvelopesDifferAndTheTagCatchesDamage) {
  std::error_code ec;
  const MachineId id = identity(2);
  const auto first = decode(encryptEnvelope(id, "same text", ec));
  const auto second = decode(encryptEnvelope(id, "same text", ec));
  ASSERT_EQ(first.size(), second.size());
  size_t equal = 0;
  for (size_t i = 0; i < first.size(); ++i) equal += first[i] == second[i];
  EXPECT_LT(equal, first.size() / 8) << "the random bytes make every envelope new";

  EXPECT_TRUE(tagHolds(first, id));
  EXPECT_FALSE(tagHolds(first, identity(1)));
  for (size_t at = 64; at < first.size(); ++at) {
    auto damaged = first;
    damaged[at] ^= 0x01;
    EXPECT_FALSE(tagHolds(damaged, id)) << at;
  }
}
