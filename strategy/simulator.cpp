// The run simulator. One template holds the rules of a run; it is
// instantiated for native doubles (every amount an int or float of ordinary
// size, where doubles give exactly the host's int and float results) and for
// Python numbers (Decimal, Fraction, huge ints, number subclasses).
//
// Only the streets decide a simulated run's balance: the splits and
// straight-up numbers a live run would also carry never touch it, so the
// simulator keeps the street list alone, as the set of streets it holds.
#include "simulator.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

#include "functions.hpp"
#include "host.hpp"
#include "money.hpp"
#include "pyops.hpp"
#include "rules.hpp"
#include "streets.hpp"

namespace kestrel {
namespace {

// Amounts up to this magnitude keep every value of a run far inside the
// range where doubles hold the host's ints exactly.
constexpr double kNativeAmountLimit = 17592186044416.0;  // 2**44

// ---- Streets and results ---------------------------------------------------

struct Street {
  long long value = 0;  // the street, when it is a plain int
  Ref object;           // else the Python value find_street gave
};

Street street_from(Ref value) {
  if (const auto v = py::small_int(value.get(), kNativeIntLimit)) return {*v, Ref()};
  return {0, std::move(value)};
}

struct WheelTables {
  std::array<std::int8_t, 37> street{};
  std::array<Position, 37> position{};
};

constexpr WheelTables make_wheel_tables() {
  WheelTables t;
  for (long long n = 0; n <= 36; ++n) {
    const long long street = find_street<NativeOps>(n);
    t.street[n] = static_cast<std::int8_t>(street);
    t.position[n] = static_cast<Position>(n - street_numbers<NativeOps>(street)[0]);
  }
  return t;
}
constexpr WheelTables kWheel = make_wheel_tables();
static_assert(kWheel.street[0] == 0 && kWheel.position[0] == kLast);
static_assert(kWheel.street[17] == 6 && kWheel.position[17] == kMiddle);
static_assert(kWheel.street[34] == 12 && kWheel.position[34] == kFirst);

// A spin's result with its street. A plain int result also knows its
// position in the street; any other value is compared as Python would.
struct Spin {
  Street street;
  Ref object;  // null for a plain int result
  Position position = kFirst;
};

Spin classify(Ref result) {
  if (const auto r = py::small_int(result.get(), kNativeIntLimit)) {
    if (*r >= 0 && *r <= 36) return {{kWheel.street[*r], Ref()}, Ref(), kWheel.position[*r]};
    const long long street = find_street<NativeOps>(*r);
    return {{street, Ref()}, Ref(), static_cast<Position>(*r - street_numbers<NativeOps>(street)[0])};
  }
  Street street = street_from(find_street<PyOps>(py::Obj(result)));
  return {std::move(street), std::move(result), kFirst};
}

// The streets of the progression: one bit per street for the streets of the
// wheel and a little beyond, and a Python list for whatever else a spin
// source may produce. Membership answers as `street in streets` would.
class StreetSet {
 public:
  void clear() {
    bits_ = 0;
    spill_ = Ref();
  }

  void add(const Street& s) {
    if (!s.object && in_range(s.value)) {
      bits_ |= bit(s.value);
      return;
    }
    if (!spill_) spill_ = capi::check(PyList_New(0));
    py::append(spill_, s.object ? s.object : py::integer(s.value));
  }

  bool contains(const Street& s) const {
    if (!s.object) {
      if (in_range(s.value) && (bits_ & bit(s.value)) != 0) return true;
      return spill_ && py::contains(spill_, py::integer(s.value));
    }
    for (long long street = kLow; street <= kHigh; ++street) {
      if ((bits_ & bit(street)) == 0) continue;
      const Ref member = py::integer(street);
      if (capi::check_status(PyObject_RichCompareBool(member.get(), s.object.get(), Py_EQ)) != 0) return true;
    }
    return spill_ && py::contains(spill_, s.object);
  }

 private:
  static constexpr long long kLow = -1;
  static constexpr long long kHigh = 62;
  static bool in_range(long long street) { return street >= kLow && street <= kHigh; }
  static std::uint64_t bit(long long street) { return std::uint64_t{1} << (street - kLow); }

  std::uint64_t bits_ = 0;
  Ref spill_;
};

Street offset(const Street& s, long long by) {
  if (!s.object) return {s.value + by, Ref()};
  return street_from(by < 0 ? py::sub(s.object, -by) : py::add(s.object, by));
}

bool street_is(const Street& s, long long value) {
  return s.object ? py::eq(s.object, value) : s.value == value;
}

void replace_with(StreetSet& streets, std::initializer_list<long long> chosen) {
  streets.clear();
  for (const long long s : chosen) streets.add({s, Ref()});
}

// Street selection for one pass, from the previous result's street.
void choose_streets(StreetSet& streets, const Street& anchor, long long step) {
  if (step != 1) {
    streets.add(anchor);
    return;
  }
  // Streets 1 and 12 open across the wrap, on a new list.
  if (street_is(anchor, 1)) {
    replace_with(streets, {12, 1, 2});
    return;
  }
  if (street_is(anchor, 12)) {
    replace_with(streets, {11, 12, 1});
    return;
  }
  streets.add(offset(anchor, -1));
  streets.add(anchor);
  streets.add(offset(anchor, 1));
}

long long profit_units(const Spin& spin, int row) {
  const ProfitRow& rule = kProfitRows[row];
  if (!spin.object) return kestrel::profit_units(rule, spin.position);
  const Ref street = spin.street.object ? spin.street.object : py::integer(spin.street.value);
  return matched_units(rule, spin.object.get(), street_numbers_of(street.get()));
}

// ---- Money ------------------------------------------------------------------
//
// A money domain gives the arithmetic (round, add, sub, times, comparisons)
// and holds the base unit; the stake and payout rules below are written once
// on top of it. The native domain caches the stakes and payouts of steps 1..8,
// which depend on the base unit alone.

// The stake of `step`, once the progression reaches it (by a loss, or by a
// restart for step 1): the step's units of the base unit up to step 8, then
// twice the stake before.
template <class M>
typename M::Value stake_for(const M& money, long long step, const typename M::Value& previous) {
  if (step <= 8) return M::round(M::times(kPerStep.units[step], money.base_unit));
  return M::round(M::times(2, previous));
}

// A payout of `units` base units at a step of profit row `row`.
template <class M>
typename M::Value payout_for(const M& money, long long units, int row, long long step) {
  auto amount = M::times(units, money.base_unit);
  if (row == 0) amount = money.scaled(amount, step);
  return M::round(amount);
}

constexpr int profit_row(long long step) { return (step >= 1 && step <= 8) ? static_cast<int>(step) : 0; }

// What a winning spin pays; the int 0 for a result that is none of its
// street's numbers.
template <class M>
typename M::Value payout_of(const M& money, const Spin& spin, long long step) {
  const int row = profit_row(step);
  const long long units = profit_units(spin, row);
  if (units == 0) return M::zero();
  return payout_for(money, units, row, step);
}

struct NativeMoney {
  using Value = double;

  NativeMoney(double unit, bool unit_is_float) : base_unit(unit), base_unit_is_float(unit_is_float) {
    for (long long step = 1; step <= 8; ++step) stakes[step] = stake_for(*this, step, 0.0);
    for (long long step = 1; step <= 8; ++step) {
      for (const Position p : {kFirst, kMiddle, kLast}) {
        payouts[step][p] = payout_for(*this, kestrel::profit_units(kProfitRows[step], p), profit_row(step), step);
      }
    }
  }

  double base_unit;
  bool base_unit_is_float;
  std::array<double, 9> stakes{};                // by step, 1..8
  std::array<std::array<double, 3>, 9> payouts{};  // by step 1..8 and position

  static Value round(double x) {
    if (const auto fast = round2_native(x)) return *fast;
    return round2(x);
  }
  static Value add(double a, double b) { return a + b; }
  static Value sub(double a, double b) { return a - b; }
  static Value times(long long units, double v) { return static_cast<double>(units) * v; }
  static bool ge(double a, double b) { return a >= b; }
  static bool lt(double a, double b) { return a < b; }
  static Value zero() { return 0.0; }
  // amount * 2 ** (step - 8); with a float base unit the interpreter turns
  // the int power into a float, which fails past the float range.
  Value scaled(double amount, long long step) const {
    const long long e = step - 8;
    if (base_unit_is_float && e > 1023) capi::raise(PyExc_OverflowError, "int too large to convert to float");
    return amount * std::ldexp(1.0, static_cast<int>(e));
  }

  Value stake(long long step, double previous) const {
    return step <= 8 ? stakes[step] : stake_for(*this, step, previous);
  }
  Value payout(const Spin& spin, long long step) const {
    if (!spin.object && step >= 1 && step <= 8) return payouts[step][spin.position];
    return payout_of(*this, spin, step);
  }
};

struct PyMoney {
  using Value = Ref;
  Ref base_unit;

  static Value round(const Ref& x) { return round2(x.get()); }
  static Value add(const Ref& a, const Ref& b) { return py::add(a, b); }
  static Value sub(const Ref& a, const Ref& b) { return py::sub(a, b); }
  static Value times(long long units, const Ref& v) { return py::mul(units, v); }
  static bool ge(const Ref& a, const Ref& b) { return py::ge(a, b); }
  static bool lt(const Ref& a, const Ref& b) { return py::lt(a, b); }
  static Value zero() { return py::integer(0); }
  Value scaled(const Ref& amount, long long step) const {
    return py::mul(amount, py::power(py::integer(2), py::integer(step - 8)));
  }

  Value stake(long long step, const Ref& previous) const { return stake_for(*this, step, previous); }
  Value payout(const Spin& spin, long long step) const { return payout_of(*this, spin, step); }
};

// A run's opening amounts, rounded as the run starts.
template <class M>
struct Start {
  typename M::Value initial, balance, max_loss, goal, bet;
};

template <class M>
Start<M> start_of(const M& money, const typename M::Value& initial_balance, const typename M::Value& goal,
                  const typename M::Value& max_loss) {
  Start<M> s;
  s.initial = M::round(initial_balance);
  s.balance = M::round(s.initial);
  s.max_loss = M::round(max_loss);
  s.goal = M::round(goal);
  s.bet = M::times(6, money.base_unit);  // the first stake is not rounded
  return s;
}

// One run, by the rules of the live strategy.
template <class M>
bool simulate(const M& money, const Start<M>& start, Spinner& spinner) {
  using Value = typename M::Value;
  Value balance = start.balance;
  Value high_water = start.initial;  // the mark a win must reach to restart the progression
  Value bet = start.bet;
  long long step = 1;
  Street anchor{kWheel.street[17], Ref()};  // 17 stands in for the spin before the first
  StreetSet streets;

  const Value loss_floor = M::sub(start.initial, start.max_loss);
  const Value target = M::add(start.initial, start.goal);
  while (M::ge(balance, M::add(loss_floor, bet)) && M::lt(balance, target)) {
    choose_streets(streets, anchor, step);
    balance = M::round(M::sub(balance, bet));
    Spin spin = classify(spinner.spin());
    if (streets.contains(spin.street)) {
      balance = M::round(M::add(balance, money.payout(spin, step)));
      if (M::ge(balance, high_water)) {
        high_water = balance;
        step = 1;
        streets.clear();
        bet = money.stake(1, bet);
      }
    } else {
      ++step;
      bet = money.stake(step, bet);
    }
    anchor = std::move(spin.street);
  }
  return M::ge(balance, target);
}

// ---- Settings -----------------------------------------------------------------

bool is_finite(PyObject* v) {
  if (PyLong_Check(v)) return true;
  if (PyFloat_Check(v)) return std::isfinite(PyFloat_AS_DOUBLE(v));
  if (py::compare(v, v, Py_NE)) return false;  // NaN
  const Ref inf = capi::check(PyFloat_FromDouble(HUGE_VAL));
  const Ref minus_inf = capi::check(PyFloat_FromDouble(-HUGE_VAL));
  return !py::eq(v, inf) && !py::eq(v, minus_inf);
}

// The amount as a double, when doubles compute with it exactly as the host does.
std::optional<double> native_amount(PyObject* v) {
  if (PyFloat_CheckExact(v)) {
    const double d = PyFloat_AS_DOUBLE(v);
    if (std::fabs(d) <= kNativeAmountLimit) return d;
    return std::nullopt;
  }
  if (const auto i = py::small_int(v, static_cast<long long>(kNativeAmountLimit))) return static_cast<double>(*i);
  return std::nullopt;
}

}  // namespace

void Spinner::pause() {
  // A thread waiting for the GIL asks for it only after a whole switch
  // interval without any hand-over, and every release and retake here counts
  // as one: releasing more often than that would starve it. So the GIL is
  // handed over once every two switch intervals.
  if (hand_over_every_.count() == 0) {
    const Ref interval = capi::check(PyObject_CallNoArgs(capi::check_borrowed(PySys_GetObject("getswitchinterval"))));
    const double seconds = PyFloat_AsDouble(interval.get());
    if (seconds == -1.0 && PyErr_Occurred()) throw capi::PyError{};
    hand_over_every_ = std::chrono::nanoseconds(static_cast<long long>(2e9 * seconds));
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - last_hand_over_ >= hand_over_every_) {
    Py_BEGIN_ALLOW_THREADS
    Py_END_ALLOW_THREADS
    last_hand_over_ = std::chrono::steady_clock::now();
  }
  capi::check_status(PyErr_CheckSignals());
}

struct NativeRun {
  NativeMoney money;
  Start<NativeMoney> start;
};

RunSettings::RunSettings(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss)
    : base_unit_(base_unit), initial_balance_(initial_balance), goal_(goal), max_loss_(max_loss) {
  const std::array<std::pair<const char*, PyObject*>, 4> amounts{
      {{"base_unit", base_unit}, {"initial_balance", initial_balance}, {"goal", goal}, {"max_loss", max_loss}}};
  std::array<double, 4> natives{};
  bool all_native = true;
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    const auto [name, value] = amounts[i];
    if (!is_finite(value)) {
      PyErr_Format(PyExc_ValueError, "%s must be a finite number, got %R", name, value);
      throw capi::PyError{};
    }
    const auto native = native_amount(value);
    natives[i] = native.value_or(0.0);
    all_native = all_native && native.has_value();
  }
  if (py::le(base_unit, 0)) {
    PyErr_Format(PyExc_ValueError, "base_unit must be greater than zero, got %R", base_unit);
    throw capi::PyError{};
  }
  if (all_native) {
    // Plain doubles round the same way every time: work the opening amounts,
    // stakes and payouts out once for all the runs with these settings.
    const NativeMoney money(natives[0], PyFloat_CheckExact(base_unit));
    native_ = std::make_shared<const NativeRun>(NativeRun{money, start_of(money, natives[1], natives[2], natives[3])});
  }
}

bool RunSettings::run(Spinner& spinner) const {
  if (native_) return simulate(native_->money, native_->start, spinner);
  // Other number types are rounded afresh for every run, as the host's code would.
  const PyMoney money{Ref::borrow(base_unit_)};
  const Start<PyMoney> start =
      start_of(money, Ref::borrow(initial_balance_), Ref::borrow(goal_), Ref::borrow(max_loss_));
  return simulate(money, start, spinner);
}

Ref Kestrel_Simulator(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  const RunSettings settings(base_unit, initial_balance, goal, max_loss);
  Spinner spinner;
  return capi::check(PyUnicode_FromString(settings.run(spinner) ? "yes" : "no"));
}

}  // namespace kestrel
