/*
 * Supplies the out-of-line parts of the byte views: the throw behind each failed range check, and
 * slicing, where the writable and read-only overloads share one template per form.
 */
#include "common/byte_view.h"

#include <stdexcept>

namespace byte_view_detail {

void throwOutOfRange(const char* where) { throw std::out_of_range(where); }

} // namespace byte_view_detail

namespace {

template <class View>
View sliceFrom(const View& view, uint32_t offset) {
  // An offset equal to the size is refused too, so the remainder is at least one byte: size 8 with
  // offset 7 leaves 1.
  if (offset >= view.size()) byte_view_detail::throwOutOfRange("slice: start outside the view");
  return View(view.data() + offset, view.size() - offset);
}

template <class View>
View sliceRange(const View& view, uint32_t offset, uint32_t length) {
  if (!view.has(offset, length)) byte_view_detail::throwOutOfRange("slice: range outside the view");
  return View(view.data() + offset, length);
}

} // namespace

MutableByteView slice(const MutableByteView& view, uint32_t offset) { return sliceFrom(view, offset); }
ByteView slice(const ByteView& view, uint32_t offset) { return sliceFrom(view, offset); }
MutableByteView slice(const MutableByteView& view, uint32_t offset, uint32_t length) {
  return sliceRange(view, offset, length);
}
ByteView slice(const ByteView& view, uint32_t offset, uint32_t length) {
  return sliceRange(view, offset, length);
}
