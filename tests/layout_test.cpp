// The image file, field by field, as a PE/COFF reader of our own sees it.
#include <elf.h>

#include "test_support.h"

namespace bench {
namespace {

// One expected header field: the little-endian number in the width bytes at offset must equal
// value. The name serves only the failure message.
struct Field {
  const char *name;
  uint32_t offset, width;
  uint64_t value;
};

// Copies into a zeroed 64-bit value, so a narrow field comes out zero-extended on a little-endian
// host: the bytes 64 AA read with width 2 give 0xAA64. The caller keeps width at 8 or less and
// offset + width inside the file.
uint64_t field(const std::vector<uint8_t> &f, uint32_t offset, uint32_t width) {
  uint64_t v = 0;
  std::memcpy(&v, f.data() + offset, width);
  return v;
}

// The end of the dynamic table, its DT_NULL entry included.
uint64_t dynamic_end() {
  // A symbol's address doubles as a file offset here and below, because the sections are stored in
  // the file at their own RVAs.
  uint64_t at = symbol("_DYNAMIC");
  while (field(image().file, at, 8) != 0) at += 16;
  // The loop stops on the DT_NULL entry itself, and one more 16-byte step takes that entry in.
  return at + 16;
}

// The members are initialised in declaration order, so text_end must stay above text_size, and
// file and data_start above data_size.
class Layout : public ::testing::Test {
 protected:
  const std::vector<uint8_t> &file = image().file;
  // Rounds up to the file alignment of 0x200: a table ending at 0x2210 gives 0x2400, while one
  // ending at 0x2200 stays there.
  uint64_t text_end = (dynamic_end() + 0x1FF) & ~0x1FFULL;
  uint64_t text_size = text_end - 0x1000;
  uint64_t data_start = symbol("__data_start");
  // Data runs to the end of the file, so data_start + data_size is the file length by
  // construction.
  uint64_t data_size = file.size() - data_start;

  // EXPECT rather than ASSERT, so one run reports each field that differs.
  void expect(const std::vector<Field> &fields) {
    for (const Field &f : fields)
      EXPECT_EQ(field(file, f.offset, f.width), f.value) << f.name << " at " << hex(f.offset);
  }
};

TEST_F(Layout, DosHeaderAndSignature) {
  EXPECT_EQ(std::string(file.begin(), file.begin() + 2), "MZ");
  for (uint32_t i = 2; i < 0x38; ++i) EXPECT_EQ(file[i], 0) << "DOS header byte " << hex(i);
  // The four characters are checked as text and then as a number. 'A' (0x41) is the lowest byte
  // and 'd' (0x64) the highest, hence 0x644D5241.
  EXPECT_EQ(std::string(file.begin() + 0x38, file.begin() + 0x3C), "ARMd");
  expect({{"ARMd as a 32-bit value", 0x38, 4, 0x644D5241},
          {"e_lfanew", 0x3C, 4, 0x40},
          {"PE signature", 0x40, 4, 0x00004550}});
}

TEST_F(Layout, CoffFileHeader) {
  // The optional header takes 112 fixed bytes and 6 directories of 8 bytes, 160 or 0xA0 in all.
  // Characteristics 0x022E leaves bit 0, relocations stripped, clear, so the file does not claim
  // to need a fixed address.
  expect({{"Machine", 0x44, 2, 0xAA64},
          {"NumberOfSections", 0x46, 2, 3},
          {"TimeDateStamp", 0x48, 4, 0},
          {"PointerToSymbolTable", 0x4C, 4, 0},
          {"NumberOfSymbols", 0x50, 4, 0},
          {"SizeOfOptionalHeader", 0x54, 2, 0xA0},
          {"Characteristics", 0x56, 2, 0x022E}});
}

TEST_F(Layout, OptionalHeader) {
  // The header starts at 0x58, after the 4-byte signature and the 20-byte COFF header. Magic
  // 0x020B marks PE32+, where ImageBase and the stack and heap sizes are 8 bytes wide, and
  // subsystem 10 is an EFI application.
  expect({{"Magic", 0x58, 2, 0x020B},
          {"MajorLinkerVersion", 0x5A, 1, 2},
          {"MinorLinkerVersion", 0x5B, 1, 0x14},
          {"SizeOfCode", 0x5C, 4, text_size},
          {"SizeOfInitializedData", 0x60, 4, 0},
          {"SizeOfUninitializedData", 0x64, 4, 0},
          {"AddressOfEntryPoint", 0x68, 4, 0x1000},
          {"BaseOfCode", 0x6C, 4, 0x1000},
          {"ImageBase", 0x70, 8, 0},
          {"SectionAlignment", 0x78, 4, 0x1000},
          {"FileAlignment", 0x7C, 4, 0x200},
          {"MajorOperatingSystemVersion", 0x80, 2, 0},
          {"MinorOperatingSystemVersion", 0x82, 2, 0},
          {"MajorImageVersion", 0x84, 2, 0},
          {"MinorImageVersion", 0x86, 2, 0},
          {"MajorSubsystemVersion", 0x88, 2, 0},
          {"MinorSubsystemVersion", 0x8A, 2, 0},
          {"Win32VersionValue", 0x8C, 4, 0},
          {"SizeOfImage", 0x90, 4, data_start + data_size},
          {"SizeOfHeaders", 0x94, 4, 0x1000},
          {"CheckSum", 0x98, 4, 0},
          {"Subsystem", 0x9C, 2, 10},
          {"DllCharacteristics", 0x9E, 2, 0},
          {"SizeOfStackReserve", 0xA0, 8, 0},
          {"SizeOfStackCommit", 0xA8, 8, 0},
          {"SizeOfHeapReserve", 0xB0, 8, 0},
          {"SizeOfHeapCommit", 0xB8, 8, 0},
          {"LoaderFlags", 0xC0, 4, 0},
          {"NumberOfRvaAndSizes", 0xC4, 4, 6}});
  // Each directory is an RVA and a size of 4 bytes each, read together as one zero. The six end at
  // 0xC8 + 48 = 0xF8, where the section table begins.
  for (uint32_t d = 0; d < 6; ++d)
    EXPECT_EQ(field(file, 0xC8 + 8 * d, 8), 0u) << "data directory " << d;
}

TEST_F(Layout, SectionTable) {
  struct Section {
    const char *name;
    // For .text and .data the raw size and pointer repeat the virtual size and RVA, so mapping the
    // sections gives the same bytes at the same offsets as the file. The flags make .text readable
    // and executable, and .data readable and writable.
    uint64_t vsize, rva, raw_size, raw_ptr, flags;
  };
  // clang-format off
  const Section sections[] = {
      {".reloc", 0, 0, 0, 0, 0x42000040},
      {".text", text_size, 0x1000, text_size, 0x1000, 0x60000020},
      {".data", data_size, data_start, data_size, data_start, 0xC0000040},
  };
  // clang-format on
  for (int i = 0; i < 3; ++i) {
    // Section headers are 40 bytes each, so the three start at 0xF8, 0x120 and 0x148.
    uint32_t at = 0xF8 + 40 * i;
    // The ninth byte stays zero, so even a name filling all eight bytes would end in a NUL.
    char name[9] = {};
    std::memcpy(name, file.data() + at, 8);
    EXPECT_STREQ(name, sections[i].name);
    for (uint32_t k = std::strlen(name); k < 8; ++k) EXPECT_EQ(file[at + k], 0);
    expect({{"VirtualSize", at + 8, 4, sections[i].vsize},
            {"VirtualAddress", at + 12, 4, sections[i].rva},
            {"SizeOfRawData", at + 16, 4, sections[i].raw_size},
            {"PointerToRawData", at + 20, 4, sections[i].raw_ptr},
            {"PointerToRelocations", at + 24, 4, 0},
            {"PointerToLinenumbers", at + 28, 4, 0},
            {"NumberOfRelocations", at + 32, 2, 0},
            {"NumberOfLinenumbers", at + 34, 2, 0},
            {"Characteristics", at + 36, 4, sections[i].flags}});
  }
}

TEST_F(Layout, RegionsNopFillAndFlatCopy) {
  for (uint32_t at = uint32_t(symbol("header_template_end")); at < 0x1000; at += 4)
    ASSERT_EQ(word_at(file, at), 0xD503201Fu) << "fill word at " << hex(at);
  EXPECT_EQ(symbol("image_entry"), 0x1000u);
  EXPECT_EQ(text_size % 0x200, 0u);
  // Data starts on the next 0x1000 page: a text_end of 0x2400 gives 0x3000. The loop below checks
  // that the gap between them holds zeros.
  EXPECT_EQ(data_start, (text_end + 0xFFF) & ~0xFFFULL);
  EXPECT_EQ(data_size % 0x200, 0u);
  EXPECT_EQ(file.size(), field(file, 0x90, 4)) << "file length equals SizeOfImage";
  for (uint64_t at = text_end; at < data_start; ++at) ASSERT_EQ(file[at], 0) << hex(at);
  // The globals are stored as zeros.
  for (const char *g : {"boot_services", "system_table", "console_out"}) {
    uint64_t at = symbol(g);
    EXPECT_GE(at, data_start) << g;
    EXPECT_EQ(field(file, at, 8), 0u) << g;
  }
}

TEST_F(Layout, TextHoldsCodeThenLiteralsThenGuidsThenTheDynamicTable) {
  // The highest end among the listed functions, so their order within the code does not matter.
  uint64_t code_end = 0;
  for (const char *f : {"image_entry", "relocate_image", "memcmp", "memmove", "memcpy", "memset",
                        "report_main", "print", "print_firmware_revision", "format_decimal",
                        "scan_configuration_tables", "report_loaded_image", "show_device_path"})
    code_end = std::max(code_end, symbol(f) + image().sizes.at(f));
  // Returns the offset of the first match between 0x1000 and text_end. When there is none it
  // reports a failure and returns text_end, which then also fails the check against guids.
  auto find_text = [&](const std::u16string &text) {
    std::vector<uint8_t> needle = utf16_bytes(text);
    auto at =
        std::search(file.begin() + 0x1000, file.begin() + text_end, needle.begin(), needle.end());
    EXPECT_NE(at, file.begin() + text_end) << "literal not in the text region";
    return uint64_t(at - file.begin());
  };
  uint64_t guids = symbol("program_guids");
  for (const char16_t *literal :
       {u"Hello, world!\r\n", u"Running on UEFI ", u"Have device tree\r\n",
        u"Cannot free pool memory\r\n", u"File path: "}) {
    uint64_t at = find_text(literal);
    EXPECT_GE(at, code_end);
    EXPECT_LT(at, guids);
  }
  // The + 1 turns "less than" into "at most": the table may start right where the six 16-byte
  // GUIDs end.
  EXPECT_LT(guids + 6 * 16, symbol("_DYNAMIC") + 1);
}

TEST_F(Layout, DynamicTableInTextWithoutRela) {
  uint64_t dyn = symbol("_DYNAMIC");
  EXPECT_EQ(dyn % 8, 0u);
  EXPECT_GE(dyn, symbol("program_guids") + 6 * 16) << "the table follows the GUIDs";
  std::vector<int64_t> tags;
  for (uint64_t at = dyn;; at += 16) {
    // Checked before each read, so a table without its DT_NULL entry fails here instead of running
    // on past the region.
    ASSERT_LT(at + 16, text_end) << "the table must end inside the text region";
    int64_t tag = int64_t(field(file, at, 8));
    if (tag == 0) break;
    tags.push_back(tag);
  }
  // These are DT_RELA, DT_RELASZ and DT_RELAENT. Without them the start-up relocation walk has no
  // entries to apply.
  for (int64_t rela_tag : {7, 8, 9})
    EXPECT_EQ(std::count(tags.begin(), tags.end(), rela_tag), 0) << "tag " << rela_tag;
  for (int64_t needed : {DT_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ, DT_SYMENT})
    EXPECT_EQ(std::count(tags.begin(), tags.end(), needed), 1) << "tag " << needed;
}

}  // namespace
}  // namespace bench
