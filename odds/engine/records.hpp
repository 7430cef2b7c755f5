// Reading a record file: one result 0..36 a line, or the results in one
// column of a CSV file (the first line its header), read from a file
// descriptor in chunks, in memory bounded by the results kept. Lines end as
// the interpreter's text files read them with newline='': at "\n", "\r" or
// "\r\n"; a line's text is stripped of the whitespace str.strip() strips;
// the CSV is read as the csv module's default dialect reads it. Nothing
// here calls into the interpreter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chain.hpp"

namespace kestrel::odds {

// The longest text a result may have: more digits than an int of the
// interpreter may be read from (its default limit), so that every line it
// could read as a number is judged as before; a longer line is refused at
// once, whatever follows it.
inline constexpr std::int64_t kLongestResult = 4300;
// The longest header of a CSV record, in characters.
inline constexpr std::int64_t kLongestHeader = std::int64_t{1} << 20;
// The largest record, in bytes (some 500 million results of a line each): a
// regular file past it is refused before it is read, a pipe or a terminal as
// soon as it passes it, so that a stream without end cannot run away with
// memory.
inline constexpr std::int64_t kLargestRecord = std::int64_t{1} << 30;

// Why a record is refused; the caller words it.
enum class RecordFault : std::uint8_t {
  kNotAResult,     // `text` is not a whole number 0 to 36
  kEmptyLine,      // a blank line with results after it
  kNoValue,        // a CSV row without a value in the column
  kTooLong,        // a line (or a value) longer than any result can be
  kHeaderTooLong,  // a CSV header longer than kLongestHeader
  kNoColumn,       // `names`: the header's names (stripped), none of them the column
  kHeaderIsData,   // `names`: a header of numbers only, a row of data
  kFieldTooLarge,  // a CSV field past the field limit
  kNotText,        // `text`: why the bytes are not UTF-8, as the interpreter's decoder says
  kTruncated,      // the file shrank while it was read
  kTooLarge,       // more than kLargestRecord bytes
  kNoResults,      // no results in the file
  kReadFailed,     // `error`: errno of a failed read
};

struct RecordProblem {
  RecordFault fault;
  std::int64_t line = 0;  // from 1; 0 for the file as a whole
  std::string text;       // the culprit's text, stripped (UTF-8), or the decoder's reason
  std::vector<std::string> names;
  int error = 0;
};

struct RecordRead {
  std::vector<std::uint8_t> results;
  std::optional<RecordProblem> problem;  // the results are empty when set
};

struct RecordSource {
  int fd = -1;
  std::optional<std::string> column;  // the CSV column's name (UTF-8); none for a result a line
  std::int64_t field_limit = 0;       // the CSV module's field limit, in characters
};

// `poll` is called after every chunk with the fraction read (0 when the size
// is unknown) and may throw to stop the reading; `interrupted` when a read
// was cut short by a signal, to take it at once.
RecordRead read_results(const RecordSource& source, const Poll& poll, const std::function<void()>& interrupted);

}  // namespace kestrel::odds
