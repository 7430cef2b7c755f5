// The names of the installer's scratch files: what it makes is what it
// recognises, and nothing else is taken for one of its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "installer/scratch_names.hpp"

namespace {

using installer::scratch::checksum;
using installer::scratch::copy_folder_name;
using installer::scratch::copy_header;
using installer::scratch::Kind;
using installer::scratch::kept_copy;
using installer::scratch::parse;
using installer::scratch::prefix;
using installer::scratch::suffix;

TEST(ScratchNames, WhatIsMadeIsRecognised) {
  // One page name itself looks like the tail of a scratch file, so a parse that took the first tag
  // it met, without regard to the page, would read the wrong pid.
  for (const std::string_view page : {"index.html", "a", ".hidden", "two.kestrel-1-x.tmp", "caf\xc3\xa9.html"}) {
    for (const long long pid : {1LL, 7LL, 4711LL, 2147483647LL}) {
      for (const Kind kind : {Kind::new_text, Kind::old_text}) {
        // mkstemp's random part: lower-case letters, digits and '_'.
        const std::string name = prefix(page, pid) + "k2x9_q0a" + std::string(suffix(kind));
        const auto owner = parse(name, page);
        ASSERT_TRUE(owner.has_value()) << name;
        EXPECT_EQ(owner->pid, pid) << name;
        EXPECT_EQ(owner->kind, kind) << name;
      }
    }
  }
}

TEST(ScratchNames, TheNameStartsHiddenWithThePageAndTheTag) {
  // With a random part and a suffix added, a full name reads
  // .index.html.kestrel-4711-k2x9_q0a.tmp; the pid ends at the dash.
  EXPECT_EQ(prefix("index.html", 4711), ".index.html.kestrel-4711-");
  EXPECT_EQ(suffix(Kind::new_text), ".tmp");
  EXPECT_EQ(suffix(Kind::old_text), ".bak");
}

struct Case {
  std::string_view entry;
  std::optional<long long> pid;  // nothing: not a scratch file of index.html
};

// A pid has one accepted spelling: decimal digits without sign or leading zero, from 1 to
// 2147483647, the largest signed 32-bit value. One more is refused, and so is a number too long
// for 64 bits, which must not wrap round to a valid pid.
constexpr Case kCases[] = {
    {".index.html.kestrel-12-abc.tmp", 12},
    {".index.html.kestrel-12-_.bak", 12},
    {".index.html.kestrel-12-0.tmp", 12},
    {".index.html.kestrel-12-abc.tmp.tmp", std::nullopt},  // random part holds a '.'
    {".index.html.kestrel-12-abc.TMP", std::nullopt},
    {".index.html.kestrel-12-ABC.tmp", std::nullopt},
    {".index.html.kestrel-12-a-c.tmp", std::nullopt},
    {".index.html.kestrel-12-.tmp", std::nullopt},
    {".index.html.kestrel-12-abc", std::nullopt},
    {".index.html.kestrel-12-abc.tmp~", std::nullopt},
    {".index.html.kestrel-12abc.tmp", std::nullopt},
    {".index.html.kestrel--abc.tmp", std::nullopt},
    {".index.html.kestrel-0-abc.tmp", std::nullopt},
    {".index.html.kestrel-012-abc.tmp", std::nullopt},
    {".index.html.kestrel-+12-abc.tmp", std::nullopt},
    {".index.html.kestrel--12-abc.tmp", std::nullopt},
    {".index.html.kestrel-2147483647-abc.tmp", 2147483647},
    {".index.html.kestrel-2147483648-abc.tmp", std::nullopt},
    {".index.html.kestrel-99999999999999999999999-abc.tmp", std::nullopt},
    {".index.html.kestrel-", std::nullopt},
    {"index.html.kestrel-12-abc.tmp", std::nullopt},
    {"..index.html.kestrel-12-abc.tmp", std::nullopt},
    {".index.htm.kestrel-12-abc.tmp", std::nullopt},
    {".index.html.x.kestrel-12-abc.tmp", std::nullopt},
    {".index.html.KESTREL-12-abc.tmp", std::nullopt},
    {".other.html.kestrel-12-abc.tmp", std::nullopt},
    {"", std::nullopt},
    {".", std::nullopt},
};

TEST(ScratchNames, OnlyItsOwnPatternForThisPage) {
  for (const Case& c : kCases) {
    const auto owner = parse(c.entry, "index.html");
    ASSERT_EQ(owner.has_value(), c.pid.has_value()) << c.entry;
    // The assertion above has ended the test if only one side holds a value, so an owner here
    // means c.pid can be dereferenced.
    if (owner) {
      EXPECT_EQ(owner->pid, *c.pid) << c.entry;
    }
  }
}

// The parse works on any bytes: names that are not text in any encoding too.
TEST(ScratchNames, NamesAreBytes) {
  // The explicit length keeps the zero byte and the q after it; built from the bare literal, the
  // string would stop at two bytes.
  const std::string page{"p\xff\x00q", 4};
  const std::string name = prefix(page, 5) + "z" + std::string(suffix(Kind::old_text));
  ASSERT_TRUE(parse(name, page).has_value());
  // The page cut at its zero byte is a different page: a comparison that stopped at the zero would
  // wrongly accept it.
  EXPECT_FALSE(parse(name, std::string_view{"p\xff"}).has_value());
}

// ---- What a .bak holds ------------------------------------------------------------------

// FNV-1a's published check values: the checksum is the one a copy is judged by.
TEST(KeptCopies, ChecksumIsFnv1a64) {
  EXPECT_EQ(checksum(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(checksum("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(checksum("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(copy_folder_name("foobar"), "85944171f73967e8");
}

TEST(KeptCopies, AWholeCopyGivesBackItsOldBytesAndKnowsTheNewPage) {
  for (const std::string& old : {std::string{}, std::string{"a\nANCHOR\n"}, std::string{"\0\xff\n", 3}}) {
    const std::string fresh = old + "NEW\n";
    // The copy stores only the old bytes after its header; of the new page it keeps just the
    // length and checksum, which is enough for page_is_whole to recognise it.
    const std::string file = copy_header(old, fresh) + old;
    const auto copy = kept_copy(file);
    ASSERT_TRUE(copy.has_value()) << file;
    EXPECT_EQ(copy->old_text, old);
    EXPECT_TRUE(copy->page_is_whole(old));
    EXPECT_TRUE(copy->page_is_whole(fresh));
    // Neither text matches a page that is partly written: with an empty old text, this is NEW
    // without its newline, 3 bytes where 0 or 4 are expected.
    EXPECT_FALSE(copy->page_is_whole(fresh.substr(0, fresh.size() - 1)));
    EXPECT_FALSE(copy->page_is_whole(old + "x"));
  }
  // The fields are the format number, then length and checksum of the old text, then the same for
  // the new. Here they are 2 bytes and 0 bytes, and the checksum keeps its leading zero to fill 16
  // digits.
  EXPECT_EQ(copy_header("ab", ""), "kestrel page copy 1 2 089c4407b545986a 0 cbf29ce484222325\n");
}

// A writer killed while making the copy leaves any prefix of it, or a file
// whose tail the system never wrote: none of them is whole.
TEST(KeptCopies, EveryCopyCutShortOrTornIsRefused) {
  const std::string old{"<html>\n<option>\n</html>\n"};
  const std::string file = copy_header(old, old + "x") + old;
  // Size 0 is included and the full length left out, so the cuts fall in the header as well as in
  // the old text.
  for (std::size_t size = 0; size < file.size(); ++size) {
    EXPECT_FALSE(kept_copy(std::string_view{file}.substr(0, size)).has_value()) << size;
  }
  for (std::size_t at = 0; at < file.size(); ++at) {
    std::string torn = file;
    // The replacement differs from the byte it replaces, even for a zero byte, so each round
    // really damages the file. In the old text the checksum has to notice, as the length still
    // fits.
    torn[at] = torn[at] == '\0' ? '\1' : '\0';
    EXPECT_FALSE(kept_copy(torn).has_value()) << at;
  }
  EXPECT_FALSE(kept_copy(file + "x").has_value());
  // The undamaged file passes, which shows that the refusals above come from the damage and not
  // from the way the file was built.
  EXPECT_TRUE(kept_copy(file).has_value());
}

TEST(KeptCopies, OnlyItsOwnHeader) {
  // Near misses of a valid header: missing fields or newline, another format number, signs, a
  // doubled space, a stray character after the checksum, 17 hex digits, and a length beyond 64
  // bits.
  for (const std::string_view file : {
           "", "\n", "kestrel page copy 1 \n", "kestrel page copy 2 0 cbf29ce484222325 0 cbf29ce484222325\n",
           "kestrel page copy 1 0 cbf29ce484222325 0 cbf29ce484222325", "kestrel page copy 1 +0 cbf29ce484222325 0 0\n",
           "kestrel page copy 1 -0 cbf29ce484222325 0 0\n", "kestrel page copy 1 0  cbf29ce484222325 0 0\n",
           "kestrel page copy 1 0 cbf29ce484222325x 0 0\n", "kestrel page copy 1 0 1cbf29ce484222325 0 0\n",
           "kestrel page copy 1 99999999999999999999 cbf29ce484222325 0 0\n"}) {
    EXPECT_FALSE(kept_copy(file).has_value()) << file;
  }
  // A bare 0 is accepted as the new page's checksum, so the refused headers above that end in 0 0
  // fail for their earlier fields.
  EXPECT_TRUE(kept_copy("kestrel page copy 1 0 cbf29ce484222325 0 0\n").has_value());
}

}  // namespace
