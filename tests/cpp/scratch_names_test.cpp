// The names of the installer's scratch files: what it makes is what it
// recognises, and nothing else is taken for one of its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "installer/page_copy.hpp"
#include "installer/scratch_names.hpp"

namespace {

namespace page_copy = installer::page_copy;
using installer::scratch::copy_prefix;
using installer::scratch::Kind;
using installer::scratch::parse;
using installer::scratch::prefix;
using installer::scratch::suffix;

TEST(ScratchNames, WhatIsMadeIsRecognised) {
  for (const std::string_view page : {"index.html", "a", ".hidden", "two.kestrel-1-x.tmp", "caf\xc3\xa9.html"}) {
    for (const long long pid : {1LL, 7LL, 4711LL, 2147483647LL}) {
      for (const Kind kind : {Kind::new_text, Kind::first_copy}) {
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
  EXPECT_EQ(prefix("index.html", 4711), ".index.html.kestrel-4711-");
  EXPECT_EQ(copy_prefix("index.html"), ".index.html.kestrel-copy-");
  EXPECT_EQ(suffix(Kind::new_text), ".tmp");
  EXPECT_EQ(suffix(Kind::first_copy), ".bak");
  EXPECT_EQ(suffix(Kind::copy), ".bak");
}

// A copy names no writer; a set-aside copy is no longer the installer's.
TEST(ScratchNames, CopiesAreKnownByTheirTag) {
  for (const std::string_view page : {"index.html", "two.kestrel-copy-x.bak"}) {
    const auto owner = parse(copy_prefix(page) + "k2x9_q0a.bak", page);
    ASSERT_TRUE(owner.has_value()) << page;
    EXPECT_EQ(owner->kind, Kind::copy);
    EXPECT_EQ(owner->pid, 0);
  }
  for (const std::string_view entry :
       {".index.html.kestrel-copy-k2x9.set-aside", ".index.html.kestrel-copy-.bak", ".index.html.kestrel-copy-a.tmp",
        ".index.html.kestrel-copy-A.bak", ".index.html.kestrel-copyk2x9.bak"}) {
    EXPECT_FALSE(parse(entry, "index.html").has_value()) << entry;
  }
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
  const std::string page{"p\xff\x00q", 4};
  const std::string name = prefix(page, 5) + "z" + std::string(suffix(Kind::first_copy));
  ASSERT_TRUE(parse(name, page).has_value());
  EXPECT_FALSE(parse(name, std::string_view{"p\xff"}).has_value());
}

// ---- What a copy holds ------------------------------------------------------------------

// FNV-1a's published check values: the checksum is the one a copy is judged by.
TEST(PageCopies, ChecksumIsFnv1a64) {
  EXPECT_EQ(page_copy::checksum(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(page_copy::checksum("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(page_copy::checksum("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(page_copy::folder_name("foobar"), "85944171f73967e8");
}

TEST(PageCopies, AWholeCopyGivesBackBothTexts) {
  for (const std::string& old : {std::string{}, std::string{"a\nANCHOR\n"}, std::string{"\0\xff\n", 3}}) {
    const std::string fresh = old + "NEW\n";
    const std::string file = page_copy::copy_of(old, fresh);
    const auto copy = page_copy::read(file);
    ASSERT_TRUE(copy.has_value()) << file;
    EXPECT_EQ(copy->old_text, old);
    EXPECT_EQ(copy->new_text, fresh);
    EXPECT_FALSE(copy->first_kind);
    EXPECT_TRUE(copy->page_is_whole(old));
    EXPECT_TRUE(copy->page_is_whole(fresh));
    EXPECT_FALSE(copy->page_is_whole(fresh.substr(0, fresh.size() - 1)));
  }
  EXPECT_EQ(page_copy::copy_of("ab", ""), "kestrel page copy 2 2 089c4407b545986a 0 cbf29ce484222325\nab");
}

// A writer killed while making the copy leaves any prefix of it, or a file
// whose tail the system never wrote: none of them is whole.
TEST(PageCopies, EveryCopyCutShortOrTornIsRefused) {
  const std::string old{"<html>\n<option>\n</html>\n"};
  const std::string file = page_copy::copy_of(old, old + "x");
  for (std::size_t size = 0; size < file.size(); ++size) {
    EXPECT_FALSE(page_copy::read(std::string_view{file}.substr(0, size)).has_value()) << size;
  }
  for (std::size_t at = 0; at < file.size(); ++at) {
    std::string torn = file;
    torn[at] = torn[at] == '\0' ? '\1' : '\0';
    EXPECT_FALSE(page_copy::read(torn).has_value()) << at;
  }
  EXPECT_FALSE(page_copy::read(file + "x").has_value());
  EXPECT_TRUE(page_copy::read(file).has_value());
}

TEST(PageCopies, OnlyItsOwnHeader) {
  for (const std::string_view file : {
           "", "\n", "kestrel page copy 2 \n", "kestrel page copy 3 0 cbf29ce484222325 0 cbf29ce484222325\n",
           "kestrel page copy 2 0 cbf29ce484222325 0 cbf29ce484222325", "kestrel page copy 2 +0 cbf29ce484222325 0 0\n",
           "kestrel page copy 2 -0 cbf29ce484222325 0 0\n", "kestrel page copy 2 0  cbf29ce484222325 0 0\n",
           "kestrel page copy 2 0 cbf29ce484222325x 0 0\n", "kestrel page copy 2 0 1cbf29ce484222325 0 0\n",
           "kestrel page copy 2 99999999999999999999 cbf29ce484222325 0 0\n",
           "kestrel page copy 2 1 cbf29ce484222325 0 cbf29ce484222325\n"}) {
    EXPECT_FALSE(page_copy::read(file).has_value()) << file;
  }
  EXPECT_TRUE(page_copy::read("kestrel page copy 2 0 cbf29ce484222325 0 cbf29ce484222325\n").has_value());
}

// An earlier release's copies: old bytes and the new page's figures only.
TEST(PageCopies, FirstKindCopiesAreReadButKnowNoNewBytes) {
  const std::string old{"a\nb\n"};
  const std::string fresh = old + "NEW\n";
  const std::string file = std::string{"kestrel page copy 1 "} + std::to_string(old.size()) + ' ' +
                           page_copy::hex16(page_copy::checksum(old)) + ' ' + std::to_string(fresh.size()) + ' ' +
                           page_copy::hex16(page_copy::checksum(fresh)) + '\n' + old;
  const auto copy = page_copy::read(file);
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(copy->first_kind);
  EXPECT_EQ(copy->old_text, old);
  EXPECT_TRUE(copy->page_is_whole(fresh));
  EXPECT_FALSE(page_copy::read(file.substr(0, file.size() - 1)).has_value());
}

// Every state an in-place write (new bytes from the start, then the cut) or
// a write-back (the old length made up, then the old bytes end-first) goes
// through, and the start of each, is torn at the offset it reached; what no
// such write makes is not.
TEST(PageCopies, TheStatesOfAnInPlaceWriteAreTorn) {
  const std::string old{"<p>\nANCHOR\nrest of the old page\n"};
  for (const std::string& fresh : {std::string{"<p>\nANCHOR\nNEW\nrest of the old page\n"}, std::string{"<p>\n"},
                                   std::string{"zzzz"}, old}) {
    for (std::size_t k = 0; k <= fresh.size(); ++k) {
      std::string whole = fresh.substr(0, k);
      if (k < old.size()) whole += old.substr(k);
      for (std::size_t cut = std::min(k, old.size()); cut <= whole.size(); ++cut) {
        const std::string page = whole.substr(0, cut);
        const auto at = page_copy::tear(page, old, fresh);
        ASSERT_TRUE(at.has_value()) << fresh << " " << k << " " << cut;
        EXPECT_LE(*at, k);
        // From the least offset the page is the start of the same mixture.
        std::string again = fresh.substr(0, *at);
        if (*at < old.size()) again += old.substr(*at);
        EXPECT_EQ(again.substr(0, page.size()), page);
      }
    }
  }
  const std::string fresh{"<p>\nANCHOR\nNEW\nrest of the old page\n"};
  EXPECT_EQ(page_copy::tear(old, old, fresh), 0U);
  EXPECT_EQ(page_copy::tear(fresh, old, fresh), fresh.size());
  EXPECT_EQ(page_copy::tear("", old, fresh), 0U);
  for (const std::string& changed :
       {std::string{"<p>\nANCHOR\nrest of the old page\nmore\n"}, std::string{"<p>\nEDITED\nrest of the old page\n"},
        std::string{"X"} + old.substr(1), fresh + "x", std::string{"<p>\nANCHOR\nNEW\nXest"}}) {
    EXPECT_FALSE(page_copy::tear(changed, old, fresh).has_value()) << changed;
  }
}

}  // namespace
