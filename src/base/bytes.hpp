// bytes: the byte buffer and view types every module passes around, and the
// two casts between bytes and text.
//
// A buffer is sized for overwriting: `Bytes b(n)` and `b.resize(n)` leave
// the new bytes as they come from the allocator, since nearly every buffer
// is filled by a read, a decoder or a copy right after it is sized, and
// zero-filling first would touch every page twice. Code that needs zeros
// says so: `Bytes b(n, 0)`, `b.assign(n, 0)`, `b.resize(n, 0)`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace lom {

// std::allocator, except that elements constructed without a value are
// default-initialised (left as they are for bytes).
template <class T>
struct ForOverwrite : std::allocator<T> {
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = ForOverwrite<U>;
  };
  // Only construction without a value is changed: copies keep the
  // library's own path (which makes a copy of a range one memcpy).
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
};

using Bytes = std::vector<std::uint8_t, ForOverwrite<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace lom
