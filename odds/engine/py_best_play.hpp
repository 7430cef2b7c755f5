// The best one-bet plan's functions of kestrel_odds._engine (py_best_play.cpp),
// for the module's function table.
#pragma once

#include "capi/ref.hpp"

namespace kestrel::odds {

PyMethodDef best_play_function();
PyMethodDef best_play_limits_function();

}  // namespace kestrel::odds
