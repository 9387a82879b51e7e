#include "qt/promo/promotion_envelope.h"

// Until the envelope is built the field goes out empty: the service then simply has no
// alternate identifiers for this machine.
std::string sealPromotionData(const NV::MachineId&, const std::string&) { return {}; }
