#pragma once
// What the file-system tests share: the class-based scanners registered once, a workspace,
// quick and deep scans run through the scan store as the engine runs them, and the found
// tree read back through the scan store's node operations.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/file_modules/deep_scan.h"
#include "backend/file_modules/deep_scan_driver.h"
#include "backend/filesystems/file_system.h"
#include "backend/filesystems/hfs/hfs_module.h"
#include "backend/media/media.h"
#include "backend/media/media_create.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/scan_context.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/storage.h"

namespace fs_testing {

// The APFS, FAT, exFAT, HFS, MFS and NTFS modules as the engine registers them at start (once per process).
inline void registerScanners() {
  static bool done = false;
  if (done) return;
  done = true;
  apfs_init();
  exfat_init();
  fat_init();
  hfs_init();
  mfs_init();
  ntfs_init();
  // The registry lives as long as the process; empty it before the leak check runs (after
  // the registry's own statics exist, so this runs before they go).
  std::atexit([] {
    fs_unregister_all_types();
    fil_module_unregister_all();
  });
}

// A workspace folder for scans, released with the object.
class Workspace {
public:
  explicit Workspace(const std::filesystem::path& dir) {
    set_workspace_folder_name("Workspace");
    std::filesystem::create_directories(dir / "Workspace");
    storage_ = storage_new(nullptr, (dir / "Workspace").c_str());
  }
  ~Workspace() {
    scx_close_all();
    storage_free(&storage_);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  storage* get() const { return storage_; }

private:
  storage* storage_ = nullptr;
};

// One node of a found tree, with its path below its volume folder ("/Docs/a.txt").
struct FoundNode {
  std::string volume;   // the volume folder's name
  int volumeIndex = 0;  // order of the volume folder under the root
  std::string path;
  NodeInfo info;
  FsContext* fs = nullptr;
  bool folder() const { return (info.flags & NodeFlags::kFolder) != 0; }
  bool deleted() const { return (info.flags & NodeFlags::kDeleted) != 0; }
};

// The engine error codes of the error list's text ("[3*5481 711]" gives 5481 and 711).
inline std::set<int> errorCodes(const std::string& text) {
  std::set<int> out;
  std::istringstream in(text.size() > 2 ? text.substr(1, text.size() - 2) : std::string());
  std::string item;
  while (in >> item) {
    const size_t star = item.find('*');
    out.insert(std::stoi(star == std::string::npos ? item : item.substr(star + 1)));
  }
  return out;
}

inline std::vector<NodeInfo> childrenOf(FsContext* fs, const NodeInfo& parent) {
  std::vector<NodeInfo> out;
  DynArray* array = dynarray_new(0, 0);
  if (fs_children(fs, parent.key, parent.subkey & 0xFF, array) == 0)
    for (int32_t i = 0; i < array->count; ++i)
      out.push_back(static_cast<const NodeInfo*>(array->data)[i]);
  dynarray_free(array);
  return out;
}

inline void walk(FsContext* fs, const NodeInfo& node, const std::string& prefix, int depth,
                 std::vector<FoundNode>& out, const std::string& volume, int volumeIndex) {
  if (depth > 64) return;
  for (const NodeInfo& child : childrenOf(fs, node)) {
    FoundNode found{volume, volumeIndex, prefix + "/" + child.name, child, fs};
    out.push_back(found);
    if (found.folder()) walk(fs, child, found.path, depth + 1, out, volume, volumeIndex);
  }
}

// Every node below the volume folders of a catalog-backed context (root row keynum 1).
inline std::vector<FoundNode> listTree(FsContext* fs, std::vector<NodeInfo>* volumes = nullptr) {
  std::vector<FoundNode> out;
  // The file system's root folder, as the front end asks for it.
  NodeInfo root;
  nodeinfo_clear(&root);
  if (fs_node_info(fs, kKeyFsRoot, static_cast<int32_t>(kKeyrefPseudoByte), &root, FS_INFO_FULL) != 0)
    return out;
  int index = 0;
  for (const NodeInfo& volume : childrenOf(fs, root)) {
    if (volumes) volumes->push_back(volume);
    walk(fs, volume, "", 0, out, volume.name, index++);
  }
  return out;
}

// Marks the file system's root, as the found-files tree's top box does, and recovers what it
// holds into destination: the recovery's status (-1 without a root), with its failures.
inline int recoverWholeTree(FsContext* fs, const std::filesystem::path& destination, RecoverFailures* failures) {
  NodeInfo root;
  nodeinfo_clear(&root);
  if (!fs || fs_node_info(fs, kKeyFsRoot, static_cast<int32_t>(kKeyrefPseudoByte), &root, FS_INFO_FULL) != 0)
    return -1;
  DynArray* refs = dynarray_new(0, 0);
  refs->elem_size = 8;
  const int32_t entry[2] = {root.key, static_cast<int32_t>(keyref_keynum_byte(root.subkey))};
  dynarray_push(refs, entry);
  const int selected = fs_set_selection(fs, refs, 1);
  dynarray_free(refs);
  if (selected != 0) return selected;
  std::filesystem::create_directories(destination);
  RecoverSettings settings;
  settings.destination = norvale::u8string(destination.string());
  settings.failures = failures;
  return fs_recover_selected(fs, &settings);
}

// Frees media records and the partition children the media layer made for them.
inline void freeMediaTree(std::vector<Media*>& owned) {
  std::vector<Media*> all;
  for (Media* m : owned) {
    if (!m) continue;
    for (int32_t id : m->child_ids)
      if (Media* child = media_with_id(id)) all.push_back(child);
  }
  for (Media*& m : all) media_free(&m);
  for (Media*& m : owned) media_free(&m);
  owned.clear();
}

// A quick scan of an image file through the scan store, kept until the object goes.
class QuickScan {
public:
  QuickScan(const std::filesystem::path& image, storage* workspace) {
    media_ = media_new_with_file(image.c_str());
    if (!media_) return;
    media_init_characteristics(media_);
    scan_ = scx_new(SCAN_TYPE_QUICK, media_, workspace);
    if (!scan_) return;
    scx_begin(scan_);
    status_ = fs_quick_scan_all(scan_);
    // Its losses settled at its end, as the scan driver settles them.
    fs_settle_losses(scan_);
    scx_end(scan_, 0);
  }
  virtual ~QuickScan() {
    if (scan_) scx_delete(&scan_);
    std::vector<Media*> owned{media_};
    freeMediaTree(owned);
  }
  QuickScan(const QuickScan&) = delete;
  QuickScan& operator=(const QuickScan&) = delete;

  int status() const { return status_; }
  Media* media() const { return media_; }
  // The scan's context of a file-system type, or null.
  FsContext* fs(int32_t type) const { return scan_ ? scx_find_fs_of_type(scan_, type) : nullptr; }
  // Its nodes by path ("/<volume index>/a/b": the volume folders' order keeps two volumes
  // of one name apart).
  std::map<std::string, FoundNode> nodes(int32_t type, std::vector<NodeInfo>* volumes = nullptr) const {
    std::map<std::string, FoundNode> out;
    FsContext* f = fs(type);
    if (!f) return out;
    for (const FoundNode& n : listTree(f, volumes)) out["/" + std::to_string(n.volumeIndex) + n.path] = n;
    return out;
  }

protected:
  QuickScan() = default;
  Media* media_ = nullptr;
  ScanContext* scan_ = nullptr;
  int status_ = -1;
};

// A deep scan of an image file through the scan store (with the reconstructed-files context
// it holds beside the file systems' own), read back as a quick scan's.
class DeepScan : public QuickScan {
public:
  DeepScan(const std::filesystem::path& image, storage* workspace) {
    cbr_init();
    media_ = media_new_with_file(image.c_str());
    if (!media_) return;
    media_init_characteristics(media_);
    scan_ = scx_new(SCAN_TYPE_DEEP, media_, workspace);
    if (!scan_) return;
    status_ = cbr_run_deep_scan(scan_);
    fs_settle_losses(scan_);
    scx_end(scan_, status_);
  }
  ~DeepScan() override {
    if (scan_) scx_delete(&scan_);
    cbr_shutdown();
  }
};

}  // namespace fs_testing
