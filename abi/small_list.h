// A list that keeps its first N elements inline and moves to the heap when
// the (N+1)th arrives. For trivially copyable elements.
//
// The heap part is taken from, and handed back to, one spare vector per
// thread and element type, so a list that spills on every call reuses the
// same capacity instead of allocating each time.
#ifndef LX_ABI_SMALL_LIST_H
#define LX_ABI_SMALL_LIST_H

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "abi/lx_limits.h"

namespace lx {

template <class T, std::size_t N>
class SmallList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SmallList() = default;
  SmallList(const SmallList&) = default;
  SmallList& operator=(const SmallList&) = default;
  // A move copies only the inline elements in use.
  SmallList(SmallList&& o) noexcept : heap_(std::move(o.heap_)), size_(std::exchange(o.size_, 0)) {
    if (heap_.empty()) std::copy_n(o.inline_.items, size_, inline_.items);
  }
  SmallList& operator=(SmallList&& o) noexcept {
    heap_ = std::move(o.heap_);
    size_ = std::exchange(o.size_, 0);
    if (heap_.empty()) std::copy_n(o.inline_.items, size_, inline_.items);
    return *this;
  }
  ~SmallList() {
    if (heap_.capacity() == 0 || heap_.capacity() * sizeof(T) > SMALL_LIST_SPARE_MAX_BYTES) return;
    std::vector<T>& s = spare();
    if (heap_.capacity() > s.capacity()) {
      heap_.clear();
      s.swap(heap_);
    }
  }

  // The inline case is kept small enough to be inlined at every caller.
  // The element comes by value, so that one built in registers is stored
  // from them: through a reference it goes to the stack first, and reading
  // it back whole from narrower stores stalls the load on every element.
  void push_back(T v) {
    if (heap_.empty() && size_ < N) [[likely]] {
      inline_.items[size_++] = v;
      return;
    }
    push_back_on_heap(v);
  }
  void clear() {
    heap_.clear();
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return heap_.empty() ? inline_.items : heap_.data(); }
  const T& operator[](std::size_t i) const { return data()[i]; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  operator std::span<const T>() const { return {data(), size_}; }

 private:
  // Left uninitialised: only the first size_ elements are ever read.
  union Inline {
    Inline() {}
    T items[N];
  };

  static std::vector<T>& spare() {
    thread_local std::vector<T> s;
    return s;
  }

  [[gnu::noinline]] void push_back_on_heap(T v) {
    if (heap_.empty()) spill();
    heap_.push_back(v);
    ++size_;
  }

  void spill() {
    if (heap_.capacity() == 0) heap_.swap(spare());
    heap_.clear();
    heap_.reserve(2 * N);
    heap_.assign(inline_.items, inline_.items + size_);
  }

  Inline inline_;
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

}  // namespace lx

#endif
