#pragma once
// Installs the real update checker and promotion service as the controller's makers.
void installUpdateAndPromotionServices();
