// Helpers shared by the bench tests: reading and patching the built image.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"

namespace bench {

// The name must match a key of the symbol map exactly; an absent one throws, so a caller never
// goes on with a made-up address.
inline uint64_t symbol(const std::string &name) {
  auto it = image().symbols.find(name);
  if (it == image().symbols.end()) throw std::runtime_error("no symbol " + name);
  return it->second;
}

// The rva indexes bytes directly, so the vector must be laid out by rva and hold at least rva + 4
// bytes. Copying with memcpy allows an unaligned rva.
inline uint32_t word_at(const std::vector<uint8_t> &bytes, uint64_t rva) {
  uint32_t w;
  std::memcpy(&w, bytes.data() + rva, 4);
  return w;
}

// Overwrites in place and never grows the vector: rva + 4 must not exceed its size.
inline void put_word(std::vector<uint8_t> &bytes, uint64_t rva, uint32_t w) {
  std::memcpy(bytes.data() + rva, &w, 4);
}

inline void put64(std::vector<uint8_t> &bytes, uint64_t rva, uint64_t v) {
  std::memcpy(bytes.data() + rva, &v, 8);
}

inline std::vector<uint8_t> utf16_bytes(const std::u16string &s, bool nul = true) {
  // The zero fill supplies the terminator, as the copy below covers only the text: u"ab" gives 6
  // bytes, or 4 without nul.
  std::vector<uint8_t> out(2 * s.size() + (nul ? 2 : 0), 0);
  std::memcpy(out.data(), s.data(), 2 * s.size());
  return out;
}

// The console lines of the typical run, one entry per OutputString call.
// clang-format off
inline std::vector<std::u16string> typical_console(const Scenario &sc = Scenario()) {
  // Only the device and file texts come from sc, and both must be set because they are
  // dereferenced; a scenario with another revision or load options needs its own list.
  return {u"Hello, world!\r\n",
          u"Running on UEFI ", u"2.7", u"\r\n",
          u"Have ACPI 2.0 table\r\n",
          u"Have SMBIOS table\r\n",
          u"Load options: ", u"<none>", u"\r\n",
          u"Boot device: ", *sc.device_text, u"\r\n",
          u"File path: ", *sc.file_text, u"\r\n"};
}
// clang-format on

inline std::string describe(const Result &r) {
  std::string out = "transcript:\n" + r.text() + "\nviolations:";
  for (const auto &v : r.violations) out += "\n  " + v;
  return out;
}

}  // namespace bench
