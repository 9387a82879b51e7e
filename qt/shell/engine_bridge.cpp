/*
 * Passes on the notifications whose signal signatures differ from the engine's interface. The
 * engine calls an override of the relay class, which hands its arguments to the relay function
 * implemented here, and that function emits the signal. The constructor has to run before any of
 * these signals is queued, since Qt stores queued arguments through their registered types.
 */
#include "qt/shell/engine_bridge.h"

#include "common/error_list.h"

void EngineCallbacksRelay::engineMediaScanDidFinish(int status) {
  relayMediaScanDidFinish(status, ScanLosses{error_list_losses(), error_list_loss_total()});
}

QEngineCallbacks::QEngineCallbacks() : QObject(nullptr) {
  // Connections made by text look up a queued argument's type by name, so these names follow the
  // spelling in the signal declarations.
  qRegisterMetaType<TreeInfo>("TreeInfo");
  qRegisterMetaType<RecoverInfo>("RecoverInfo");
  qRegisterMetaType<NV::ustring>("NV::ustring");
  qRegisterMetaType<std::vector<SearchResult>>("std::vector<SearchResult>");
  qRegisterMetaType<std::vector<TL::RaidAutodetectResult>>("std::vector<TL::RaidAutodetectResult>");
  qRegisterMetaType<std::string>("std::string");
  qRegisterMetaType<ScanLosses>("ScanLosses");
}

bool QEngineCallbacks::engineShouldIgnoreDisk(TL::Disk*) { return false; }

void QEngineCallbacks::relayMediaScanDidFinish(int status, const ScanLosses& losses) {
  emit engineMediaScanDidFinish(status, losses);
}

void QEngineCallbacks::relayRecoverDidFinish(int status, const RecoverInfo& info) {
  emit engineRecoverDidFinish(status, info);
}

void QEngineCallbacks::relayMediaTestDidFinish(int status, std::string errorMessage, uint64_t numBadBlocks) {
  // The text is this function's own by-value copy and can be moved on; the count is cast to the
  // type the signal declares.
  emit engineMediaTestDidFinish(status, std::move(errorMessage), static_cast<quint64>(numBadBlocks));
}

void QEngineCallbacks::relayMediaCloneDidFinish(int status, int64_t unwrittenBytes, int64_t unreadableBytes) {
  emit engineMediaCloneDidFinish(status, static_cast<qint64>(unwrittenBytes), static_cast<qint64>(unreadableBytes));
}

void QEngineCallbacks::relayMediaSlowReadDetected(const norvale::u8string& path, int64_t nearOffset,
                                                  uint32_t durationMS) {
  emit engineMediaSlowReadDetected(path, static_cast<qint64>(nearOffset), static_cast<unsigned>(durationMS));
}

void QEngineCallbacks::relaySearchDidFinish(int status, const std::vector<SearchResult>& results) {
  emit engineSearchDidFinish(status, results);
}

void QEngineCallbacks::relayAutodetectRaidDidFinish(int status,
                                                    const std::vector<TL::RaidAutodetectResult>& results) {
  emit engineAutodetectRaidDidFinish(status, results);
}
