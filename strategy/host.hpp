// The module's own attributes: host services, platform modules and the
// modules bound at load time are looked up there at call time, as the host's
// own Python code would look up its globals, so a test double can be swapped in.
#pragma once

#include "capi/ref.hpp"

namespace kestrel {

// The loaded Kestrel module (borrowed).
PyObject* module_object() noexcept;

// The module attribute `name` (a bound module or function).
capi::Ref module_attr(const char* name);

// `module_attr(owner).name`, e.g. Percentages.spin_wheel.
capi::Ref service(const char* owner, const char* name);

}  // namespace kestrel
