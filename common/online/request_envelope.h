#pragma once
// The request envelope of the promotions request: a piece of request text sealed
// encrypt-then-MAC, Base64 of
//   R (32 random bytes) | T (HMAC-SHA256 over C, 32 bytes) | C (AES-256-CBC, PKCS#7)
// with the AES key deriveKey(identity, R), the IV the first 16 bytes of R and the MAC key
// deriveKey(R, identity), where identity is MachineId::identityBytes().
//
// This is obfuscation, not secrecy. Every key comes from R, which travels in the clear,
// and from the machine identifier, whose text the same request carries in the clear; anyone
// who sees the request can open the envelope and make a new one. It keeps the text from
// being read at a glance and lets the service notice accidental damage, nothing more. Never
// put anything in it that must stay private.
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "common/online/machine_id.h"

namespace NV::net {

// Four SHA-256 rounds: t1 = H(a|b), t2 = H(t1|a), t3 = H(t1|b), key = H(t3|t2).
// The order of a and b matters.
std::vector<uint8_t> deriveKey(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// C: the plaintext under AES-256-CBC with PKCS#7 padding, key deriveKey(identity, R), IV R[0..16).
// R must hold at least 16 bytes (an empty result otherwise).
std::vector<uint8_t> encryptAesCbc(const MachineId& id, const std::vector<uint8_t>& random,
                                   const std::string& plaintext);

// The envelope with fresh random bytes from the system (getrandom). ec is always success.
std::string encryptEnvelope(const MachineId& id, const std::string& plaintext, std::error_code& ec);
// The same with the caller's 32 random bytes (tests compare with known envelopes).
std::string encryptEnvelope(const MachineId& id, const std::vector<uint8_t>& random, const std::string& plaintext);

}  // namespace NV::net
