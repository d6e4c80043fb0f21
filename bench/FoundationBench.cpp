// Digest throughput on one chunk (4 MiB): the MD5 text digest that names a
// chunk, and the per-block signature lists cut from it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "foundation/Md5Blocks.h"
#include "foundation/Util.h"

namespace {

// 4 MiB, 4 × 1 048 576 bytes, one chunk per digest.
constexpr size_t kChunkSize = 4194304;

const std::vector<unsigned char>& RandomChunk() {
  // Built once on first use and shared by both single-chunk benchmarks; the fixed seed gives the
  // same bytes every run, so results stay comparable.
  static const std::vector<unsigned char> chunk = [] {
    std::vector<unsigned char> bytes(kChunkSize);
    std::mt19937 random(42);
    // Each 32-bit draw keeps only its low byte.
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
  }();
  return chunk;
}

void BM_Md5Hex(benchmark::State& state) {
  const auto& chunk = RandomChunk();
  std::string digest;
  for (auto _ : state) {
    CUtil::Md5Hex(chunk.data(), chunk.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  // One chunk per iteration, so the library can report throughput in bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_Md5Hex)->Unit(benchmark::kMillisecond);

void BM_BlockSignatureLists(benchmark::State& state) {
  const auto& chunk = RandomChunk();
  for (auto _ : state) {
    // Fresh outputs each iteration, so every call starts from empty strings and a zero count.
    std::string weak, strong;
    int count = 0;
    CUtil::BlockSignatureLists(chunk.data(), chunk.size(), weak, strong, count);
    benchmark::DoNotOptimize(strong);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_BlockSignatureLists)->Unit(benchmark::kMillisecond);

// The keys of sixteen whole chunks at once, as a large file is cut.
void BM_Md5LanesOfChunks(benchmark::State& state) {
  // kMaxMessages chunks laid end to end, from another seed than RandomChunk, built once for all
  // three engine arguments.
  static const std::vector<unsigned char> chunks = [] {
    std::vector<unsigned char> bytes(CMd5Lanes::kMaxMessages * kChunkSize);
    std::mt19937 random(43);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return bytes;
  }();
  const unsigned char* messages[CMd5Lanes::kMaxMessages];
  // Message i starts i chunks into the buffer.
  for (std::size_t i = 0; i < CMd5Lanes::kMaxMessages; ++i) messages[i] = chunks.data() + i * kChunkSize;
  // 16 digest bytes per message.
  unsigned char digests[16 * CMd5Lanes::kMaxMessages];
  // The argument picks the engine: 0 one by one, 1 AVX2, 2 AVX-512VL.
  const auto engine = static_cast<Md5Engine>(state.range(0));
  const std::vector<Md5Engine> engines = AvailableMd5Engines();
  // An engine this processor lacks is reported as skipped before any timing.
  if (std::find(engines.begin(), engines.end(), engine) == engines.end()) {
    state.SkipWithError("this processor lacks the engine");
    return;
  }
  UseMd5Engine(engine);
  for (auto _ : state) {
    // A new CMd5Lanes per iteration, so each one digests every message from the start.
    CMd5Lanes lanes(CMd5Lanes::kMaxMessages);
    lanes.Update(messages, kChunkSize);
    lanes.Finish(digests);
    benchmark::DoNotOptimize(digests);
  }
  // Restores the last available engine so later benchmarks do not inherit the one picked here.
  UseMd5Engine(engines.back());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunks.size()));
}
// DenseRange(0, 2) registers the arguments 0, 1 and 2, one benchmark per engine.
BENCHMARK(BM_Md5LanesOfChunks)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
