// Parse and write throughput of the engine's JSON reader and writer.
// Usage: json_bench FILE...   prints one line per file: "<file> parse_mb_s=<x> write_mb_s=<y>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "common/json_value.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` repeatedly for about `budget` seconds and returns the mean seconds per run.
template <typename F>
double time_per_run(F&& body, double budget = 1.0) {
  std::size_t runs = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) body();
    runs += 16;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < budget);
  return elapsed / static_cast<double>(runs);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    std::size_t sink = 0;
    double parse_s = time_per_run([&] { sink += varnoke::json::parse(text).is_object(); });
    varnoke::json::Value value = varnoke::json::parse(text);
    std::string out;
    double write_s = time_per_run([&] {
      out.clear();
      varnoke::json::write(value, out);
      sink += out.size();
    });
    std::printf("%s parse_mb_s=%.1f write_mb_s=%.1f size=%zu written=%zu sink=%zu\n", argv[i],
                static_cast<double>(text.size()) / parse_s / 1e6, static_cast<double>(out.size()) / write_s / 1e6,
                text.size(), out.size(), sink % 10);
  }
  return 0;
}
