// The bench must catch what a strict firmware would: a write into the image's
// code, an FP/SIMD instruction, a call of a service the fake does not offer.
// Each case breaks a copy of the built image on purpose.
#include "test_support.h"

namespace bench {
namespace {

// Patches go at report_main's first instructions.
constexpr uint32_t kAdrX9Here = 0x10000009;     // adr x9, .
constexpr uint32_t kStoreXzrAtX9 = 0xF900013F;  // str xzr, [x9]
constexpr uint32_t kFmovD0 = 0x9E6703E0;        // fmov d0, xzr

Result run_patched(std::vector<uint32_t> words) {
  Scenario sc;
  sc.image_override = image().file;
  for (size_t i = 0; i < words.size(); ++i)
    put_word(sc.image_override, symbol("report_main") + 4 * i, words[i]);
  return run(sc);
}

TEST(Bench, CatchesAWriteIntoTextAndNamesTheAddress) {
  Result r = run_patched({kAdrX9Here, kStoreXzrAtX9});
  ASSERT_EQ(r.violations.size(), 1u) << describe(r);
  uint64_t target = Scenario().load_address + symbol("report_main");
  EXPECT_EQ(r.violations[0], "write to read-only memory " + hex(target) + " (8 bytes) at pc " +
                                 hex(target + 4) + " (image+" + hex(symbol("report_main") + 4) +
                                 ")");
  EXPECT_TRUE(r.console.empty());
}

// adr xD, label: the label's offset from the instruction, in +-1 MiB.
uint32_t adr(uint32_t rd, int64_t offset) {
  uint32_t imm = uint32_t(offset) & 0x1FFFFF;
  return 0x10000000 | ((imm & 3) << 29) | ((imm >> 2) << 5) | rd;
}

TEST(Bench, RefusesAnInterfaceSlotTheImageCouldNotWrite) {
  // LocateProtocol(&device-path-to-text GUID, NULL, slot) with the slot in
  // the image's own code, which is read and execute only.
  uint64_t at = symbol("report_main");
  uint64_t guid = symbol("program_guids") + 4 * 16;  // after the three tables and loaded image
  Result r = run_patched({
      0xF9403029,                               // ldr x9, [x1, #0x60]: BootServices
      0xF940A129,                               // ldr x9, [x9, #0x140]: LocateProtocol
      adr(0, int64_t(guid) - int64_t(at + 8)),  // adr x0, the GUID
      0xD2800001,                               // mov x1, #0
      0x10000002,                               // adr x2, .: the slot, in text
      0xD63F0120,                               // blr x9
  });
  ASSERT_EQ(r.violations.size(), 1u) << describe(r);
  uint64_t slot = Scenario().load_address + at + 16;
  EXPECT_EQ(r.violations[0].find("LocateProtocol: interface slot " + hex(slot) +
                                 " is not memory the image may write"),
            0u)
      << r.violations[0];
}

TEST(Bench, CatchesAWriteIntoFirmwareRecords) {
  // At report_main's entry x1 is the system table, which the firmware owns.
  constexpr uint32_t kStoreXzrAtX1 = 0xF900003F;  // str xzr, [x1]
  Result r = run_patched({kStoreXzrAtX1});
  ASSERT_EQ(r.violations.size(), 1u) << describe(r);
  EXPECT_EQ(
      r.violations[0].find("write to read-only memory " + hex(kSystemTableAddress) + " (8 bytes)"),
      0u)
      << r.violations[0];
}

TEST(Bench, CatchesAnFpInstruction) {
  Result r = run_patched({kFmovD0});
  ASSERT_EQ(r.violations.size(), 1u) << describe(r);
  EXPECT_NE(r.violations[0].find("FP/SIMD instruction 9E6703E0"), std::string::npos)
      << r.violations[0];
}

TEST(Bench, CatchesAnUnknownService) {
  // Exit's slot load, ldr xN, [xM, #0xD8], redirected to RaiseTPL's at 0x18.
  Scenario sc;
  sc.image_override = image().file;
  uint64_t f = symbol("report_main");
  bool patched = false;
  for (uint64_t at = f; at < f + 0x100 && !patched; at += 4) {
    uint32_t w = word_at(sc.image_override, at);
    if ((w & 0xFFC00000) == 0xF9400000 && ((w >> 10) & 0xFFF) == 0xD8 / 8) {
      put_word(sc.image_override, at, (w & ~(0xFFFu << 10)) | ((0x18 / 8) << 10));
      patched = true;
    }
  }
  ASSERT_TRUE(patched) << "no load of the Exit slot in report_main";
  Result r = run(sc);
  ASSERT_EQ(r.violations.size(), 1u) << describe(r);
  EXPECT_EQ(r.violations[0].find("unexpected service: boot-services slot at offset 0x18"), 0u)
      << r.violations[0];
  EXPECT_TRUE(r.exits.empty());
}

TEST(Bench, CatchesAStackOverflowIntoTheGuardPage) {
  // A routine called with the destination in the unmapped page below the stack.
  Machine m(image());
  m.call("memset", {kStackBottomAddress - 16, 0xAA, 16});
  ASSERT_EQ(m.violations().size(), 1u);
  EXPECT_NE(m.violations()[0].find("write to unmapped memory 0x2FFFFFF0"), std::string::npos)
      << m.violations()[0];
}

TEST(Bench, TypicalRunIsClean) {
  Result r = run(Scenario());
  EXPECT_TRUE(r.violations.empty()) << describe(r);
  EXPECT_EQ(r.console, typical_console());
  EXPECT_GT(r.instructions, 100u);
  EXPECT_GT(r.max_stack, 0u);
}

}  // namespace
}  // namespace bench
