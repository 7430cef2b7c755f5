#include "records.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace kestrel::odds {
namespace {

using Byte = std::uint8_t;

// Bytes read at a time.
constexpr std::size_t kChunk = std::size_t{1} << 20;

// A refusal of the record, thrown to the top of the reading.
struct Refused {
  RecordProblem problem;
};

[[noreturn]] void refuse(RecordFault fault, std::int64_t line, std::string text = {}) {
  throw Refused{{fault, line, std::move(text), {}, 0}};
}

bool is_continuation(Byte c) { return (c & 0xC0U) == 0x80U; }

std::int64_t characters(const Byte* p, std::size_t n) {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += is_continuation(p[i]) ? 0 : 1;
  return count;
}

// UTF-8 read byte by byte, judged as the interpreter's strict decoder judges it.
class Utf8 {
 public:
  // The decoder's reason for refusing `c` after what came before; null when it is fine.
  const char* take(Byte c) {
    if (left_ > 0) {
      if (c < low_ || c > high_) return "invalid continuation byte";
      --left_;
      low_ = 0x80;
      high_ = 0xBF;
      return nullptr;
    }
    if (c < 0x80) return nullptr;
    if (c < 0xC2 || c > 0xF4) return "invalid start byte";
    left_ = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    low_ = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    high_ = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    return nullptr;
  }
  // At the end of the data.
  const char* end() const { return left_ > 0 ? "unexpected end of data" : nullptr; }

 private:
  int left_ = 0;
  Byte low_ = 0x80;
  Byte high_ = 0xBF;
};

// The length of the whitespace character (as str.isspace() has it) that
// starts at `p`, or 0; the text is valid UTF-8.
std::size_t leading_space(const Byte* p, const Byte* end) {
  const Byte c = p[0];
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F)) return 1;
  const std::size_t n = static_cast<std::size_t>(end - p);
  if (c == 0xC2 && n >= 2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;
  if (n < 3) return 0;
  if (c == 0xE1 && p[1] == 0x9A && p[2] == 0x80) return 3;  // U+1680
  if (c == 0xE2 && p[1] == 0x80 && (p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF)) {
    return p[2] >= 0x80 ? 3 : 0;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && p[1] == 0x81 && p[2] == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && p[1] == 0x80 && p[2] == 0x80) return 3;  // U+3000
  return 0;
}

// The same for the character that ends at `end`.
std::size_t trailing_space(const Byte* begin, const Byte* end) {
  for (std::size_t n = 1; n <= 3 && static_cast<std::size_t>(end - begin) >= n; ++n) {
    const Byte* p = end - n;
    if (is_continuation(p[0])) continue;
    return leading_space(p, end) == n ? n : 0;
  }
  return 0;
}

std::pair<const Byte*, const Byte*> stripped(const Byte* p, const Byte* end) {
  while (p < end) {
    const std::size_t n = leading_space(p, end);
    if (n == 0) break;
    p += n;
  }
  while (end > p) {
    const std::size_t n = trailing_space(p, end);
    if (n == 0) break;
    end -= n;
  }
  return {p, end};
}

// The result a stripped text spells (digits only, leading zeros allowed), or -1.
int result_of(const Byte* p, const Byte* end) {
  if (p == end) return -1;
  int value = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    if (value > 36) return -1;
  }
  return value;
}

std::string text_of(const Byte* p, const Byte* end) { return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)}; }

// The file read chunk by chunk: the unread bytes are [begin, end) of the buffer.
class Chunks {
 public:
  Chunks(int fd, const Poll& poll, const std::function<void()>& interrupted)
      : fd_(fd), poll_(poll), interrupted_(interrupted), buffer_(2 * kChunk) {
    begin = end = buffer_.data();
    struct stat st {};
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = st.st_size;
    if (size_ > kLargestRecord) refuse(RecordFault::kTooLarge, 0);
  }

  Byte* begin = nullptr;
  Byte* end = nullptr;
  bool at_eof = false;

  // The size of a regular file when it was opened; -1 for any other.
  std::int64_t size() const { return size_; }

  // Keeps [keep, end) and reads more after it; false at the end of the file.
  bool more(const Byte* keep) {
    if (at_eof) return false;
    const std::size_t kept = static_cast<std::size_t>(end - keep);
    if (kept + kChunk > buffer_.size()) buffer_.resize(kept + kChunk);
    std::memmove(buffer_.data(), keep, kept);
    Byte* const base = buffer_.data();
    for (;;) {
      const ssize_t n = ::read(fd_, base + kept, kChunk);
      if (n > 0) {
        read_ += n;
        if (read_ > kLargestRecord) refuse(RecordFault::kTooLarge, 0);
        begin = base;
        end = base + kept + n;
        poll_(size_ > 0 ? static_cast<double>(read_) / static_cast<double>(size_) : 0.0);
        return true;
      }
      if (n == 0) break;
      if (errno == EINTR) {
        interrupted_();
        continue;
      }
      throw Refused{{RecordFault::kReadFailed, 0, {}, {}, errno}};
    }
    at_eof = true;
    begin = base;
    end = base + kept;
    // A regular file cut short while it was read ends early: refused
    // rather than taken for the whole record.
    struct stat st {};
    if (size_ >= 0 && (read_ < size_ || (fstat(fd_, &st) == 0 && st.st_size < size_))) {
      refuse(RecordFault::kTruncated, 0);
    }
    return false;
  }

  // Drops a byte-order mark at the start of the file.
  void skip_bom() {
    while (end - begin < 3 && more(begin)) {
    }
    if (end - begin >= 3 && begin[0] == 0xEF && begin[1] == 0xBB && begin[2] == 0xBF) begin += 3;
  }

 private:
  int fd_;
  const Poll& poll_;
  const std::function<void()>& interrupted_;
  std::vector<Byte> buffer_;
  std::int64_t size_ = -1;
  std::int64_t read_ = 0;
};

// Results kept, with blank lines held back until a result follows them:
// blank lines at the end of a record are no results, in its middle a fault.
class Kept {
 public:
  explicit Kept(std::vector<Byte>& out) : out_(out) {}
  void blank(std::int64_t line) {
    if (blank_ == 0) blank_ = line;
  }
  void result(int r) {
    check_no_blank();
    out_.push_back(static_cast<Byte>(r));
  }
  void check_no_blank() const {
    if (blank_ != 0) refuse(RecordFault::kEmptyLine, blank_);
  }

 private:
  std::vector<Byte>& out_;
  std::int64_t blank_ = 0;
};

// ---- One result a line -------------------------------------------------------------------

void check_length(const Byte* p, std::size_t n, std::int64_t line, const Kept& kept) {
  if (n > static_cast<std::size_t>(kLongestResult) && characters(p, n) > kLongestResult) {
    kept.check_no_blank();
    refuse(RecordFault::kTooLong, line);
  }
}

void take_line(const Byte* p, const Byte* end, bool terminated, std::int64_t line, Kept& kept) {
  const std::size_t n = static_cast<std::size_t>(end - p);
  // Most lines of a record: one digit or two.
  if (n == 1 && p[0] >= '0' && p[0] <= '9') {
    kept.result(p[0] - '0');
    return;
  }
  if (n == 2 && p[0] >= '0' && p[0] <= '3' && p[1] >= '0' && p[1] <= '9') {
    const int r = (p[0] - '0') * 10 + (p[1] - '0');
    if (r <= 36) {
      kept.result(r);
      return;
    }
  }
  check_length(p, n, line, kept);
  Utf8 utf8;
  for (const Byte* q = p; q < end; ++q) {
    if (const char* why = utf8.take(*q)) refuse(RecordFault::kNotText, line, why);
  }
  if (utf8.end() != nullptr) refuse(RecordFault::kNotText, line, terminated ? "invalid continuation byte" : utf8.end());
  const auto [s, e] = stripped(p, end);
  if (s == e) {
    kept.blank(line);
    return;
  }
  const int r = result_of(s, e);
  if (r < 0) {
    kept.check_no_blank();
    refuse(RecordFault::kNotAResult, line, text_of(s, e));
  }
  kept.result(r);
}

void read_lines(Chunks& in, Kept& kept) {
  std::int64_t line = 0;
  const Byte* scan = in.begin;  // where the search for the line's end goes on
  for (;;) {
    const Byte* p = scan;
    while (p < in.end && *p != '\n' && *p != '\r') ++p;
    if (p < in.end && !(*p == '\r' && p + 1 == in.end && !in.at_eof)) {
      take_line(in.begin, p, true, ++line, kept);
      in.begin = const_cast<Byte*>(p) + (*p == '\r' && p + 1 < in.end && p[1] == '\n' ? 2 : 1);
      scan = in.begin;
      continue;
    }
    check_length(in.begin, static_cast<std::size_t>(p - in.begin), line + 1, kept);
    const std::ptrdiff_t seen = p - in.begin;
    if (!in.more(in.begin)) {
      if (in.begin < in.end) take_line(in.begin, in.end, false, ++line, kept);
      return;
    }
    scan = in.begin + seen;
  }
}

// ---- A CSV column ---------------------------------------------------------------------------

// The csv module's reader over the default dialect (a comma, double quotes
// doubled within a quoted field, not strict), fed byte by byte: the
// physical lines as the text file gives them, each followed by its end.
class CsvColumn {
 public:
  CsvColumn(const RecordSource& source, Kept& kept) : source_(source), kept_(kept) {}

  void feed(Byte c) {
    if (cr_pending_) {
      cr_pending_ = false;
      if (c == '\n') {
        put(c);
        end_line();
        return;
      }
      end_line();
    }
    if (const char* why = utf8_.take(c)) refuse(RecordFault::kNotText, line_ + 1, why);
    line_open_ = true;
    if (c == '\r') {
      put(c);
      cr_pending_ = true;
      return;
    }
    put(c);
    if (c == '\n') end_line();
  }

  void finish() {
    if (const char* why = utf8_.end()) refuse(RecordFault::kNotText, line_ + 1, why);
    if (cr_pending_ || line_open_) end_line();
    if (state_ == State::kInQuotedField) {  // the end of the data within quotes
      save_field();
      row_done();
    }
  }

  bool has_header() const { return header_done_; }

 private:
  enum class State : std::uint8_t { kStartRecord, kStartField, kInField, kInQuotedField, kQuoteInQuoted, kEatCrnl };
  static constexpr int kEol = -1;

  void end_line() {
    ++line_;
    line_open_ = false;
    step(kEol);
    if (state_ == State::kStartRecord) row_done();
  }

  void put(Byte c) { step(c); }

  void step(int c) {
    const bool line_end = c == '\n' || c == '\r' || c == kEol;
    switch (state_) {
      case State::kStartRecord:
        if (c == kEol) break;
        if (c == '\n' || c == '\r') {
          state_ = State::kEatCrnl;
          break;
        }
        state_ = State::kStartField;
        [[fallthrough]];
      case State::kStartField:
        if (line_end) {
          save_field();
          state_ = c == kEol ? State::kStartRecord : State::kEatCrnl;
        } else if (c == '"') {
          state_ = State::kInQuotedField;
        } else if (c == ',') {
          save_field();
        } else {
          add(static_cast<Byte>(c));
          state_ = State::kInField;
        }
        break;
      case State::kInField:
        if (line_end) {
          save_field();
          state_ = c == kEol ? State::kStartRecord : State::kEatCrnl;
        } else if (c == ',') {
          save_field();
          state_ = State::kStartField;
        } else {
          add(static_cast<Byte>(c));
        }
        break;
      case State::kInQuotedField:
        if (c == kEol) break;
        if (c == '"') {
          state_ = State::kQuoteInQuoted;
        } else {
          add(static_cast<Byte>(c));
        }
        break;
      case State::kQuoteInQuoted:
        if (c == '"') {
          add('"');
          state_ = State::kInQuotedField;
        } else if (c == ',') {
          save_field();
          state_ = State::kStartField;
        } else if (line_end) {
          save_field();
          state_ = c == kEol ? State::kStartRecord : State::kEatCrnl;
        } else {
          add(static_cast<Byte>(c));
          state_ = State::kInField;
        }
        break;
      case State::kEatCrnl:
        if (c == kEol) state_ = State::kStartRecord;  // a line's bytes end with its end: nothing else comes here
        break;
    }
  }

  // A byte of the field being read; only the column's is kept (and the header's).
  void add(Byte c) {
    if (!is_continuation(c)) {
      if (field_chars_ >= source_.field_limit) refuse(RecordFault::kFieldTooLarge, line_ + 1);
      ++field_chars_;
      if (!header_done_ && ++header_chars_ > kLongestHeader) refuse(RecordFault::kHeaderTooLong, 1);
    }
    if (!header_done_ || fields_ == index_) {
      if (header_done_ && field_chars_ > kLongestResult) {
        kept_.check_no_blank();
        refuse(RecordFault::kTooLong, line_ + 1);
      }
      field_.push_back(static_cast<char>(c));
    }
  }

  void save_field() {
    if (!header_done_) {
      names_.push_back(std::move(field_));
    } else if (fields_ == index_) {
      value_ = std::move(field_);
      has_value_ = true;
    }
    field_.clear();
    field_chars_ = 0;
    ++fields_;
  }

  void row_done() {
    if (!header_done_) {
      header(fields_ == 0);
    } else if (fields_ == 0) {  // an empty line
      kept_.blank(line_);
    } else {
      const Byte* p = reinterpret_cast<const Byte*>(value_.data());
      const auto [s, e] = has_value_ ? stripped(p, p + value_.size()) : std::pair{p, p};
      if (s == e) {
        kept_.check_no_blank();
        refuse(RecordFault::kNoValue, line_);
      }
      const int r = result_of(s, e);
      if (r < 0) {
        kept_.check_no_blank();
        refuse(RecordFault::kNotAResult, line_, text_of(s, e));
      }
      kept_.result(r);
    }
    fields_ = 0;
    has_value_ = false;
    value_.clear();
  }

  void header(bool empty) {
    header_done_ = true;
    std::vector<std::string> names;
    if (!empty) {
      for (const std::string& name : names_) {
        const Byte* p = reinterpret_cast<const Byte*>(name.data());
        const auto [s, e] = stripped(p, p + name.size());
        names.push_back(text_of(s, e));
      }
    }
    names_.clear();
    bool numbers = !names.empty();
    for (const std::string& name : names) {
      const Byte* p = reinterpret_cast<const Byte*>(name.data());
      numbers = numbers && !name.empty() && std::all_of(p, p + name.size(), [](Byte c) { return c >= '0' && c <= '9'; });
    }
    const auto found = std::find(names.begin(), names.end(), *source_.column);
    if (numbers || found == names.end()) {
      throw Refused{{numbers ? RecordFault::kHeaderIsData : RecordFault::kNoColumn, 1, {}, std::move(names), 0}};
    }
    index_ = found - names.begin();
  }

  const RecordSource& source_;
  Kept& kept_;
  Utf8 utf8_;
  State state_ = State::kStartRecord;
  std::int64_t line_ = 0;  // lines ended so far
  bool line_open_ = false;
  bool cr_pending_ = false;
  bool header_done_ = false;
  std::int64_t header_chars_ = 0;
  std::vector<std::string> names_;
  std::ptrdiff_t index_ = 0;  // the column's
  std::ptrdiff_t fields_ = 0;  // of the row so far
  std::string field_;
  std::int64_t field_chars_ = 0;
  std::string value_;
  bool has_value_ = false;
};

void read_csv(Chunks& in, const RecordSource& source, Kept& kept) {
  CsvColumn csv(source, kept);
  do {
    for (const Byte* p = in.begin; p < in.end; ++p) csv.feed(*p);
    in.begin = in.end;
  } while (in.more(in.end));
  csv.finish();
}

}  // namespace

RecordRead read_results(const RecordSource& source, const Poll& poll, const std::function<void()>& interrupted) {
  RecordRead out;
  try {
    Chunks in(source.fd, poll, interrupted);
    // One result takes at least two bytes but for the last: room for all at once.
    if (in.size() > 0) out.results.reserve(static_cast<std::size_t>(in.size() / 2 + 1));
    Kept kept(out.results);
    in.skip_bom();
    if (source.column) {
      read_csv(in, source, kept);
    } else {
      read_lines(in, kept);
    }
    if (out.results.empty()) refuse(RecordFault::kNoResults, 0);
  } catch (Refused& refused) {
    out.results = {};
    out.problem = std::move(refused.problem);
  }
  return out;
}

}  // namespace kestrel::odds
