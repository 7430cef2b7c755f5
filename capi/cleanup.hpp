// Tidying up after work that may fail. The work's error is the one that goes
// on: a failure while tidying up after a failure is dropped, as the caller
// reports why the work failed, not why tidying up did.
#pragma once

#include <type_traits>

#include "boundary.hpp"
#include "call.hpp"

namespace capi {

// Runs `body`; when it fails, runs `undo` and lets the error of `body` go on.
template <class Body, class Undo>
decltype(auto) undo_on_failure(Body&& body, Undo&& undo) {
  try {
    return body();
  } catch (...) {
    cleanup_keeping_error(undo);
    throw;
  }
}

// Runs `body`, then `cleanup` whatever happens. A failure of `cleanup` goes on
// only when `body` succeeded.
template <class Body, class Cleanup>
decltype(auto) finally(Body&& body, Cleanup&& cleanup) {
  if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
    undo_on_failure(body, cleanup);
    cleanup();
  } else {
    auto result = undo_on_failure(body, cleanup);
    cleanup();
    return result;
  }
}

namespace detail {
inline constinit const Name kCloseMethod{"close"};
}  // namespace detail

// `with file: body()` for a file object (or anything with close()), keeping
// the first error: close() runs whatever happens.
template <class Body>
decltype(auto) closing(const Ref& file, Body&& body) {
  return finally(body, [&] { call_method(file, detail::kCloseMethod); });
}

}  // namespace capi
