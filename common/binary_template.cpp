#include "common/binary_template.h"

#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/byte_stream.h"
#include "common/text_encoding.h"
#include "common/uuid.h"

// Lua raises errors with longjmp: a host function must not have a C++ object with a
// destructor alive when it calls luaL_error or luaL_check*. Every host function below
// therefore checks its arguments with plain locals only and does its C++ work in a helper
// that returns (never raises), leaving the message in a fixed buffer.

namespace NV {

namespace {

constexpr int kByteOrderLittle = 1;
constexpr int kByteOrderBig = 2;
// Instructions between two checks of the budget and the clock. One instruction, or the
// library call it makes, can cost milliseconds or more (comparing or upper-casing strings of
// megabytes, sorting a million values), so the step is short: a run overshoots its time
// limit by the work of a few instructions at most. A check per call as well would double
// the cost of the hooks for calls, the bulk of a template's work, and gain little over this.
constexpr int kHookStep = 10;
constexpr int kHookMask = LUA_MASKCOUNT;
// The longest range table.move takes: more elements than any table under the memory cap
// holds (a Lua value takes 16 bytes), so a longer range only moves nils, one at a time.
constexpr lua_Integer kMaxMoveElements = lua_Integer(BinaryTemplate::kMemoryCap / 16);
// The compiler takes the script this many bytes at a time, the clock checked before each:
// some scripts of a few hundred kilobytes (a long chain of "or") take it minutes, and it
// runs no instruction the hook could count. At the end of such a script one slice still
// costs a few milliseconds.
constexpr size_t kCompileSlice = 256;

struct BinaryTemplateContext {
  bool nameOnly = false;
  std::string* templateName = nullptr;
  bool templateCalled = false;
  int byteOrder = kByteOrderBig;
  std::shared_ptr<ByteStream> stream;
  uint64_t offset = 0;
  std::vector<uint8_t> buffer;
  std::shared_ptr<BinaryTemplate::Section> root;
  std::vector<std::shared_ptr<BinaryTemplate::Section>> openSections;
  std::vector<uint64_t> sectionStarts;  // the offset at each open section's beginSection
  size_t recorded = 0;
  size_t recordBytes = 0;
  size_t recordLimit = BinaryTemplate::kMaxRecordBytes;
};

const char* const kKindNames[] = {"char",  "fourcc", "hex",   "uint8",       "uint16",
                                  "uint32", "uint64", "int8",  "int16",       "int32",
                                  "int64",  "macdatetime", "utf16", "hex16",
                                  "hex32",  "hex64", "guid"};

const char* kindName(int kind) {
  return kind >= 0 && kind <= kTemplateGuid ? kKindNames[kind] : "";
}

uint32_t fixedWidth(int kind) {
  switch (kind) {
    case kTemplateFourcc: return 4;
    case kTemplateUint8: case kTemplateInt8: return 1;
    case kTemplateUint16: case kTemplateInt16: case kTemplateHex16: return 2;
    case kTemplateUint32: case kTemplateInt32: case kTemplateMacDateTime: case kTemplateHex32: return 4;
    case kTemplateUint64: case kTemplateInt64: case kTemplateHex64: return 8;
    case kTemplateGuid: return 16;
    default: return 0;
  }
}

bool takesCount(int kind) {
  return kind == kTemplateChar || kind == kTemplateHex || kind == kTemplateUtf16;
}

} // namespace

// What the allocator, the budget hook and the host functions share; reached through the
// allocator's user data, so no script can overwrite it.
struct BinaryTemplate::Limits {
  size_t used = 0;
  uint64_t instructions = 0;
  // The time limit counts the run's own work: the processor time of the thread that runs
  // it, so a template that is sound on an idle machine is not stopped on a busy one. The
  // wall clock stops a run that waits rather than works (reads of a stalling drive) at a few
  // times the limit.
  std::chrono::nanoseconds cpuDeadline{0};
  // Reading a thread's processor time is a system call, too dear for every check; the wall
  // clock is not. A thread's processor time grows no faster than the wall clock, so it is
  // read only once the wall clock passes the point where the limit could first be spent.
  std::chrono::steady_clock::time_point cpuCheck;
  std::chrono::steady_clock::time_point deadline;
  // The template's budget and time limit (RunLimits, cut to the defaults).
  uint64_t instructionBudget = BinaryTemplate::kInstructionBudget;
  std::chrono::milliseconds timeLimit = std::chrono::seconds(BinaryTemplate::kTimeLimitSeconds);
  size_t recordBytes = BinaryTemplate::kMaxRecordBytes;
  // The owner's word that nobody waits for the runs any more (null: never).
  std::shared_ptr<const std::atomic<bool>> abandon;
  // Set when the budget or the clock ran out, the template was abandoned or the state is
  // being closed: from then on every hook raises stopText again.
  bool stopped = false;
  char stopText[256] = {};
  BinaryTemplateContext* context = nullptr;
};

namespace {

BinaryTemplate::Limits* limitsOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<BinaryTemplate::Limits*>(ud);
}

void* cappedAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* limits = static_cast<BinaryTemplate::Limits*>(ud);
  const size_t old = ptr ? osize : 0;  // without a block, osize names the kind of object
  if (nsize == 0) {
    std::free(ptr);
    limits->used -= old;
    return nullptr;
  }
  if (nsize > old && limits->used - old + nsize > BinaryTemplate::kMemoryCap) return nullptr;
  void* p = std::realloc(ptr, nsize);
  if (!p) return nullptr;
  limits->used = limits->used - old + nsize;
  return p;
}

// The processor time the calling thread has used.
std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// How many times the time limit a run may take on the wall clock.
constexpr int kWallClockFactor = 5;

void startClock(BinaryTemplate::Limits* limits) {
  const auto now = std::chrono::steady_clock::now();
  limits->cpuDeadline = threadCpuTime() + limits->timeLimit;
  limits->cpuCheck = now + limits->timeLimit;
  limits->deadline = now + kWallClockFactor * limits->timeLimit;
}

// True once the run's time is spent: its processor time, or the wall clock's backstop.
bool outOfTime(BinaryTemplate::Limits* limits) {
  const auto now = std::chrono::steady_clock::now();
  if (now < limits->cpuCheck) return false;
  if (now >= limits->deadline) return true;
  const std::chrono::nanoseconds cpu = threadCpuTime();
  if (cpu >= limits->cpuDeadline) return true;
  const auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits->cpuDeadline - cpu);
  limits->cpuCheck = std::min(now + left, limits->deadline);
  return false;
}

void stop(BinaryTemplate::Limits* limits, const char* why) {
  limits->stopped = true;
  std::snprintf(limits->stopText, sizeof limits->stopText, "%s", why);
}

// Charges `work` instructions to the run and looks at the clock and the owner's flag; true
// once the run is stopped (and from then on). With a state at hand the stop text names the
// line of the script that was running.
bool spent(lua_State* L, BinaryTemplate::Limits* limits, uint64_t work) {
  if (limits->stopped) return true;
  limits->instructions += work;
  if (limits->instructions > limits->instructionBudget) {
    stop(limits, "Template ran past its instruction budget (an endless loop?).");
  } else if (limits->abandon && limits->abandon->load(std::memory_order_relaxed)) {
    stop(limits, "Template run abandoned.");
  } else if (outOfTime(limits)) {
    const long long ms = static_cast<long long>(limits->timeLimit.count());
    char why[96];
    if (ms % 1000 == 0)
      std::snprintf(why, sizeof why, "Template ran past its time limit of %lld seconds.", ms / 1000);
    else
      std::snprintf(why, sizeof why, "Template ran past its time limit of %lld milliseconds.", ms);
    stop(limits, why);
  } else {
    return false;
  }
  if (!L) return true;
  // The innermost level that runs script code: the hook's own level, or the caller of the
  // library function that checks. Pushing the place may fail for lack of memory; that error
  // ends the script just as well.
  lua_Debug ar;
  for (int level = 0; lua_getstack(L, level, &ar); ++level) {
    if (!lua_getinfo(L, "Sl", &ar) || ar.currentline <= 0) continue;
    luaL_where(L, level);
    char why[sizeof limits->stopText];
    std::snprintf(why, sizeof why, "%s%s", lua_tostring(L, -1), limits->stopText);
    lua_pop(L, 1);
    std::memcpy(limits->stopText, why, sizeof why);
    break;
  }
  return true;
}

// Raises the stop text once the run is stopped. From then on the hook comes at every
// instruction of the thread that runs and raises each time: a pcall that catches the error
// returns into code that raises it again at its next instruction, an error handler raises in
// its turn, and so on out to the run's own protected call.
void budgetHook(lua_State* L, lua_Debug*);

void raiseStopped(lua_State* L, BinaryTemplate::Limits* limits) {
  lua_sethook(L, budgetHook, kHookMask, 1);
  lua_pushstring(L, limits->stopText);
  lua_error(L);
}

// Counts instructions and watches the clock.
void budgetHook(lua_State* L, lua_Debug*) {
  BinaryTemplate::Limits* limits = limitsOf(L);
  if (spent(L, limits, kHookStep)) raiseStopped(L, limits);
}

// The library functions that do much work in one call check the limits with this: `work`
// instructions charged, and the stop text raised once the run is stopped.
void checkLimits(lua_State* L, uint64_t work) {
  BinaryTemplate::Limits* limits = limitsOf(L);
  if (spent(L, limits, work)) raiseStopped(L, limits);
}

// A text the script handed over, cut to at most `limit` bytes: at its first NUL, and past the
// limit at the start of a UTF-8 sequence, with an ellipsis that keeps it within the limit.
std::string cutText(const char* text, size_t length, size_t limit) {
  const void* nul = std::memchr(text, 0, std::min(length, limit + 1));
  if (nul) length = size_t(static_cast<const char*>(nul) - text);
  if (length <= limit) return std::string(text, length);
  static const char kEllipsis[] = "\xE2\x80\xA6";
  size_t keep = limit - (sizeof kEllipsis - 1);
  while (keep > 0 && (static_cast<uint8_t>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text, keep) + kEllipsis;
}

int panicHandler(lua_State*) {
  // Every use of the state goes through a protected call; reaching here is a bug.
  std::abort();
}

// A double argument truncated toward zero into an int, saturating instead of overflowing.
int truncatedCount(lua_Number d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT_MAX;
  if (d <= -2147483648.0) return INT_MIN;
  return static_cast<int>(d);
}

uint64_t assemble(const uint8_t* p, uint32_t n, int byteOrder) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = byteOrder == kByteOrderBig ? i : n - 1 - i;
    v = (v << 8) | p[at];
  }
  return v;
}

std::string valueText(int kind, const uint8_t* p, uint32_t n, int byteOrder) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  switch (kind) {
    case kTemplateChar:
      return std::string(reinterpret_cast<const char*>(p), n);
    case kTemplateFourcc: {
      std::string s(reinterpret_cast<const char*>(p), n);
      for (char& c : s)
        if (static_cast<uint8_t>(c) < 32 || static_cast<uint8_t>(c) > 126) c = ' ';
      return s;
    }
    case kTemplateHex: {
      std::string s = "0x";
      s.reserve(2 + 2 * size_t(n));
      for (uint32_t i = 0; i < n; ++i) {
        s.push_back(kHexDigits[p[i] >> 4]);
        s.push_back(kHexDigits[p[i] & 15]);
      }
      return s;
    }
    case kTemplateUint8: case kTemplateUint16: case kTemplateUint32: case kTemplateUint64:
    case kTemplateMacDateTime:
      return std::to_string(assemble(p, n, byteOrder));
    case kTemplateInt8: case kTemplateInt16: case kTemplateInt32: case kTemplateInt64: {
      uint64_t v = assemble(p, n, byteOrder);
      const unsigned bits = 8 * n;
      if (bits < 64 && (v >> (bits - 1)) & 1) v |= ~uint64_t(0) << bits;  // sign-extend
      return std::to_string(static_cast<int64_t>(v));
    }
    case kTemplateHex16: case kTemplateHex32: case kTemplateHex64: {
      const uint64_t v = assemble(p, n, byteOrder);
      std::string s = "0x";
      for (uint32_t i = 2 * n; i-- > 0;) s.push_back(kHexDigits[(v >> (4 * i)) & 15]);
      return s;
    }
    case kTemplateGuid: {
      // The one text form of identifiers in the program (common/uuid.h), so that a template
      // shows a partition type as the partition list and the partitioning tools do.
      if (n != 16) return {};
      return Uuid::fromBytes(std::vector<uint8_t>(p, p + n), byteOrder == kByteOrderBig ? 1 : 0).toString();
    }
    case kTemplateUtf16: {
      std::string s = decodeToUtf8(p, byteOrder == kByteOrderBig ? kTextEncodingUtf16BE
                                                                : kTextEncodingUtf16LE,
                                   static_cast<ptrdiff_t>(n));
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return s;
    }
    default:
      return {};
  }
}

// The offset and size of a closing section: from its first child to the end of the furthest
// one; a section without children is an empty span where it began.
void computeSpan(BinaryTemplate::Section& section, uint64_t begin) {
  if (section.children.empty()) {
    section.offset = begin;
    section.size = 0;
    return;
  }
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const auto& child : section.children) {
    lo = std::min(lo, child->offset);
    hi = std::max(hi, child->offset + child->size);
  }
  section.offset = lo;
  section.size = hi - lo;
}

void closeInnermost(BinaryTemplateContext* ctx) {
  computeSpan(*ctx->openSections.back(), ctx->sectionStarts.back());
  ctx->openSections.pop_back();
  ctx->sectionStarts.pop_back();
}

// Counts one record of the run with the bytes of its name and value; false with the message
// when the run has recorded too much.
bool countRecord(BinaryTemplateContext* ctx, size_t textBytes, char* message, size_t size) {
  if (++ctx->recorded > BinaryTemplate::kMaxFields) {
    std::snprintf(message, size, "Template recorded more than %zu fields.",
                  BinaryTemplate::kMaxFields);
    return false;
  }
  ctx->recordBytes += BinaryTemplate::kRecordOverhead + textBytes;
  if (ctx->recordBytes > ctx->recordLimit) {
    std::snprintf(message, size, "Template results exceed %zu MiB.", ctx->recordLimit >> 20);
    return false;
  }
  return true;
}

// Reads and records one field; false with the message on failure. Never raises.
bool recordField(BinaryTemplateContext* ctx, int kind, const char* name, size_t nameLength,
                 int count, char* message, size_t size) noexcept {
  try {
    const uint32_t n = takesCount(kind) ? uint32_t(count) * (kind == kTemplateUtf16 ? 2 : 1)
                                        : fixedWidth(kind);
    if (ctx->buffer.size() < n) ctx->buffer.resize(n, 0);
    const bool fits = ctx->offset <= UINT64_MAX - n;
    if (!fits || !ctx->stream ||
        ctx->stream->readAt(ctx->offset, ctx->buffer.data(), n) != static_cast<int32_t>(n)) {
      std::snprintf(message, size, "Can't read %d bytes.", static_cast<int>(n));
      return false;
    }
    auto field = BinaryTemplate::Section::create();
    field->name = cutText(name, nameLength, BinaryTemplate::kMaxNameBytes);
    field->kind = kind;
    field->offset = ctx->offset;
    field->size = n;
    field->value = valueText(kind, ctx->buffer.data(), n, ctx->byteOrder);
    ctx->offset += n;
    if (!countRecord(ctx, field->name.size() + field->value.size(), message, size)) return false;
    ctx->openSections.back()->children.push_back(std::move(field));
    return true;
  } catch (const std::bad_alloc&) {
    std::snprintf(message, size, "not enough memory");
    return false;
  }
}

bool openSection(BinaryTemplateContext* ctx, const char* name, size_t nameLength, char* message,
                 size_t size) noexcept {
  try {
    auto section = BinaryTemplate::Section::create();
    section->name = cutText(name, nameLength, BinaryTemplate::kMaxNameBytes);
    if (!countRecord(ctx, section->name.size(), message, size)) return false;
    section->isSection = true;
    section->offset = ctx->offset;
    ctx->openSections.back()->children.push_back(section);
    ctx->openSections.push_back(std::move(section));
    ctx->sectionStarts.push_back(ctx->offset);
    return true;
  } catch (const std::bad_alloc&) {
    std::snprintf(message, size, "not enough memory");
    return false;
  }
}

bool setName(std::string* target, const char* name, size_t length) noexcept {
  try {
    *target = cutText(name, length, BinaryTemplate::kMaxNameBytes);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

BinaryTemplateContext* contextOrRaise(lua_State* L) {
  BinaryTemplateContext* ctx = limitsOf(L)->context;
  if (!ctx) luaL_error(L, "Template functions work only while the template runs.");
  return ctx;
}

int readField(lua_State* L, int kind) {
  BinaryTemplateContext* ctx = contextOrRaise(L);
  const int args = lua_gettop(L);
  size_t nameLength = 0;
  const char* name = luaL_checklstring(L, 1, &nameLength);
  if (!ctx->templateCalled) return luaL_error(L, "template() must be the first function called.");
  int count = 1;
  if (args > 1) {
    if (!takesCount(kind))
      return luaL_error(L, "Incorrect number of arguments specified for %s.", kindName(kind));
    count = truncatedCount(luaL_checknumber(L, 2));
    if (count <= 0) return luaL_error(L, "Invalid count '%d'", count);
    const uint32_t unit = kind == kTemplateUtf16 ? 2 : 1;
    if (uint32_t(count) > BinaryTemplate::kMaxFieldBytes / unit)
      return luaL_error(L, "Count %d is too large.", count);
  }
  if (ctx->nameOnly) return 0;
  char message[96];
  if (!recordField(ctx, kind, name, nameLength, count, message, sizeof message))
    return luaL_error(L, "%s", message);
  return 0;
}

template <int Kind>
int fieldFunction(lua_State* L) {
  return readField(L, Kind);
}

int templateFunction(lua_State* L) {
  BinaryTemplateContext* ctx = contextOrRaise(L);
  size_t length = 0;
  const char* name = luaL_checklstring(L, 1, &length);
  if (ctx->templateCalled) return luaL_error(L, "template() can only be called once.");
  if (ctx->nameOnly && !setName(ctx->templateName, name, length)) return luaL_error(L, "not enough memory");
  ctx->templateCalled = true;
  return 0;
}

int endianFunction(lua_State* L) {
  BinaryTemplateContext* ctx = contextOrRaise(L);
  const char* order = luaL_checkstring(L, 1);
  if (std::strcmp(order, "big") == 0)
    ctx->byteOrder = kByteOrderBig;
  else if (std::strcmp(order, "little") == 0)
    ctx->byteOrder = kByteOrderLittle;
  else
    return luaL_error(L, "Unknown endian '%s'", order);
  return 0;
}

int beginSectionFunction(lua_State* L) {
  BinaryTemplateContext* ctx = contextOrRaise(L);
  if (lua_gettop(L) != 1) return luaL_error(L, "beginSection() can only take 1 argument.");
  if (!ctx->templateCalled) return luaL_error(L, "template() must be the first function called.");
  size_t length = 0;
  const char* name = luaL_checklstring(L, 1, &length);
  if (ctx->nameOnly) return 0;
  char message[96];
  if (!openSection(ctx, name, length, message, sizeof message)) return luaL_error(L, "%s", message);
  return 0;
}

int endSectionFunction(lua_State* L) {
  BinaryTemplateContext* ctx = contextOrRaise(L);
  if (lua_gettop(L) != 0) return luaL_error(L, "endSection() cannot take any arguments.");
  if (!ctx->templateCalled) return luaL_error(L, "template() must be the first function called.");
  if (ctx->nameOnly) return 0;
  if (ctx->openSections.size() <= 1) return luaL_error(L, "endSection() called too many times");
  closeInnermost(ctx);  // pops only; nothing here allocates or throws
  return 0;
}

// Calls the library function kept as upvalue 1 with this call's arguments.
int callOriginal(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// string.rep: repeating nothing copies nothing n times, a loop of up to 2^63 turns inside
// one call; its result is the empty text at once.
int stringRepFunction(lua_State* L) {
  size_t length = 0, separator = 0;
  luaL_checklstring(L, 1, &length);
  const lua_Integer n = luaL_checkinteger(L, 2);
  luaL_optlstring(L, 3, "", &separator);
  if (n > 0 && length == 0 && separator == 0) {
    lua_pushliteral(L, "");
    return 1;
  }
  return callOriginal(L);
}

// table.move: the library moves every index of the range, present or not, inside one call.
// Its own checks come first, in its order, so its messages stay the same.
int tableMoveFunction(lua_State* L) {
  const lua_Integer first = luaL_checkinteger(L, 2);
  const lua_Integer last = luaL_checkinteger(L, 3);
  luaL_checkinteger(L, 4);
  for (int arg : {1, lua_isnoneornil(L, 5) ? 1 : 5}) {
    if (lua_type(L, arg) == LUA_TTABLE) continue;
    if (!lua_getmetatable(L, arg)) return luaL_typeerror(L, arg, "table");
    lua_pop(L, 1);  // an object with a metatable: the library checks its metamethods
  }
  luaL_argcheck(L, last < first || lua_Unsigned(last) - lua_Unsigned(first) < lua_Unsigned(kMaxMoveElements),
                3, "too many elements to move");
  return callOriginal(L);
}

// table.sort's comparisons: the library makes n log n of them inside one call, each as long
// as the strings it compares (a table of 200,000 copies of one 4 MB string sorts for hours),
// and calls a comparator that is itself a library function without a hook seeing it. The
// limits are checked before each comparison, which counts as an instruction.
int sortLessThan(lua_State* L) {
  checkLimits(L, 1);
  lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
  return 1;
}

int sortWithComparator(lua_State* L) {
  checkLimits(L, 1);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 2, 1);
  return 1;
}

// table.sort with its comparisons checked as above; the library sorts as it always does. Its
// own checks of the arguments come first, so its messages stay the same.
int tableSortFunction(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const bool comparator = !lua_isnoneornil(L, 2);
  if (comparator) luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_settop(L, 2);
  if (comparator) {
    lua_pushcclosure(L, sortWithComparator, 1);
  } else {
    lua_pop(L, 1);
    lua_pushcfunction(L, sortLessThan);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  if (lua_pcall(L, 2, 0, 0) == LUA_OK) return 0;
  // The library names the caller's line in this one message of its own: that line is
  // further out now.
  const char* text = lua_tostring(L, -1);
  if (text && std::strcmp(text, "invalid order function for sorting") == 0) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

// xpcall, with the message handler called once the failed call has unwound. The library
// calls it at the point of the error, and an error raised by the budget hook is raised
// while hooks are off: a handler that loops would run there beyond the budget's reach.
// Here the handler runs as ordinary code; when it fails, its own error is the message.
int finishXpcall(lua_State* L, int status, lua_KContext extra) {
  if (status == LUA_OK || status == LUA_YIELD) return lua_gettop(L) - int(extra);
  lua_pushvalue(L, 2);  // the handler, then the error as its argument
  lua_rotate(L, -2, 1);
  lua_pcall(L, 1, 1, 0);
  lua_pushboolean(L, 0);
  lua_rotate(L, -2, 1);
  return 2;
}

int xpcallFunction(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushboolean(L, 1);  // the first result, then the function, below its arguments
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);
  const int status = lua_pcallk(L, n - 2, LUA_MULTRET, 0, 2, finishXpcall);
  return finishXpcall(L, status, 2);
}

// Replaces a library function by a guard that calls it when the arguments are safe.
void guardLibraryFunction(lua_State* L, const char* library, const char* name, lua_CFunction guard) {
  lua_getglobal(L, library);
  lua_getfield(L, -1, name);
  lua_pushcclosure(L, guard, 1);
  lua_setfield(L, -2, name);
  lua_pop(L, 1);
}

void registerLuaFunction(lua_State* L, const char* name, lua_CFunction f) {
  lua_pushcclosure(L, f, 0);
  lua_setglobal(L, name);
}

// Gives the compiler the script a slice at a time; once the run is stopped (by the clock or
// the owner), the end of the script, so that the compiler ends soon after.
struct ScriptReader {
  const char* data;
  size_t left;
  BinaryTemplate::Limits* limits;
};

const char* readScript(lua_State*, void* data, size_t* size) {
  auto* reader = static_cast<ScriptReader*>(data);
  *size = 0;
  if (reader->left == 0 || spent(nullptr, reader->limits, 0)) return nullptr;
  const char* slice = reader->data;
  *size = std::min(reader->left, kCompileSlice);
  reader->data += *size;
  reader->left -= *size;
  return slice;
}

// Opens the safe libraries, compiles the script as text and registers the host functions.
// Runs inside a protected call: argument 1 is the script (a light userdata), 2 its length.
int prepareState(lua_State* L) {
  const auto* script = static_cast<const std::string*>(lua_touserdata(L, 1));
  const luaL_Reg libraries[] = {{LUA_GNAME, luaopen_base},          {LUA_TABLIBNAME, luaopen_table},
                                {LUA_STRLIBNAME, luaopen_string},   {LUA_MATHLIBNAME, luaopen_math},
                                {LUA_UTF8LIBNAME, luaopen_utf8},    {LUA_COLIBNAME, luaopen_coroutine}};
  for (const luaL_Reg& lib : libraries) {
    luaL_requiref(L, lib.name, lib.func, 1);
    lua_pop(L, 1);
  }
  // What could reach files, load bytecode, write to the process's output or stop the
  // collector; and setmetatable, since finalizers and weak tables run inside the collector,
  // with hooks off: a finalizer's endless loop or a chain of weak keys that takes the
  // collector minutes would be out of the budget's reach.
  for (const char* name :
       {"dofile", "loadfile", "load", "print", "collectgarbage", "require", "setmetatable"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  // The strings' metatable, shared by every string, is hidden too (getmetatable gives false),
  // so a script attaches no metamethod to anything. A __close method in particular would run
  // with hooks off when a coroutine stopped by the budget is closed.
  lua_pushliteral(L, "");
  if (lua_getmetatable(L, -1)) {
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  lua_pushcfunction(L, xpcallFunction);
  lua_setglobal(L, "xpcall");
  // Pattern matching backtracks in C, beyond the reach of the instruction budget.
  lua_getglobal(L, LUA_STRLIBNAME);
  for (const char* name : {"dump", "find", "match", "gmatch", "gsub"}) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);
  guardLibraryFunction(L, LUA_STRLIBNAME, "rep", stringRepFunction);
  guardLibraryFunction(L, LUA_TABLIBNAME, "move", tableMoveFunction);
  guardLibraryFunction(L, LUA_TABLIBNAME, "sort", tableSortFunction);

  // The chunk is named after the script text, so error messages quote its first line.
  ScriptReader reader{script->data(), script->size(), limitsOf(L)};
  if (lua_load(L, readScript, &reader, script->c_str(), "t") != LUA_OK) return lua_error(L);
  if (reader.limits->stopped) {  // compiled only in part
    lua_pushstring(L, reader.limits->stopText);
    return lua_error(L);
  }
  // The chunk is kept in the registry, out of the script's reach.
  lua_setfield(L, LUA_REGISTRYINDEX, "_scriptmain");

  registerLuaFunction(L, "template", templateFunction);
  registerLuaFunction(L, "endian", endianFunction);
  registerLuaFunction(L, "beginSection", beginSectionFunction);
  registerLuaFunction(L, "endSection", endSectionFunction);
  registerLuaFunction(L, "char", fieldFunction<kTemplateChar>);
  registerLuaFunction(L, "hex", fieldFunction<kTemplateHex>);
  registerLuaFunction(L, "fourcc", fieldFunction<kTemplateFourcc>);
  registerLuaFunction(L, "uint8", fieldFunction<kTemplateUint8>);
  registerLuaFunction(L, "uint16", fieldFunction<kTemplateUint16>);
  registerLuaFunction(L, "uint32", fieldFunction<kTemplateUint32>);
  registerLuaFunction(L, "uint64", fieldFunction<kTemplateUint64>);
  registerLuaFunction(L, "int8", fieldFunction<kTemplateInt8>);
  registerLuaFunction(L, "int16", fieldFunction<kTemplateInt16>);
  registerLuaFunction(L, "int32", fieldFunction<kTemplateInt32>);
  registerLuaFunction(L, "int64", fieldFunction<kTemplateInt64>);
  registerLuaFunction(L, "macdatetime", fieldFunction<kTemplateMacDateTime>);
  registerLuaFunction(L, "utf16", fieldFunction<kTemplateUtf16>);
  registerLuaFunction(L, "hex16", fieldFunction<kTemplateHex16>);
  registerLuaFunction(L, "hex32", fieldFunction<kTemplateHex32>);
  registerLuaFunction(L, "hex64", fieldFunction<kTemplateHex64>);
  registerLuaFunction(L, "guid", fieldFunction<kTemplateGuid>);
  return 0;
}

// The error value as text (cut), empty when it is no string or number.
std::string errorText(lua_State* L) {
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);  // null for anything but a string or number
  std::string result = text ? cutText(text, length, BinaryTemplate::kMaxErrorBytes) : "";
  lua_settop(L, 0);
  return result;
}

} // namespace

std::string binaryTemplateKindName(int kind) {
  return kindName(kind);
}

BinaryTemplate::Section::~Section() {
  // Takes the children over and frees them one level at a time: a record whose last owner
  // is this tree hands its own children to the list before it goes, so no destructor below
  // has children left to recurse into.
  std::vector<std::shared_ptr<Section>> doomed = std::move(children);
  children.clear();
  while (!doomed.empty()) {
    std::shared_ptr<Section> section = std::move(doomed.back());
    doomed.pop_back();
    if (section && section.use_count() == 1 && !section->children.empty()) {
      for (auto& child : section->children) doomed.push_back(std::move(child));
      section->children.clear();
    }
  }
}

BinaryTemplate::BinaryTemplate(const std::string& script)
    : BinaryTemplate(script, RunLimits{kInstructionBudget, std::chrono::seconds(kTimeLimitSeconds)}) {}

BinaryTemplate::BinaryTemplate(const std::string& script, const RunLimits& limits)
    : limits_(std::make_unique<Limits>()), script_(script) {
  const std::chrono::milliseconds defaultTime = std::chrono::seconds(kTimeLimitSeconds);
  if (limits.instructions > 0 && limits.instructions < kInstructionBudget)
    limits_->instructionBudget = limits.instructions;
  if (limits.time.count() > 0 && limits.time < defaultTime) limits_->timeLimit = limits.time;
  limits_->abandon = limits.abandon;
  if (limits.recordBytes > 0 && limits.recordBytes < kMaxRecordBytes) limits_->recordBytes = limits.recordBytes;
  startClock(limits_.get());
  std::string error = load(&name_);
  if (!error.empty()) {
    closeState();
    throw error;
  }
}

BinaryTemplate::~BinaryTemplate() {
  closeState();
}

void BinaryTemplate::closeState() {
  if (!state_) return;
  // Nothing the script left may run long at close: without metatables there is no finalizer
  // or __close method to run, and any Lua code that did run would raise at its first hook.
  if (!limits_->stopped) stop(limits_.get(), "Template closed.");
  limits_->context = nullptr;
  lua_close(state_);
  state_ = nullptr;
  limits_->stopped = false;
  limits_->used = 0;
}

std::string BinaryTemplate::load(std::string* name) {
  limits_->stopped = false;
  state_ = lua_newstate(cappedAlloc, limits_.get());
  if (!state_) return "not enough memory";
  lua_atpanic(state_, panicHandler);
  // Threads the script creates inherit the hook from this one.
  lua_sethook(state_, budgetHook, kHookMask, kHookStep);
  limits_->instructions = 0;
  lua_pushcfunction(state_, prepareState);
  lua_pushlightuserdata(state_, &script_);
  if (lua_pcall(state_, 1, 0, 0) != LUA_OK) return limits_->stopped ? limits_->stopText : errorText(state_);

  std::string error;
  run(nullptr, true, 0, &error, name);
  if (!error.empty()) return error;
  if (name->empty()) return "Script must supply a template name via the template() function.";
  return {};
}

std::shared_ptr<BinaryTemplate::Section> BinaryTemplate::apply(
    const std::shared_ptr<ByteStream>& stream, std::string* error, uint64_t start) {
  startClock(limits_.get());
  std::string text;
  if (!state_) {
    // The last run was stopped and its state closed: load afresh, keeping the first name.
    std::string name;
    text = load(&name);
    if (!text.empty()) {
      closeState();
      if (error) *error = text;
      auto root = Section::create();
      root->isSection = true;
      root->offset = start;
      return root;
    }
  }
  auto root = run(stream, false, start, &text);
  if (error) *error = text;
  return root;
}

std::shared_ptr<BinaryTemplate::Section> BinaryTemplate::run(
    const std::shared_ptr<ByteStream>& stream, bool nameOnly, uint64_t start, std::string* error,
    std::string* name) {
  BinaryTemplateContext ctx;
  ctx.nameOnly = nameOnly;
  ctx.templateName = name;
  ctx.stream = stream;
  ctx.offset = start;
  ctx.recordLimit = limits_->recordBytes;
  if (!nameOnly) {
    ctx.root = Section::create();
    ctx.root->isSection = true;
    ctx.root->offset = start;
    ctx.openSections.push_back(ctx.root);
    ctx.sectionStarts.push_back(start);
  }
  limits_->context = &ctx;
  limits_->instructions = 0;
  lua_settop(state_, 0);
  lua_getfield(state_, LUA_REGISTRYINDEX, "_scriptmain");
  const int status = lua_pcall(state_, 0, 0, 0);
  limits_->context = nullptr;
  if (limits_->stopped) {
    // Whatever the script caught or raised meanwhile, the run was stopped.
    *error = limits_->stopText;
    closeState();
  } else {
    *error = status == LUA_OK ? std::string() : errorText(state_);
    if (status != LUA_OK && error->empty()) *error = "Template failed with an error value that is not text.";
  }
  if (!nameOnly) closeInnermost(&ctx);
  return ctx.root;
}

} // namespace NV
