// Times the engine's HNSW insert and k-nearest search on vectors written by vectors_bench.py.
// Usage: vectors_bench_driver <data file> <Cosine|L2|Dot|L1> <m> <ef_construction> <k> <ef>[,<ef>...]
// The data file holds u32 n, u32 query count, u32 dimension, then the n vectors and the queries as
// f32. Prints "insert <seconds>", then per breadth "search <ef> <seconds>" followed by one line of k
// ids (row numbers) per query. Seconds are wall time on the clock Python's time.perf_counter reads
// (CLOCK_MONOTONIC); each breadth's queries run once untimed first.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "storage/vector_file.h"
#include "vector/hnsw.h"

using namespace varnoke;

namespace {

Metric parse_metric(const std::string& name) {
  if (name == "L2") return Metric::L2;
  if (name == "Dot") return Metric::Dot;
  if (name == "L1") return Metric::L1;
  return Metric::Cosine;
}

double seconds_now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::vector<std::uint64_t> parse_breadths(const std::string& text) {
  std::vector<std::uint64_t> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::strtoull(part.c_str(), nullptr, 10));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s data metric m ef_construction k ef[,ef...]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::uint32_t header[3];
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const std::uint32_t n = header[0], queries = header[1], dim = header[2];
  std::vector<float> data(std::size_t{n} * dim), query_data(std::size_t{queries} * dim);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size() * 4));
  in.read(reinterpret_cast<char*>(query_data.data()), static_cast<std::streamsize>(query_data.size() * 4));
  if (!in) {
    std::fprintf(stderr, "short data file\n");
    return 1;
  }
  const Metric metric = parse_metric(argv[2]);
  const std::uint64_t m = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t ef_construction = std::strtoull(argv[4], nullptr, 10);
  const std::uint64_t k = std::strtoull(argv[5], nullptr, 10);

  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(m);
  const double start = seconds_now();
  for (std::uint32_t i = 0; i < n; ++i) {
    store.put(i, std::vector<float>(data.begin() + std::size_t{i} * dim, data.begin() + std::size_t{i + 1} * dim));
    graph.insert(metric, i, store, ef_construction);
  }
  std::printf("insert %.6f\n", seconds_now() - start);

  std::vector<std::vector<NodeId>> results(queries);
  for (std::uint64_t ef : parse_breadths(argv[6])) {
    auto search_all = [&] {
      for (std::uint32_t q = 0; q < queries; ++q) {
        results[q] = graph.search_knn(metric, std::span<const float>(query_data.data() + std::size_t{q} * dim, dim), k,
                                      ef, store);
      }
    };
    search_all();
    const double search_start = seconds_now();
    search_all();
    std::printf("search %llu %.6f\n", static_cast<unsigned long long>(ef), seconds_now() - search_start);
    for (const auto& ids : results) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        std::printf(i ? " %llu" : "%llu", static_cast<unsigned long long>(ids[i]));
      }
      std::printf("\n");
    }
  }
  return 0;
}
