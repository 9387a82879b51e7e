#pragma once
// The sealed "data" field of the promotion request: the plaintext in the request envelope
// keyed by the machine identifier (obfuscation against casual reading on the way, not
// secrecy: the keys derive from values the request itself carries).
#include <string>

#include "common/online/machine_id.h"

std::string sealPromotionData(const NV::MachineId& id, const std::string& plaintext);
