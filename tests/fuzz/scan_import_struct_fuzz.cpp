// Imported scans past the container: a valid scan file (made once by the exporter's own
// code, a scan of one file system with a sound catalog) whose slot "context", file-system
// "key" and "treeinfo" bytes come from the input, imported into a workspace of its own and
// loaded like any imported scan. Beside memory errors it checks that the import writes
// only into the workspace, and that what it leaves there is either a loaded scan's slot
// folder or nothing.
//
// Input: context length and key length (4 bytes each, big-endian), the context, the key,
// then the tree info. With TESSARIL_FUZZ_SEED set to a path, the harness writes the
// exporter's own three files there in that form and exits (the committed seed).
#include <dirent.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "backend/media/media.h"
#include "backend/scan_store/catalog/catdb.h"
#include "backend/scan_store/folder_archive.h"
#include "backend/scan_store/fs_context.h"
#include "backend/scan_store/scan_context.h"
#include "backend/scan_store/scan_export.h"
#include "common/dynarray.h"
#include "common/fs_helpers.h"
#include "common/log.h"
#include "common/storage.h"
#include "tests/backend/scan_store/stub_file_system.h"
#include "tests/fuzz/scratch_base.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) abort();
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  }
  closedir(d);
  return names;
}

std::string be(uint64_t v, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return out;
}

std::string chunk(const char* tag, const std::string& payload) {
  return std::string("Blk\0", 4) + tag + std::string(16, '\0') + be(payload.size(), 8) + payload;
}

std::string member(const std::string& name, const std::string& data) {
  return chunk("fnam", name + std::string(1, '\0')) + chunk("fdat", data);
}

// What the exporter wrote for one scan, kept in memory once the scan is gone.
struct Template {
  std::string base;       // holds "Stage", "Workspace" and the container
  std::string workspace;
  storage* ws = nullptr;
  std::string infoList;   // "ScanInfoList" of the scan in slot 1
  std::string fsFolder;   // the file system's folder below the slot folder
  std::string context, key, treeinfo, catalog;
};

const Template& made() {
  static Template t = [] {
    Template m;
    std::string pattern = fuzz_scratch::base() + "/scan-import-struct-fuzz.XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    m.base = pattern;
    const std::string stage = m.base + "/Stage";
    m.workspace = m.base + "/Workspace";
    if (mkdir_p(stage.c_str()) != 0 || mkdir_p(m.workspace.c_str()) != 0) abort();
    set_workspace_folder_name("Workspace");
    scan_store_testing::registerStubFileSystem(FS_TYPE_FAT);
    storage* stageStorage = storage_new(nullptr, stage.c_str());
    if (!stageStorage) abort();

    ScanContext* scan = scx_alloc_slot(stageStorage, 1);
    if (!scan) abort();
    scan->name = strdup("Scan 1");
    scan->scan_type = SCAN_TYPE_QUICK;
    scan->state = SCAN_STATE_FINISHED;
    scan->archived_media = media_init(media_alloc(), nullptr, "gone", MEDIA_KIND_ARCHIVED, MEDIA_FLAG_PRIVATE);
    scan->media_match = MEDIA_MATCH_NOT_ATTACHED;
    FsContext* fs = fs_new_of_type(scan, FS_TYPE_FAT);
    if (!fs) abort();
    const std::string fsPath = storage_path(fs->storage);
    m.fsFolder = fsPath.substr(fsPath.rfind('/') + 1);
    {
      sqlite3* db = nullptr;
      if (sqlite3_open((fsPath + "/" + kCatDbFileName).c_str(), &db) != SQLITE_OK ||
          sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr) != SQLITE_OK)
        abort();
      sqlite3_close(db);
    }
    if (scx_archive(scan) != 0 || scx_write_fs_files(scan) != 0) abort();
    const std::string slot = storage_path(scan->folder);
    m.context = readAll(slot + "/context");
    m.key = readAll(fsPath + "/key");
    m.treeinfo = readAll(fsPath + "/treeinfo");
    m.catalog = readAll(fsPath + "/" + kCatDbFileName);

    const std::string container = m.base + "/template.scan";
    FolderArchive* far = far_new(container.c_str(), stage.c_str());
    if (!far || far_write_header(far, FILE_KIND_FD, kScanFileTag) != 0 ||
        scx_export(far, nullptr, 0) != 0 || far_close(far) != 0)
      abort();
    far_free(&far);
    DynArray* list = far_read_member(container.c_str(), kScanInfoListMember, nullptr);
    if (!list || list->count <= 0) abort();
    m.infoList.assign(static_cast<const char*>(list->data), static_cast<size_t>(list->count));
    dynarray_free(list);
    {
      // The fuzzed files may be longer than the ones the record counted: it declares room
      // for them, so that they reach the loader rather than the size check.
      ScanInfo info;
      scan_info_unpack(reinterpret_cast<const uint8_t*>(m.infoList.data()), kScanInfoSize, &info);
      info.total_size = 64 << 20;
      uint8_t record[kScanInfoSize];
      scan_info_pack(info, record);
      m.infoList.replace(0, kScanInfoSize, reinterpret_cast<const char*>(record), kScanInfoSize);
    }
    std::remove(container.c_str());
    scx_close_all();
    remove_tree(stage.c_str());
    storage_free(&stageStorage);
    m.ws = storage_new(nullptr, m.workspace.c_str());
    if (!m.ws) abort();

    if (const char* seed = std::getenv("TESSARIL_FUZZ_SEED")) {
      std::ofstream out(seed, std::ios::binary);
      out << be(m.context.size(), 4) << be(m.key.size(), 4) << m.context << m.key << m.treeinfo;
      std::exit(out ? 0 : 1);
    }
    return m;
  }();
  return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NV::log::level = 0;
  const Template& t = made();
  if (size < 8) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto length = [&](size_t at) {
    return (size_t{data[at]} << 24) | (size_t{data[at + 1]} << 16) | (size_t{data[at + 2]} << 8) | data[at + 3];
  };
  const size_t contextLength = std::min(length(0), size - 8);
  const size_t keyLength = std::min(length(4), size - 8 - contextLength);
  const std::string context = input.substr(8, contextLength);
  const std::string key = input.substr(8 + contextLength, keyLength);
  const std::string treeinfo = input.substr(8 + contextLength + keyLength);

  const std::string fs = "Scan.01/" + t.fsFolder;
  const std::string bytes = std::string("FileArch\x01\0\0\0\0\0\0\0TL3scan\0", 24) +
                            member(kScanInfoListMember, t.infoList) + member("Scan.01/context", context) +
                            chunk("dnam", fs + std::string(1, '\0')) + member(fs + "/key", key) +
                            member(fs + "/treeinfo", treeinfo) + member(fs + "/" + kCatDbFileName, t.catalog) +
                            chunk("eof ", "");
  const std::string container = t.base + "/input.scan";
  {
    std::ofstream out(container, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) abort();
  }
  int32_t loaded = 0;
  const int rc = scx_import(container.c_str(), nullptr, 0, t.ws, &loaded);
  if (rc != 0 && !namesIn(t.workspace).empty()) abort();  // a failed import leaves nothing
  if (namesIn(t.base) != std::set<std::string>{"Workspace", "input.scan"}) abort();
  scx_close_all();
  remove_tree_contents(t.workspace.c_str());
  return 0;
}
