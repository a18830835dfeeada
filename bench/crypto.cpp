// Costs of field encryption: one key derivation (ours beside OpenSSL's PKCS5_PBKDF2_HMAC and the
// CPU's SHA instruction floor, in lanes and alone), one seal, one open, and opening a page of
// 256 stored values on one thread and on every core.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "floor.h"
#include "utils/crypto.h"
#include "utils/pbkdf2.h"
#include "utils/pbkdf2_batch.h"
#include "utils/pbkdf2_batch_testing.h"

namespace {

namespace fs = std::filesystem;
using quorvane::utils::Bytes;
using quorvane::utils::Crypto;
using quorvane::utils::decrypt_text;
using quorvane::utils::EncryptedText;
using quorvane::utils::encrypt_text;

// Sealing looks for a support key file in the data folder: point HOME at a folder of our
// own so the run leaves nothing in the real one.
class PrivateHome {
 public:
  PrivateHome() {
    std::string pattern = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~PrivateHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;  // removed with everything in it at exit
};
const PrivateHome private_home;

const std::string kPassword = "correct horse battery staple";
const std::string kMachineId = "3d1219c7c4c5404aaa1f6d2a48adfda4";
const std::string kValue = "{\"account\":\"1234567\",\"institution\":\"003\",\"transit\":\"12345\"}";

std::string open_value(const EncryptedText& v) {
  return decrypt_text(v.encrypted_data, {.password = kPassword,
                                         .salt = v.user_salt,
                                         .machine_id = kMachineId,
                                         .user_encrypted_key = v.user_encrypted_key,
                                         .support_encrypted_key = v.support_encrypted_key});
}

// Runs `work(i)` for i in [0, count) on `threads` threads, in contiguous shares.
template <class Work>
void run_parallel(std::size_t count, unsigned threads, Work work) {
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([=] {
      for (std::size_t i = count * t / threads; i < count * (t + 1) / threads; ++i) work(i);
    });
  }
  for (auto& thread : pool) thread.join();
}

unsigned all_cores() { return std::max(1u, std::thread::hardware_concurrency()); }

const std::vector<EncryptedText>& page_of_values() {
  static const std::vector<EncryptedText> values = [] {
    std::vector<EncryptedText> out(256);
    run_parallel(out.size(), all_cores(), [&](std::size_t i) {
      out[i] = encrypt_text(kValue + std::to_string(i), kPassword, kMachineId);
    });
    return out;
  }();
  return values;
}

void BM_KeyDerivation(benchmark::State& state) {
  const Bytes salt(16, 7);
  for (auto _ : state) {
    Crypto crypto(kPassword, kMachineId, salt);
    benchmark::DoNotOptimize(crypto.key().data());
  }
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond);

// The bare derivation of one password key, 100,000 iterations, 32 bytes: OpenSSL's own call
// first, then ours, on the same inputs.
const std::string kJoined = kPassword + kMachineId;
const Bytes kSalt(16, 7);

void BM_Pbkdf2OpenSsl(benchmark::State& state) {
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    if (PKCS5_PBKDF2_HMAC(kJoined.data(), static_cast<int>(kJoined.size()), kSalt.data(),
                          static_cast<int>(kSalt.size()), 100000, EVP_sha256(), 32, out.data()) != 1) {
      state.SkipWithError("PKCS5_PBKDF2_HMAC failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Pbkdf2OpenSsl)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2(benchmark::State& state) {
  std::array<std::uint8_t, 32> out{};
  const std::span<const std::uint8_t> password(reinterpret_cast<const std::uint8_t*>(kJoined.data()), kJoined.size());
  for (auto _ : state) {
    quorvane::utils::pbkdf2_hmac_sha256(password, kSalt, 100000, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Pbkdf2)->Unit(benchmark::kMillisecond);

using quorvane::bench::median;
using quorvane::bench::thread_cpu_ms;
using quorvane::utils::Pbkdf2BatchTesting;

const std::span<const std::uint8_t> kJoinedBytes(reinterpret_cast<const std::uint8_t*>(kJoined.data()), kJoined.size());

// `count` password keys of different salts derived in one batch: one derivation's CPU time.
double batch_ms(std::size_t count) {
  std::vector<Bytes> salts(count, kSalt);
  for (std::size_t i = 0; i < count; ++i) salts[i][0] = static_cast<std::uint8_t>(i);
  const std::vector<std::span<const std::uint8_t>> views(salts.begin(), salts.end());
  Bytes out(32 * count);
  const double start = thread_cpu_ms();
  quorvane::utils::pbkdf2_hmac_sha256_batch(kJoinedBytes, views, 100000, 32, out);
  const double ms = (thread_cpu_ms() - start) / static_cast<double>(count);
  benchmark::DoNotOptimize(out.data());
  return ms;
}

double single_ms() {
  std::array<std::uint8_t, 32> out{};
  const double start = thread_cpu_ms();
  quorvane::utils::pbkdf2_hmac_sha256(kJoinedBytes, kSalt, 100000, out);
  benchmark::DoNotOptimize(out.data());
  return thread_cpu_ms() - start;
}

double openssl_ms() {
  std::array<std::uint8_t, 32> out{};
  const double start = thread_cpu_ms();
  if (PKCS5_PBKDF2_HMAC(kJoined.data(), static_cast<int>(kJoined.size()), kSalt.data(), static_cast<int>(kSalt.size()),
                        100000, EVP_sha256(), 32, out.data()) != 1)
    return -1;
  benchmark::DoNotOptimize(out.data());
  return thread_cpu_ms() - start;
}

// One derivation's CPU time in a batch of N (the argument), beside the SHA instruction mix's
// floor and the single stream, measured in turn: floor, batch, single, floor, ...; counters
// are the medians.
void BM_DerivationInLanes(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  std::vector<double> lane, floor, single;
  for (auto _ : state) {
    floor.push_back(quorvane::bench::sha_mix_floor_ms());
    lane.push_back(batch_ms(lanes));
    single.push_back(single_ms());
  }
  if (median(floor) == 0) state.SkipWithError("no SHA extensions: no instruction-mix floor to measure beside");
  state.counters["lane_ms"] = median(lane);
  state.counters["floor_ms"] = median(floor);
  state.counters["x_floor"] = median(lane) / median(floor);
  state.counters["single_ms"] = median(single);
  state.counters["speedup"] = median(single) / median(lane);
  state.counters["sha_ext"] = quorvane::utils::batch_uses_sha_extensions() ? 1 : 0;
  state.counters["load"] = quorvane::bench::load_average();
}
BENCHMARK(BM_DerivationInLanes)->DenseRange(1, 8)->Iterations(15)->Unit(benchmark::kMillisecond);

// Every figure of one derivation in the same rounds, CPU time of this thread, medians: the SHA
// instruction mix's floor; the single stream and OpenSSL's PKCS5_PBKDF2_HMAC; each lane
// kernel alone (kernel1_ms ..); batches of 1 to 8 as this machine's measured costs split them
// (batch1_ms ..); and the group size a batch path picks for 100 and 2,000 values on the
// shared pool with the costs measured at start (cost1 ..).
void BM_DerivationFigures(benchmark::State& state) {
  const std::vector<double> costs = Pbkdf2BatchTesting::lane_costs();
  const std::size_t kernels = costs.size();
  std::vector<double> widest(kernels);  // falling costs: each batch of up to `kernels` is one kernel
  for (std::size_t w = 0; w < kernels; ++w) widest[w] = 1.0 - 0.01 * static_cast<double>(w);
  std::vector<double> floor, single, openssl;
  std::vector<std::vector<double>> kernel(kernels), batch(9);
  for (auto _ : state) {
    floor.push_back(quorvane::bench::sha_mix_floor_ms());
    single.push_back(single_ms());
    openssl.push_back(openssl_ms());
    Pbkdf2BatchTesting::set_lane_costs(widest);
    for (std::size_t w = 1; w <= kernels; ++w) kernel[w - 1].push_back(batch_ms(w));
    Pbkdf2BatchTesting::set_lane_costs({});
    for (std::size_t n = 1; n <= 8; ++n) batch[n].push_back(batch_ms(n));
  }
  const double floor_ms = median(floor);
  if (floor_ms == 0) state.SkipWithError("no SHA extensions: no instruction-mix floor to measure beside");
  state.counters["floor_ms"] = floor_ms;
  state.counters["single_ms"] = median(single);
  state.counters["openssl_ms"] = median(openssl);
  double best = 0;
  for (std::size_t w = 1; w <= kernels; ++w) {
    state.counters["kernel" + std::to_string(w) + "_ms"] = median(kernel[w - 1]);
    state.counters["cost" + std::to_string(w)] = costs[w - 1];
  }
  for (std::size_t n = 1; n <= 8; ++n) {
    state.counters["batch" + std::to_string(n) + "_ms"] = median(batch[n]);
    if (n == 1 || median(batch[n]) < best) best = median(batch[n]);
  }
  state.counters["x_floor_best"] = best / floor_ms;
  if (kernels >= 2) state.counters["two_vs_one"] = median(kernel[1]) / median(kernel[0]);
  const std::size_t threads = quorvane::bench::opening_threads();
  state.counters["group_100"] = static_cast<double>(quorvane::utils::lane_group_size(100, threads));
  state.counters["group_2000"] = static_cast<double>(quorvane::utils::lane_group_size(2000, threads));
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["load"] = quorvane::bench::load_average();
}
BENCHMARK(BM_DerivationFigures)->Iterations(11)->Unit(benchmark::kMillisecond);

void BM_Seal(benchmark::State& state) {
  for (auto _ : state) {
    EncryptedText sealed = encrypt_text(kValue, kPassword, kMachineId);
    benchmark::DoNotOptimize(sealed.encrypted_data.data());
  }
}
BENCHMARK(BM_Seal)->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
  const EncryptedText sealed = encrypt_text(kValue, kPassword, kMachineId);
  for (auto _ : state) {
    std::string text = open_value(sealed);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond);

// Argument: the number of threads.
void BM_Open256(benchmark::State& state) {
  const auto& values = page_of_values();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    std::vector<std::string> opened(values.size());
    run_parallel(values.size(), threads, [&](std::size_t i) { opened[i] = open_value(values[i]); });
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_Open256)->Arg(1)->Arg(all_cores())->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
