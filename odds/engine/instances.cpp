// The engine's templates for each rule set: the chain and the risk over the
// simulator's pass and the live pass.
#include "chain_solver.hpp"
#include "passes.hpp"
#include "risk_solver.hpp"

namespace kestrel::odds {

template ChainResult solve_chain<SimulatorPass>(const SimulatorPass&, double, double, const Limits&, const Poll&);
template ChainResult solve_chain<LivePass>(const LivePass&, double, double, const Limits&, const Poll&);

template RiskResult solve_risk<SimulatorPass>(const SimulatorPass&, double, const RiskLimits&, const Poll&);
template RiskResult solve_risk<LivePass>(const LivePass&, double, const RiskLimits&, const Poll&);

}  // namespace kestrel::odds
