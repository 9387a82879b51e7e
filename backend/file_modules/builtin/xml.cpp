// The XML module ('plst'): documents that begin "<?xml", sorted into plain XML, property
// lists, iTunes and iPhoto library files and Interface Builder XIB files by what their first
// block holds. A document ends just after its root element closes, found by parsing it with
// Expat; one whose root never closes within its budget ends at the next strong start or at
// its kind's size limit.
#include <expat.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/file_modules/builtin/builtin_modules.h"
#include "backend/file_modules/deep_scan.h"
#include "backend/media/media.h"
#include "backend/media/media_read.h"
#include "common/property_list.h"

namespace {

constexpr uint32_t kXmlId = fm_code("plst");
constexpr char kProlog[] = "<?xml";
// Elements nested deeper than this stop the parse: no document of these kinds comes close,
// and the end is then left to the size limit.
constexpr int kMaxDepth = 256;
// Property lists up to this size are read back whole to confirm them.
constexpr int64_t kConfirmMax = 4 * 1024 * 1024;

bool contains(const uint8_t* data, int length, const char* text) {
  const size_t n = std::strlen(text);
  return length > 0 && memmem(data, size_t(length), text, n) != nullptr;
}

void xml_start_filter(int position, uint8_t allowed[256]) {
  if (position < 0 || position > 4) return;
  std::memset(allowed, 0, 256);
  allowed[uint8_t(kProlog[position])] = 1;
}

uint32_t xml_match_start(FilModule* module, const uint8_t* data, int length) {
  if (!data || length < 5 || std::memcmp(data, kProlog, 5) != 0) return fil_score(0, 32);
  uint16_t kind = 0;
  if (contains(data, length, "<plist version=\"1.0\">")) {
    kind = 1;
    if (contains(data, length, "<key>Major Version</key>") &&
        contains(data, length, "<key>Music Folder</key>"))
      kind = 2;
    else if (contains(data, length, "<key>List of Albums</key>"))
      kind = 3;
  } else if (contains(data, length, "<archive") &&
             contains(data, length, "type=\"com.apple.InterfaceBuilder3.Cocoa")) {
    kind = 4;
  }
  if (module) module->subtype = kind;
  return fil_score(32, 32);
}

// The parse state: depth of the open elements, and where the root element closed.
struct RootWalk {
  XML_Parser parser = nullptr;
  int depth = 0;
  bool too_deep = false;
  int64_t root_end = -1;  // bytes from the document's start, -1 while open
};

void XMLCALL on_start(void* data, const XML_Char*, const XML_Char**) {
  auto* walk = static_cast<RootWalk*>(data);
  if (++walk->depth > kMaxDepth) {
    walk->too_deep = true;
    XML_StopParser(walk->parser, XML_FALSE);
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto* walk = static_cast<RootWalk*>(data);
  if (--walk->depth == 0 && walk->root_end < 0) {
    walk->root_end = int64_t(XML_GetCurrentByteIndex(walk->parser)) +
                     XML_GetCurrentByteCount(walk->parser);
    XML_StopParser(walk->parser, XML_FALSE);
  }
}

bool feed(const uint8_t* data, int32_t length, int64_t, void* context) {
  auto* walk = static_cast<RootWalk*>(context);
  const XML_Status status =
      XML_Parse(walk->parser, reinterpret_cast<const char*>(data), int(length), XML_FALSE);
  return status == XML_STATUS_OK;
}

// Where the root element of the document at start closes, counted from start, with the
// line ends and blanks that follow it; -1 when it does not close before limit.
int64_t root_end(Media* media, int64_t start, int64_t limit) {
  RootWalk walk;
  walk.parser = XML_ParserCreate(nullptr);
  if (!walk.parser) return -1;
  XML_SetUserData(walk.parser, &walk);
  XML_SetElementHandler(walk.parser, on_start, on_end);
  XML_SetParamEntityParsing(walk.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  int64_t end = -1;
  if (media_seek(media, start) == 0) fm_consume(media, limit - start, feed, &walk);
  if (!walk.too_deep && walk.root_end > 0 && walk.root_end <= limit - start) end = walk.root_end;
  XML_ParserFree(walk.parser);
  if (end < 0) return -1;
  // Writers end the document with a line end; take it, and nothing else, along.
  uint8_t tail[64];
  const int64_t left = limit - start - end;
  const int n = left < int64_t(sizeof tail) ? int(left) : int(sizeof tail);
  if (n > 0 && media_seek(media, start + end) == 0 && fm_read(media, tail, n) == 0) {
    for (int i = 0; i < n && (tail[i] == '\n' || tail[i] == '\r' || tail[i] == ' ' ||
                              tail[i] == '\t');
         ++i)
      ++end;
  }
  return end;
}

// True when the bytes read back as a property list the project's reader accepts.
bool confirms_as_list(Media* media, int64_t start, int64_t size) {
  if (size <= 0 || size > kConfirmMax || media_seek(media, start) != 0) return false;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (fm_read(media, bytes.data(), int32_t(size)) != 0) return false;
  return NV::PropertyList::parse(bytes.data(), bytes.size()).isValid();
}

int xml_find_end(FilModule* module, Media* media, FsContext* cbr, int64_t*) {
  const fil_subtype* subtype = fil_module_find_subtype(module, module->subtype);
  if (!subtype || !fil_subtype_enabled(subtype)) return 2;
  const int64_t start = module->start;
  const int64_t limit = fil_module_max_end(module, media, cbr, module->subtype);
  if (limit <= start) return 2;
  module->end = limit;
  const int64_t size = root_end(media, start, limit);
  if (size > 0) {
    module->end = start + size;
    const bool list = module->subtype >= 1 && module->subtype <= 3;
    span* s = cbr_current_span(cbr);
    if (s && (!list || confirms_as_list(media, start, size))) s->state |= SPAN_STATE_COMPLETE;
  }
  cbr_raise_fence(cbr, module->end);
  return 0;
}

}  // namespace

void xml_init() {
  FilModule* module = fil_module_new<FilModule>(kXmlId);
  module->start_filter = xml_start_filter;
  module->match_start = xml_match_start;
  module->find_end = xml_find_end;
  struct Kind {
    const char* path;
    int64_t max_size;
  };
  static const Kind kKinds[] = {
      {"Text/XML/X.xml", 1048576},
      {"Text/XML Property List/P.plist", 2097152},
      {"Misc/Databases/iTunes Library XML/iTunes Music Library.xml", 20971520},
      {"Misc/Databases/iPhoto Library XML/AlbumData.xml", 20971520},
      {"Misc/XIB/X.xib", 1048576},
  };
  for (int i = 0; i < 5; ++i)
    fil_module_add_subtype_or_throw(module, i, kKinds[i].path, kKinds[i].max_size, "xml");
}
