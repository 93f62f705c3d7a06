// Prints the image's figures for ./bench: sizes from the file's own header,
// and the typical run's instruction count and deepest stack from the bench.
#include <cstdio>

#include "bench.h"

int main() {
  const bench::Image &img = bench::image();
  uint32_t text = 0, data = 0;
  for (const bench::PeSection &s : img.pe.sections) {
    if (s.name == ".text") text = s.virtual_size;
    if (s.name == ".data") data = s.virtual_size;
  }
  bench::Result r = bench::run(bench::Scenario());
  if (!r.violations.empty() || r.status() != bench::kSuccess) {
    for (const auto &v : r.violations) std::fprintf(stderr, "violation: %s\n", v.c_str());
    return 1;
  }
  std::printf("image file size       %zu bytes (0x%zX)\n", img.file.size(), img.file.size());
  std::printf("text region           0x%X bytes\n", text);
  std::printf("data region           0x%X bytes\n", data);
  std::printf("typical run           %llu instructions, entry to Exit\n",
              (unsigned long long)r.instructions);
  std::printf("deepest stack         %llu bytes\n", (unsigned long long)r.max_stack);
  return 0;
}
