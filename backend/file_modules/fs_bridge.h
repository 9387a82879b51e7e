#pragma once
// The one way a file system plugs into the engine: the class a scanner implements
// (tl::FileSystem), the module that makes it (tl::FileModule), and the bridge that lets the
// scan store, which only knows plain FilModule records and FsContext operation tables, reach
// them.
//
// tl::FileSystem has one virtual per operation of a file-system context (fs_context_ops).
// Each default gives what the scan store's caller does when that operation is absent, so a
// scanner overrides only what it has. fs_attach_filesystem keeps the object in
// FsContext::fs_object and fills every operation of the context with a forwarder into it;
// the destroy operation deletes it. Every file system (APFS, exFAT, FAT, HFS and HFS+, MFS,
// NTFS) and the deep scan's reconstructed-files context are reached this way.
//
// tl::FileModule is the module side of a scanner: its four-character code, its settings,
// its deep-scan hooks and the factory of its tl::FileSystem. fs_module_register wraps one
// in a FileModuleObject (a FilModule whose hooks forward into it) and registers it as a
// file module and a file-system type; fs_module_context_init then gives every FsContext of
// that type its own tl::FileSystem. A module whose record carries fields of its own (the
// HFS module's settings and counters) registers a FileModuleObject subclass under its code
// first; fs_module_register then takes that record.
//
// This sits on the file-module floor, so that the reconstructed-files context (here) and
// the scanners (backend/filesystems) share it.
//
// Threads: nothing here takes a lock. A tl::FileSystem and its context are used by one thread
// at a time: the engine's worker thread while a command runs (a scan, a recovery, a search,
// the marked totals) or a quick call on the caller's thread (the listing, a node's bytes, the
// marks), which holds the engine lock that a running command holds too (tl_engine.h). A
// tl::FileModule's hooks and settings belong to the running command; the quick calls that use
// the modules (learning, loading definitions, settings changes) take turns with commands on
// the engine's module gate. A scanner that works on threads of its own (the APFS row writer,
// the recovery's copy threads) starts and ends them within the one call.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <vector>

#include "backend/file_modules/file_module.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node.h"

struct Archive;
struct DynArray;
struct Media;
struct span;

namespace tl {

// The callback of read_data: false stops the read.
using FsDataCallback = std::function<bool(const uint8_t* bytes, uint32_t count)>;

class FileSystem {
public:
  explicit FileSystem(FsContext* fs) : fs_(fs) {}
  virtual ~FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  // Names the context's folder ("<name>.<index>") and its long name.
  virtual const char* name() = 0;
  virtual int64_t root_keynum() { return 1; }
  virtual int64_t root_fs_id() { return 2; }
  // Run by fs_module_context_init once the context is named and linked live; registered is
  // fs_register_live's status. Anything but 0 refuses the context. The default keeps a
  // context whose folder could not be made (it can still probe a medium).
  virtual int opened(int registered) {
    (void)registered;
    return 0;
  }

  // ---- Finding and scanning ----
  // The strict test (the probe operation) and the looser one: is the medium this file
  // system?
  virtual bool verify(Media* media);
  virtual bool detect(Media* media);
  // 0 keeps the context, -5 stops the quick scan, -9 when the module is disabled.
  virtual int quick_scan(Media* media);
  virtual int deleted_scan();
  virtual int postprocess();
  // 0 with the name in the buffer (bounded, terminated), or -1 with the buffer zero-filled.
  virtual int volume_name(Media* media, char* buffer, size_t size);

  // ---- Nodes ----
  // A Keyref here is a local reference: the key and the keynum byte.
  virtual int32_t root_child_count();
  virtual int64_t node_count();
  virtual int node_info(Keyref ref, NodeInfo* info, int which);
  virtual int children(Keyref parent, DynArray* out);
  // A new DynArray of MediaExtent (caller frees), or null.
  virtual DynArray* extents(Keyref ref, int fork);
  // The default reads through extents() and the medium.
  virtual int read_data(Keyref ref, int64_t offset, uint32_t length, int fork,
                        const FsDataCallback& callback);
  virtual int set_selection(DynArray* refs, int32_t selection);
  virtual int refresh_root_selection();
  virtual int recover_selected(const RecoverSettings* settings);
  virtual int recover_node(Keyref ref, const RecoverSettings* settings, char* path,
                           size_t size);
  virtual int recovery_hook(void* item, void* unused, int64_t value);
  // A new DynArray of FsExtAttr (caller frees names, data and array), or null.
  virtual DynArray* ext_attrs(Keyref ref);
  virtual int compression_info(Keyref ref, void* record);
  virtual int list_pseudo_children(Keyref ref, void* results, int32_t* count);

  // ---- Allocation-block layouts ----
  virtual int layout_params(void* record);
  virtual std::vector<AblLayoutRecord> abl_tables();
  virtual void choose_abl(int32_t choice);
  virtual int32_t current_abl();
  virtual int set_layout_value(int32_t value);
  virtual int set_layout_offset(int64_t offset);

  // ---- Work files, saving, settings ----
  virtual void flush() {}
  // The scanner's own items inside block "fs" of the scan archive.
  virtual int archive(Archive* archive);
  virtual int unarchive(Archive* archive);
  virtual void settings_reloaded() {}

  FsContext* context() const { return fs_; }

protected:
  FsContext* fs_;
};

class FileModule {
public:
  FileModule() = default;
  virtual ~FileModule() = default;
  FileModule(const FileModule&) = delete;
  FileModule& operator=(const FileModule&) = delete;

  virtual uint32_t fm_id() = 0;
  virtual void load_settings() = 0;
  // After the settings changed ("PrefsChanged").
  virtual int reload_settings() {
    load_settings();
    return 0;
  }
  virtual int32_t fs_type() { return 0; }
  // The size the scan store allocates for a context of this type: the common part, or a
  // record that starts with it.
  virtual size_t context_size() { return sizeof(FsContext); }
  virtual FileSystem* create_filesystem(FsContext* /*fs*/) { return nullptr; }

  // ---- Deep-scan hooks, in the order a scan runs them ----
  // The first-bytes filter of the blocks match_block can accept (file_module.h), or null
  // when any block may hold what the module looks for. A filter must refuse only what
  // match_block refuses anyway: it spares the call, never changes the result.
  virtual fil_start_filter_fn start_filter() { return nullptr; }
  // The test of the bytes past the first eight that match_block needs (file_module.h), or
  // null. Like the filter, it must refuse only what match_block refuses anyway.
  virtual fil_block_gate_fn block_gate() { return nullptr; }
  virtual void scan_begin() {}
  virtual void prepare() { load_settings(); }
  virtual void reset() {}
  // The block at `position` on the medium: 1 when the module wrote a span.
  virtual uint8_t match_block(const uint8_t* /*data*/, int /*length*/, int64_t /*position*/) {
    return 0;
  }
  // A module that looks at every sector returns true from takes_runs: it is then handed
  // every read whole through match_run instead of every block through match_block.
  virtual bool takes_runs() { return false; }
  virtual void match_run(const uint8_t* /*data*/, int32_t /*length*/, int64_t /*position*/) {}
  virtual int end_matching() { return 0; }
  virtual int parse(Media* /*media*/, span* /*current*/) { return -15; }
  virtual int end_parsing(int /*aborted*/) { return 0; }
  virtual int scan_finished() { return 0; }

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

// Gives the context its file system (ownership passes to the context) and fills every
// operation with a forwarder into it.
void fs_attach_filesystem(FsContext* fs, tl::FileSystem* filesystem);
// Wraps the module (ownership passes to the registry) and registers it as a file module
// and a file-system type. A FileModuleObject already registered under the module's code is
// taken over. False for a null module or a refused type registration.
bool fs_module_register(tl::FileModule* module);
// The fs_context_init hook of every bridged module: makes the context's file system,
// attaches it, names the context after it and links it live. 0, -15 when no file system was
// made, or the file system's refusal (tl::FileSystem::opened).
int fs_module_context_init(FilModule* record, FsContext* fs);
// The tl::FileSystem of a bridged context, or null.
tl::FileSystem* fs_module_filesystem(FsContext* fs);
