#include "common/binary_template.h"

#include <lua.hpp>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/byte_stream.h"
#include "common/text_encoding.h"

// Lua raises errors with longjmp: a host function must not have a C++ object with a
// destructor alive when it calls luaL_error or luaL_check*. Every host function below
// therefore checks its arguments with plain locals only and does its C++ work in a helper
// that returns (never raises), leaving the message in a fixed buffer.

namespace NV {

namespace {

constexpr int kByteOrderLittle = 1;
constexpr int kByteOrderBig = 2;
constexpr int kHookStep = 1000;  // instructions between two budget checks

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
  size_t valueBytes = 0;
};

const char* const kKindNames[] = {"char",  "fourcc", "hex",   "uint8",       "uint16",
                                  "uint32", "uint64", "int8",  "int16",       "int32",
                                  "int64",  "macdatetime", "utf16"};

const char* kindName(int kind) {
  return kind >= 0 && kind <= kTemplateUtf16 ? kKindNames[kind] : "";
}

uint32_t fixedWidth(int kind) {
  switch (kind) {
    case kTemplateFourcc: return 4;
    case kTemplateUint8: case kTemplateInt8: return 1;
    case kTemplateUint16: case kTemplateInt16: return 2;
    case kTemplateUint32: case kTemplateInt32: case kTemplateMacDateTime: return 4;
    case kTemplateUint64: case kTemplateInt64: return 8;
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
  BinaryTemplateContext* context = nullptr;
  std::string* name = nullptr;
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

void budgetHook(lua_State* L, lua_Debug*) {
  BinaryTemplate::Limits* limits = limitsOf(L);
  limits->instructions += kHookStep;
  if (limits->instructions > BinaryTemplate::kInstructionBudget)
    luaL_error(L, "Template ran past its instruction budget (an endless loop?).");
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

bool countRecord(BinaryTemplateContext* ctx, size_t valueBytes, char* message, size_t size) {
  if (++ctx->recorded > BinaryTemplate::kMaxFields) {
    std::snprintf(message, size, "Template recorded more than %zu fields.",
                  BinaryTemplate::kMaxFields);
    return false;
  }
  ctx->valueBytes += valueBytes;
  if (ctx->valueBytes > BinaryTemplate::kMaxValueBytes) {
    std::snprintf(message, size, "Template values exceed %zu MiB.",
                  BinaryTemplate::kMaxValueBytes >> 20);
    return false;
  }
  return true;
}

// Reads and records one field; false with the message on failure. Never raises.
bool recordField(BinaryTemplateContext* ctx, int kind, const char* name, int count,
                 char* message, size_t size) noexcept {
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
    field->name = name;
    field->kind = kind;
    field->offset = ctx->offset;
    field->size = n;
    field->value = valueText(kind, ctx->buffer.data(), n, ctx->byteOrder);
    ctx->offset += n;
    if (!countRecord(ctx, field->value.size(), message, size)) return false;
    ctx->openSections.back()->children.push_back(std::move(field));
    return true;
  } catch (const std::bad_alloc&) {
    std::snprintf(message, size, "not enough memory");
    return false;
  }
}

bool openSection(BinaryTemplateContext* ctx, const char* name, char* message,
                 size_t size) noexcept {
  try {
    if (!countRecord(ctx, 0, message, size)) return false;
    auto section = BinaryTemplate::Section::create();
    section->name = name;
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

bool setName(std::string* target, const char* name) noexcept {
  try {
    *target = name;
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
  const char* name = luaL_checkstring(L, 1);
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
  if (!recordField(ctx, kind, name, count, message, sizeof message))
    return luaL_error(L, "%s", message);
  return 0;
}

template <int Kind>
int fieldFunction(lua_State* L) {
  return readField(L, Kind);
}

int templateFunction(lua_State* L) {
  BinaryTemplateContext* ctx = contextOrRaise(L);
  const char* name = luaL_checkstring(L, 1);
  if (ctx->templateCalled) return luaL_error(L, "template() can only be called once.");
  if (ctx->nameOnly && !setName(ctx->templateName, name)) return luaL_error(L, "not enough memory");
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
  const char* name = luaL_checkstring(L, 1);
  if (ctx->nameOnly) return 0;
  char message[96];
  if (!openSection(ctx, name, message, sizeof message)) return luaL_error(L, "%s", message);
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

void registerLuaFunction(lua_State* L, const char* name, lua_CFunction f) {
  lua_pushcclosure(L, f, 0);
  lua_setglobal(L, name);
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
  // What could reach files, load bytecode, write to the process's output or stop the collector.
  for (const char* name : {"dofile", "loadfile", "load", "print", "collectgarbage", "require"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  // Pattern matching backtracks in C, beyond the reach of the instruction budget.
  lua_getglobal(L, LUA_STRLIBNAME);
  for (const char* name : {"dump", "find", "match", "gmatch", "gsub"}) {
    lua_pushnil(L);
    lua_setfield(L, -2, name);
  }
  lua_pop(L, 1);

  // The chunk is named after the script text, so error messages quote its first line.
  if (luaL_loadbufferx(L, script->data(), script->size(), script->c_str(), "t") != LUA_OK)
    return lua_error(L);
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
  return 0;
}

std::string errorText(lua_State* L) {
  const char* text = lua_tostring(L, -1);  // null for anything but a string or number
  std::string result = text ? text : "";
  lua_settop(L, 0);
  return result;
}

} // namespace

std::string binaryTemplateKindName(int kind) {
  return kindName(kind);
}

BinaryTemplate::BinaryTemplate(const std::string& script) : limits_(std::make_unique<Limits>()) {
  std::string error = load(script);
  if (!error.empty()) {
    if (state_) lua_close(state_);
    state_ = nullptr;
    throw error;
  }
}

BinaryTemplate::~BinaryTemplate() {
  if (!state_) return;
  // Finalizers a script left behind run at close; give them a small remainder of budget.
  limits_->instructions = kInstructionBudget - 100 * kHookStep;
  limits_->context = nullptr;
  lua_close(state_);
}

std::string BinaryTemplate::load(const std::string& script) {
  state_ = lua_newstate(cappedAlloc, limits_.get());
  if (!state_) return "not enough memory";
  lua_atpanic(state_, panicHandler);
  lua_sethook(state_, budgetHook, LUA_MASKCOUNT, kHookStep);
  lua_pushcfunction(state_, prepareState);
  lua_pushlightuserdata(state_, const_cast<std::string*>(&script));
  if (lua_pcall(state_, 1, 0, 0) != LUA_OK) return errorText(state_);

  std::string error;
  run(nullptr, true, 0, &error);
  if (!error.empty()) return error;
  if (name_.empty()) return "Script must supply a template name via the template() function.";
  return {};
}

std::shared_ptr<BinaryTemplate::Section> BinaryTemplate::apply(
    const std::shared_ptr<ByteStream>& stream, std::string* error, uint64_t start) {
  std::string text;
  auto root = run(stream, false, start, &text);
  if (error) *error = text;
  return root;
}

std::shared_ptr<BinaryTemplate::Section> BinaryTemplate::run(
    const std::shared_ptr<ByteStream>& stream, bool nameOnly, uint64_t start, std::string* error) {
  BinaryTemplateContext ctx;
  ctx.nameOnly = nameOnly;
  ctx.templateName = &name_;
  ctx.stream = stream;
  ctx.offset = start;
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
  *error = status == LUA_OK ? std::string() : errorText(state_);
  if (status != LUA_OK && error->empty()) *error = "Template failed with an error value that is not text.";
  if (!nameOnly) closeInnermost(&ctx);
  return ctx.root;
}

} // namespace NV
