// The image's memory routines, run as shipped, on scratch memory with canary
// bytes around every buffer and an unmapped page right after the scratch.
#include "test_support.h"

namespace bench {
namespace {

constexpr uint64_t S = Machine::kScratch;
constexpr uint8_t kCanary = 0xCC;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + 37 * i);
  return v;
}

void expect_clean(const Machine &m) {
  for (const auto &v : m.violations()) ADD_FAILURE() << v;
}

TEST(Memcmp, ResultsAndSigns) {
  struct Case {
    std::vector<uint8_t> a, b;
    uint64_t n;
    int expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {{1, 2, 3}, {1, 2, 3}, 3, 0},
      {{0x01}, {0xFF}, 1, -254},
      {{0xFF}, {0x01}, 1, 254},
      {{0x00}, {0xFF}, 1, -255},
      {{0xFF}, {0x00}, 1, 255},
      {{7, 7, 7, 0x80}, {7, 7, 7, 0x7F}, 4, 1},      // unsigned bytes: 0x80 is above 0x7F
      {{7, 7, 7, 9}, {7, 7, 7, 1}, 3, 0},            // a difference past n does not count
      {{5, 0x10, 0x20}, {5, 0x20, 0x10}, 3, -0x10},  // the first difference decides
  };
  // clang-format on
  for (const Case &c : cases) {
    Machine m(image());
    m.write(S, c.a.data(), c.a.size());
    m.write(S + 0x100, c.b.data(), c.b.size());
    EXPECT_EQ(int32_t(m.call("memcmp", {S, S + 0x100, c.n})), c.expected)
        << int(c.a.back()) << " vs " << int(c.b.back());
    expect_clean(m);
  }
}

TEST(Memcmp, SixteenByteGuidsDifferingInAnyOneByte) {
  for (int at = 0; at < 16; ++at) {
    Machine m(image());
    Guid a = kAcpi20TableGuid, b = a;
    b[at] ^= 0x01;
    m.write(S, a.data(), 16);
    m.write(S + 0x40, b.data(), 16);
    EXPECT_EQ(int32_t(m.call("memcmp", {S, S + 0x40, 16})), int(a[at]) - int(b[at])) << at;
    EXPECT_EQ(m.call("memcmp", {S, S, 16}), 0u);
    expect_clean(m);
  }
}

TEST(MemoryRoutines, ACountOfZeroTouchesNoMemory) {
  // Every pointer lies in the unmapped page: any access at all would fault.
  Machine m(image());
  uint64_t u = Machine::kUnmapped;
  EXPECT_EQ(m.call("memcmp", {u, u + 8, 0}), 0u);
  EXPECT_EQ(m.call("memmove", {u, u + 8, 0}), u);
  EXPECT_EQ(m.call("memmove", {u + 8, u, 0}), u + 8);
  EXPECT_EQ(m.call("memcpy", {u, u + 8, 0}), u);
  EXPECT_EQ(m.call("memset", {u, 0x55, 0}), u);
  expect_clean(m);
}

// Copies within one canaried buffer, overlapping or not, must equal a copy
// made through a separate buffer.
TEST(MemoryRoutines, OverlappingCopiesInBothDirections) {
  constexpr size_t kLen = 128, kPad = 16;
  for (const char *routine : {"memmove", "memcpy"}) {
    for (int shift : {1, -1, 7, -7, 0, 40, -40}) {
      for (size_t n : {size_t(1), size_t(9), size_t(24)}) {
        Machine m(image());
        std::vector<uint8_t> buffer(kPad, kCanary), body = pattern(kLen, uint8_t(n + shift));
        buffer.insert(buffer.end(), body.begin(), body.end());
        buffer.insert(buffer.end(), kPad, kCanary);
        m.write(S, buffer.data(), buffer.size());
        size_t src = kPad + 50, dst = size_t(int(src) + shift);
        std::vector<uint8_t> want = buffer;
        std::vector<uint8_t> through(buffer.begin() + src, buffer.begin() + src + n);
        std::copy(through.begin(), through.end(), want.begin() + dst);

        EXPECT_EQ(m.call(routine, {S + dst, S + src, n}), S + dst);
        EXPECT_EQ(m.read(S, buffer.size()), want)
            << routine << " shift " << shift << " count " << n;
        expect_clean(m);
      }
    }
  }
}

TEST(Memset, StoresTheLowByteOfTheValueAndNothingElse) {
  for (uint64_t value : {0x134ULL, 0x00ULL, 0xFFULL, 0xFFFFFFFFFFFFFF01ULL}) {
    Machine m(image());
    std::vector<uint8_t> buffer(48, kCanary);
    m.write(S, buffer.data(), buffer.size());
    EXPECT_EQ(m.call("memset", {S + 8, value, 32}), S + 8);
    std::vector<uint8_t> want = buffer;
    std::fill(want.begin() + 8, want.begin() + 40, uint8_t(value));
    EXPECT_EQ(m.read(S, buffer.size()), want) << hex(value);
    expect_clean(m);
  }
}

TEST(MemoryRoutines, ReachTheEndOfMappedMemoryWithoutOverrun) {
  // Byte at a time, no alignment: a copy and a fill ending at the last
  // mapped byte, from odd addresses.
  Machine m(image());
  uint64_t end = Machine::kUnmapped;
  std::vector<uint8_t> src = pattern(13, 3);
  m.write(end - 40, src.data(), src.size());
  m.call("memmove", {end - 13, end - 40, 13});
  EXPECT_EQ(m.read(end - 13, 13), src);
  m.call("memset", {end - 5, 0x7A, 5});
  EXPECT_EQ(m.read(end - 5, 5), std::vector<uint8_t>(5, 0x7A));
  EXPECT_EQ(m.call("memcmp", {end - 5, end - 5, 5}), 0u);
  expect_clean(m);
}

// The routines compiled code reaches are exactly these: memcpy is a direct
// branch to memmove, and none of them calls anything.
TEST(MemoryRoutines, MemcpyIsABranchToMemmoveAndNoneOfThemCalls) {
  const auto &file = image().file;
  uint64_t memcpy_at = symbol("memcpy");
  uint32_t w = word_at(file, memcpy_at);
  ASSERT_EQ(w & 0xFC000000u, 0x14000000u) << "memcpy must be a B instruction";
  int64_t offset = int64_t(int32_t(w << 6) >> 6) * 4;
  EXPECT_EQ(memcpy_at + offset, symbol("memmove"));
  EXPECT_EQ(image().sizes.at("memcpy"), 4u);
  for (const char *routine : {"memcmp", "memmove", "memset"}) {
    uint64_t at = symbol(routine), size = image().sizes.at(routine);
    ASSERT_GT(size, 0u) << routine;
    for (uint64_t pc = at; pc < at + size; pc += 4) {
      uint32_t insn = word_at(file, pc);
      EXPECT_NE(insn & 0xFC000000u, 0x94000000u) << routine << " calls at " << hex(pc);
      if ((insn & 0xFC000000u) == 0x14000000u) {  // a B stays inside the routine
        uint64_t target = pc + uint64_t(int64_t(int32_t(insn << 6) >> 6) * 4);
        EXPECT_TRUE(target >= at && target < at + size) << routine << " branches out";
      }
    }
  }
}

}  // namespace
}  // namespace bench
