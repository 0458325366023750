// Exports never let an exception reach their host: a call that runs out of
// memory part-way (std::bad_alloc, or std::length_error for a size past
// what can be had) gives its failure value instead of ending the process.
// What the call had changed by then is undone or forgotten by the code
// that changed it (forget_on_unwind, fusion/fusion.h); the locks it held
// are released as the exception leaves their scope.
#ifndef LX_ABI_CONTAIN_H
#define LX_ABI_CONTAIN_H

#include <exception>
#include <type_traits>

namespace lx {

// body(), or failure() when body throws a std::exception. Nothing else is
// caught: a thread's forced unwinding must not be swallowed.
template <class Body, class Failure>
auto contain(Body&& body, Failure&& failure) noexcept -> decltype(body()) {
  static_assert(std::is_nothrow_invocable_v<Failure>);
  try {
    return body();
  } catch (const std::exception&) {
    return failure();
  }
}

}  // namespace lx

#endif
