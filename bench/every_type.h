#pragma once
// The settings of a benchmark run that scores recall against the peer carver with every file
// type it knows enabled: every generic definition on, plain text and PostScript on, and small
// images, short recordings and short typed texts kept, as the peer keeps them. The application
// never applies these; the benchmark programs do, after the modules are registered and before
// the scan. They are set in one settings batch, so the settings file is written once and the
// modules re-read their settings once ("PrefsChanged" posted at the batch's end), as when the
// application starts with them already stored, not once per value.
#include "backend/file_modules/generic/gfm.h"
#include "backend/file_modules/module_settings.h"
#include "common/settings_store.h"

namespace bench {

inline void enableEveryType() {
  prefs_batch_begin();
  fm_prefs_post_batch_begin();
  // Every definition on, as gfm_enable_every_definition turns them on (the ones a colliding
  // group switches off included); the settings are applied and the start table built by the
  // one reload at the batch's end rather than here as well.
  if (Context_gfm* generic = gfm_module())
    for (int i = 0; i < generic->definition_count; ++i)
      if (fm_node* node = generic->definitions[i].node)
        fm_prop_node_set_int(node, FM_DESC_ENABLED, 1);
  fm_prop_set_int("File Modules/Images/JPEG/J.jpg", "min_image_dim", 0, 0);
  fm_prop_set_int("File Modules/Images/GIF/G.gif", "min_image_dim", 0, 0);
  fm_prop_set_int("File Modules/Images/PNG", "min_image_dim", 0, 0);
  fm_prop_set_int("File Modules/Images/TIFF/T.tif", "min_image_dim", 0, 0);
  fm_prop_set_int("File Modules/Audio/MP3/M.mp3", "min_duration", 1, 0);
  fm_prop_set_int("File Modules/Movies/MPEG/M.mpg", "min_file_size", 0, 0);
  fm_prop_set_int("File Modules/Text/TXT/T.txt", "enabled", 1, 0);
  fm_prop_set_int("File Modules/Text/Postscript/T.ps", "enabled", 1, 0);
  // The typed texts (opened by "%!PS", "{\rtf", an HTML doctype) are kept however short; by
  // default a text needs more than 512 bytes.
  for (const char* typed : {"File Modules/Text/Postscript/T.ps", "File Modules/Text/Rich Text/T.rtf",
                            "File Modules/Text/HTML/T.htm"})
    fm_prop_set_int(typed, "min_file_size", 0, 0);
  fm_prefs_post_batch_end();
  prefs_batch_end();
}

}  // namespace bench
