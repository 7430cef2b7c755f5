// Where the number cells of each supported casino table lie on the screen.
//
// A layout gives the cells on a reference screen; the click lands at the
// same place scaled to the player's screen, computed with the host's own
// arithmetic (Python numbers, in the same order of operations), so any
// number type behaves as the host's code would.
#include <array>

#include "capi/values.hpp"
#include "casinos.hpp"
#include "module_functions.hpp"
#include "host.hpp"
#include "pycontainers.hpp"

namespace kestrel {
namespace {

// The column of a number: `m` (three times the column index) for layouts A
// and B, the column index `c` for C and D.
enum class Column : bool { kTripled, kIndex };

struct Layout {
  long long width, height;  // the reference screen
  long long zero_x, zero_y;
  long long zero_x_divisor;  // the reference width, except for one layout
  long long column_x;        // x of the first column
  double column_step;        // times m or c
  Column column;
  std::array<long long, 3> row_y;  // first, middle and last numbers
};

constexpr Layout kLayoutA{1366, 768, 368, 560, 1366, 428, 16.2121, Column::kTripled, {590, 554, 520}};
constexpr Layout kLayoutB{1366, 768, 320, 544, 1366, 383, 15.8181, Column::kTripled, {588, 541, 497}};
// The zero's x of this table is scaled by 1366, not by its reference 1920: it
// is where the host expects the click (581.9 on a 1920-wide screen).
constexpr Layout kLayoutC{1920, 1080, 414, 736, 1366, 645, 57.363636, Column::kIndex, {807, 736, 664}};
constexpr Layout kLayoutD{1920, 1080, 491, 773, 1920, 562, 72.8181, Column::kIndex, {856, 772, 695}};

constexpr std::array<const char*, 4> kLayoutCasinos{"BCGame", "Shuffle", "Stake_com", "Coral"};
constexpr std::array<const char*, 5> kLayoutATables{"BCGame Roulette", "Immersive Roulette", "Roulette",
                                                    "Instant Roulette", "Ruleta en Espanol"};

template <std::size_t N>
bool equals_any(PyObject* value, const std::array<const char*, N>& texts) {
  for (const char* t : texts) {
    if (py::eq_text(value, t)) return true;
  }
  return false;
}

// The layout of the table, or null when none is known.
const Layout* layout_of(PyObject* casino, PyObject* table) {
  if (equals_any(casino, kLayoutCasinos)) {
    if (equals_any(table, kLayoutATables)) return &kLayoutA;
    if (py::contains(host::la_partage_tables(), table)) return &kLayoutB;
    if (py::eq_text(table, "Pragmatic Roulette Classic")) return &kLayoutC;
    return nullptr;
  }
  if (is_stake_us(casino) && py::eq_text(table, "StakeUs Roulette")) return &kLayoutD;
  return nullptr;
}

// The reference x of the column of `n`, whose remainder by 3 is `rest`.
Ref column_x(const Layout& layout, PyObject* n, long long rest) {
  Ref column;
  if (layout.column == Column::kTripled) {
    // n - (n mod 3); a last number is first taken back to the middle one.
    if (rest == 0) {
      const Ref previous = py::sub(n, 1);
      column = py::sub(previous, py::rem(previous, 3));
    } else {
      column = py::sub(n, py::rem(n, 3));
    }
  } else {
    column = py::floordiv(n, 3);
    if (rest == 0) column = py::sub(column, 1);
  }
  return py::add(py::integer(layout.column_x), py::mul(py::real(layout.column_step), column));
}

}  // namespace

Ref click_on_number(PyObject* casino, PyObject* table, PyObject* n) {
  const Layout* layout = layout_of(casino, table);
  if (layout == nullptr) return capi::none();

  const auto [screen_width, screen_height] = py::unpack2(host::screen_size());

  Ref x, y;
  long long x_divisor = layout->width;
  if (py::eq(n, 0)) {
    x = py::integer(layout->zero_x);
    y = py::integer(layout->zero_y);
    x_divisor = layout->zero_x_divisor;
  } else {
    int row = -1;
    for (const long long rest : {1LL, 2LL, 0LL}) {  // first, middle, last numbers
      if (py::eq(py::rem(n, 3), rest)) {
        row = rest == 0 ? 2 : static_cast<int>(rest - 1);
        x = column_x(*layout, n, rest);
        break;
      }
    }
    if (row < 0) return capi::none();  // not a whole number: no cell
    y = py::integer(layout->row_y[row]);
  }
  const Ref screen_x = py::truediv(py::mul(x, screen_width), x_divisor);
  const Ref screen_y = py::truediv(py::mul(y, screen_height), layout->height);
  host::click_at(screen_x.get(), screen_y.get());

  // Park the pointer in the middle of the screen.
  const Ref centre = capi::tuple_of(py::truediv(screen_width, 2), py::truediv(screen_height, 2));
  static constinit const capi::Name kPosition{"position"};
  capi::check_status(PyObject_SetAttr(host::mouse_controller().get(), kPosition.get(), centre.get()));
  return capi::none();
}

}  // namespace kestrel
