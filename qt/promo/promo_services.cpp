/*
 * Fills the shared makers with functions that each build a new object, which the caller then owns.
 */
#include "qt/promo/promo_services.h"

#include "qt/promo/promotion.h"
#include "qt/promo/update_checker.h"

void installUpdateAndPromotionServices() {
  auto& makers = updateAndPromotionMakers();
  makers.updateChecker = []() -> UpdateChecker* { return AppcastUpdateChecker::fromSettings().release(); };
  makers.promotion = []() -> Promotion* { return new NVPromotion; };
}
