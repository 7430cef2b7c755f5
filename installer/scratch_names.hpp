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
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace installer::scratch
