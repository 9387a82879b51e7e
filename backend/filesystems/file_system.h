#pragma once
// The class-based file-system scanners (APFS, FAT, exFAT, MFS, and later NTFS) and the
// bridge that lets the scan store, which only knows plain FilModule records and FsContext
// operation tables, reach them.
//
// tl::FileSystem is what a scanner implements: find its file system on a medium, scan it,
// describe, select, recover and read its nodes. tl::FileSystemCatDB implements the node
// operations once over the scanner's own SQLite catalog (a CatDB subclass), so a scanner
// only finds its volumes, writes its rows and turns a row into a NodeInfo.
//
// tl::FileModule is the module side of a scanner: its four-character code, its settings,
// its deep-scan hooks and the factory of its tl::FileSystem. fs_module_register wraps one
// in a FileModuleObject (a FilModule whose hooks forward into it) and registers it as a
// file module and a file-system type; fs_module_context_init then gives every FsContext of
// that type its own tl::FileSystem (kept in FsContext::fs_object) and fills the context's
// operation slots with forwarders into it.
//
// Node keys of a catalog-backed scanner are catalog row ids. Scanners that build their own
// tree number rows with fs_id/fs_pid and let the catalog resolve parents when finishing:
// the first row is a synthetic root folder (fs_id 2, fs_pid 1, keynum 1), volume folders
// hang below it.
#include <cstdint>
#include <functional>
#include <new>

#include "backend/file_modules/file_module.h"
#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node.h"

struct DynArray;
struct Media;
struct span;

namespace tl {

class FileModule;

// The callback of read_data: false stops the read.
using FsDataCallback = std::function<bool(const uint8_t* bytes, uint32_t count)>;

class FileSystem {
public:
  explicit FileSystem(FsContext* fs) : fs_(fs) {}
  virtual ~FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  virtual int64_t root_keynum() { return 1; }
  virtual int64_t root_fs_id() { return 2; }
  virtual const char* name() = 0;
  // -9 when the module is disabled.
  virtual int quick_scan(Media* media) = 0;
  virtual int postprocess() = 0;
  // 0 with the name in the buffer (bounded, terminated), or -1 with the buffer zero-filled.
  virtual int volume_name(Media* media, char* buffer, size_t size) = 0;
  virtual bool detect(Media* media) = 0;
  virtual bool verify(Media* media) = 0;
  virtual int32_t root_child_count() = 0;
  virtual int children(Keyref parent, DynArray* out) = 0;
  virtual int node_info(Keyref ref, NodeInfo* info, int which) = 0;
  virtual int64_t node_count() = 0;
  virtual int set_selection(DynArray* refs, int32_t selection) = 0;
  virtual int recover_selected(const RecoverSettings* settings) = 0;
  virtual int recover_node(Keyref ref, const RecoverSettings* settings, char* path,
                           size_t size) = 0;
  // A new DynArray of MediaExtent (caller frees), or null.
  virtual DynArray* extents(Keyref ref, int fork) = 0;
  virtual int read_data(Keyref ref, int64_t offset, uint32_t length, int fork,
                        const FsDataCallback& callback) = 0;

  FsContext* context() const { return fs_; }

protected:
  FsContext* fs_;
};

class FileSystemCatDB : public FileSystem {
public:
  using FileSystem::FileSystem;

  int32_t root_child_count() override;
  int children(Keyref parent, DynArray* out) override;
  int node_info(Keyref ref, NodeInfo* info, int which) override;
  int64_t node_count() override;
  int set_selection(DynArray* refs, int32_t selection) override;
  int recover_selected(const RecoverSettings* settings) override;
  int recover_node(Keyref ref, const RecoverSettings* settings, char* path,
                   size_t size) override;
  DynArray* extents(Keyref ref, int fork) override;
  int read_data(Keyref ref, int64_t offset, uint32_t length, int fork,
                const FsDataCallback& callback) override;

  virtual CatDB* db() = 0;

protected:
  // The scan's start time in seconds, sign-extended from 32 bits (0 without a scan).
  int64_t scanStartSeconds() const;
};

class FileModule {
public:
  FileModule() = default;
  virtual ~FileModule() = default;
  FileModule(const FileModule&) = delete;
  FileModule& operator=(const FileModule&) = delete;

  virtual uint32_t fm_id() = 0;
  virtual void load_settings() = 0;
  virtual void scan_begin() {}
  virtual void prepare() { load_settings(); }
  // 1 when the module wrote a span.
  virtual uint8_t match_block(const uint8_t* /*data*/, int /*length*/) { return 0; }
  virtual int parse(Media* /*media*/, span* /*current*/) { return -15; }
  virtual int32_t fs_type() { return 0; }
  virtual FileSystem* create_filesystem(FsContext* /*fs*/) { return nullptr; }

  void setFilModule(FilModule* record) { record_ = record; }
  FilModule* filModule() const { return record_; }
  bool isEnabled() const { return record_ && record_->enabled == 1; }
  void setEnabled(uint8_t value) {
    if (record_) record_->enabled = value;
  }

protected:
  // Reads "enabled" (default 1, inherited) of the settings node "Scanning/<name>" and
  // enables the module exactly when it is 1. The path is built from fixed texts: a
  // settings key never depends on the interface language.
  void loadEnabledSetting(const char* moduleName);

private:
  FilModule* record_ = nullptr;
};

// The module of a scanner class FS that is created over (context, module).
template <class FS>
class FSFileModule : public FileModule {
public:
  FileSystem* create_filesystem(FsContext* fs) override { return new (std::nothrow) FS(fs, this); }
  // The file system of the record's own (deep-scan) context, or null.
  FS* ownFileSystem() const {
    FilModule* record = filModule();
    FsContext* fs = record ? record->fs_context : nullptr;
    return fs ? static_cast<FS*>(static_cast<FileSystem*>(fs->fs_object)) : nullptr;
  }
};

}  // namespace tl

// The FilModule of a class-based scanner: owns its tl::FileModule.
struct FileModuleObject : FilModule {
  ~FileModuleObject() override;
  tl::FileModule* owned = nullptr;
};

// Wraps the module (ownership passes to the registry) and registers it as a file module
// and a file-system type. False for a null module or a refused type registration.
bool fs_module_register(tl::FileModule* module);
// The fs_context_init hook of every bridged module: 0, or -15 when no file system was made.
int fs_module_context_init(FilModule* record, FsContext* fs);
// The tl::FileSystem of a bridged context, or null.
tl::FileSystem* fs_module_filesystem(FsContext* fs);

// Module creation at start-up; each throws std::runtime_error named after itself when
// registration fails.
bool apfs_init();
bool exfat_init();
bool fat_init();
bool mfs_init();
bool ntfs_init();
