/*
 * Seals request text and returns it as one unbroken run of Base64. The overload with an error_code
 * draws fresh random bytes and passes them to the other overload, which encrypts through
 * encryptAesCbc, computes the tag over the ciphertext and then encodes the three parts. Both keys
 * come from deriveKey over the same two inputs in opposite order, which keeps the cipher key and
 * the MAC key apart. Nothing is kept between calls.
 */
#include "common/online/request_envelope.h"

#include <crypto++/aes.h>
#include <crypto++/base64.h>
#include <crypto++/filters.h>
#include <crypto++/hmac.h>
#include <crypto++/modes.h>
#include <crypto++/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace NV::net {

namespace {

std::vector<uint8_t> sha256(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second) {
  std::vector<uint8_t> digest(CryptoPP::SHA256::DIGESTSIZE);
  CryptoPP::SHA256 sha;
  sha.Update(first.data(), first.size());
  sha.Update(second.data(), second.size());
  sha.Final(digest.data());
  return digest;
}

// 32 bytes from the kernel's random source; getrandom blocks only until the pool is
// initialised at boot, and a signal may cut a read short.
std::vector<uint8_t> freshRandom() {
  std::vector<uint8_t> bytes(32);
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Leaves as an exception, also through the error_code overload, whose ec is not set here.
      throw std::runtime_error("getrandom failed");
    }
    filled += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace

std::vector<uint8_t> deriveKey(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const auto t1 = sha256(a, b);
  const auto t2 = sha256(t1, a);
  const auto t3 = sha256(t1, b);
  return sha256(t3, t2);
}

std::vector<uint8_t> encryptAesCbc(const MachineId& id, const std::vector<uint8_t>& random,
                                   const std::string& plaintext) {
  // The cipher reads a whole block from random.data() as its IV, so a shorter buffer would be read
  // past its end.
  if (random.size() < CryptoPP::AES::BLOCKSIZE) return {};
  const auto key = deriveKey(id.identityBytes(), random);
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(key.data(), key.size(), random.data());
  std::string out;
  // The argument true pumps the whole text inside the constructor, so out is complete on the next
  // line. Padding adds 1 to 16 bytes: 5 bytes of text become 16, and 16 become 32.
  CryptoPP::StringSource source(plaintext, true,
                                new CryptoPP::StreamTransformationFilter(
                                    cipher, new CryptoPP::StringSink(out),
                                    CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING));
  return {out.begin(), out.end()};
}

std::string encryptEnvelope(const MachineId& id, const std::vector<uint8_t>& random, const std::string& plaintext) {
  const auto sealed = encryptAesCbc(id, random, plaintext);
  const auto macKey = deriveKey(random, id.identityBytes());
  std::vector<uint8_t> tag(CryptoPP::HMAC<CryptoPP::SHA256>::DIGESTSIZE);
  CryptoPP::HMAC<CryptoPP::SHA256> hmac(macKey.data(), macKey.size());
  hmac.Update(sealed.data(), sealed.size());
  hmac.Final(tag.data());

  std::string text;
  // The argument false turns line breaks off. The three parts go through one encoder, so "=" can
  // appear only at the very end: 32 + 32 + 16 bytes give 108 characters.
  CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(text), false);
  encoder.Put(random.data(), random.size());
  encoder.Put(tag.data(), tag.size());
  encoder.Put(sealed.data(), sealed.size());
  encoder.MessageEnd();
  return text;
}

std::string encryptEnvelope(const MachineId& id, const std::string& plaintext, std::error_code& ec) {
  ec.clear();
  return encryptEnvelope(id, freshRandom(), plaintext);
}

}  // namespace NV::net
