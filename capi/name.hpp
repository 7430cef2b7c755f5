// Interned names of attributes, keywords and modules.
#pragma once

#include "ref.hpp"

namespace capi {

// An interned attribute or keyword name. Interned strings are immortal, so a
// process-wide constant may keep the pointer.
class Name {
 public:
  explicit constexpr Name(const char* text) noexcept : text_(text) {}
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  // The interned string (borrowed); made at the first use.
  PyObject* get() const {
    if (object_ == nullptr) {
      object_ = PyUnicode_InternFromString(text_);
      if (object_ == nullptr) throw PyError{};
    }
    return object_;
  }
  const char* text() const noexcept { return text_; }

 private:
  const char* text_;
  mutable PyObject* object_ = nullptr;
};

}  // namespace capi
