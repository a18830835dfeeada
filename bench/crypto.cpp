// Costs of field encryption: one key derivation (ours beside OpenSSL's PKCS5_PBKDF2_HMAC), one
// seal, one open, and opening a page of 256 stored values on one thread and on every core.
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

#include "utils/crypto.h"
#include "utils/pbkdf2.h"
#include "utils/pbkdf2_batch.h"
#include <time.h>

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

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One derivation's CPU time in a batch of N lanes (the argument), beside the single stream
// measured in turn with it: lanes, single, lanes, single, ...; counters are the medians.
void BM_DerivationInLanes(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  const std::span<const std::uint8_t> password(reinterpret_cast<const std::uint8_t*>(kJoined.data()), kJoined.size());
  std::vector<Bytes> salts(lanes, kSalt);
  for (std::size_t i = 0; i < lanes; ++i) salts[i][0] = static_cast<std::uint8_t>(i);
  std::vector<std::span<const std::uint8_t>> views(salts.begin(), salts.end());
  Bytes out(32 * lanes);
  std::array<std::uint8_t, 32> one{};
  std::vector<double> lane_ms, single_ms;
  for (auto _ : state) {
    double start = thread_cpu_ms();
    quorvane::utils::pbkdf2_hmac_sha256_batch(password, views, 100000, 32, out);
    lane_ms.push_back((thread_cpu_ms() - start) / static_cast<double>(lanes));
    start = thread_cpu_ms();
    quorvane::utils::pbkdf2_hmac_sha256(password, kSalt, 100000, one);
    single_ms.push_back(thread_cpu_ms() - start);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(one.data());
  }
  state.counters["lane_ms"] = median(lane_ms);
  state.counters["single_ms"] = median(single_ms);
  state.counters["speedup"] = median(single_ms) / median(lane_ms);
  state.counters["sha_ext"] = quorvane::utils::batch_uses_sha_extensions() ? 1 : 0;
}
BENCHMARK(BM_DerivationInLanes)->DenseRange(1, 8)->Iterations(15)->Unit(benchmark::kMillisecond);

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
