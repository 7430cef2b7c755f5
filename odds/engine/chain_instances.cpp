// The chain for each rule set: over the simulator's pass and the live pass.
// (A unit apart from the risk's: together they would share one unit's
// inlining budget, and the chain's hot loop would lose some of it.)
#include "chain_solver.hpp"
#include "passes.hpp"

namespace kestrel::odds {

template ChainResult solve_chain<SimulatorPass>(const SimulatorPass&, double, double, const Limits&, const Poll&,
                                                    ChainShapes*);
template ChainResult solve_chain<LivePass>(const LivePass&, double, double, const Limits&, const Poll&,
                                                    ChainShapes*);
template ChainResult solve_chain_goals<SimulatorPass>(const SimulatorPass&, double, double, int, std::vector<GoalRead>&,
                                                const Limits&, const Poll&);
template ChainResult solve_chain_goals<LivePass>(const LivePass&, double, double, int, std::vector<GoalRead>&,
                                           const Limits&, const Poll&);

}  // namespace kestrel::odds
