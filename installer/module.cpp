// Placeholder: the installer module is built by its own issue.
#include "capi/module.hpp"
