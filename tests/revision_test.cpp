// format_decimal and the revision line, run as shipped.
#include <random>

#include "test_support.h"

namespace bench {
namespace {

// The routine takes the address of this slot, not the cursor itself, and moves the cursor by
// writing the slot back.
constexpr uint64_t kSlot = Machine::kScratch;            // the CHAR16 *cursor
constexpr uint64_t kBuffer = Machine::kScratch + 0x100;  // the text, canaries around
// Neither zero nor a digit, so an untouched unit cannot pass for output or for the NUL.
constexpr char16_t kCanaryUnit = 0xA5A5;

struct Formatted {
  std::u16string digits;
  uint64_t cursor;
  std::vector<char16_t> units;  // the buffer after the call
};

// Formats value at kBuffer + 2 * start in a buffer of canary units.
Formatted format(Machine &m, uint32_t value, size_t start = 0) {
  // 32 units, or 64 bytes, leave ample room: the longest result is ten digits and a NUL.
  std::vector<char16_t> buffer(32, kCanaryUnit);
  m.write(kBuffer, buffer.data(), buffer.size() * 2);
  uint64_t cursor = kBuffer + 2 * start;
  m.write(kSlot, &cursor, 8);
  m.call("format_decimal", {value, kSlot});
  Formatted f;
  f.cursor = m.read64(kSlot);
  auto bytes = m.read(kBuffer, 64);
  f.units.resize(32);
  std::memcpy(f.units.data(), bytes.data(), 64);
  // Stops at the first NUL or at the end of the buffer. If the NUL were missing, canary units
  // would join the digits and the comparison would fail.
  for (size_t i = start; i < 32 && f.units[i] != 0; ++i) f.digits += f.units[i];
  return f;
}

// Widens char by char, which is correct for the ASCII digits passed here.
std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// For 65535 the digits fill units 0 to 4, unit 5 is the NUL, the cursor ends at kBuffer + 10, and
// units 6 to 31 must still be canaries.
void expect_formats(Machine &m, uint32_t value) {
  Formatted f = format(m, value);
  std::u16string want = u16(std::to_string(value));
  ASSERT_EQ(f.digits, want) << value;
  EXPECT_EQ(f.cursor, kBuffer + 2 * want.size()) << "the cursor stays on the NUL, " << value;
  EXPECT_EQ(f.units[want.size()], 0) << value;
  // Nothing beyond the digits and their NUL is touched.
  for (size_t i = want.size() + 1; i < f.units.size(); ++i)
    ASSERT_EQ(f.units[i], kCanaryUnit) << value << " unit " << i;
}

TEST(FormatDecimal, EdgesOfTheRange) {
  // One machine serves all the values, because format rewrites the buffer and the slot before each
  // call. Violations are then looked at once, at the end.
  Machine m(image());
  for (uint32_t v : {0u, 1u, 9u, 10u, 99u, 100u, 65535u, 999999999u, 1000000000u, 1000000001u,
                     1999999999u, 2147483647u, 2147483648u, 4000000000u, 4294967294u, 4294967295u})
    expect_formats(m, v);
  for (const auto &v : m.violations()) ADD_FAILURE() << v;
}

TEST(FormatDecimal, PowersOfTenAndTheirNeighbours) {
  Machine m(image());
  // p is 64 bits wide so that the step past 1000000000 holds 10000000000 exactly and ends the
  // loop. The first round also covers 0, as p - 1.
  for (uint64_t p = 1; p <= 1000000000ULL; p *= 10) {
    expect_formats(m, uint32_t(p));
    expect_formats(m, uint32_t(p - 1));
    expect_formats(m, uint32_t(p + 1));
  }
  for (const auto &v : m.violations()) ADD_FAILURE() << v;
}

TEST(FormatDecimal, RandomSample) {
  Machine m(image());
  // The seed is fixed and the standard defines this generator's output, so each run tests the same
  // 300 values.
  std::mt19937 rng(20261223);
  for (int i = 0; i < 300; ++i) expect_formats(m, uint32_t(rng()));
  for (const auto &v : m.violations()) ADD_FAILURE() << v;
}

TEST(FormatDecimal, TwoCallsOnOneCursorJoinWithOneNul) {
  Machine m(image());
  std::vector<char16_t> buffer(32, kCanaryUnit);
  m.write(kBuffer, buffer.data(), 64);
  uint64_t cursor = kBuffer;
  m.write(kSlot, &cursor, 8);
  m.call("format_decimal", {65535, kSlot});
  cursor = m.read64(kSlot);
  // Takes the place of the first call's NUL at unit 5. The second number then starts at unit 6,
  // its ten digits end at unit 15 and the only NUL left is at unit 16.
  char16_t dot = u'.';
  m.write(cursor, &dot, 2);
  cursor += 2;
  m.write(kSlot, &cursor, 8);
  m.call("format_decimal", {4294967295u, kSlot});
  auto bytes = m.read(kBuffer, 64);
  // Built with an explicit length, so the string keeps the NUL and the canaries behind it.
  std::u16string got(reinterpret_cast<const char16_t *>(bytes.data()), 32);
  EXPECT_EQ(got.substr(0, 17), u"65535.4294967295" + std::u16string(1, u'\0'));
  EXPECT_EQ(m.read64(kSlot), kBuffer + 2 * 16);
  EXPECT_EQ(got[17], kCanaryUnit);
  for (const auto &v : m.violations()) ADD_FAILURE() << v;
}

TEST(FormatDecimal, UsesNoDivision) {
  for (const char *f : {"format_decimal", "print_firmware_revision"}) {
    uint64_t at = symbol(f), size = image().sizes.at(f);
    ASSERT_GT(size, 0u);
    for (uint64_t pc = at; pc < at + size; pc += 4) {
      uint32_t insn = word_at(image().file, pc);
      // The mask leaves out the registers, the bit that selects 32 or 64 bits and the bit that
      // tells UDIV from SDIV, so one comparison catches all four forms.
      EXPECT_NE(insn & 0x7FE0F800u, 0x1AC00800u) << f << ": UDIV/SDIV at " << hex(pc);
      if ((insn & 0xFC000000u) == 0x94000000u) {  // a BL may only reach our own code
        // The left shift drops the opcode and the arithmetic right shift extends the sign of the
        // 26-bit word offset: 0x97FFFFFF gives -1, so the target is pc - 4.
        uint64_t target = pc + uint64_t(int64_t(int32_t(insn << 6) >> 6) * 4);
        EXPECT_TRUE(target == symbol("format_decimal") || target == symbol("print"))
            << f << " calls " << hex(target);
      }
    }
  }
}

TEST(RevisionLine, DisplayForm) {
  struct Case {
    // The high half is the major number. The low half is split by ten, and its last digit is shown
    // only when it is not zero: 0x1F is 31 and gives "3.1", while 0x64 is 100 and gives "10".
    uint32_t revision;
    const char16_t *text;
  };
  // clang-format off
  const Case cases[] = {
      {0x00020046, u"2.7"},      {0x0002001F, u"2.3.1"},         {0x00020064, u"2.10"},
      {0x0002000A, u"2.1"},      {0x0001000A, u"1.1"},           {0x00020000, u"2.0"},
      {0x00010002, u"1.0.2"},    {0xFFFFFFFF, u"65535.6553.5"},  {0x00020009, u"2.0.9"},
      {0x00020001, u"2.0.1"},    {0x0002000B, u"2.1.1"},         {0x00020063, u"2.9.9"},
      {0x0002FFFF, u"2.6553.5"}, {0x0002FFFA, u"2.6553"},        {0x00000000, u"0.0"},
      {0xFFFF0000, u"65535.0"},  {0x00020050, u"2.8"},           {0x0002006E, u"2.11"},
  };
  // clang-format on
  for (const Case &c : cases) {
    Scenario sc;
    sc.revision = c.revision;
    Result r = run(sc);
    EXPECT_TRUE(r.violations.empty()) << describe(r);
    // Guards the indices 1 to 3 used below.
    ASSERT_GE(r.console.size(), 4u);
    // Three OutputString calls: the label, the number, the line end.
    EXPECT_EQ(r.console[1], u"Running on UEFI ");
    EXPECT_EQ(r.console[2], c.text) << hex(c.revision);
    EXPECT_EQ(r.console[3], u"\r\n");
  }
}

}  // namespace
}  // namespace bench
