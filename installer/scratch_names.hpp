// Names of the installer's scratch files beside a page. They are hidden and
// made of the page's name, a tag, the writer's process id, a random part and
// a suffix for what the file holds:
//
//   .index.html.kestrel-4711-k2x9_q0a.tmp   the new text, renamed over the page once whole
//   .index.html.kestrel-4711-k2x9_q0a.bak   the page's old bytes while it is written in place
//
// The random part is what the interpreter's mkstemp puts between a prefix and
// a suffix: lower-case letters, digits and '_'. Names are in the file
// system's encoding.
//
// A .bak is trusted only when it proves itself whole (kept_copy below): a
// writer killed while making it leaves one that is empty or cut short, and
// putting that back would destroy an intact page.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace installer::scratch {

enum class Kind {
  new_text,  // .tmp
  old_text,  // .bak
};

inline constexpr std::string_view kTag = ".kestrel-";
// Process ids are positive and fit 31 bits on every system the host runs on.
inline constexpr long long kMaxProcessId = 2147483647;

constexpr std::string_view suffix(Kind kind) { return kind == Kind::new_text ? ".tmp" : ".bak"; }

// Everything before the random part, for the page `page` (a file name) and
// the writer `pid`.
inline std::string prefix(std::string_view page, long long pid) {
  std::string name{"."};
  name += page;
  name += kTag;
  name += std::to_string(pid);
  name += '-';
  return name;
}

struct Owner {
  long long pid;
  Kind kind;
};

// The writer and content of the file `entry` when that is a scratch file of
// the page `page`, else nothing.
constexpr std::optional<Owner> parse(std::string_view entry, std::string_view page) {
  const auto take = [&entry](std::string_view part) {
    if (!entry.starts_with(part)) return false;
    entry.remove_prefix(part.size());
    return true;
  };
  if (!take(".") || !take(page) || !take(kTag)) return std::nullopt;

  // Decimal, no leading zero, at most ten digits before the range check.
  std::size_t digits = 0;
  long long pid = 0;
  while (digits < entry.size() && digits <= 10 && entry[digits] >= '0' && entry[digits] <= '9') {
    pid = pid * 10 + (entry[digits] - '0');
    ++digits;
  }
  if (digits == 0 || entry[0] == '0' || pid > kMaxProcessId) return std::nullopt;
  entry.remove_prefix(digits);
  if (!take("-")) return std::nullopt;

  for (const Kind kind : {Kind::new_text, Kind::old_text}) {
    if (!entry.ends_with(suffix(kind))) continue;
    const std::string_view random = entry.substr(0, entry.size() - suffix(kind).size());
    if (random.empty()) return std::nullopt;
    for (const char c : random) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
    }
    return Owner{pid, kind};
  }
  return std::nullopt;
}

// ---- What a .bak holds ---------------------------------------------------------------------

// FNV-1a, 64 bits: it tells a whole file from one cut short or torn, not a
// forgery from the real thing.
constexpr std::uint64_t checksum(std::string_view bytes) {
  std::uint64_t sum = 14695981039346656037ULL;
  for (const char c : bytes) {
    sum ^= static_cast<unsigned char>(c);
    sum *= 1099511628211ULL;
  }
  return sum;
}

// 16 lower-case hex digits.
inline std::string hex16(std::uint64_t value) {
  std::string digits(16, '0');
  for (std::size_t i = 16; i-- > 0; value >>= 4) digits[i] = "0123456789abcdef"[value & 0xf];
  return digits;
}

// One line, then the page's old bytes:
//
//   kestrel page copy 1 <old length> <old checksum> <new length> <new checksum>\n
//
// lengths in decimal, checksums in 16 lower-case hex digits. The new text's
// figures tell a page that was written whole from one cut short.
inline constexpr std::string_view kCopyTag = "kestrel page copy 1 ";

inline std::string copy_header(std::string_view old_text, std::string_view new_text) {
  std::string header{kCopyTag};
  header += std::to_string(old_text.size()) + ' ' + hex16(checksum(old_text)) + ' ';
  header += std::to_string(new_text.size()) + ' ' + hex16(checksum(new_text)) + '\n';
  return header;
}

struct KeptCopy {
  std::string_view old_text;
  std::uint64_t new_length;
  std::uint64_t new_checksum;

  // Whether `page` is whole, old or new: then nothing is to be put back.
  constexpr bool page_is_whole(std::string_view page) const {
    return page == old_text || (page.size() == new_length && checksum(page) == new_checksum);
  }
};

// The copy in `file` (a .bak's bytes) when it is whole: its header complete
// and the old bytes after it of the length and checksum it gives; else
// nothing.
constexpr std::optional<KeptCopy> kept_copy(std::string_view file) {
  if (!file.starts_with(kCopyTag)) return std::nullopt;
  file.remove_prefix(kCopyTag.size());
  const auto number = [&file](int base, char end, std::size_t max_digits) -> std::optional<std::uint64_t> {
    const std::size_t stop = file.find(end);
    if (stop == 0 || stop == std::string_view::npos || stop > max_digits) return std::nullopt;
    std::uint64_t value = 0;
    const auto [last, error] = std::from_chars(file.data(), file.data() + stop, value, base);
    if (error != std::errc{} || last != file.data() + stop) return std::nullopt;
    file.remove_prefix(stop + 1);
    return value;
  };
  const auto old_length = number(10, ' ', 19);
  const auto old_checksum = number(16, ' ', 16);
  const auto new_length = number(10, ' ', 19);
  const auto new_checksum = number(16, '\n', 16);
  if (!old_length || !old_checksum || !new_length || !new_checksum) return std::nullopt;
  if (file.size() != *old_length || checksum(file) != *old_checksum) return std::nullopt;
  return KeptCopy{file, *new_length, *new_checksum};
}

// The name of the page's own folder for copies kept away from it (where the
// page's folder takes no new file): made of its real path, so that the next
// run finds them.
inline std::string copy_folder_name(std::string_view real_path) { return hex16(checksum(real_path)); }

}  // namespace installer::scratch
