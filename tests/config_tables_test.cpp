// The configuration-table lines for tables of every shape, run as shipped.
#include "test_support.h"

namespace bench {
namespace {

const std::u16string kDtb = u"Have device tree\r\n";
const std::u16string kAcpi = u"Have ACPI 2.0 table\r\n";
const std::u16string kSmbios = u"Have SMBIOS table\r\n";

Guid off_by_one(Guid g, int byte) {
  g[byte] ^= 0x80;
  return g;
}

// The console entries between the revision line and the load options.
std::vector<std::u16string> table_lines(const Result &r) {
  std::vector<std::u16string> lines;
  for (size_t i = 4; i < r.console.size() && r.console[i] != u"Load options: "; ++i)
    lines.push_back(r.console[i]);
  return lines;
}

TEST(ConfigurationTables, LinesFollowTheFirmwaresOrder) {
  struct Case {
    const char *name;
    std::vector<Guid> tables;
    std::vector<std::u16string> lines;
  };
  std::vector<Guid> mixed;
  std::vector<std::u16string> mixed_lines;
  for (int i = 0; i < 40; ++i) {
    const Guid *all[] = {&kSmbios3TableGuid, &kDtbTableGuid,    &kAcpi10TableGuid,
                         &kAcpi20TableGuid,  &kLoadedImageGuid, &kSmbiosTableGuid};
    mixed.push_back(*all[(i * 7) % 6]);
    if (mixed.back() == kDtbTableGuid) mixed_lines.push_back(kDtb);
    if (mixed.back() == kAcpi20TableGuid) mixed_lines.push_back(kAcpi);
    if (mixed.back() == kSmbiosTableGuid) mixed_lines.push_back(kSmbios);
  }
  // clang-format off
  const std::vector<Case> cases = {
      {"no entries", {}, {}},
      {"ACPI 2.0 then SMBIOS", {kAcpi20TableGuid, kSmbiosTableGuid}, {kAcpi, kSmbios}},
      {"SMBIOS then ACPI 2.0", {kSmbiosTableGuid, kAcpi20TableGuid}, {kSmbios, kAcpi}},
      {"a GUID twice", {kAcpi20TableGuid, kSmbiosTableGuid, kAcpi20TableGuid},
       {kAcpi, kSmbios, kAcpi}},
      {"device tree only", {kDtbTableGuid}, {kDtb}},
      {"all three, reversed", {kSmbiosTableGuid, kAcpi20TableGuid, kDtbTableGuid},
       {kSmbios, kAcpi, kDtb}},
      {"ACPI 1.0 and SMBIOS 3.x are not reported", {kAcpi10TableGuid, kSmbios3TableGuid}, {}},
      {"a long mixed table", mixed, mixed_lines},
  };
  // clang-format on
  for (const Case &c : cases) {
    Scenario sc;
    sc.configuration_tables = c.tables;
    Result r = run(sc);
    EXPECT_TRUE(r.violations.empty()) << c.name << "\n" << describe(r);
    EXPECT_EQ(table_lines(r), c.lines) << c.name;
    EXPECT_EQ(r.status(), kSuccess) << c.name;
  }
}

TEST(ConfigurationTables, AGuidOneByteOffMatchesNothing) {
  for (const Guid &g : {kDtbTableGuid, kAcpi20TableGuid, kSmbiosTableGuid}) {
    for (int byte : {0, 3, 4, 7, 8, 15}) {
      Scenario sc;
      sc.configuration_tables = {off_by_one(g, byte)};
      Result r = run(sc);
      EXPECT_TRUE(r.violations.empty()) << describe(r);
      EXPECT_TRUE(table_lines(r).empty()) << "byte " << byte;
    }
  }
}

TEST(ConfigurationTables, TheCountIsComparedUnsigned) {
  // With the top bit set, a signed compare would see a negative count and
  // read nothing; the unsigned compare walks on until the table's memory
  // ends. The fake firmware's records end at 0x10010000, where it faults.
  Scenario sc;
  sc.configuration_tables = {kAcpi20TableGuid};
  sc.number_of_table_entries = 0x8000000000000001ULL;
  Result r = run(sc);
  ASSERT_EQ(r.violations.size(), 1u) << describe(r);
  EXPECT_EQ(r.violations[0].find("read of unmapped memory 0x10010000"), 0u) << r.violations[0];
  EXPECT_EQ(table_lines(r), std::vector<std::u16string>{kAcpi});
}

}  // namespace
}  // namespace bench
