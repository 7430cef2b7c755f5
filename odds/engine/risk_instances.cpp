// The risk for each rule set: over the simulator's pass and the live pass.
#include "passes.hpp"
#include "risk_solver.hpp"

namespace kestrel::odds {

template RiskResult solve_risk<SimulatorPass>(const SimulatorPass&, double, double, const Limits&,
                                                   const RiskLimits&, const Poll&);
template RiskResult solve_risk<LivePass>(const LivePass&, double, double, const Limits&, const RiskLimits&,
                                              const Poll&);

}  // namespace kestrel::odds
