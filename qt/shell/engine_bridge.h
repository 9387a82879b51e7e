#pragma once
// QEngineCallbacks: the engine's callback interface turned into Qt signals. Each notification
// emits the signal of the same name, with the same arguments, on the engine's thread; windows
// on the GUI thread connect with the automatic type, so Qt queues every emission to them and
// they receive the notifications on the GUI thread in the order of emission. The end of a
// scan also carries what the scan could not read, taken from the engine's error list on the
// engine's thread as the scan ends, before a later command can change the list.
#include <QMetaType>
#include <QObject>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/engine/engine.h"

// The parts of a source a scan could not read, one line each as the engine noted them
// (error_list_losses, common/error_list.h), and how many there were: total counts the lines
// past the list's capacity too.
struct ScanLosses {
  std::vector<std::string> lines;
  int64_t total = 0;
};

Q_DECLARE_METATYPE(TreeInfo)
Q_DECLARE_METATYPE(RecoverInfo)
Q_DECLARE_METATYPE(std::vector<SearchResult>)
Q_DECLARE_METATYPE(std::vector<TL::RaidAutodetectResult>)
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(ScanLosses)

// The notifications whose signal differs from the interface operation (a value against a
// reference parameter, another spelling of a 64-bit integer) pass through this layer, so that
// inside QEngineCallbacks each of those names means the signal alone.
class EngineCallbacksRelay : public TL::EngineCallbacks {
public:
  // Reads the scan's losses from the engine's error list (cleared when a scan starts).
  void engineMediaScanDidFinish(int status) override;
  void engineRecoverDidFinish(int status, RecoverInfo info) override { relayRecoverDidFinish(status, info); }
  void engineMediaTestDidFinish(int status, std::string errorMessage, uint64_t numBadBlocks) override {
    relayMediaTestDidFinish(status, std::move(errorMessage), numBadBlocks);
  }
  void engineMediaCloneDidFinish(int status, int64_t unwrittenBytes, int64_t unreadableBytes) override {
    relayMediaCloneDidFinish(status, unwrittenBytes, unreadableBytes);
  }
  void engineMediaSlowReadDetected(const norvale::u8string& path, int64_t nearOffset,
                                   uint32_t durationMS) override {
    relayMediaSlowReadDetected(path, nearOffset, durationMS);
  }
  void engineSearchDidFinish(int status, std::vector<SearchResult> results) override {
    relaySearchDidFinish(status, results);
  }
  void engineAutodetectRaidDidFinish(int status, std::vector<TL::RaidAutodetectResult> results) override {
    relayAutodetectRaidDidFinish(status, results);
  }

protected:
  ~EngineCallbacksRelay() = default;
  virtual void relayMediaScanDidFinish(int status, const ScanLosses& losses) = 0;
  virtual void relayRecoverDidFinish(int status, const RecoverInfo& info) = 0;
  virtual void relayMediaTestDidFinish(int status, std::string errorMessage, uint64_t numBadBlocks) = 0;
  virtual void relayMediaCloneDidFinish(int status, int64_t unwrittenBytes, int64_t unreadableBytes) = 0;
  virtual void relayMediaSlowReadDetected(const norvale::u8string& path, int64_t nearOffset,
                                          uint32_t durationMS) = 0;
  virtual void relaySearchDidFinish(int status, const std::vector<SearchResult>& results) = 0;
  virtual void relayAutodetectRaidDidFinish(int status,
                                            const std::vector<TL::RaidAutodetectResult>& results) = 0;
};

// Where a signal has the interface operation's exact signature, the signal itself (its
// moc-generated body) is the override, so the engine's call is the emission. The signals of
// the relayed notifications hide the relay's operations of the same names on purpose.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
class QEngineCallbacks : public QObject, public EngineCallbacksRelay {
  Q_OBJECT
public:
  // Registers the types that cross threads: "TreeInfo", "RecoverInfo", "NV::ustring",
  // "std::vector<SearchResult>", "std::vector<TL::RaidAutodetectResult>", "ScanLosses" (and
  // std::string, which the media-test end notification carries).
  QEngineCallbacks();

  // The front end never hides a disk.
  bool engineShouldIgnoreDisk(TL::Disk* disk) override;

protected:
  void relayMediaScanDidFinish(int status, const ScanLosses& losses) override;
  void relayRecoverDidFinish(int status, const RecoverInfo& info) override;
  void relayMediaTestDidFinish(int status, std::string errorMessage, uint64_t numBadBlocks) override;
  void relayMediaCloneDidFinish(int status, int64_t unwrittenBytes, int64_t unreadableBytes) override;
  void relayMediaSlowReadDetected(const norvale::u8string& path, int64_t nearOffset,
                                  uint32_t durationMS) override;
  void relaySearchDidFinish(int status, const std::vector<SearchResult>& results) override;
  void relayAutodetectRaidDidFinish(int status, const std::vector<TL::RaidAutodetectResult>& results) override;

signals:
  void engineMediaListWillReload() override;
  void engineMediaListDidReload() override;
  void engineMediaScanWillStart() override;
  // losses: what the scan could not read (none for a scan that read everything it asked for).
  void engineMediaScanDidFinish(int status, const ScanLosses& losses = ScanLosses());
  void engineTreeInfoWillLoad() override;
  void engineTreeInfoDidLoad(int status, TreeInfo treeInfo) override;
  void engineRecoverWillStart() override;
  void engineRecoverDidFinish(int status, const RecoverInfo& recoverInfo);
  void engineRecoverNodeWillStart() override;
  void engineRecoverNodeDidFinish(int status, const NV::ustring& path, bool isPreview) override;
  void engineMediaTestWillStart() override;
  void engineMediaTestDidFinish(int status, std::string errorMessage, quint64 numBadBlocks);
  void engineMediaCloneWillStart() override;
  void engineMediaCloneDidFinish(int status, qint64 unwrittenBytes, qint64 unreadableBytes);
  void engineMediaPartitionAndFormatWillStart() override;
  void engineMediaPartitionAndFormatDidFinish(int status, const NV::ustring& errorMessage) override;
  void engineScansDidChange() override;
  void engineFMPrefsDidChange() override;
  void engineMediaSlowReadDetected(const NV::ustring& path, qint64 nearOffset, unsigned durationMS);
  void engineSearchWillStart() override;
  void engineSearchDidFinish(int status, const std::vector<SearchResult>& results);
  void engineAutodetectRaidWillStart() override;
  void engineAutodetectRaidProgress(int current, int total) override;
  void engineAutodetectRaidDidFinish(int status, const std::vector<TL::RaidAutodetectResult>& results);
};
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
