// Records of results and their replay, for Python: a record read from a
// file descriptor, and the runs played back to back over one.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding.hpp"
#include "capi/call.hpp"
#include "module_functions.hpp"
#include "passes.hpp"
#include "records.hpp"
#include "replay.hpp"
#include "strategy/native_money.hpp"
#include "strategy/rules.hpp"

namespace kestrel::odds {
namespace {

// ---- Reading a record ---------------------------------------------------------------

constexpr std::array<const char*, 13> kRecordFaults{
    "not_a_result", "empty_line", "no_value", "too_long", "header_too_long", "no_column", "header_is_data",
    "field_too_large", "not_text", "truncated", "too_large", "no_results", "read_failed"};
static_assert(kRecordFaults.size() == static_cast<std::size_t>(RecordFault::kReadFailed) + 1);

Ref utf8(const std::string& text) {
  return capi::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// ---- Replays ---------------------------------------------------------------------------

// The street `choice` draws among `free`, with the lock held: one of them.
long long drawn_street(PyObject* choice, const std::vector<long long>& free) {
  const Ref drawn = capi::call(choice, capi::list_from(free));
  if (PyLong_CheckExact(drawn.get())) {
    const long long street = PyLong_AsLongLong(drawn.get());
    if (street == -1 && PyErr_Occurred()) PyErr_Clear();
    if (std::find(free.begin(), free.end(), street) != free.end()) return street;
  }
  refuse(PyExc_ValueError, "choice must return one of the streets it is given, got %R", drawn.get());
}

// A column of runs as packed native values; the column is emptied as it is
// copied, so that no more than one column is held twice.
template <class T>
Ref column(std::deque<T>& values) {
  Ref out = capi::packed(values);
  std::deque<T>().swap(values);
  return out;
}

// The record's values 0 to 36, every one checked before any run is played:
// the first that is no pocket is refused, as its format has it.
PocketCounts pockets_of(std::span<const std::uint8_t> record, bool is_signed) {
  PocketCounts pockets = count_pockets(record);
  if (pockets.stray) {
    const std::uint8_t b = record[*pockets.stray];
    const int value = is_signed ? static_cast<int>(static_cast<std::int8_t>(b)) : b;
    throw Unplayable("result " + std::to_string(*pockets.stray) + " is " + std::to_string(value) + ", " +
                     kNotAPocket);
  }
  return pockets;
}

}  // namespace

Ref read_record(PyObject* fd, PyObject* column, PyObject* field_limit, PyObject* progress) {
  // An int as it is (not a bool, nor another object's __index__); past any
  // descriptor it is none.
  const std::int64_t descriptor = whole("fd", fd, 0);
  if (descriptor > std::numeric_limits<int>::max()) refuse(PyExc_ValueError, "fd must be a file descriptor");
  RecordSource source{static_cast<int>(descriptor), std::nullopt, 0};
  if (column != Py_None) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    capi::check_status(PyBytes_AsStringAndSize(column, &data, &size));
    source.column.emplace(data, static_cast<std::size_t>(size));
  }
  source.field_limit = limit<std::int64_t>(field_limit);
  const RecordRead read = capi::unlocked_work(progress_of(progress), [&](capi::Released& lock) {
    const Poll poll = [&](double done) { lock.poll(done); };
    const std::function<void()> interrupted = [&] { lock.take_signals(); };
    return read_results(source, poll, interrupted);
  });
  if (!read.problem) return capi::tuple_of(capi::packed(read.results), Py_None);
  const RecordProblem& p = *read.problem;
  return capi::tuple_of(Py_None, capi::tuple_of(kRecordFaults[static_cast<std::size_t>(p.fault)], p.line,
                                                utf8(p.text), capi::list_from(p.names, utf8), p.error));
}

Ref replay(PyObject* module, PyObject* results, PyObject* base_unit, PyObject* initial_balance, PyObject* goal,
           PyObject* max_loss, PyObject* rules, PyObject* max_street, PyObject* choice, PyObject* points,
           PyObject* progress) {
  const CheckedSetting checked = checked_setting(base_unit, initial_balance, goal, max_loss, rules, max_street);
  const ReplaySettings s{checked.base_unit, PyFloat_Check(base_unit) != 0, checked.initial_balance, checked.goal,
                         checked.max_loss};
  const bool live = checked.live;
  if (live && !PyCallable_Check(choice)) {
    const Ref type = type_name(choice);
    refuse(PyExc_TypeError, "choice must be callable under the live rules, not %U", type.get());
  }
  const std::size_t kept = count("points", points);
  PyObject* const report_to = progress_of(progress);
  const HeldBytes held("results", results);
  // Bytes cannot change; anything else is copied, since another thread may
  // write into a bytearray while the lock is released.
  std::vector<std::uint8_t> copy;
  if (!PyBytes_CheckExact(results)) copy.assign(held.bytes().begin(), held.bytes().end());
  const std::span<const std::uint8_t> record = PyBytes_CheckExact(results) ? held.bytes() : std::span(copy);
  PocketCounts pockets;
  Replay r = unlocked(module, report_to, [&](const Poll& poll, capi::Released& lock) {
    pockets = pockets_of(record, held.is_signed());
    if (!live) return replay_simulator(s, record, kept, poll);
    const DrawStreet draw = [&](const std::vector<long long>& free) {
      long long street = 0;
      lock.locked([&] { street = drawn_street(choice, free); });
      return street;
    };
    return replay_live(s, checked.street_limit, record, kept, draw, poll);
  });
  return capi::tuple_of(column(r.runs.ends), column(r.runs.outcomes), column(r.runs.final_balances), r.leftover,
                        capi::tuple_from(pockets.counts), kept > 0 ? capi::packed(r.balances) : capi::none(),
                        live ? capi::tuple_from(LivePass::kOutcomeNames) : capi::tuple_from(SimulatorPass::kOutcomeNames),
                        NativeMoney::round(s.initial_balance));
}

}  // namespace kestrel::odds
