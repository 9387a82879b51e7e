#pragma once
// Records of the facade's file-module operations (TLEngine, engine_fm_ops.cpp).
#include <cstdint>
#include <string>

#include "common/u8string.h"

namespace TL {

// One definition source of the deep scan's file modules (the built-in one, or a definition
// file of the user's "filemodules" folder).
struct FmSourceEntry {
  int32_t index = -1;
  int32_t enabled = 0;
  std::string name;
  int32_t kind = 0;  // 0 built-in
  norvale::u8string path;
};

// A definition written by hand in the file-type dialog.
struct GfmUserDefinition {
  std::string startPattern;
  std::string maxFileSize;
  std::string nameTemplate;
  std::string title;
};

// One sample file of a learning session.
struct AgfmSample {
  norvale::u8string path;
  int32_t id = 0;
};

}  // namespace TL
