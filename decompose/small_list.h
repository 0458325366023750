// A list that keeps its first N elements inline and moves to the heap when
// the (N+1)th arrives. For trivially copyable elements.
#ifndef LX_DECOMPOSE_SMALL_LIST_H
#define LX_DECOMPOSE_SMALL_LIST_H

#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

namespace lx {

template <class T, std::size_t N>
class SmallList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  void push_back(const T& v) {
    if (heap_.empty() && size_ < N) {
      inline_[size_++] = v;
      return;
    }
    if (heap_.empty()) {
      heap_.reserve(2 * N);
      heap_.assign(inline_, inline_ + size_);
    }
    heap_.push_back(v);
    ++size_;
  }
  void clear() {
    heap_.clear();
    size_ = 0;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  const T& operator[](std::size_t i) const { return data()[i]; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  operator std::span<const T>() const { return {data(), size_}; }

 private:
  T inline_[N];
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

}  // namespace lx

#endif
