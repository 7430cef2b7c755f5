// What a copy of the page holds while the page is written in place, and what
// the page may hold meanwhile.
//
// A copy is one line of lengths and checksums, then the page's old bytes,
// then its new bytes:
//
//   kestrel page copy 2 <old length> <old checksum> <new length> <new checksum>\n<old><new>
//
// lengths in decimal, checksums in 16 lower-case hex digits. A copy is
// trusted only when it proves itself whole: a writer killed while making it
// leaves one that is empty or cut short, and the page is never touched before
// its copy is whole.
//
// The page is written in place from its first byte on, never cut first, and
// only then cut to the new length; so while it is written, and should its
// writer die, it holds the new bytes up to some offset and the old bytes
// from there on, or the start of that (torn). Putting the old bytes back
// first makes up the old length, then goes from the end to the start, so
// that the page stays torn all the way. A page that is neither old, new nor
// torn was changed by someone else, and no copy is ever written over it.
//
// Copies of the first kind (version 1, old bytes only) are still read, so
// that what an earlier release left is recognised; they cannot tell a torn
// page from a changed one, so they are never written back.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace installer::page_copy {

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

inline constexpr std::string_view kTag = "kestrel page copy 2 ";
inline constexpr std::string_view kFirstTag = "kestrel page copy 1 ";
static_assert(kTag.size() == kFirstTag.size());

inline std::string header(std::string_view old_text, std::string_view new_text) {
  std::string line{kTag};
  line += std::to_string(old_text.size()) + ' ' + hex16(checksum(old_text)) + ' ';
  line += std::to_string(new_text.size()) + ' ' + hex16(checksum(new_text)) + '\n';
  return line;
}

// The whole copy of `old_text` and `new_text`.
inline std::string copy_of(std::string_view old_text, std::string_view new_text) {
  std::string file = header(old_text, new_text);
  file += old_text;
  file += new_text;
  return file;
}

struct Copy {
  std::string_view old_text;
  std::string_view new_text;  // empty in a first-kind copy, which keeps only its figures
  std::uint64_t new_length = 0;
  std::uint64_t new_checksum = 0;
  bool first_kind = false;

  // Whether `page` is whole, old or new: then nothing is to be put back.
  constexpr bool page_is_whole(std::string_view page) const {
    return page == old_text || (page.size() == new_length && checksum(page) == new_checksum);
  }
};

// The copy in `file` when it is whole: its line complete and the bytes after
// it of the lengths and checksums it gives; else nothing.
constexpr std::optional<Copy> read(std::string_view file) {
  const bool first_kind = file.starts_with(kFirstTag);
  if (!first_kind && !file.starts_with(kTag)) return std::nullopt;
  file.remove_prefix(kTag.size());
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
  if (first_kind) {
    if (file.size() != *old_length || checksum(file) != *old_checksum) return std::nullopt;
    return Copy{file, {}, *new_length, *new_checksum, true};
  }
  if (*old_length > file.size() || file.size() - *old_length != *new_length) return std::nullopt;
  const std::string_view old_text = file.substr(0, *old_length);
  const std::string_view new_text = file.substr(*old_length);
  if (checksum(old_text) != *old_checksum || checksum(new_text) != *new_checksum) return std::nullopt;
  return Copy{old_text, new_text, *new_length, *new_checksum, false};
}

// Where `page` is torn between `old_text` and `new_text` (the start of the
// new bytes up to some offset and the old ones after it), the least such
// offset; else nothing. The old page is torn at 0, the new one at its length.
constexpr std::optional<std::size_t> tear(std::string_view page, std::string_view old_text,
                                          std::string_view new_text) {
  if (page.size() > old_text.size()) {
    // Past the old length, only new bytes: the page is the start of the new.
    if (new_text.starts_with(page)) return page.size();
    return std::nullopt;
  }
  // The old bytes hold from `from` on; the new ones must hold before it.
  std::size_t from = page.size();
  while (from > 0 && page[from - 1] == old_text[from - 1]) --from;
  if (from > new_text.size() || page.substr(0, from) != new_text.substr(0, from)) return std::nullopt;
  return from;
}

// The name of the page's own folder for copies kept in a cache (where the
// page's folder takes no new file): made of its real path, so that the next
// install finds them.
inline std::string folder_name(std::string_view real_path) { return hex16(checksum(real_path)); }

}  // namespace installer::page_copy
