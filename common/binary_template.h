#pragma once
// NV::BinaryTemplate: a short Lua 5.4 script that describes a structure as named fields,
// optionally grouped in named sections, compiled once and run over any byte stream into a
// tree of Section records (name, kind, value text, offset, size).
//
// The script sees twenty-one host functions (template, endian, beginSection, endSection and
// one per field kind: char, hex, fourcc, uint8 ... int64, macdatetime, utf16, hex16, hex32,
// hex64, guid). None returns a value: a template describes, it cannot branch on the bytes it reads.
//
// Templates come from the user's folder, so a script is hostile like any source byte:
//  - only the base (without dofile, loadfile, load, print, collectgarbage, setmetatable),
//    table, string (without dump and the pattern functions, whose backtracking costs no Lua
//    instructions), math, utf8 and coroutine libraries are opened; no io, os, package or
//    debug, and no bytecode is ever loaded (the script is compiled as text only);
//  - a script attaches no metamethod to anything (no setmetatable, and the strings' shared
//    metatable is hidden): finalizers and weak tables run inside the collector, and a
//    __close method of a stopped coroutine runs, with hooks off, beyond any budget. xpcall
//    calls its handler once the failed call has unwound, where hooks are on. string.rep of
//    nothing and table.move over a range longer than any table the cap can hold, loops in
//    C that no hook sees, are answered without looping;
//  - every run has an instruction budget and a time limit, both checked every few
//    instructions, so library calls that do much work in one instruction are bounded too.
//    The one library call whose work grows faster than the data it is given, table.sort
//    (n log n comparisons, each as long as the strings compared), checks them before every
//    comparison, and the compiler, which runs no instructions (some scripts take it
//    quadratic time), gets the script a slice at a time and checks the clock between
//    slices. Once either is spent the run is stopped: every hook from then on raises again,
//    so no pcall, error handler or coroutine lets the script go on, and the state is closed
//    when the run ends (the next run loads the script afresh). A run thus ends with an error
//    within the time limit plus the work of a few instructions, which the memory cap bounds;
//  - the program that owns a template may abandon it (RunLimits::abandon): the same checks
//    then stop the run, so a window closed mid-run does not wait for it;
//  - the state has a memory cap (allocations past it fail as "not enough memory");
//  - what a run hands to C++ is bounded too: names are cut to kMaxNameBytes and error texts
//    to kMaxErrorBytes, a field reads at most kMaxFieldBytes, and a run records at most
//    kMaxFields records and kMaxRecordBytes in all (the records themselves, their names and
//    their values), so the C++ side of a run cannot outgrow the cap either.
//
// Offsets are 64-bit: a template applied at byte 5 GiB of a drive reports that offset.
//
// A template and its Lua state are used by one thread at a time (nothing here locks: the
// caller keeps runs of one template apart) and are never run re-entrantly.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace NV {

class ByteStream;

// The kind of a field; the number is stored in Section::kind, the name is the Lua function.
enum TemplateFieldKind : int {
  kTemplateChar = 0,
  kTemplateFourcc = 1,
  kTemplateHex = 2,
  kTemplateUint8 = 3,
  kTemplateUint16 = 4,
  kTemplateUint32 = 5,
  kTemplateUint64 = 6,
  kTemplateInt8 = 7,
  kTemplateInt16 = 8,
  kTemplateInt32 = 9,
  kTemplateInt64 = 10,
  kTemplateMacDateTime = 11,
  kTemplateUtf16 = 12,
  // An unsigned integer of 2, 4 or 8 bytes in the current byte order, shown in hexadecimal
  // with all its digits ("0x00010000"): a CRC, a version or a set of flags, which hex() would
  // show in the order the bytes are stored.
  kTemplateHex16 = 13,
  kTemplateHex32 = 14,
  kTemplateHex64 = 15,
  // A 16-byte identifier shown as partitioning tools show it ("C12A7328-F81F-11D2-BA4B-
  // 00A0C93EC93B", uppercase): under endian("little") its first three groups are read
  // little-endian and the last two as stored (the layout of GPT, NTFS and exFAT); under
  // endian("big") all sixteen bytes as stored (RFC 4122 order).
  kTemplateGuid = 16,
};

// The Lua function name of a kind; "" for any other number.
std::string binaryTemplateKindName(int kind);

class BinaryTemplate {
public:
  // One record serves for the root (empty name), sections (kind 0, empty value) and fields.
  struct Section {
    std::string name;
    int kind = 0;
    std::string value;  // UTF-8, except for char fields: their raw bytes
    uint64_t offset = 0;
    uint64_t size = 0;
    bool isSection = false;  // a section or the root, as opposed to a field
    std::vector<std::shared_ptr<Section>> children;

    Section() = default;
    Section(const Section&) = default;
    Section& operator=(const Section&) = default;
    Section(Section&&) = default;
    Section& operator=(Section&&) = default;
    // Frees the records below without recursion: a run may nest kMaxFields sections.
    ~Section();

    static std::shared_ptr<Section> create() { return std::make_shared<Section>(); }
  };

  // Limits. The budget counts Lua VM instructions per run; the time limit bounds a load or an
  // apply (a person waits for the result, so it is short). It counts the processor time of
  // the thread that runs the template, so that a busy machine does not stop a sound one, and
  // a run that waits rather than works (reads of a stalling drive) is stopped at
  // five times the limit on the wall clock. The cap bounds the Lua
  // state's memory; a field reads at most kMaxFieldBytes; a run records at most kMaxFields
  // fields and sections and at most kMaxRecordBytes in all, each record counted with its
  // name, its value and kRecordOverhead for itself. A name (of the template, a section or a
  // field) longer than kMaxNameBytes and an error text longer than kMaxErrorBytes are cut,
  // ending in an ellipsis.
  static constexpr uint64_t kInstructionBudget = 20'000'000;
  static constexpr unsigned kTimeLimitSeconds = 2;
  static constexpr size_t kMemoryCap = size_t(32) << 20;
  static constexpr uint32_t kMaxFieldBytes = uint32_t(1) << 20;
  static constexpr size_t kMaxFields = 200'000;
  static constexpr size_t kMaxRecordBytes = size_t(64) << 20;
  static constexpr size_t kRecordOverhead = 192;
  static constexpr size_t kMaxNameBytes = 256;
  static constexpr size_t kMaxErrorBytes = 1024;

  // The instruction budget, time limit and record account of each run of one template, its
  // load's included. The program that embeds the interpreter may give a template smaller
  // ones than the defaults above (a fuzz harness, so that a hostile script ends by the same
  // checks within milliseconds); a figure of zero or above its default gives the default.
  // Once the flag `abandon` (when given) is set, from any thread, a run or load going on ends
  // at its next check with "Template run abandoned.", and so does every later one.
  struct RunLimits {
    uint64_t instructions;
    std::chrono::milliseconds time;
    std::shared_ptr<const std::atomic<bool>> abandon = nullptr;
    size_t recordBytes = 0;
  };

  // Compiles the script and runs it once without data to learn its name. A load error is
  // thrown as a std::string; no half-loaded template exists. Without limits a template gets
  // the defaults.
  explicit BinaryTemplate(const std::string& script);
  BinaryTemplate(const std::string& script, const RunLimits& limits);
  ~BinaryTemplate();
  BinaryTemplate(const BinaryTemplate&) = delete;
  BinaryTemplate& operator=(const BinaryTemplate&) = delete;

  std::string name() const { return name_; }

  // Runs the script over the stream from `start`. Returns the root; after a failure the root
  // holds the fields recorded before it and *error (when given) the error text, which is
  // empty after success. A run stopped by its limits leaves no state behind: the next apply
  // loads the script again first, within the same time limit as its own run.
  std::shared_ptr<Section> apply(const std::shared_ptr<ByteStream>& stream, std::string* error,
                                 uint64_t start = 0);

  // The run's budget, memory account and context, shared with the interpreter's callbacks.
  struct Limits;

private:
  std::string load(std::string* name);
  std::shared_ptr<Section> run(const std::shared_ptr<ByteStream>& stream, bool nameOnly,
                               uint64_t start, std::string* error, std::string* name = nullptr);
  void closeState();

  lua_State* state_ = nullptr;
  std::unique_ptr<Limits> limits_;
  std::string script_;
  std::string name_;
};

} // namespace NV
