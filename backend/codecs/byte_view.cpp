/*
 * Cuts sub-views out of byte views: the slice overloads forward to two templates that test the
 * bounds first, then build a view over the same bytes, copying none.
 */
#include "backend/codecs/byte_view.h"

#include <stdexcept>

namespace frtree_detail {

void throwOutOfRange(const char* where) { throw std::out_of_range(where); }

} // namespace frtree_detail

namespace {

template <class View>
View sliceFrom(const View& view, uint32_t offset) {
  // For size 16, offset 15 leaves one byte and 16 throws; past this test the subtraction below
  // cannot wrap.
  if (offset >= view.size()) frtree_detail::throwOutOfRange("frtree/Array:276");
  return View(view.data() + offset, view.size() - offset);
}

template <class View>
View sliceRange(const View& view, uint32_t offset, uint32_t length) {
  // For size 16, offset 16 with length 0 passes, unlike in sliceFrom; 12 with 5 throws, as 17 >
  // 16.
  if (!frtree_detail::fits(view.size(), offset, length)) frtree_detail::throwOutOfRange("frtree/Array:284");
  return View(view.data() + offset, length);
}

} // namespace

Array slice(const Array& view, uint32_t offset) { return sliceFrom(view, offset); }
ConstArray slice(const ConstArray& view, uint32_t offset) { return sliceFrom(view, offset); }
Array slice(const Array& view, uint32_t offset, uint32_t length) {
  return sliceRange(view, offset, length);
}
// An Array argument matches the overload above without conversion, so its slice stays writable.
ConstArray slice(const ConstArray& view, uint32_t offset, uint32_t length) {
  return sliceRange(view, offset, length);
}
