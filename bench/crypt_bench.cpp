// Throughput of one DES pass, the keystream and the check values.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypt/passes.h"

namespace {

using namespace krx::crypt;

constexpr size_t SIZE = 8 << 20;
const DesKey KEY = {0x13, 0x57, 0x9b, 0xdf, 0x02, 0x46, 0x8a, 0xce};

// A linear congruential generator with a fixed start, so each run gets the same bytes. The first
// state is 0x41C67EA6, and bits 16 to 23 give 0xC6.
std::vector<uint8_t> Data() {
  std::vector<uint8_t> d(SIZE);
  uint32_t x = 1;
  for (auto& b : d) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return d;
}

// Discards the output and reports success, so no cost of storing it enters the figures.
class NullSink : public Sink {
 public:
  bool Write(std::span<const uint8_t>) override { return true; }
};

void BM_DesPass(benchmark::State& state) {
  const auto data = Data();
  const bool encrypt = state.range(0) != 0;
  for (auto _ : state) {
    MemorySource in(data);
    NullSink out;
    // Argument 1 encrypts, 0 decrypts. Decryption gets the same raw data, not the result of an
    // encryption, as only the speed matters.
    DesPass(in, out, KEY, encrypt, 8, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}
BENCHMARK(BM_DesPass)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_KeystreamPass(benchmark::State& state) {
  const auto data = Data();
  const Bytes16 r = {1, 2, 3};
  for (auto _ : state) {
    // Created anew in each round, so every round starts from the same state; its setup is timed
    // too.
    Keystream ks(r);
    MemorySource in(data);
    NullSink out;
    KeystreamPass(in, out, ks, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SIZE));
}
BENCHMARK(BM_KeystreamPass)->Unit(benchmark::kMillisecond);

void BM_PasswordDigest(benchmark::State& state) {
  const auto data = Data();
  const Password p("password");
  // The digest is otherwise unused, and DoNotOptimize keeps the compiler from dropping the call.
  for (auto _ : state) benchmark::DoNotOptimize(PasswordDigest(p, data));
}
BENCHMARK(BM_PasswordDigest);

}  // namespace
