#include "binding.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include "capi/refusals.hpp"
#include "step_money.hpp"

namespace kestrel::odds {
namespace {

// A setting as the run's arithmetic sees it: the value an int or a float
// holds, whatever a subclass's own methods (__float__, __abs__, ...) answer.
// nullopt for an int beyond the float range.
void int_or_float(const char* name, PyObject* v) {
  if (PyBool_Check(v) || !(PyLong_Check(v) || PyFloat_Check(v))) {
    const Ref type = type_name(v);
    refuse(PyExc_TypeError, capi::refusals::kNotIntOrFloat, name, type.get());
  }
}

std::optional<double> held_value(const char* name, PyObject* v) {
  int_or_float(name, v);
  if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);
  const double d = PyLong_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw capi::PyError{};
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

// The held value's text in a refusal, as int's or float's own repr writes it.
Ref shown(PyObject* v) { return capi::check(PyLong_Check(v) ? PyLong_Type.tp_repr(v) : PyFloat_Type.tp_repr(v)); }

// Any value's text in a refusal without calling a caller's own code: a
// built-in type's repr; a str, int or float subclass's value as the base
// type writes it; the type's name for any other class.
Ref any_shown(PyObject* v) {
  if ((PyType_GetFlags(Py_TYPE(v)) & Py_TPFLAGS_HEAPTYPE) == 0) return capi::check(PyObject_Repr(v));
  if (PyUnicode_Check(v)) return capi::check(PyUnicode_Type.tp_repr(v));
  if (PyLong_Check(v) || PyFloat_Check(v)) return shown(v);
  const Ref type = type_name(v);
  return capi::check(PyUnicode_FromFormat("a %U", type.get()));
}

constexpr auto kShownLimit = static_cast<long long>(kAmountLimit);

bool is_live(PyObject* rules) {
  if (PyUnicode_Check(rules)) {
    if (PyUnicode_CompareWithASCIIString(rules, kLiveRules) == 0) return true;
    if (PyUnicode_CompareWithASCIIString(rules, kSimulatorRules) == 0) return false;
  }
  refuse(PyExc_ValueError, "rules must be '%s' or '%s', got %U", kSimulatorRules, kLiveRules, any_shown(rules).get());
}

// The table limit in units per street; none without one.
std::optional<double> max_street_of(PyObject* v, bool live) {
  if (v == Py_None) return std::nullopt;
  if (!live) refuse(PyExc_ValueError, "max_street %s", kLiveOnly);
  const std::optional<double> d = held_value("max_street", v);
  if (!d) refuse(PyExc_ValueError, capi::refusals::kPastFloatRange, "max_street");
  if (std::isnan(*d)) refuse(PyExc_ValueError, "max_street must be a number, got nan");
  // No table limit is None: an infinite one would stand for the same, and no JSON holds it.
  if (std::isinf(*d)) refuse(PyExc_ValueError, "max_street must be a finite number, got %s", *d > 0 ? "inf" : "-inf");
  return d;
}

// The refusal being raised names the setting it refuses in its `setting`
// attribute (the message opens with that name): a caller that calls the
// setting otherwise (a command's BALANCE) puts its own name in its place.
void name_refused(const char* name) {
  Ref raised = Ref::steal(PyErr_GetRaisedException());
  const Ref text = capi::check(PyUnicode_FromString(name));
  capi::check_status(PyObject_SetAttrString(raised.get(), "setting", text.get()));
  PyErr_SetRaisedException(raised.release());
}

template <class Check>
auto named(const char* name, const Check& check) {
  try {
    return check();
  } catch (const capi::PyError&) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) name_refused(name);
    throw;
  }
}

}  // namespace

Ref type_name(PyObject* v) { return capi::check(PyType_GetName(Py_TYPE(v))); }

void raise_refused(PyObject* module, const std::exception_ptr& refused) {
  try {
    std::rethrow_exception(refused);
  } catch (const TooLarge& e) {
    refuse(state_of(module).too_large, "%s", e.what());
  } catch (const Unsolvable& e) {
    refuse(PyExc_ValueError, "%s", e.what());
  } catch (const Unplayable& e) {
    refuse(PyExc_ValueError, "%s", e.what());
  }
}

Ref refused_error(PyObject* module, const std::exception_ptr& refused) {
  try {
    raise_refused(module, refused);
  } catch (const capi::PyError&) {
    return Ref::steal(PyErr_GetRaisedException());
  }
}

double amount(const char* name, PyObject* v) {
  const std::optional<double> d = held_value(name, v);
  if (!d) refuse(PyExc_ValueError, "%s must lie within %s%lld, got an int beyond the float range", name, "±", kShownLimit);
  if (!std::isfinite(*d)) refuse(PyExc_ValueError, capi::refusals::kNotFinite, name, shown(v).get());
  if (std::fabs(*d) > kAmountLimit) {
    refuse(PyExc_ValueError, "%s must lie within %s%lld, got %U", name, "±", kShownLimit, shown(v).get());
  }
  return *d;
}

double real(const char* name, PyObject* v) {
  const std::optional<double> d = held_value(name, v);
  if (!d) refuse(PyExc_ValueError, capi::refusals::kPastFloatRange, name);
  if (!std::isfinite(*d)) refuse(PyExc_ValueError, capi::refusals::kNotFinite, name, shown(v).get());
  return *d;
}

Ref held_number(const char* name, PyObject* v) {
  int_or_float(name, v);
  if (PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return Ref::borrow(v);
  if (PyFloat_Check(v)) return capi::boxed(PyFloat_AS_DOUBLE(v));
  return capi::check(PyNumber_Index(v));  // (an exact int of a subclass's value)
}

CheckedSetting checked_setting(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
                               PyObject* rules, PyObject* max_street) {
  CheckedSetting s{};
  s.base_unit = named("base_unit", [&] { return amount("base_unit", base_unit); });
  s.initial_balance = named("initial_balance", [&] { return amount("initial_balance", initial_balance); });
  s.goal = named("goal", [&] { return amount("goal", goal); });
  s.max_loss = named("max_loss", [&] { return amount("max_loss", max_loss); });
  if (!(s.base_unit > 0)) {
    named("base_unit", [&] {
      refuse(PyExc_ValueError, capi::refusals::kNotAboveZero, "base_unit", shown(base_unit).get());
      return 0;
    });
  }
  s.live = named("rules", [&] { return is_live(rules); });
  s.street_limit = named("max_street", [&] { return max_street_of(max_street, s.live); });
  return s;
}

std::int64_t whole(const char* name, PyObject* v, std::int64_t least, std::int64_t most) {
  if (!PyLong_Check(v) || PyBool_Check(v)) {
    const Ref type = type_name(v);
    refuse(PyExc_TypeError, "%s must be an int, not %U", name, type.get());
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (n == -1 && PyErr_Occurred()) throw capi::PyError{};
  if (overflow > 0 || n > most) return most;
  if (overflow < 0 || n < least) refuse(PyExc_ValueError, "%s must be at least %lld", name, static_cast<long long>(least));
  return n;
}

PyObject* progress_of(PyObject* v) {
  if (v == Py_None) return nullptr;
  if (!PyCallable_Check(v)) {
    const Ref type = type_name(v);
    refuse(PyExc_TypeError, "progress must be callable or None, not %U", type.get());
  }
  return v;
}

HeldBytes::HeldBytes(const char* name, PyObject* v) {
  capi::check_status(PyObject_GetBuffer(v, &view_, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS));
  const std::string given = view_.format == nullptr ? "B" : view_.format;
  const std::string_view format = given.find_first_of("@=<>!") == 0 ? std::string_view(given).substr(1) : given;
  signed_ = format == "b";
  if (view_.itemsize != 1 || !(signed_ || format == "B" || format == "c")) {
    PyBuffer_Release(&view_);
    refuse(PyExc_TypeError,
           "%s must be bytes or memory of single bytes (format 'B', 'b' or 'c'), not memory of format '%s'", name,
           given.c_str());
  }
}

std::vector<double> packed_doubles(const char* name, PyObject* v) {
  const HeldBytes held(name, v);
  const std::span<const std::uint8_t> bytes = held.bytes();
  if (bytes.size() % sizeof(double) != 0) {
    refuse(PyExc_ValueError, "%s must hold packed doubles, got %zd bytes", name, std::ssize(bytes));
  }
  std::vector<double> values(bytes.size() / sizeof(double));
  std::copy(bytes.begin(), bytes.end(), reinterpret_cast<std::uint8_t*>(values.data()));
  return values;
}

Ref packed_probabilities(std::vector<double>& values) {
  for (double& p : values) p = probability(p);
  return capi::packed(values);
}

}  // namespace kestrel::odds
