// Times the engine's HNSW insert and k-nearest search on vectors written by vector_bench.py.
// Usage: vector_bench_driver <data file> <Cosine|L2|Dot|L1> <m> <ef_construction> <k> <ef>
// The data file holds u32 n, u32 query count, u32 dimension, then the n vectors and the queries as
// f32. Prints "<insert seconds> <search seconds>" (processor time of this process, which a busy machine
// distorts far less than wall time) and then one line of k ids (row numbers) per query.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s data metric m ef_construction k ef\n", argv[0]);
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
  const std::uint64_t ef = std::strtoull(argv[6], nullptr, 10);

  VectorStore store;
  HnswGraph graph = HnswGraph::with_m(m);
  double start = cpu_seconds();
  for (std::uint32_t i = 0; i < n; ++i) {
    store.put(i, std::vector<float>(data.begin() + std::size_t{i} * dim, data.begin() + std::size_t{i + 1} * dim));
    graph.insert(metric, i, store, ef_construction);
  }
  const double insert_seconds = cpu_seconds() - start;

  std::vector<std::vector<NodeId>> results(queries);
  start = cpu_seconds();
  for (std::uint32_t q = 0; q < queries; ++q) {
    results[q] = graph.search_knn(metric, std::span<const float>(query_data.data() + std::size_t{q} * dim, dim), k,
                                  ef, store);
  }
  const double search_seconds = cpu_seconds() - start;

  std::printf("%.6f %.6f\n", insert_seconds, search_seconds);
  for (const auto& ids : results) {
    for (std::size_t i = 0; i < ids.size(); ++i) std::printf(i ? " %llu" : "%llu", static_cast<unsigned long long>(ids[i]));
    std::printf("\n");
  }
  return 0;
}
