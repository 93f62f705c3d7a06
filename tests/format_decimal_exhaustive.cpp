// Every 32-bit value through format_decimal, on the host: the shipped
// source (report/revision.cpp, built for the host) against the digits of
// plain division. The bench tests run the shipped machine code on the
// edges; this covers the whole range of the fixed-point arithmetic. About
// 90 CPU-seconds, so it is not in the default suite:
//   cd build && ctest -L exhaustive
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

extern "C" void format_decimal(uint32_t value, char16_t *&cursor);

int main() {
  std::atomic<uint64_t> wrong{0}, first_wrong{~0ULL};
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 2;
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (uint64_t v = t; v <= 0xFFFFFFFFULL; v += threads) {
        char16_t expected[12], got[12] = {};
        int n = 0;
        char16_t reversed[10];
        uint64_t rest = v;
        do {
          reversed[n++] = char16_t(u'0' + rest % 10);
          rest /= 10;
        } while (rest);
        for (int i = 0; i < n; ++i) expected[i] = reversed[n - 1 - i];
        expected[n] = 0;
        char16_t *cursor = got;
        format_decimal(uint32_t(v), cursor);
        bool same = cursor == got + n;
        for (int i = 0; same && i <= n; ++i) same = got[i] == expected[i];
        if (!same && wrong++ == 0) first_wrong = v;
      }
    });
  }
  for (auto &t : pool) t.join();
  if (wrong) {
    std::printf("%llu values formatted wrongly, the first %llu\n", (unsigned long long)wrong.load(),
                (unsigned long long)first_wrong.load());
    return 1;
  }
  std::printf("all 4294967296 values exact\n");
  return 0;
}
