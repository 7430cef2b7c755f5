// The loop of one live run, written once for live play on a casino table
// (Python money, the host's clicks and results) and for the odds engine's
// replay of recorded results under the live rules (native money, no clicks).
#pragma once

#include <utility>
#include <vector>

#include "progression.hpp"
#include "rules.hpp"

namespace kestrel {

// The amounts a live run opens with, in the order it rounds them: the
// balance (its start and its current balance one value), the loss limit,
// the goal. `between()` runs after the rounding, before the first stake is
// worked out from the step alone (live play reads the table's limits there).
template <class M, class Between>
Opening<M> live_opening(const M& money, const typename M::Value& initial_balance, const typename M::Value& goal,
                        const typename M::Value& max_loss, Between&& between) {
  Opening<M> o{};
  o.initial = M::round(initial_balance);
  o.balance = o.initial;
  o.max_loss = M::round(max_loss);
  o.goal = M::round(goal);
  between();
  o.bet = money.stake_of_step(1);
  return o;
}

// The loop test of a live run: the stake fits within the loss limit, the
// goal is not reached, and the table takes the step's units per street
// (`street_fits(step)`, by within_street_limit).
template <class M, class StreetFits>
bool live_pass_due(const Progression<M>& progression, StreetFits&& street_fits) {
  return progression.stake_fits() && progression.below_goal() && street_fits(progression.step());
}

// How the next pass bets: the bets of the pass before again (after a win
// below the mark, or a loss past the last tabled step), then doubled (the
// latter only).
struct LiveBets {
  bool repeat = false;
  bool doubled = false;
};

// A zero's place as the anchor goes to the first number of a street drawn
// among those not held; with every street held the anchor stays the zero.
template <class Table>
void anchor_on_free_street(Table& table) {
  std::vector<long long> free;
  for (long long street = 1; street <= kStreetCount; ++street) {
    if (!table.holds_street(street)) free.push_back(street);
  }
  if (free.empty()) return;
  table.anchor_on_street(table.draw(free));
}

// One live run, from `progression`'s opening to its end; the outcome is
// then progression.live_outcome(). Every pass whose table takes bets settles
// its anchor and bets; the stake of the step, worked out afresh, leaves the
// balance on every pass; a pass whose result can be read wins or loses by it.
//
// `table` holds the streets, the clicks and the results:
//   street_fits(step)      the table's street limit (within_street_limit);
//   takes_bets()           whether the table takes bets now;
//   open_pass(progression) what the pass does before its bets;
//   anchor_is_zero()       whether the anchor is the zero (live play first
//                          reads an anchor from the table when it has none);
//   holds_street(street), draw(free), anchor_on_street(street)
//                          the free street after a zero (anchor_on_free_street);
//   place(progression)     new bets for a tabled step, choosing the streets
//                          from the anchor;
//   repeat(progression, doubled)
//                          the bets of the pass before again;
//   result_ready()         whether the spin's result can be read;
//   spin()                 the result; holds(spin), payout(spin, step);
//   clear()                the streets after a restart;
//   anchor_on(spin)        the result that anchors the next pass;
//   settled(progression)   told after every result;
//   between_passes()       after every pass.
template <class M, class Table>
[[gnu::always_inline]] inline void live_run(const M& money, Progression<M>& progression, Table& table) {
  LiveBets bets;
  while (live_pass_due(progression, [&](long long step) { return table.street_fits(step); })) {
    if (table.takes_bets()) {
      table.open_pass(progression);
      if (table.anchor_is_zero()) anchor_on_free_street(table);
      if (bets.repeat) {
        table.repeat(progression, bets.doubled);
      } else if (progression.step() <= kLastTabledStep) {
        table.place(progression);
      }
    }
    // The stake leaves the balance even when the table did not take bets,
    // since the host's predicates wait for it.
    progression.set_bet(money.stake_of_step(progression.step()));
    progression.pay_bet();
    if (table.result_ready()) {
      auto spin = table.spin();
      bets = {};
      if (table.holds(spin)) {
        bets.repeat = !progression.win(table.payout(spin, progression.step()));
        if (!bets.repeat) table.clear();
      } else {
        progression.loss();
        if (progression.step() > kLastTabledStep) bets = {true, true};
      }
      table.anchor_on(std::move(spin));
      table.settled(progression);
    }
    table.between_passes();
  }
}

}  // namespace kestrel
