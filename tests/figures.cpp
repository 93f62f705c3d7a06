// Prints the image's figures for ./bench: sizes from the file's own header,
// and the typical run's instruction count and deepest stack from the bench.
#include <cstdio>
#include <cstring>

#include "bench.h"

int main() {
  const bench::Image &img = bench::image();
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, img.file.data() + at, 4);
    return v;
  };
  uint32_t pe = u32(0x3C);
  uint32_t sections = pe + 0x18 + (u32(pe + 0x14) & 0xFFFF);
  bench::Result r = bench::run(bench::Scenario());
  if (!r.violations.empty() || r.status() != bench::kSuccess) {
    for (const auto &v : r.violations) std::fprintf(stderr, "violation: %s\n", v.c_str());
    return 1;
  }
  std::printf("image file size       %zu bytes (0x%zX)\n", img.file.size(), img.file.size());
  std::printf("text region           0x%X bytes\n", u32(sections + 40 + 8));
  std::printf("data region           0x%X bytes\n", u32(sections + 80 + 8));
  std::printf("typical run           %llu instructions, entry to Exit\n",
              (unsigned long long)r.instructions);
  std::printf("deepest stack         %llu bytes\n", (unsigned long long)r.max_stack);
  return 0;
}
