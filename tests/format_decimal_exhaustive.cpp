// Every 32-bit value through the formatter's fixed-point digit loop, on the
// host: proves the constants give exact digits everywhere. The bench tests
// run the shipped machine code on the edges; this covers the whole range of
// the arithmetic. About 90 CPU-seconds, so it is not in the default suite:
//   cd build && ctest -L exhaustive
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

int main() {
  std::atomic<uint64_t> wrong{0}, first_wrong{~0ULL};
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 2;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (uint64_t v = t; v <= 0xFFFFFFFFULL; v += threads) {
        uint64_t f = 0x225C17D0ULL + ((0x09B5A52DULL * v) >> 28) + 0x44B82FA0ULL * v;
        uint64_t power = 1000000000ULL;
        for (int round = 0; round < 10; ++round, power /= 10) {
          if ((f >> 60) != (v / power) % 10) {
            if (wrong++ == 0) first_wrong = v;
            break;
          }
          f = (f & 0x0FFFFFFFFFFFFFFFULL) * 10;
        }
      }
    });
  }
  for (auto &t : pool) t.join();
  if (wrong) {
    std::printf("%llu values with a wrong digit, the first %llu\n",
                (unsigned long long)wrong.load(), (unsigned long long)first_wrong.load());
    return 1;
  }
  std::printf("all 4294967296 values exact\n");
  return 0;
}
