/*
 * Lets a test play the engine's part through plain public fields: the test fills them, the
 * overrides hand them back, and counters and a log keep what the caller asked for. Node lookups go
 * by keyref, through one map for children and another for selection states. Apart from RefreshNode
 * and SelectNode, which succeed unless told otherwise, calls with an int status return -1 and
 * those with a bool return false. The begin calls start no work and leave the engine state as the
 * test set it.
 */
#pragma once
// An engine that answers every call with nothing, for model tests that script only the few
// calls a model makes (node children, selection, refresh, attributes, scans).
#include <map>
#include <memory>
#include <vector>

#include "backend/engine/engine.h"

namespace models_testing {

class FakeEngine : public TL::Engine {
public:
  void Shutdown() override {}
  void beginReloadMedia() override {}
  // The vector is a copy but the disks in it are shared. Removing an entry from the field shows
  // only when the caller copies again, while a change to a disk itself is seen at once by whoever
  // holds it.
  std::vector<std::shared_ptr<TL::Disk>> CopyDisks() override { return disks; }
  bool AddFileToScan(const norvale::u8string&) override { return false; }
  bool AddDiskImage(const norvale::u8string&) override { return false; }
  std::shared_ptr<NV::ByteStream> CreateDiskStrm(const TL::Disk&) override { return nullptr; }
  // The output struct is left untouched, so a caller has to go by the -1 and not read it.
  int MediaGetParams(int32_t, MediaParams*) override { return -1; }
  int MediaSetParams(int32_t, const MediaRange&) override { return -1; }
  TL::EngineState state() override { return engineState; }
  TL::ProgressInfo GetProgress() override { return {}; }
  bool CanCancel() override { return false; }
  bool CanEndEarly() override { return false; }
  bool Cancel() override { return false; }
  bool EndEarly() override { return false; }
  void beginQuickScan(const TL::Disk&) override {}
  void beginDeepScan(const TL::Disk&) override {}
  void beginDeletedFilesScan(const TL::Disk&) override {}
  CloneQualificationMap CloneQual() override { return {}; }
  CloneQualificationMap CloneQual(const TL::Disk&, bool) override { return {}; }
  void beginClone(const TL::Disk&, const TL::Disk&, const CloneOptions&) override {}
  void beginCloneToFile(const TL::Disk&, const norvale::u8string&, const CloneOptions&) override {}
  void ClearPreviewDirectory() override {}
  std::vector<std::shared_ptr<TL::Scan>> CopyScans() override { return scans; }
  int DeleteScan(const TL::Scan&) override { return -1; }
  int DeleteAllScans() override { return -1; }
  int SaveScan(const TL::Scan&, const norvale::u8string&) override { return -1; }
  int LoadScans(const norvale::u8string&) override { return -1; }
  std::vector<std::shared_ptr<TL::Node>> ScanChildren(const TL::Scan&) override { return scanChildren; }
  int SetScanMedia(const TL::Scan&, const TL::Disk&) override { return -1; }
  // Scripted children are found by the parent's keyref. The call is counted before the lookup, so
  // asking for a node without children counts too, and a test can tell how often a model fetched
  // each folder.
  std::vector<std::shared_ptr<TL::Node>> NodeChildren(const TL::Node& node) override {
    ++childCalls[node.keyref()];
    // find() leaves the script as the test wrote it, where operator[] would add an empty entry for
    // each unknown parent.
    auto it = children.find(node.keyref());
    return it == children.end() ? std::vector<std::shared_ptr<TL::Node>>{} : it->second;
  }
  // Plays an engine whose selection state has moved on since the node was made: the scripted state
  // is written into the caller's own node. Each call is counted, failing ones included.
  int RefreshNode(TL::Node& node) override {
    ++refreshCalls;
    auto it = states.find(node.keyref());
    // A nonzero status leaves the node as it was. With status 0, a keyref without a scripted state
    // also stays unchanged, but the call reports success.
    if (refreshStatus != 0 || it == states.end()) return refreshStatus;
    NodeInfo info;
    node.copyInfo(&info);
    // The old selection bits are cleared first, or they would mix with the new ones. The scripted
    // value is not masked, so it must hold selection bits only; any other bit would end up in the
    // node's flags. The rest of the record goes back as it was copied.
    info.flags = (info.flags & ~NodeFlags::kSelectionMask) | it->second;
    node.assign(&info);
    return 0;
  }
  NV::Buffer NodeData(const TL::Node&, int64_t, int64_t) override { return NV::Buffer(); }
  std::shared_ptr<NV::ByteStream> CreateNodeStrm(const TL::Node&, int) override { return nullptr; }
  std::vector<TL::NodeExtAttribute> NodeExtAttr(const TL::Node&) override { return attributes; }
  // The request is logged even when selectStatus reports a failure. Nothing is carried over to the
  // states map, so a test that expects a later refresh to show the new selection must script that
  // state itself.
  int SelectNode(const std::vector<Keyref>& keyrefs, int value) override {
    selections.push_back({keyrefs, value});
    return selectStatus;
  }
  void beginLoadTreeInfo(const TL::Scan&) override {}
  void beginRecoverMarked(int64_t, const RecoverSettings&) override {}
  void beginRecoverNode(const TL::Node&, const RecoverSettings&, bool) override {}
  void beginPreviewNode(const TL::Node&) override {}
  void beginSearchByName(const SearchRequest&) override {}
  norvale::u8string CopyWorkspace() override { return {}; }
  // Refuses without writing a reason to the string, so the caller sees whatever it held before.
  bool CheckTempLocation(const norvale::u8string&, int, const TL::Disk*, std::string*) override { return false; }
  int SetWorkspace(const norvale::u8string&) override { return -1; }
  std::vector<AblLayoutRecord> CopyABL(int64_t, int32_t*) override { return {}; }
  int SetABL(int64_t, int32_t) override { return -1; }
  norvale::u8string LogFilePath(int) override { return {}; }
  void LogMessage(const std::string&) override {}
  int AddRaidSet(const TL::RaidSetConfig&) override { return -1; }
  int beginAutodetectRaidConfiguration(const std::vector<std::shared_ptr<TL::Disk>>&) override { return -1; }
  void beginFormat(const TL::Disk&, bool, uint32_t, const std::string&, bool) override {}
  void beginTest(const TL::Disk&) override {}
  // File modules: no settings tree, no sources, every change refused.
  NV::Buffer CopyFMInfo() override { return NV::Buffer(); }
  bool SetLLProp(const std::string&, int64_t) override { return false; }
  bool SetFloatProp(const std::string&, float) override { return false; }
  bool SetStrProp(const std::string&, const std::string&) override { return false; }
  void ResetProps() override {}
  std::vector<TL::FmSourceEntry> FMGetSources() override { return {}; }
  int FMSourceSetEnabled(int32_t, bool) override { return -1; }
  int FMSourceDelete(const std::vector<int32_t>&) override { return -1; }
  int GFMAdd(const TL::GfmUserDefinition&) override { return -1; }
  // As with the definition check below, the string for the error text is not written.
  bool ValidatePattern(const std::string&, std::string*) override { return false; }
  bool ValidateSize(const std::string&) override { return false; }
  bool ValidateDefinition(const TL::GfmUserDefinition&, std::string*) override { return false; }
  // No session is opened, and the other AGFM calls ignore the number they are given.
  int32_t AGFMNew() override { return -1; }
  NV::Buffer AGFMAddFiles(int32_t, const std::vector<TL::AgfmSample>&) override { return NV::Buffer(); }
  NV::Buffer AGFMRemoveFiles(int32_t, const std::vector<int32_t>&) override { return NV::Buffer(); }
  NV::Buffer AGFMSetMatching(int32_t, int32_t) override { return NV::Buffer(); }
  std::string AGFMLastError(int32_t) override { return {}; }
  int AGFMSave(int32_t, const NV::Buffer&) override { return -1; }
  void AGFMEnd(int32_t) override {}

  // The arguments of one SelectNode call; the log keeps them in the order the calls were made.
  struct Selection {
    std::vector<Keyref> keyrefs;
    int value;
  };

  TL::EngineState engineState = TL::kEngineIdle;
  std::vector<std::shared_ptr<TL::Disk>> disks;
  std::vector<std::shared_ptr<TL::Scan>> scans;
  std::vector<std::shared_ptr<TL::Node>> scanChildren;
  std::map<int64_t, std::vector<std::shared_ptr<TL::Node>>> children;  // by parent keyref
  // Counted by parent keyref. Reading with operator[] gives 0 for a parent that was never asked
  // about.
  std::map<int64_t, int> childCalls;
  std::map<int64_t, uint32_t> states;  // selection state RefreshNode reports, by keyref
  // Returned by RefreshNode as it stands; any value but 0 also keeps the scripted states from
  // being applied.
  int refreshStatus = 0;
  int refreshCalls = 0;
  int selectStatus = 0;
  std::vector<Selection> selections;
  std::vector<TL::NodeExtAttribute> attributes;
};

// A node record: a folder when childCount >= 0 is given as folder, else a file of `size`.
inline std::shared_ptr<TL::Node> makeNode(int64_t keyref, const char* name, bool folder, int32_t childCount = 0,
                                          int64_t size = 0, uint32_t extraFlags = 0) {
  NodeInfo info;
  // Splits the single number a test uses into the two parts the record stores.
  const Keyref k = Keyref::fromValue(keyref);
  info.key = k.key;
  info.subkey = k.subkey;
  // The id keeps only the low 32 bits: keyref 0x100000005 gets id 5, the same as keyref 5. Tests
  // that tell nodes apart by id need keyrefs that differ in the low half.
  info.id = keyref & 0xFFFFFFFF;
  // Extra flags are only added, so they can mark a file or folder further but not take the folder
  // flag away.
  info.flags = (folder ? NodeFlags::kFolder : 0u) | extraFlags;
  // This number is independent of FakeEngine::children. A folder can announce children that
  // NodeChildren does not return, so a test that opens it sets both.
  info.child_count = childCount;
  info.data_size = size;
  nodeinfo_set_name(&info, name);
  return std::make_shared<TL::Node>(&info);
}

}  // namespace models_testing
