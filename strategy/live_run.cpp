// A live run on a casino table: start-up, the wait for a usable table, the
// pass loop with its bookkeeping, and the run's record and report.
//
// Every amount is a Python number with the host's own arithmetic (the
// progression on PyMoney); every host service is looked up when it is
// called. Nothing is caught: a service's error ends the run as it stands.
#include "capi/call.hpp"
#include "capi/interpreter.hpp"
#include "capi/list.hpp"
#include "capi/pacing.hpp"
#include "module_functions.hpp"
#include "casinos.hpp"
#include "host.hpp"
#include "live_loop.hpp"
#include "money.hpp"
#include "placement.hpp"
#include "progression.hpp"
#include "py_domain.hpp"
#include "py_money.hpp"
#include "pycontainers.hpp"

namespace kestrel {
namespace {

using capi::Name;

constinit const Name kUpdateGraph{"update_graph"};
constinit const Name kKeepAlive{"keep_alive"};
constinit const Name kRun{"run"};
constinit const Name kStrftime{"strftime"};
constinit const Name kEnviron{"environ"};
constinit const Name kGet{"get"};
constinit const Name kOs{"os"};

constexpr char kGraphName[] = "Kestrel";

// The report's sender: a setting of the module, read at the end of every run.
constexpr char kSenderVariable[] = "KESTREL_REPORT_FROM";
constexpr char kDefaultSender[] = "kestrel-reports@localhost";

Ref report_sender() {
  const Ref os = capi::import(kOs);
  return capi::call_method(capi::attr(os.get(), kEnviron), kGet, kSenderVariable, kDefaultSender);
}

class LiveTable {
 public:
  LiveTable(PyObject* casino, PyObject* table, PyObject* currency, PyObject* base_unit, PyObject* to_addr,
          PyObject* version, PyObject* live_stats)
      : casino_(casino),
        table_(table),
        currency_(currency),
        base_unit_(base_unit),
        to_addr_(to_addr),
        version_(version),
        live_stats_(live_stats),
        money_{Ref::borrow(base_unit)} {}

  void play(PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
    // ---- Start-up, in the host's order.
    const Ref start = host::now();
    const auto [width, height] = py::unpack2(host::screen_size());
    screen_width_ = width;
    screen_height_ = height;
    Opening<PyMoney> opening =
        live_opening(money_, Ref::borrow(initial_balance), Ref::borrow(goal), Ref::borrow(max_loss), [&] {
          const Ref max_bets = host::max_bets(casino_, table_);
          max_street_ = py::item(max_bets, kStreetLimitItem);
        });
    const Ref initial = opening.initial;

    wait_for_table();
    if (live_stats()) {
      graph_ = host::live_graph(py::text("Live Stats").get(), py::text(kGraphName).get(),
                                py::text("assets/Wheelhouse_logo.ico").get(), initial.get());
      // Two new one-point lists, not the run's own.
      show(py::list_of(std::array<Ref, 1>{py::integer(0)}), py::list_of(std::array<Ref, 1>{initial}),
           py::integer(0));
    }

    // ---- The pass loop.
    Progression<PyMoney> progression(money_, std::move(opening));
    live_run(money_, progression, *this);

    // ---- End of run.
    capi::append(spins_, py::integer(spin_));
    capi::append(balances_, progression.balance());
    if (live_stats()) show(spins_, balances_, py::integer(0));
    const char* outcome = kLiveOutcomeTexts[static_cast<std::size_t>(progression.live_outcome())];
    const Ref end = host::now();
    const Ref seconds = capi::check(PyNumber_Long(py::sub(end, start).get()));
    const Ref total_time = host::format_time(seconds.get());
    const Ref formatted_date = capi::call_method(host::today(), kStrftime, "%d/%m/%Y");
    host::save_balance(spins_.get());
    host::save_balance(balances_.get());
    const Ref outcome_text = py::text(outcome);
    const Ref strategy = py::text(kGraphName);
    const Ref record = py::list_of(std::array<Ref, 9>{
        formatted_date, Ref::borrow(casino_), strategy, Ref::borrow(base_unit_), initial, progression.goal(),
        progression.balance(), outcome_text, total_time});
    host::save_data(record.get());
    PyObject* const report[11] = {casino_, table_, to_addr_, outcome_text.get(), currency_, base_unit_,
                                  initial.get(), progression.balance().get(), progression.goal().get(), total_time.get(),
                                  strategy.get()};
    host::send_email(report, report_sender().get());
    if (live_stats()) capi::call_method(graph_, kRun);
  }

  // ---- The live loop's table (live_loop.hpp): the host's table, its clicks
  // and its results.

  bool street_fits(long long step) const { return within_street_limit<PyOps>(py::integer(step), max_street_); }
  bool takes_bets() const { return host::can_I_bet(casino_, table_); }

  void open_pass(const Progression<PyMoney>& progression) {
    capi::append(spins_, py::integer(spin_ - 1));
    capi::append(balances_, progression.balance());
    if (live_stats()) show(spins_, balances_, progression.bet());
    focus();
  }

  // Until a number was read, the table's history gives the anchor (a first
  // pass, or a first pass whose table did not take bets), never the zero.
  bool anchor_is_zero() {
    if (!result_) {
      if (is_stake_us(casino_)) {
        poll_first_result();
      } else {
        walk_history();
      }
      return false;
    }
    return py::eq(result_, 0);
  }
  bool holds_street(long long street) const { return py::contains(targets_.streets, py::integer(street)); }
  static Ref draw(const std::vector<long long>& free) {
    Ref choices = py::new_list();
    for (const long long street : free) capi::append(choices, py::integer(street));
    return host::choice(choices.get());
  }
  void anchor_on_street(const Ref& street) { result_ = py::item(get_street_numbers(street.get()), 0); }

  void place(const Progression<PyMoney>& progression) { place_step_bets(pass_state(progression), targets_); }
  void repeat(const Progression<PyMoney>& progression, bool doubled) { repeat_bets(pass_state(progression), doubled); }

  bool result_ready() const { return host::bet_time_closed(casino_, table_) && host::can_I_bet(casino_, table_); }
  Ref spin() {
    ++spin_;
    return host::result_check(casino_, table_, py::integer(1).get());
  }
  bool holds(const Ref& result) const { return py::contains(targets_.streets, find_street(result.get())); }
  Ref payout(const Ref& result, long long step) const {
    return profit_on_step(base_unit_, result.get(), targets_.streets.get(), py::integer(step).get());
  }
  void clear() { targets_ = {py::new_list(), py::new_list(), py::new_list()}; }
  void anchor_on(Ref result) { result_ = std::move(result); }
  static void settled(const Progression<PyMoney>& /*progression*/) {}
  void between_passes() { pacer_.tick(); }

 private:
  bool live_stats() const { return py::truth(live_stats_); }

  void show(const Ref& xs, const Ref& ys, const Ref& value) {
    capi::call_method(graph_, kUpdateGraph, kGraphName, xs, ys, value);
    capi::call_method(graph_, kKeepAlive);
  }

  // Mute the table and say the message once each, then poll until the table
  // is usable.
  void wait_for_table() {
    bool mute_called = false;
    bool message_told = false;
    while (host::is_light(casino_, table_)) {
      if (!mute_called) {
        host::mute(casino_, table_);
        mute_called = true;
      }
      if (!message_told) {
        host::speak_message();
        host::sleep(7);
        host::speak_message();
        message_told = true;
      }
      pacer_.tick();
    }
  }

  // What the placement reads of the run: the balance before the pass's stake
  // leaves it, and the anchor.
  PassState pass_state(const Progression<PyMoney>& progression) const {
    return {casino_, table_, currency_, version_, base_unit_, progression.initial().get(), progression.balance().get(), progression.step(),
            result_.get()};
  }

  // Two clicks in the middle of the screen give the table's page the focus.
  void focus() {
    host::click_at(py::truediv(screen_width_, 2).get(), py::truediv(screen_height_, 2).get());
    host::sleep(0.01);
    host::click_at(py::truediv(screen_width_, 2).get(), py::truediv(screen_height_, 2).get());
  }

  // The most recent non-zero number of the table's history.
  void walk_history() {
    result_ = host::result_check(casino_, table_, py::integer(1).get());
    for (long long m = 2; py::eq(result_, 0); ++m) {
      result_ = host::result_check(casino_, table_, py::integer(m).get());
      pacer_.tick();
    }
  }

  // The first non-zero result of a spin that closes while we watch.
  void poll_first_result() {
    for (;;) {
      if (host::bet_time_closed(casino_, table_) && host::can_I_bet(casino_, table_)) {
        result_ = host::result_check(casino_, table_, py::integer(1).get());
        if (!py::eq(result_, 0)) return;
      }
      pacer_.tick();
    }
  }

  PyObject* casino_;
  PyObject* table_;
  PyObject* currency_;
  PyObject* base_unit_;
  PyObject* to_addr_;
  PyObject* version_;
  PyObject* live_stats_;
  PyMoney money_;
  capi::Pacer pacer_;

  Ref screen_width_, screen_height_;
  Ref max_street_;
  Ref graph_;
  Ref result_;  // the anchor number; null until a number was read
  Targets targets_{py::new_list(), py::new_list(), py::new_list()};
  Ref spins_ = py::new_list();
  Ref balances_ = py::new_list();
  long long spin_ = 1;
};

}  // namespace

Ref Kestrel_Strategy(PyObject* casino, PyObject* table, PyObject* currency, PyObject* base_unit,
                     PyObject* initial_balance, PyObject* goal, PyObject* max_loss, PyObject* /*number*/,
                     PyObject* to_addr, PyObject* version, PyObject* liveStats) {
  LiveTable live(casino, table, currency, base_unit, to_addr, version, liveStats);
  live.play(initial_balance, goal, max_loss);
  return capi::none();
}

}  // namespace kestrel
