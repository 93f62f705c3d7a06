// The loaded-image report and the device-path printer: every failure row,
// the load options in every shape, and an Exit that returns.
#include "test_support.h"

namespace bench {
namespace {

using Lines = std::vector<std::u16string>;

// What the report prints before the loaded-image section, one element per OutputString call.
// Splitting or joining a print in the image therefore changes these lists even when the visible
// text stays the same.
const Lines kHead = {u"Hello, world!\r\n",       u"Running on UEFI ",     u"2.7", u"\r\n",
                     u"Have ACPI 2.0 table\r\n", u"Have SMBIOS table\r\n"};
const Lines kNoOptions = {u"Load options: ", u"<none>", u"\r\n"};

// Joins the parts in order, so a case can share kNoOptions and list only the calls that are its
// own.
Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Checks that the run ended in a single Exit with this status and no exit data. The ASSERT guards
// exits[0], but it leaves only this helper; the calling test goes on.
void expect_one_exit(const Result &r, uint64_t status, const std::string &name) {
  ASSERT_EQ(r.exits.size(), 1u) << name;
  EXPECT_EQ(r.exits[0].image_handle, kImageHandle) << name;
  EXPECT_EQ(r.exits[0].status, status) << name << ": got " << hex(r.exits[0].status);
  EXPECT_EQ(r.exits[0].exit_data_size, 0u) << name;
  EXPECT_EQ(r.exits[0].exit_data, 0u) << name;
  EXPECT_FALSE(r.returned.has_value()) << name << ": Exit does not return here";
}

TEST(LoadedImage, EveryWayTheSectionEnds) {
  Scenario typical;
  // Copied from an untouched Scenario, because some cases reset these texts in their own.
  // Dereferencing them relies on the default Scenario holding both.
  const std::u16string device = *typical.device_text, file = *typical.file_text;
  struct Case {
    const char *name;
    // Changes a fresh default Scenario, so each case states only what differs from the typical
    // run.
    std::function<void(Scenario &)> setup;
    Lines tail;  // after the configuration-table lines
    // The status passed to Exit. A missing device handle or file path is reported on the console
    // but still ends in kSuccess, while a failed call ends in an error status.
    uint64_t status;
    // Both count calls made, failed ones included. A boot device that cannot be converted gives 1
    // conversion and 0 frees, since there is no text to free; a free that fails still counts,
    // giving 1 and 1.
    size_t conversions, frees;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"complete report", [](Scenario &) {},
       concat({kNoOptions, {u"Boot device: ", device, u"\r\n", u"File path: ", file, u"\r\n"}}),
       kSuccess, 2, 2},
      {"no loaded image protocol", [](Scenario &s) { s.loaded_image_status = kUnsupported; },
       {u"Cannot open loaded image protocol\r\n"}, kUnsupported, 0, 0},
      {"no device-path-to-text protocol",
       [](Scenario &s) { s.device_path_to_text_status = kNotFound; },
       concat({kNoOptions, {u"Cannot open device path to text protocol\r\n"}}), kNotFound, 0, 0},
      {"no device handle", [](Scenario &s) { s.has_device_handle = false; },
       concat({kNoOptions, {u"Missing device handle\r\n"}}), kSuccess, 0, 0},
      {"no device path on the device", [](Scenario &s) { s.device_path_status = kUnsupported; },
       concat({kNoOptions, {u"Missing device path for device handle\r\n"}}), kUnsupported, 0, 0},
      {"boot device not convertible", [](Scenario &s) { s.device_text.reset(); },
       concat({kNoOptions, {u"Boot device: ", u"Cannot convert device path to text\r\n"}}),
       kOutOfResources, 1, 0},
      {"boot device text not freed", [](Scenario &s) { s.free_pool_status = {kInvalidParameter}; },
       concat({kNoOptions,
               {u"Boot device: ", device, u"\r\n", u"Cannot free pool memory\r\n"}}),
       kInvalidParameter, 1, 1},
      {"no file path", [](Scenario &s) { s.has_file_path = false; },
       concat({kNoOptions,
               {u"Boot device: ", device, u"\r\n", u"File path: ", u"<none>\r\n"}}),
       kSuccess, 1, 1},
      {"file path not convertible", [](Scenario &s) { s.file_text.reset(); },
       concat({kNoOptions, {u"Boot device: ", device, u"\r\n", u"File path: ",
                            u"Cannot convert device path to text\r\n"}}),
       kOutOfResources, 2, 1},
      {"file path text not freed",
       [](Scenario &s) { s.free_pool_status = {kSuccess, kErrorBit | 21}; },
       concat({kNoOptions, {u"Boot device: ", device, u"\r\n", u"File path: ", file, u"\r\n",
                            u"Cannot free pool memory\r\n"}}),
       kErrorBit | 21, 2, 2},
  };
  // clang-format on
  for (const Case &c : cases) {
    Scenario sc;
    c.setup(sc);
    Result r = run(sc);
    EXPECT_TRUE(r.violations.empty()) << c.name << "\n" << describe(r);
    // Compares the whole console call by call, so output after the point where a section should
    // end fails the case too.
    EXPECT_EQ(r.console, concat({kHead, c.tail})) << c.name << "\n" << describe(r);
    expect_one_exit(r, c.status, c.name);
    EXPECT_EQ(r.conversions.size(), c.conversions) << c.name;
    for (const Conversion &conv : r.conversions) {
      EXPECT_EQ(conv.display_only, 1) << c.name;
      EXPECT_EQ(conv.allow_shortcuts, 0) << c.name;
    }
    // Each text obtained is freed once (the bench flags any other free).
    EXPECT_EQ(r.frees.size(), c.frees) << c.name;
  }
}

TEST(LoadedImage, BootDeviceIsConvertedBeforeTheFilePath) {
  Result r = run(Scenario());
  // An ASSERT, because the lines below index both conversions.
  ASSERT_EQ(r.conversions.size(), 2u);
  EXPECT_EQ(r.conversions[0].device_path, kDevicePathRecord) << hex(r.conversions[0].device_path);
  EXPECT_EQ(r.conversions[1].device_path, kFilePathRecord) << hex(r.conversions[1].device_path);
  // The second conversion is the file path, printed after "File path: ".
  EXPECT_EQ(r.console[r.console.size() - 3], u"File path: ");
}

// Repeats a to z, so a piece lost, doubled or out of order in the output is likely to show. The
// text itself never contains a NUL.
std::u16string long_text(size_t units) {
  std::u16string s;
  for (size_t i = 0; i < units; ++i) s += char16_t(u'a' + i % 26);
  return s;
}

TEST(LoadOptions, ShownWithinTheirBound) {
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    // Counted in bytes, not units: a size of 6 lets only the three units "abc" of "abcdef"
    // through.
    std::optional<uint32_t> size;
    bool null;
    std::u16string shown;
    // Text with a NUL inside the bound takes one call at any length. Without one, 4099 units make
    // 64 full pieces of 64 and a last piece of 3, so 65 calls.
    size_t calls;  // OutputString calls between the label and the line end
  };
  // Four bytes of "ab" and one more make 5 bytes, which hold two whole units. Reading a third unit
  // would run one byte past the end.
  std::vector<uint8_t> odd = utf16_bytes(u"ab", false);
  odd.push_back('c');  // half a unit, against the unmapped page
  // Holds "ab", a NUL, "cd" and a NUL, so the output must stop at the first NUL although the bound
  // reaches further.
  std::vector<uint8_t> middle = utf16_bytes(u"ab", true);
  auto cd = utf16_bytes(u"cd", true);
  middle.insert(middle.end(), cd.begin(), cd.end());
  // clang-format off
  const std::vector<Case> cases = {
      // A NUL inside the bound: the options go out as they stand, in one call.
      // None: the whole units inside the bound, in pieces of at most 64.
      {"size 0", utf16_bytes(u"ignored"), 0, false, u"<none>", 1},
      {"null pointer", {}, 16, true, u"<none>", 1},
      {"a NUL-terminated command line", utf16_bytes(u"\\fwreport.efi -v x"), {}, false,
       u"\\fwreport.efi -v x", 1},
      {"no NUL inside the bound", utf16_bytes(u"abcdef", false), {}, false, u"abcdef", 1},
      {"an odd byte count shows whole units only", odd, {}, false, u"ab", 1},
      {"a NUL in the middle", middle, {}, false, u"ab", 1},
      {"a bound shorter than the text", utf16_bytes(u"abcdef"), 6, false, u"abc", 1},
      {"a lone NUL", utf16_bytes(u""), {}, false, u"", 1},
      {"a single byte", {'x'}, {}, false, u"", 1},
      {"units outside ASCII", utf16_bytes(u"Gr\u00FC\u00DFe \u2713 \u65E5\u672C"), {}, false,
       u"Gr\u00FC\u00DFe \u2713 \u65E5\u672C", 1},
      {"several thousand units", utf16_bytes(long_text(5000)), {}, false, long_text(5000), 1},
      {"several thousand units, no NUL", utf16_bytes(long_text(4099), false), {}, false,
       long_text(4099), 65},
  };
  // clang-format on
  for (const Case &c : cases) {
    Scenario sc;
    sc.load_options = c.bytes;
    sc.load_options_size = c.size;
    sc.load_options_null = c.null;
    Result r = run(sc);
    EXPECT_TRUE(r.violations.empty()) << c.name << "\n" << describe(r);
    EXPECT_EQ(r.status(), kSuccess) << c.name;
    // The options lie between "Load options: " and the line end.
    auto label = std::find(r.console.begin(), r.console.end(), u"Load options: ");
    // Without the label, label + 1 below would step past the end of the console.
    ASSERT_NE(label, r.console.end()) << c.name;
    // Finds the first call after the label that is exactly a line end. None of the options in the
    // table is such a string, so the search cannot stop inside them.
    auto end = std::find(label + 1, r.console.end(), u"\r\n");
    ASSERT_NE(end, r.console.end()) << c.name;
    std::u16string shown;
    // Joins the pieces again, so the text is compared apart from how it was split.
    for (auto it = label + 1; it != end; ++it) shown += *it;
    EXPECT_EQ(shown, c.shown) << c.name;
    // Checked apart from the text, because a lone NUL shows nothing and yet must go out as one
    // empty call, which the joined string cannot reveal.
    EXPECT_EQ(size_t(end - label - 1), c.calls) << c.name;
  }
}

TEST(LoadOptions, LongOptionsWithoutANulGoOutInBoundedPieces) {
  Scenario sc;
  sc.load_options = utf16_bytes(long_text(1000), false);
  Result r = run(sc);
  ASSERT_TRUE(r.violations.empty()) << describe(r);
  // The options take 2000 bytes, so this bound rules out copying them whole onto the stack.
  EXPECT_LT(r.max_stack, 512u);
  auto label = std::find(r.console.begin(), r.console.end(), u"Load options: ");
  size_t pieces = 0;
  for (auto it = label + 1; *it != u"\r\n"; ++it, ++pieces) EXPECT_LE(it->size(), 64u);
  // 1063 / 64 is 16: fifteen pieces of 64 units and one of 40. With at most 64 units in each, that
  // is the fewest possible, so no piece is cut short early.
  EXPECT_EQ(pieces, (1000 + 63) / 64);
}

TEST(Exit, WhenExitReturnsTheEntryReturnsTheSameStatus) {
  // One successful and one failing status, so an entry that returned a constant would fail one of
  // the two rounds.
  for (uint64_t locate : {kSuccess, kNotFound}) {
    Scenario sc;
    sc.exit_returns = true;
    // Differs from both values of locate, so an entry that passed on Exit's own return value would
    // be caught.
    sc.exit_return_value = kInvalidParameter;
    sc.device_path_to_text_status = locate;
    Result r = run(sc);
    EXPECT_TRUE(r.violations.empty()) << describe(r);
    ASSERT_EQ(r.exits.size(), 1u);
    EXPECT_EQ(r.exits[0].status, locate);
    // An empty optional never equals a value, so this also fails when the entry does not return.
    EXPECT_EQ(r.returned, locate);
  }
}

}  // namespace
}  // namespace bench
