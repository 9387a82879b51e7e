// The facade's media, node-stream and allocation-block operations, and RAID sets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "backend/engine/raid_autodetect.h"
#include "backend/engine/tl_engine.h"
#include "backend/media/diskimage/disk_image.h"
#include "backend/media/media_create.h"
#include "backend/media/media_stream.h"
#include "backend/media/raid_set.h"
#include "backend/scan_store/node_ops.h"
#include "backend/scan_store/recovered_naming.h"
#include "common/dynarray.h"
#include "common/platform/linux/invoking_user.h"
#include "common/files.h"
#include "common/fs_helpers.h"
#include "common/log_file.h"
#include "common/status.h"

std::vector<std::shared_ptr<TL::Disk>> TLEngine::CopyDisks() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return disks_;
}

bool TLEngine::AddFileToScan(const norvale::u8string& path) {
  if (path.empty() || !path_exists(path.c_str())) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  filesToScan_.insert(path.bytes());
  return true;
}

bool TLEngine::AddDiskImage(const norvale::u8string& path) {
  if (path.empty()) return false;
  std::shared_ptr<NV::DiskImage> image;
  try {
    image = NV::DiskImage::open(path);
  } catch (...) {
    image.reset();
  }
  if (!image) return false;
  std::lock_guard<std::mutex> lock(stateMutex_);
  diskImages_.insert(path.bytes());
  return true;
}

TL::AddedSource TL::addSourceFile(Engine& engine, const norvale::u8string& path) {
  if (engine.AddDiskImage(path)) return AddedSource::DiskImage;
  if (engine.AddFileToScan(path)) return AddedSource::File;
  return AddedSource::None;
}

bool TL::engineOpensPath(const std::string& path) {
  try {
    return norvale::u8string(path).bytes() == path;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

bool engineOpens(const std::string& path) { return TL::engineOpensPath(path); }

}  // namespace

TL::HeldFolder::HeldFolder(HeldFolder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

TL::HeldFolder& TL::HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

TL::HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::string TL::HeldFolder::path() const { return fd_ < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd_); }

int TL::recoverSettingsForFolder(const std::string& path, RecoverSettings* settings, HeldFolder* held) {
  if (!settings || !held || path.empty()) return EINVAL;
  if (engineOpens(path)) {
    settings->destination = norvale::u8string(path);
    return 0;
  }
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.rfind('/');
  const std::string parentPath = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? folder : folder.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return EINVAL;
  // The folders above are the person's choice, reached through links as the recovery reaches
  // the folder chosen; the folder itself is opened without following one.
  std::error_code error;
  std::filesystem::create_directories(parentPath, error);
  const int parent = ::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return errno;
  const bool created = ::mkdirat(parent, leaf.c_str(), 0777) == 0;
  int fd = -1;
  int failure = created || errno == EEXIST ? 0 : errno;
  if (failure == 0) {
    fd = ::openat(parent, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      failure = errno;
      struct stat st {};
      // A link as the last name is ELOOP whatever it points to, as the recovery says it.
      if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) failure = ELOOP;
    }
  }
  ::close(parent);
  if (fd < 0) return failure;
  if (created) {
    // Made for the person who ran the program as root, as the recovery's own folders are.
    const int owned = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (owned >= 0) {
      NV::platform::give_to_invoking_user(owned);
      ::close(owned);
    }
  }
  HeldFolder opened;
  opened.fd_ = fd;
  settings->destination = norvale::u8string(opened.path());
  settings->base = settings->destination;
  *held = std::move(opened);
  return 0;
}

TL::AddedSource TL::addSourceFileBytes(Engine& engine, const std::string& path, const std::string& linkFolder,
                                       std::string* listedPath) {
  if (listedPath) listedPath->clear();
  if (path.empty()) return AddedSource::None;
  if (engineOpens(path)) {
    if (listedPath) *listedPath = path;
    return addSourceFile(engine, norvale::u8string(path));
  }
  std::error_code error;
  const std::filesystem::path target = std::filesystem::absolute(path, error);
  // No link is made to nothing.
  if (error || !std::filesystem::exists(target, error) || !engineOpens(linkFolder)) return AddedSource::None;
  std::filesystem::create_directories(linkFolder, error);
  if (error) return AddedSource::None;
  // The leaf made valid is UTF-8; kept in the form the engine keeps text in.
  const std::string leaf = norvale::u8string(sanitize_file_name(target.filename().c_str(), 255)).bytes();
  for (int k = 0; k < 100; ++k) {
    const std::filesystem::path folder =
        k == 0 ? std::filesystem::path(linkFolder) : std::filesystem::path(linkFolder) / std::to_string(k);
    if (k > 0) {
      std::filesystem::create_directory(folder, error);
      if (error) return AddedSource::None;
    }
    const std::filesystem::path link = folder / leaf;
    if (::symlink(target.c_str(), link.c_str()) != 0) {
      if (errno != EEXIST) return AddedSource::None;
      // The same file added again keeps its link; another file's link is left alone.
      std::error_code readError;
      if (std::filesystem::read_symlink(link, readError) != target || readError) continue;
    }
    if (listedPath) *listedPath = link.string();
    return addSourceFile(engine, norvale::u8string(link.string()));
  }
  return AddedSource::None;
}

std::shared_ptr<NV::ByteStream> TLEngine::CreateDiskStrm(const TL::Disk& disk) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("CreateDiskStrm");
  Media* media = media_with_id(disk.mediaId());
  std::shared_ptr<NV::ByteStream> stream;
  if (media) stream = TL::ByteStreamMedia::make(media);
  finishCommand(stream ? 0 : status::kFailed, __LINE__);
  return stream;
}

int TLEngine::MediaGetParams(int32_t mediaId, MediaParams* params) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("MediaGetParams");
  Media* media = media_with_id(mediaId);
  const int rc = media && params ? media_get_params(media, params) : status::kNoMedia;
  finishCommand(rc, __LINE__);
  return rc;
}

int TLEngine::MediaSetParams(int32_t mediaId, const MediaRange& range) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("MediaSetParams");
  Media* media = media_with_id(mediaId);
  const int rc = media ? media_set_params(media, &range) : status::kNoMedia;
  finishCommand(rc, __LINE__);
  return rc;
}

std::shared_ptr<NV::ByteStream> TLEngine::CreateNodeStrm(const TL::Node& node, int fork) {
  try {
    return std::make_shared<TL::ByteStreamNode>(node.keyref(), fork);
  } catch (...) {
    return nullptr;
  }
}

std::vector<TL::NodeExtAttribute> TLEngine::NodeExtAttr(const TL::Node& node) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("NodeExtAttr");
  std::vector<TL::NodeExtAttribute> result;
  const Keyref ref = Keyref::fromValue(node.keyref());
  FsContext* fs = fs_for_keyref(ref.key, ref.subkey);
  if (!fs) {
    finishCommand(status::kFailed, __LINE__);
    return result;
  }
  DynArray* array = fs_ext_attrs(fs, ref.key, static_cast<int32_t>(keyref_keynum_byte(ref.subkey)));
  if (!array) {
    finishCommand(0, __LINE__);
    return result;
  }
  if (array->count > 0 && array->elem_size != static_cast<int32_t>(sizeof(FsExtAttr))) {
    // Not ours to free element by element: the layout is unknown.
    dynarray_free(array);
    finishCommand(status::kBadArgument, __LINE__);
    return result;
  }
  auto* records = static_cast<FsExtAttr*>(array->data);
  for (int32_t i = 0; records && i < array->count; ++i) {
    FsExtAttr& record = records[i];
    if (record.name) {
      TL::NodeExtAttribute attribute;
      attribute.name = record.name;
      if (record.data && record.length > 0) attribute.data = NV::Buffer(record.data, record.length);
      attribute.size = std::max<uint64_t>(record.size, attribute.data.size());
      result.push_back(std::move(attribute));
    }
    std::free(record.name);
    std::free(record.data);
  }
  dynarray_free(array);
  finishCommand(0, __LINE__);
  return result;
}

std::vector<AblLayoutRecord> TLEngine::CopyABL(int64_t keyref, int32_t* current) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("CopyABL");
  const Keyref ref = Keyref::fromValue(keyref);
  FsContext* fs = fs_for_keyref(ref.key, ref.subkey);
  if (!fs) {
    finishCommand(status::kFailed, __LINE__);
    return {};
  }
  std::vector<AblLayoutRecord> layouts = fs_abl(fs);
  if (current) *current = fs_abl_count(fs);
  finishCommand(0, __LINE__);
  return layouts;
}

int TLEngine::SetABL(int64_t keyref, int32_t layout) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("SetABL");
  const Keyref ref = Keyref::fromValue(keyref);
  FsContext* fs = fs_for_keyref(ref.key, ref.subkey);
  if (!fs) {
    finishCommand(status::kFailed, __LINE__);
    return status::kFailed;
  }
  fs_set_abl(fs, layout);
  finishCommand(0, __LINE__);
  return 0;
}

// ---- RAID sets ----

int TLEngine::AddRaidSet(const TL::RaidSetConfig& config) {
  std::lock_guard<std::recursive_mutex> lock(engineLock_);
  openBracket("AddRaidSet");
  std::vector<Media*> members;
  for (const auto& disk : config.members) {
    Media* media = disk ? media_with_id(disk->mediaId()) : nullptr;
    if (!media) {
      finishCommand(status::kNoMedia, __LINE__);
      return status::kNoMedia;
    }
    members.push_back(media);
  }
  if (members.size() > static_cast<size_t>(kRaidMaxMembers)) members.resize(kRaidMaxMembers);
  std::shared_ptr<RaidSet> set = rs_create(config.name.c_str(), config.stripeSize, config.type, members);
  if (!set) {
    finishCommand(status::kFailed, __LINE__);
    return status::kFailed;
  }
  Media* media = media_new_with_raid_set(set);
  rs_dump(set.get());
  if (media) rs_list_add(set);
  const int rc = media ? 0 : status::kFailed;
  finishCommand(rc, __LINE__);
  return rc;
}

int TLEngine::asyncAutodetectRaidConfiguration(const std::vector<int32_t>& mediaIds) {
  TL::EngineCallbacks* cb = params_.callbacks;
  std::vector<TL::RaidAutodetectResult> results;
  return runCommand(
      "AutodetectRaidConfig", 14, true, [cb] { cb->engineAutodetectRaidWillStart(); },
      [&](int* line) {
        std::vector<Media*> members;
        for (int32_t id : mediaIds) {
          Media* media = media_with_id(id);
          if (!media) {
            *line = __LINE__;
            return static_cast<int>(status::kNoMedia);
          }
          members.push_back(media);
        }
        TL::RaidAutodetect detect;
        const int rc = detect.run(members, workspace_, [cb](int32_t current, int32_t total) {
          cb->engineAutodetectRaidProgress(current, total);
        });
        *line = __LINE__;
        if (rc != 0) return rc;
        const std::vector<std::shared_ptr<TL::Disk>> disks = CopyDisks();
        auto diskOf = [&disks](int32_t id) -> std::shared_ptr<TL::Disk> {
          // Members may be partitions: look through the children too.
          std::vector<std::shared_ptr<TL::Disk>> pending(disks.begin(), disks.end());
          while (!pending.empty()) {
            std::shared_ptr<TL::Disk> disk = pending.back();
            pending.pop_back();
            if (!disk) continue;
            if (disk->mediaId() == id) return disk;
            for (const auto& child : disk->children()) pending.push_back(child);
          }
          return nullptr;
        };
        for (const TL::RaidCandidate& candidate : detect.candidates()) {
          TL::RaidAutodetectResult result;
          bool complete = true;
          for (Media* member : candidate.members) {
            std::shared_ptr<TL::Disk> disk = diskOf(media_get_id(member));
            if (!disk) {
              log_error("%s: Can't find disk for media ID %d", "TLEngine::asyncAutodetectRaidConfiguration",
                        media_get_id(member));
              complete = false;
              break;
            }
            result.members.push_back(disk);
          }
          if (!complete) continue;
          result.type = candidate.type;
          result.stripeSize = static_cast<uint32_t>(candidate.stripeSize);
          result.filesFound = candidate.filesFound;
          result.tie = candidate.tie;
          results.push_back(std::move(result));
        }
        return 0;
      },
      [&](int status) {
        if (status != 0) results.clear();
        cb->engineAutodetectRaidDidFinish(status, results);
      });
}
