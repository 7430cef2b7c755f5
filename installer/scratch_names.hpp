// Names of the installer's scratch files beside a page (or in its folder of
// a cache). They are hidden and made of the page's name, a tag, the writer's
// process id or "copy", a random part and a suffix for what the file holds:
//
//   .index.html.kestrel-4711-k2x9_q0a.tmp     the new text, renamed over the page once whole
//   .index.html.kestrel-copy-k2x9_q0a.bak     a copy of the page while it is written in place
//   .index.html.kestrel-copy-k2x9_q0a.set-aside   a copy that was not written back (kept for the user)
//   .index.html.kestrel-4711-k2x9_q0a.bak     a copy as an earlier release made it
//
// A copy names no process: its writer holds a lock on it for as long as it
// lives, which no reused process id can fake. The random part is what the
// interpreter's mkstemp puts between a prefix and a suffix: lower-case
// letters, digits and '_'. Names are in the file system's encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace installer::scratch {

enum class Kind {
  new_text,    // .tmp
  first_copy,  // .bak of an earlier release, named after its writer
  copy,        // .bak, its writer known by its lock
};

inline constexpr std::string_view kTag = ".kestrel-";
inline constexpr std::string_view kCopy = "copy-";
inline constexpr std::string_view kSetAside = ".set-aside";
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

// Everything before the random part of a copy of the page `page`.
inline std::string copy_prefix(std::string_view page) {
  std::string name{"."};
  name += page;
  name += kTag;
  name += kCopy;
  return name;
}

struct Owner {
  long long pid;  // 0 for a copy, whose writer is known by its lock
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
  const auto random_part = [](std::string_view random) {
    if (random.empty()) return false;
    for (const char c : random) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
  };
  if (take(kCopy)) {
    if (!entry.ends_with(suffix(Kind::copy))) return std::nullopt;
    if (!random_part(entry.substr(0, entry.size() - suffix(Kind::copy).size()))) return std::nullopt;
    return Owner{0, Kind::copy};
  }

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

  for (const Kind kind : {Kind::new_text, Kind::first_copy}) {
    if (!entry.ends_with(suffix(kind))) continue;
    if (!random_part(entry.substr(0, entry.size() - suffix(kind).size()))) return std::nullopt;
    return Owner{pid, kind};
  }
  return std::nullopt;
}

}  // namespace installer::scratch
