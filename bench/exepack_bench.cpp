// Speed of packing and of test/expand decoding on generated load images.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "exepack/image.h"

using namespace krx::exepack;

namespace {

// Code-like bytes: a small vocabulary of instruction patterns with noise.
std::vector<std::uint8_t> Image(std::size_t n) {
  // The fixed seed gives the same bytes for the same n in every run, so results can be compared.
  std::mt19937 rng(42);
  std::vector<std::uint8_t> b;
  static const std::uint8_t ops[][4] = {{0xB8, 0, 0, 0x8E}, {0xCD, 0x21, 0x72, 0}, {0xE8, 0x10, 0, 0x50},
                                        {0x8B, 0x46, 0xFC, 0x03}, {0x89, 0x46, 0xFE, 0xC3}};
  while (b.size() < n) {
    // One step in four adds a random byte and the others add a four-byte pattern, so about 1 byte
    // in 13 is noise.
    if (rng() % 4 == 0) {
      b.push_back(static_cast<std::uint8_t>(rng()));
    } else {
      const std::uint8_t* op = ops[rng() % 5];
      b.insert(b.end(), op, op + 4);
    }
  }
  // The last pattern can overshoot n by up to three bytes.
  b.resize(n);
  return b;
}

PackInput Input(const std::vector<std::uint8_t>& image, unsigned effort) {
  PackInput in;
  in.image = image;
  in.effort = effort;
  in.header.minExtra = 0x100;
  in.header.maxExtra = 0xFFFF;
  return in;
}

// The first argument is the image size, the second the packing effort.
void BM_Pack(benchmark::State& state) {
  auto image = Image(static_cast<std::size_t>(state.range(0)));
  PackInput in = Input(image, static_cast<unsigned>(state.range(1)));
  std::size_t packed = 0;
  for (auto _ : state) {
    auto out = PackProgram(in);
    packed = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts unpacked bytes, as in BM_Unpack, so the two speeds compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
  // A 65536-byte image packed to 32768 bytes shows 50.
  state.counters["ratio%"] = 100.0 * static_cast<double>(packed) / static_cast<double>(image.size());
}
BENCHMARK(BM_Pack)->Args({65536, 0})->Args({65536, 3})->Args({400000, 0})->Args({400000, 3});

void BM_Unpack(benchmark::State& state) {
  auto image = Image(static_cast<std::size_t>(state.range(0)));
  // Packed once, before the timed loop.
  auto file = PackProgram(Input(image, 0));
  for (auto _ : state) {
    // A new result object for each iteration keeps earlier output out of the next decode; its
    // construction and destruction are timed as well.
    Unpacked u;
    benchmark::DoNotOptimize(UnpackProgram(file, u));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_Unpack)->Arg(65536)->Arg(400000);

}  // namespace

BENCHMARK_MAIN();
