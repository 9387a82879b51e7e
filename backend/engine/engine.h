#pragma once
// The engine as the front end sees it: the start-up record, the callback interface through
// which the engine reports back, the records of RAID sets and of autodetected layouts, and
// the abstract facade TL::Engine that TLEngine (tl_engine.h) implements.
//
// Quick operations run at once on the caller's thread; long ones are queued as commands for
// the engine's one worker thread and report their start and end through TL::EngineCallbacks.
// Statuses are the engine's int codes (common/status.h): 0 success, negative failures, -5
// cancelled by the user (never an error to show), -30 aborted because a drive went away.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/engine/engine_fm_types.h"
#include "backend/sources/engine_disk.h"
#include "backend/media/extent_reader.h"
#include "backend/media/media.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node.h"
#include "backend/scan_store/scan_context.h"
#include "backend/scan_store/search.h"
#include "common/buffer.h"
#include "common/byte_stream.h"
#include "common/progress_info.h"
#include "common/u8string.h"

// The order in which a clone visits the chunks of its source.
enum CloneStrategy : int32_t {
  kCloneStraight = 0,  // from the start upward
  kCloneReverse = 1,   // from the end downward
  kCloneBisect = 2,    // after trouble, jump halfway across what is left
  kCloneSegment = 3,   // 64 segments first, troubled areas last
};

// "straight", "reverse", "bisect", "segment"; "unknown" for any other value. The front end
// sends the same texts with its analytics.
const char* clone_strategy_name(int32_t strategy);

// How a clone runs.
struct CloneOptions {
  int32_t strategy = kCloneSegment;  // a CloneStrategy
  // Written in place of every byte that could not be read; by default the byte a recovery
  // writes in a file's unreadable sectors.
  int8_t fillByte = static_cast<int8_t>(kUnreadableFillByte);
  // Ignored by the facade: a clone to a drive never creates, a clone to a file always does.
  bool createDestinationFile = false;
};

// Whether a medium may take a clone: blocked (allowed false) or allowed with a warning,
// with the reason. Media without an objection have none.
struct CloneQualification {
  std::string message;
  bool allowed = false;
};

// Media id -> qualification, for the media with an objection only.
using CloneQualificationMap = std::unordered_map<int, CloneQualification>;

namespace TL {

class EngineCallbacks;

// What the application hands to TLEngine::create.
struct EngineParams {
  norvale::u8string programName;  // required; the application folder is the data home + this
  norvale::u8string homeDir;      // required (only checked)
  EngineCallbacks* callbacks = nullptr;  // required, not owned, outlives the engine
  bool firstFlag = true;          // carried, not read
  bool devices = true;            // false: no device events, no platform disks listed
  std::string firstText;          // carried, not read
  std::string secondText;         // carried, not read
  norvale::u8string workspaceBase;   // folder holding "Workspace"; empty: the application folder
  norvale::u8string settingsFolder;  // folder of "settings.ini"; empty: the application folder
};

// The public engine state (TLEngine::state).
using EngineState = int32_t;
constexpr EngineState kEngineIdle = 0;
constexpr EngineState kEngineScanning = 1;
constexpr EngineState kEngineRecovering = 2;
constexpr EngineState kEngineReloading = 3;
constexpr EngineState kEngineSearching = 4;
constexpr EngineState kEngineLoadingTreeInfo = 5;
constexpr EngineState kEngineCloning = 6;
constexpr EngineState kEngineFormatting = 7;
constexpr EngineState kEngineTesting = 8;
constexpr EngineState kEngineReserved = 9;
constexpr EngineState kEngineDetectingRaid = 10;

// A RAID set the user described.
struct RaidSetConfig {
  std::vector<std::shared_ptr<Disk>> members;  // in set order
  int32_t type = 0;                            // 1 striped, 2 concatenated
  int32_t stripeSize = 0;                      // bytes
  norvale::u8string name;
};

// One layout found by the RAID autodetection. A finished detection hands them over best
// first (raid_autodetect.h).
struct RaidAutodetectResult {
  std::vector<std::shared_ptr<Disk>> members;  // in the detected order
  int32_t type = 0;                            // 1 striped ("RAID 0"), 2 concatenated ("JBOD")
  uint32_t stripeSize = 0;                     // 0 for a concatenated set
  int64_t filesFound = 0;
  // The evidence cannot tell this layout from the first one: their order is a guess.
  bool tie = false;
};

// One extended attribute of a found node: its value's first bytes (at most
// kFsExtAttrHeadBytes) and the value's whole length.
struct NodeExtAttribute {
  std::string name;
  NV::Buffer data;
  uint64_t size = 0;
};

// How the engine talks back. Start and end notifications of a command come in pairs, each
// end exactly once per start, on the engine's worker thread; implementations must be
// thread-safe (engineScansDidChange and engineMediaSlowReadDetected come from other threads).
class EngineCallbacks {
public:
  // true drops the disk entry from the media list (asked during a reload).
  virtual bool engineShouldIgnoreDisk(Disk* disk) = 0;
  virtual void engineMediaListWillReload() = 0;
  virtual void engineMediaListDidReload() = 0;
  virtual void engineMediaScanWillStart() = 0;
  virtual void engineMediaScanDidFinish(int status) = 0;
  virtual void engineTreeInfoWillLoad() = 0;
  virtual void engineTreeInfoDidLoad(int status, TreeInfo info) = 0;
  virtual void engineRecoverWillStart() = 0;
  virtual void engineRecoverDidFinish(int status, RecoverInfo info) = 0;
  virtual void engineRecoverNodeWillStart() = 0;
  virtual void engineRecoverNodeDidFinish(int status, const norvale::u8string& path,
                                          bool isPreview) = 0;
  virtual void engineMediaTestWillStart() = 0;
  virtual void engineMediaTestDidFinish(int status, std::string errorMessage,
                                        uint64_t numBadBlocks) = 0;
  virtual void engineMediaCloneWillStart() = 0;
  // unwrittenBytes: bytes of the copy that the destination did not take (a clone with any
  // ends with -27); unreadableBytes: bytes of the source that could not be read, which the
  // copy holds as the fill byte (a clone with only those ends with 0).
  virtual void engineMediaCloneDidFinish(int status, int64_t unwrittenBytes, int64_t unreadableBytes) = 0;
  virtual void engineMediaPartitionAndFormatWillStart() = 0;
  virtual void engineMediaPartitionAndFormatDidFinish(int status,
                                                      const norvale::u8string& errorMessage) = 0;
  virtual void engineScansDidChange() = 0;
  virtual void engineFMPrefsDidChange() = 0;
  virtual void engineMediaSlowReadDetected(const norvale::u8string& path, int64_t nearOffset,
                                           uint32_t durationMS) = 0;
  virtual void engineSearchWillStart() = 0;
  virtual void engineSearchDidFinish(int status, std::vector<SearchResult> results) = 0;
  virtual void engineAutodetectRaidWillStart() = 0;
  virtual void engineAutodetectRaidProgress(int current, int total) = 0;
  virtual void engineAutodetectRaidDidFinish(int status,
                                             std::vector<RaidAutodetectResult> results) = 0;

protected:
  ~EngineCallbacks() = default;
};

// The facade. Held through a shared pointer; releasing the last one shuts the engine down.
class Engine {
public:
  virtual ~Engine() = default;

  virtual void Shutdown() = 0;
  virtual void beginReloadMedia() = 0;
  virtual std::vector<std::shared_ptr<Disk>> CopyDisks() = 0;
  virtual bool AddFileToScan(const norvale::u8string& path) = 0;
  // Remembers a disk image to list; false when no reader takes it. The image is opened here
  // only to learn that: the next media reload opens it for its media (DisksManager).
  virtual bool AddDiskImage(const norvale::u8string& path) = 0;
  virtual std::shared_ptr<NV::ByteStream> CreateDiskStrm(const Disk& disk) = 0;
  virtual int MediaGetParams(int32_t mediaId, MediaParams* params) = 0;
  virtual int MediaSetParams(int32_t mediaId, const MediaRange& range) = 0;
  virtual EngineState state() = 0;
  virtual ProgressInfo GetProgress() = 0;
  virtual bool CanCancel() = 0;
  virtual bool CanEndEarly() = 0;
  virtual bool Cancel() = 0;
  virtual bool EndEarly() = 0;
  virtual void beginQuickScan(const Disk& disk) = 0;
  virtual void beginDeepScan(const Disk& disk) = 0;
  virtual void beginDeletedFilesScan(const Disk& disk) = 0;
  // The media that may not, or only with a warning, take a clone: without a source only
  // what no clone may ever write (plain source files, read-only media, the system's and the
  // home folder's drives); with one also the media overlapping it or smaller than it.
  virtual CloneQualificationMap CloneQual() = 0;
  virtual CloneQualificationMap CloneQual(const Disk& source, bool allowSmaller) = 0;
  // Queue a clone of source onto the destination drive or into a new image file at path;
  // engineMediaCloneWillStart and engineMediaCloneDidFinish bracket it.
  virtual void beginClone(const Disk& source, const Disk& destination,
                          const CloneOptions& options) = 0;
  virtual void beginCloneToFile(const Disk& source, const norvale::u8string& path,
                                const CloneOptions& options) = 0;
  virtual void ClearPreviewDirectory() = 0;
  // The saved scans. Never waits for the engine lock, which a command holds for its whole run
  // (a scan for minutes): each holder copies the list before it lets go (after every
  // command's work and every change of the scans), and a caller that finds the lock held
  // gets that copy.
  virtual std::vector<std::shared_ptr<Scan>> CopyScans() = 0;
  virtual int DeleteScan(const Scan& scan) = 0;
  virtual int DeleteAllScans() = 0;
  virtual int SaveScan(const Scan& scan, const norvale::u8string& path) = 0;
  virtual int LoadScans(const norvale::u8string& path) = 0;
  virtual std::vector<std::shared_ptr<Node>> ScanChildren(const Scan& scan) = 0;
  virtual int SetScanMedia(const Scan& scan, const Disk& disk) = 0;
  virtual std::vector<std::shared_ptr<Node>> NodeChildren(const Node& node) = 0;
  virtual int RefreshNode(Node& node) = 0;
  virtual NV::Buffer NodeData(const Node& node, int64_t offset, int64_t length) = 0;
  virtual std::shared_ptr<NV::ByteStream> CreateNodeStrm(const Node& node, int fork) = 0;
  virtual std::vector<NodeExtAttribute> NodeExtAttr(const Node& node) = 0;
  virtual int SelectNode(const std::vector<Keyref>& keyrefs, int value) = 0;
  virtual void beginLoadTreeInfo(const Scan& scan) = 0;
  virtual void beginRecoverMarked(int64_t scanKeyref, const RecoverSettings& settings) = 0;
  virtual void beginRecoverNode(const Node& node, const RecoverSettings& settings, bool flag) = 0;
  virtual void beginPreviewNode(const Node& node) = 0;
  // Queues a search (the request is copied into the command); engineSearchWillStart and
  // engineSearchDidFinish bracket it.
  virtual void beginSearchByName(const SearchRequest& request) = 0;
  virtual norvale::u8string CopyWorkspace() = 0;
  virtual bool CheckTempLocation(const norvale::u8string& path, int scanType, const Disk* disk,
                                 std::string* message) = 0;
  virtual int SetWorkspace(const norvale::u8string& folder) = 0;
  virtual std::vector<AblLayoutRecord> CopyABL(int64_t keyref, int32_t* current) = 0;
  virtual int SetABL(int64_t keyref, int32_t layout) = 0;
  virtual norvale::u8string LogFilePath(int n) = 0;
  virtual void LogMessage(const std::string& text) = 0;
  // The reason for the failure of the last command that ended, as its end is reported: the
  // engine's words for a refusal of its own ("The clone's destination ... is the source or a
  // file it is read from"), or else the text of the last system error it met ("No space left
  // on device"); empty when it succeeded, was cancelled or met neither.
  virtual std::string LastFailureReason() { return std::string(); }
  // What the last preview's copy lacks: the byte ranges of the file the drive could not give,
  // filled in the copy shown ("bytes 512 to 1023"); empty when it holds every byte.
  virtual std::string PreviewMissingBytes() { return std::string(); }
  // How far the last clone got, as its end is reported: the bytes it covers and those it
  // visited (read or filled, and written). A clone stopped early wrote only the latter.
  struct CloneExtent {
    int64_t done = 0;
    int64_t length = 0;
  };
  virtual CloneExtent LastCloneExtent() { return {}; }
  virtual int AddRaidSet(const RaidSetConfig& config) = 0;
  virtual int beginAutodetectRaidConfiguration(const std::vector<std::shared_ptr<Disk>>& disks) = 0;
  // Drive commands. Format: optionally zero the whole drive, then one partition over it with
  // an MBR (mbr true) or GPT table and a file system (1 NTFS, 2 FAT32, 4 exFAT) with the label;
  // engineMediaPartitionAndFormatWillStart/DidFinish bracket it. Test: read every block and
  // count the bad ones; engineMediaTestWillStart/DidFinish. The worker checks again whether
  // the drive may be used and takes it offline first.
  virtual void beginFormat(const Disk& disk, bool mbr, uint32_t fileSystem,
                           const std::string& label, bool erase) = 0;
  virtual void beginTest(const Disk& disk) = 0;

  // ---- File modules: the settings tree, definition sources, hand-written definitions and
  // learning sessions. All run at once on the caller's thread. Those that use the modules a
  // scan uses (adding and removing samples, saving, adding a definition, enabling or
  // deleting a source) are refused while a command works, with an empty result or
  // status::kBusy (-6) and nothing changed. A property set or reset while a command works is
  // stored at once and reaches the modules when the command ends. ----
  // The packed descriptor table and settings tree the preferences read; empty on failure.
  virtual NV::Buffer CopyFMInfo() = 0;
  // key: the node path, its last component the property ("File Modules/Images/X/enabled").
  virtual bool SetLLProp(const std::string& key, int64_t value) = 0;
  // Through SetLLProp, so that an implementation replacing it changes these too.
  bool SetIntProp(const std::string& key, int32_t value) { return SetLLProp(key, value); }
  bool SetBoolProp(const std::string& key, bool value) { return SetLLProp(key, value ? 1 : 0); }
  virtual bool SetFloatProp(const std::string& key, float value) = 0;
  virtual bool SetStrProp(const std::string& key, const std::string& text) = 0;
  // Every property back to its default; reports engineFMPrefsDidChange.
  virtual void ResetProps() = 0;
  virtual std::vector<FmSourceEntry> FMGetSources() = 0;
  virtual int FMSourceSetEnabled(int32_t index, bool enabled) = 0;
  // Stops at the first failure; -1 for an empty list.
  virtual int FMSourceDelete(const std::vector<int32_t>& indexes) = 0;
  // 0, -13 when a definition of that title exists, another negative status on failure.
  virtual int GFMAdd(const GfmUserDefinition& definition) = 0;
  virtual bool ValidatePattern(const std::string& pattern, std::string* error) = 0;
  virtual bool ValidateSize(const std::string& size) = 0;
  // Whether GFMAdd could write the definition so that it loads back as given: false with the
  // reason (a quote the line cannot hold, a field too long, a bad pattern or size) in *error.
  virtual bool ValidateDefinition(const GfmUserDefinition& definition, std::string* error) = 0;
  // A learning session's id, or -1.
  virtual int32_t AGFMNew() = 0;
  // The learning result (a 6,200-byte header, then 272 bytes per sample); empty for an
  // unknown session.
  virtual NV::Buffer AGFMAddFiles(int32_t session, const std::vector<AgfmSample>& samples) = 0;
  virtual NV::Buffer AGFMRemoveFiles(int32_t session, const std::vector<int32_t>& ids) = 0;
  // The header alone.
  virtual NV::Buffer AGFMSetMatching(int32_t session, int32_t mode) = 0;
  // The pending messages, each given once.
  virtual std::string AGFMLastError(int32_t session) = 0;
  // fields: the 472-byte user fields record.
  virtual int AGFMSave(int32_t session, const NV::Buffer& fields) = 0;
  virtual void AGFMEnd(int32_t session) = 0;
};

// How a file the person adds to scan was taken.
enum class AddedSource { None, DiskImage, File };

// Adds a file to scan as File > Add File to Scan does: as a disk image when one of the image
// readers accepts it (its disk is then read through the reader), else as a plain file of raw
// bytes. None when neither takes it (no such file). The front end and the headless scan
// driver both add files through here, so a container is never scanned as its raw bytes by
// one and through its reader by the other. The next media reload lists the source.
AddedSource addSourceFile(Engine& engine, const norvale::u8string& path);

// Adds a file named by a path's bytes as they come (a command line's argument), as
// addSourceFile does. The engine opens files by UTF-8 paths in normalization form C only: a
// path that is not UTF-8, or not in that form, is added through a symbolic link to it made in
// linkFolder (created when missing; the caller removes it), named as the file with each byte
// that starts no valid UTF-8 character written as "#" and two hex digits, the escape of
// recovered names ("bad\377.img": "bad#FF.img"), in a numbered folder below when another
// file's link has that name. *listedPath receives the path the engine lists the source by.
// None, as for a missing file, when the link cannot be made.
AddedSource addSourceFileBytes(Engine& engine, const std::string& path, const std::string& linkFolder,
                               std::string* listedPath);

// Whether the engine opens a file or folder by these bytes: UTF-8 that normalization into
// form C leaves as it is. Any other path given to the engine as text is refused or changed.
bool engineOpensPath(const std::string& path);

// A folder held open by its descriptor while the engine writes into it; closed with it.
class HeldFolder {
public:
  HeldFolder() = default;
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();
  int fd() const { return fd_; }
  // The path that names the held folder itself to the engine: /proc/self/fd/N.
  std::string path() const;

private:
  friend int recoverSettingsForFolder(const std::string&, RecoverSettings*, HeldFolder*);
  int fd_ = -1;
};

// Points settings at the folder named by a path's bytes as they come (a command line's
// argument) for a recovery into it, as a person's choice of folder is. A path the engine opens
// by is given as it is. Any other is opened by its bytes (made when missing, with the folders
// above it; a link as its last name refused with ELOOP, as the recovery refuses one there) and
// held in *held, and the engine is given the held folder's own path as both the destination
// and the folder chosen: the recovery then writes inside that very folder, reaches it through
// no name the engine would have to take as text, and follows no link below it. 0, or an errno
// value with nothing held and settings unchanged.
int recoverSettingsForFolder(const std::string& path, RecoverSettings* settings, HeldFolder* held);

}  // namespace TL
