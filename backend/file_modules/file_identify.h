#pragma once
// Which file modules recognise a file: by its first bytes, and at every 512-byte step inside
// it. Used by learning from samples, to name what each sample is already taken for and which
// formats start inside it.
//
// Identification points every module at a transient scan of its own and runs their prepare
// hooks, so it must never run while a scan uses the modules: its callers in the engine take
// their turn on the modules first, and are refused while a command works.
#include <string>
#include <vector>

#include "backend/file_modules/file_module.h"

// The results of every module that is not a file-system module for the first 1,024 bytes of
// the file (zero-filled when shorter); empty when the file cannot be opened.
std::vector<fil_identify_result> fm_identify_file(const char* path);
// The module output paths recognised at a 512-byte step after the first 512 bytes, read in
// pieces of at most 1 MiB; stops on a cancel request.
std::vector<fil_identify_result> fm_identify_file_blocks(const char* path);
