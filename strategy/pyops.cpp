/*
 * Takes floor from the host, since the number protocol has none.
 */
#include "pyops.hpp"

#include "host.hpp"

namespace kestrel::py {

Ref floor(Obj x) { return host::floor(x.p); }

}  // namespace kestrel::py
