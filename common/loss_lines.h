#pragma once
// Later access to the scan's losses that the error list keeps (common/error_list.h, which
// implements these): a line whose cost the scan learns only after it was noted, and the
// structures named so far.
#include <string>
#include <vector>

#include "common/error_list.h"

// Gives the noted losses whose text is text the text amended instead (the files a lost
// catalog record held, named once the catalog is sorted by what else names them). False when
// none has that text.
bool error_list_amend_loss(const std::string& text, const std::string& amended);
// The structures named since the last clear (error_list_name_area), in the order they were
// named.
std::vector<NamedArea> error_list_named_areas();
