// Start-up: the typical run wherever the firmware places the image, and the
// relocation walk over crafted dynamic tables, in the shipped machine code.
#include <elf.h>

#include "test_support.h"

namespace bench {
namespace {

struct Dyn {
  int64_t tag;
  uint64_t val;
};
struct Rela {
  uint64_t offset, info;
  int64_t addend;
};

// A scratch image at base B = Machine::kScratch: the dynamic table at
// B + 0x100, words to patch from B + 0x1000, and the RELA table placed so
// that the byte count given ends exactly at the unmapped page.
struct Relocation {
  Machine m{image()};
  uint64_t base = Machine::kScratch;
  uint64_t rela_rva = 0;

  void rela(const std::vector<Rela> &entries, size_t entry_size, size_t table_bytes) {
    std::vector<uint8_t> bytes(table_bytes, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
      size_t at = i * entry_size;
      std::memcpy(bytes.data() + at, &entries[i], std::min(sizeof(Rela), table_bytes - at));
    }
    rela_rva = Machine::kScratchSize - table_bytes;
    m.write(base + rela_rva, bytes.data(), bytes.size());
  }
  void table(const std::vector<Dyn> &dynamic) {
    m.write(base + 0x100, dynamic.data(), dynamic.size() * sizeof(Dyn));
  }
  uint64_t walk(const std::vector<Dyn> &dynamic) {
    table(dynamic);
    return m.call("relocate_image", {base, base + 0x100});
  }
  std::vector<uint8_t> words() { return m.read(base + 0x1000, 0x100); }
};

TEST(Relocation, OwnTableWithoutRelaSucceedsAndWritesNothing) {
  Relocation t;
  // Canary bytes everywhere, so that a store of any value shows.
  std::vector<uint8_t> canary(Machine::kScratchSize, 0xA5);
  t.m.write(Machine::kScratch, canary.data(), canary.size());
  t.table({{DT_SYMBOLIC, 0}, {DT_HASH, 0x40B0}, {DT_STRTAB, 0x4000}, {DT_NULL, 0}});
  std::vector<uint8_t> before = t.m.read(Machine::kScratch, Machine::kScratchSize);
  EXPECT_EQ(t.m.call("relocate_image", {t.base, t.base + 0x100}), kSuccess);
  std::vector<uint8_t> after = t.m.read(Machine::kScratch, Machine::kScratchSize);
  // The walk stored nothing anywhere, its own table included.
  EXPECT_EQ(before, after);
  EXPECT_TRUE(t.m.violations().empty());
}

TEST(Relocation, StatusOfEachTagCombination) {
  struct Case {
    const char *name;
    std::vector<Dyn> tags;  // RELA values are RVAs of a valid, empty-of-work table
    uint64_t status;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"RELA without RELAENT", {{DT_RELA, 0x2000}, {DT_RELASZ, 24}}, kLoadError},
      {"RELAENT without RELA", {{DT_RELAENT, 24}, {DT_RELASZ, 24}}, kLoadError},
      {"RELA and RELAENT without RELASZ", {{DT_RELA, 0x2000}, {DT_RELAENT, 24}}, kSuccess},
      {"RELASZ alone", {{DT_RELASZ, 48}}, kSuccess},
      {"RELAENT of 0 counts as none", {{DT_RELA, 0x2000}, {DT_RELAENT, 0}}, kLoadError},
  };
  // clang-format on
  for (const Case &c : cases) {
    Relocation t;
    std::vector<Dyn> d = c.tags;
    d.push_back({DT_NULL, 0});
    EXPECT_EQ(t.walk(d), c.status) << c.name;
    EXPECT_EQ(t.words(), std::vector<uint8_t>(0x100, 0)) << c.name;
    EXPECT_TRUE(t.m.violations().empty()) << c.name;
  }
}

TEST(Relocation, RelativeEntriesPatchAtTheBaseOtherTypesAreSkippedButCounted) {
  struct Case {
    const char *name;
    std::vector<Rela> entries;
    size_t entry_size, table_bytes;
    uint64_t relasz;
    std::vector<std::pair<uint64_t, uint64_t>> expected;  // RVA of word, value - base
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"one relative", {{0x1000, R_AARCH64_RELATIVE, 0x1234}}, 24, 24, 24, {{0x1000, 0x1234}}},
      {"negative addend", {{0x1008, R_AARCH64_RELATIVE, -16}}, 24, 24, 24,
       {{0x1008, uint64_t(-16)}}},
      {"symbol index in the high half is ignored",
       {{0x1010, (7ULL << 32) | R_AARCH64_RELATIVE, 8}}, 24, 24, 24, {{0x1010, 8}}},
      {"other types skipped",
       {{0x1000, R_AARCH64_NONE, 1}, {0x1008, R_AARCH64_ABS64, 2}, {0x1010, R_AARCH64_RELATIVE, 3}},
       24, 72, 72, {{0x1010, 3}}},
      {"skipped entries count against the byte count",
       {{0x1000, R_AARCH64_NONE, 1}, {0x1008, R_AARCH64_ABS64, 2}, {0x1010, R_AARCH64_RELATIVE, 3}},
       24, 72, 48, {}},
      {"a larger entry size is the stride",
       {{0x1000, R_AARCH64_RELATIVE, 0x10}, {0x1008, R_AARCH64_RELATIVE, 0x20}}, 32, 64, 64,
       {{0x1000, 0x10}, {0x1008, 0x20}}},
      // The table ends at the unmapped page right after the count: reading a
      // third entry would fault.
      {"a tail shorter than an entry is left unread",
       {{0x1000, R_AARCH64_RELATIVE, 0x10}, {0x1008, R_AARCH64_RELATIVE, 0x20},
        {0x1010, R_AARCH64_RELATIVE, 0x30}},
       24, 2 * 24 + 10, 2 * 24 + 10, {{0x1000, 0x10}, {0x1008, 0x20}}},
      {"a negative byte count names no entries",
       {{0x1000, R_AARCH64_RELATIVE, 0x10}}, 24, 24, uint64_t(-24), {}},
  };
  // clang-format on
  for (const Case &c : cases) {
    Relocation t;
    t.rela(c.entries, c.entry_size, c.table_bytes);
    EXPECT_EQ(t.walk({{DT_RELA, t.rela_rva},
                      {DT_RELAENT, c.entry_size},
                      {DT_RELASZ, c.relasz},
                      {DT_NULL, 0}}),
              kSuccess)
        << c.name;
    for (const auto &v : t.m.violations()) ADD_FAILURE() << c.name << ": " << v;
    std::vector<uint8_t> want(0x100, 0);
    for (auto [rva, value] : c.expected) {
      uint64_t v = t.base + value;
      std::memcpy(want.data() + (rva - 0x1000), &v, 8);
    }
    EXPECT_EQ(t.words(), want) << c.name;
  }
}

TEST(Relocation, ALaterTagReplacesAnEarlierOne) {
  Relocation t;
  t.rela({{0x1000, R_AARCH64_RELATIVE, 0x44}}, 24, 24);
  // The first RELA points into the unmapped page and the first count at two
  // entries: both replaced, nothing of them is read.
  EXPECT_EQ(t.walk({{DT_RELA, Machine::kScratchSize + 0x100},
                    {DT_RELASZ, 48},
                    {DT_RELAENT, 8},
                    {DT_RELA, t.rela_rva},
                    {DT_RELASZ, 24},
                    {DT_RELAENT, 24},
                    {DT_NULL, 0}}),
            kSuccess);
  for (const auto &v : t.m.violations()) ADD_FAILURE() << v;
  EXPECT_EQ(t.m.read64(t.base + 0x1000), t.base + 0x44);
}

TEST(Relocation, ALoadErrorReachesTheFirmwareAndNothingRuns) {
  // The image's own dynamic table with its first tag turned into DT_RELA.
  Scenario sc;
  sc.image_override = image().file;
  put64(sc.image_override, symbol("_DYNAMIC"), DT_RELA);
  Result r = run(sc);
  EXPECT_TRUE(r.violations.empty()) << describe(r);
  EXPECT_EQ(r.returned, kLoadError);
  EXPECT_TRUE(r.console.empty());
  EXPECT_TRUE(r.exits.empty());
}

TEST(LoadAddress, TypicalRunIsTheSameWhereverTheImageIsPlaced) {
  for (uint64_t base : {0x40000000ULL, 0x48001000ULL, 0x23C000000ULL, 0x7FFF00000000ULL}) {
    Scenario sc;
    sc.load_address = base;
    Result r = run(sc);
    EXPECT_TRUE(r.violations.empty()) << hex(base) << "\n" << describe(r);
    EXPECT_EQ(r.console, typical_console()) << hex(base);
    ASSERT_EQ(r.exits.size(), 1u) << hex(base);
    EXPECT_EQ(r.exits[0].status, kSuccess);
  }
}

}  // namespace
}  // namespace bench
