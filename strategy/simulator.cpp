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
#include <type_traits>
#include <utility>

#include "capi/refusals.hpp"
#include "module_functions.hpp"
#include "native_money.hpp"
#include "progression.hpp"
#include "py_domain.hpp"
#include "py_money.hpp"
#include "pycontainers.hpp"
#include "simulated_run.hpp"
#include "streets.hpp"

namespace kestrel {
namespace {

// ---- Streets and results ---------------------------------------------------

struct Street {
  long long value = 0;  // the street, when it is a plain int
  Ref object;           // else the Python value find_street gave
};

Street street_from(Ref value) {
  if (const auto v = py::small_int(value.get(), kNativeIntLimit)) return {*v, Ref()};
  return {0, std::move(value)};
}

// A spin's result with its street. A plain int result also knows its
// position in the street; any other value is compared as Python would.
struct Spin {
  Street street;
  Ref object;  // null for a plain int result
  Position position = kFirst;
};

Spin classify(Ref result) {
  if (const auto r = py::small_int(result.get(), kNativeIntLimit)) {
    if (*r >= 0 && *r < kPocketCount) return {{kWheel.street[*r], Ref()}, Ref(), kWheel.position[*r]};
    const long long street = street_of<NativeOps>(*r);
    return {{street, Ref()}, Ref(), static_cast<Position>(*r - street_numbers<NativeOps>(street)[0])};
  }
  Street street = street_from(street_of<PyOps>(py::Obj(result)));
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
    spill(s);
  }

  bool contains(const Street& s) const {
    if (!s.object && in_range(s.value) && (bits_ & bit(s.value)) != 0) return true;
    return (spill_ || s.object) && contains_slowly(s);
  }

 private:
  static constexpr long long kLow = -1;
  static constexpr long long kHigh = 62;
  static bool in_range(long long street) { return street >= kLow && street <= kHigh; }
  static std::uint64_t bit(long long street) { return std::uint64_t{1} << (street - kLow); }

  [[gnu::noinline]] void spill(const Street& s) {
    if (!spill_) spill_ = py::new_list();
    py::append(spill_, s.object ? s.object : py::integer(s.value));
  }

  // A street held as a Python value, or one beyond the bits.
  [[gnu::noinline]] bool contains_slowly(const Street& s) const {
    if (!s.object) return spill_ && py::contains(spill_, py::integer(s.value));
    for (long long street = kLow; street <= kHigh; ++street) {
      if ((bits_ & bit(street)) == 0) continue;
      const Ref member = py::integer(street);
      if (capi::check_status(PyObject_RichCompareBool(member.get(), s.object.get(), Py_EQ)) != 0) return true;
    }
    return spill_ && py::contains(spill_, s.object);
  }

  std::uint64_t bits_ = 0;
  Ref spill_;
};

// The set as choose_streets fills it, from streets held natively or as the
// Python values the rules gave.
struct StreetSetChoice {
  StreetSet& set;

  void open_new(const std::array<long long, 3>& streets) {
    set.clear();
    for (const long long s : streets) set.add({s, Ref()});
  }
  template <class Make>
  void append(Make&& make) {
    set.add(as_street(make()));
  }

 private:
  static Street as_street(long long value) { return {value, Ref()}; }
  static Street as_street(Ref value) { return street_from(std::move(value)); }
};

// Street selection for one pass, from the previous result's street, by the
// rules of bet_on_streets (inlined into the run: it is on every spin).
[[gnu::always_inline]] inline void choose_pass_streets(StreetSet& streets, const Street& anchor, long long step) {
  StreetSetChoice choice{streets};
  if (anchor.object) {
    kestrel::choose_streets<PyOps>(anchor.object, step == 1, choice);
  } else {
    kestrel::choose_streets<NativeOps>(anchor.value, step == 1, choice);
  }
}

// The units a winning spin's result is paid at profit row `row`.
long long payout_units(const Spin& spin, int row) {
  const ProfitRow& rule = kProfitRows[row];
  if (!spin.object) return paid_units(rule, spin.position);
  const Ref street = spin.street.object ? spin.street.object : py::integer(spin.street.value);
  return paid_units_for(rule, spin.object.get(), street_numbers_of(street.get()));
}

// What a winning spin pays; the int 0 for a result that is none of its
// street's numbers.
template <class M>
typename M::Value payout_of(const M& money, const Spin& spin, long long step) {
  if constexpr (std::is_same_v<M, NativeMoney>) {
    if (!spin.object) return native_payout(money, spin.position, step);
  }
  const int row = profit_row<NativeOps>(step);
  return payout_for(money, payout_units(spin, row), row, step);
}

// ---- A run ----------------------------------------------------------------------

// The spins of one run from the host's spin source, and the streets its
// passes hold.
template <class M>
struct SpinnerTable {
  const M& money;
  Spinner& spinner;
  Street anchor{kWheel.street[kAnchorBeforeFirstSpin], Ref()};
  StreetSet streets;

  [[gnu::always_inline]] void choose(long long step) { choose_pass_streets(streets, anchor, step); }
  Spin spin() { return classify(spinner.spin()); }
  bool holds(const Spin& s) const { return streets.contains(s.street); }
  typename M::Value payout(const Spin& s, long long step) const { return payout_of(money, s, step); }
  void clear() { streets.clear(); }
  void anchor_on(Spin&& s) { anchor = std::move(s.street); }
  static void settled(const Progression<M>& /*progression*/) {}
};

// One run, by the rules of the live strategy.
template <class M>
bool simulate(const M& money, const Opening<M>& opening, Spinner& spinner) {
  Progression<M> progression(money, opening);
  SpinnerTable<M> table{money, spinner};
  return simulated_run(progression, table);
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

struct NativeRun {
  NativeMoney money;
  Opening<NativeMoney> opening;
};

Simulation::Simulation(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss)
    : base_unit_(base_unit), initial_balance_(initial_balance), goal_(goal), max_loss_(max_loss) {
  const std::array<std::pair<const char*, PyObject*>, 4> amounts{
      {{"base_unit", base_unit}, {"initial_balance", initial_balance}, {"goal", goal}, {"max_loss", max_loss}}};
  std::array<double, 4> natives{};
  bool all_native = true;
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    const auto [name, value] = amounts[i];
    if (!is_finite(value)) {
      const capi::Ref shown = capi::check(PyObject_Repr(value));
      PyErr_Format(PyExc_ValueError, capi::refusals::kNotFinite, name, shown.get());
      throw capi::PyError{};
    }
    const auto native = native_amount(value);
    natives[i] = native.value_or(0.0);
    all_native = all_native && native.has_value();
  }
  if (py::le(base_unit, 0)) {
    const capi::Ref shown = capi::check(PyObject_Repr(base_unit));
    PyErr_Format(PyExc_ValueError, capi::refusals::kNotAboveZero, "base_unit", shown.get());
    throw capi::PyError{};
  }
  if (all_native) {
    // Plain doubles round the same way every time: work the opening amounts,
    // stakes and payouts out once for all the runs with these settings.
    const NativeMoney money(natives[0], PyFloat_CheckExact(base_unit));
    native_ = std::make_shared<const NativeRun>(NativeRun{money, simulated_opening(money, natives[1], natives[2], natives[3])});
  }
}

bool Simulation::play(Spinner& spinner) const {
  if (native_) return simulate(native_->money, native_->opening, spinner);
  // Other number types are rounded afresh for every run, as the host's code would.
  const PyMoney money{Ref::borrow(base_unit_)};
  return simulate(money, simulated_opening(money, Ref::borrow(initial_balance_), Ref::borrow(goal_), Ref::borrow(max_loss_)),
                  spinner);
}

Ref Kestrel_Simulator(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss) {
  const Simulation simulation(base_unit, initial_balance, goal, max_loss);
  Spinner spinner;
  return capi::check(PyUnicode_FromString(kSimulatorAnswers[simulation.play(spinner) ? 1 : 0]));
}

}  // namespace kestrel
