#pragma once
// The tree map of an NTFS volume. Node keys are MFT record numbers; the root directory is
// record 5. Directories are read from their records and $I30 indexes; every record is read
// as an element at most once (a record that two directories list is read by the first, and
// the other listing keeps an unconfirmed entry). After construction, analyzeFoundFiles
// reads every record that nothing has claimed yet and places it by its own parent
// reference, so deleted files and folders that no index lists any more are found too. A
// folder whose record cannot be read keeps the place its parent's index gives it, with the
// files and folders whose records name it as their parent.
//
// rebuildMftRunlist makes the $MFT runs the map reads records through: from record 0 of the
// MFT or of its mirror, extended with the runs of file records the sector scan found, so
// that a volume whose first records are destroyed in both copies still yields its files.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/filesystems/ntfs/frtree/ntfs_drive.h"
#include "backend/filesystems/ntfs/frtree/sector_scanner.h"
#include "backend/filesystems/ntfs/frtree/tree_map.h"
#include "backend/filesystems/ntfs/frtree/volume_params.h"

namespace ntfs {

// Passes the data of an attribute on to the current sink.
class RecovererDataReader : public BaseDataReader {
public:
  explicit RecovererDataReader(NtfsFileReader* reader) : BaseDataReader(reader) {}
  void setSink(tree::DataSink* sink) { sink_ = sink; }

protected:
  void consume(const uint8_t* bytes, uint64_t count) override;

private:
  tree::DataSink* sink_ = nullptr;
};

} // namespace ntfs

// The $MFT runs from record 0 of the MFT or of its mirror (whichever covers more), extended
// with the found runs of file records. Empty when nothing usable was found. May throw
// InterruptedException through the drive.
void rebuildMftRunlist(std::vector<Run>& out, NTFSDrive& drive,
                       const std::map<uint64_t, MftRecordRun>& found);

namespace tree {

class NTFSMapImpl : public MapImpl {
public:
  // The runlist and the unreadable list are copied.
  NTFSMapImpl(std::shared_ptr<dt::Driver> driver, const NTFS_FS_PARAMS& params,
              const std::vector<Run>& mftRuns, const UnreadableList& unreadable);
  ~NTFSMapImpl() override;

  void analyzeFoundFiles() override;
  // Then gives back the record read-ahead: the walk over the finished tree reads few records
  // (the kept extents answer for most files), and a later read allocates it again.
  void completeTree() override;
  bool readFile(DataSink& sink, void* argument, const Elem& e) override;
  std::vector<MediaExtent> fileExtents(const Elem& e) override;
  // The alternate data streams of the element's record: UTF-8 name, size and extents.
  struct Stream {
    std::string name;
    uint64_t size = 0;
    std::vector<MediaExtent> extents;
  };
  std::vector<Stream> streams(const Elem& e);
  int64_t readFileData(const Elem& e, void* buffer, uint64_t length, uint64_t offset) override;
  int64_t addressToLba(int64_t address) override;
  bool isNtfs() const override { return true; }
  std::ostream& describeStatus(std::ostream& out, Position position, const Elem& e,
                               bool mask) override;
  void describeParameters(std::ostream& out, bool mask) override;
  Drive& drive() override { return drive_; }

  uint64_t recordCount() const { return used_.bitCount(); }
  // The file records whose sectors could not be read (the medium ends before them, or the
  // read failed): their files and folders are missing from the tree. A record the $MFT runs
  // place outside the volume is damage, not counted here; nor is an extension record of a
  // listed file (fileLosses names it with that file).
  struct UnreadRecords {
    uint64_t count = 0;
    uint64_t first = 0;       // the lowest record number among them
    uint64_t firstByte = 0;   // where that record lies on the medium
    uint64_t endByte = 0;     // just past the last byte of the last of them on the medium
    bool pastEnd = false;     // that record reaches past the medium's end
  };
  UnreadRecords unreadRecords() const;
  // What a listed file lost through records of its own that could not be read: an extension
  // record (record), its attribute list (record all ones), or the sectors of its own record
  // past the first it could read (own); where that lies, {first sector, sectors} per run; and
  // the file's bytes [first, end) it held, in order.
  struct FileLoss {
    uint64_t record = UINT64_MAX;
    bool own = false;  // the file's own record, read in part
    NtfsFileReader::SectorRuns where;
    std::vector<std::pair<uint64_t, uint64_t>> bytes;
  };
  // The losses of the file at record n (none for most files).
  const std::vector<FileLoss>& fileLosses(int64_t n) const;
  // The first records whose sectors in the MFT could not be read and that the mirror served
  // (their files are listed; $MFT's own data are still the MFT's, and lose what it lost).
  const std::map<uint64_t, NtfsFileRecordsCache::MirrorServed>& mirrorServed() const {
    return reader_.cache().mirrorServed();
  }
  uint64_t recordBytes() const { return reader_.cache().recordBytes(); }
  // The folders whose index could not be read because the drive failed a block of it, with
  // where their index allocations lie (NtfsFileReader::unreadIndexes): their files are still
  // found through their own records.
  const std::map<uint64_t, NtfsFileReader::SectorRuns>& unreadIndexes() const { return reader_.unreadIndexes(); }
  // The record number of the first record stored in run, or -1.
  static int64_t recordIndexOfRun(NtfsFileReader& reader, const Run& run);

protected:
  Node& loadNode(int64_t key, Elem& self) override;
  bool elemFromAddress(int64_t address, Elem& out) override;
  void checkStatuses(Node& node) override { node.setState(Node::STATUSES_CHECKED); }
  bool canLink(const Elem& listed, const Elem& self) override;
  // Whether folder key's record is among those that could not be read.
  bool isUnreadDirectory(int64_t key) const override { return unreadSet_.count(key) != 0; }

private:
  // Opens the element's record and finds its unnamed $DATA.
  bool openData(const Elem& e, DataInfo& d);
  // Notes what the file the reader holds (record n) lost through its own records, and
  // claims its lost extension records from the count of unread ones.
  void noteLosses_(uint64_t n);
  // Counts record n, whose sectors could not be read, among the unread records.
  void noteUnread_(uint64_t n);
  // Keeps the extents of the file record the reader holds (record n, just read by
  // analyzeFoundFiles) and whether it has named streams, so that the walk after the
  // analysis need not read the record again.
  void keep_(uint64_t n);
  // Whether the record the reader holds has named $DATA attributes (streams).
  bool hasNamedData_();
  // A value resident in the file's own record is kept as its place there (its two extents
  // are made again from it); other data as extents in keptExtents_. Twelve bytes a file, as
  // a large volume keeps one per file for the whole walk.
  struct Kept {
    uint32_t record = 0;  // record numbers stay below 2^32
    uint32_t first = 0;   // in keptExtents_; resident: the value's size
    uint16_t valueOffset = 0;
    uint8_t count = 0;
    bool resident : 1 = false;
    bool streams : 1 = false;  // it has named $DATA attributes
  };
  static_assert(sizeof(Kept) == 12);
  // The kept entry of record n, or null.
  const Kept* keptOf_(int64_t n) const;
  std::vector<MediaExtent> extentsOf_(const DataInfo& d);
  int64_t readFileDataUnchecked(const Elem& e, uint8_t* buffer, uint64_t length, uint64_t offset);

  UnreadableList unreadable_;
  NTFSDrive drive_;
  NtfsFileReader reader_;
  ntfs::RecovererDataReader dataReader_;
  Bitmap used_;
  // The folder records the analysis read whole that hold no streams: the walk after it asks
  // for every folder's streams, and reading these records again for none cost a record
  // read-ahead (128 KiB) for most folders of a large volume. A bit a record, as used_.
  Bitmap plainFolders_;
  // In ascending record order (analyzeFoundFiles reads the records in that order).
  std::vector<Kept> kept_;
  // Where keptOf_ last found an entry: a listing asks for a file's extents and then its
  // streams, and each ask would otherwise search again.
  mutable size_t lastKept_ = SIZE_MAX;
  std::vector<MediaExtent> keptExtents_;
  // The records that could not be read, with where each lies (a failing drive's few; past
  // the cap they are counted, and the folder of such a record stays among the orphans, where
  // its contents put it).
  static constexpr size_t kUnreadKept = 1 << 16;
  std::map<uint64_t, uint64_t> unreadLba_;
  UnreadRecords unreadPastCap_;
  std::set<int64_t> unreadSet_;
  std::map<uint64_t, std::vector<FileLoss>> losses_;
  std::set<uint64_t> claimed_;  // extension records that a listed file's losses name
};

} // namespace tree
