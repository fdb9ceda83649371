// SPDX-License-Identifier: MIT
// A fuzz target for a few seconds inside `make test`, without libFuzzer
// (gcc has none): every seed of the corpus, then random mutations of them
// (bytes flipped, cut, repeated, spliced) until the time is up. It finds
// less than the coverage-guided run in CI, but it runs with every build and
// sanitizer the tests do, so a fault on a well-trodden path shows at once.
//   smoke CORPUS_DIR SECONDS [SEED]
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: smoke CORPUS_DIR SECONDS [SEED]\n");
    return 2;
  }
  std::vector<std::vector<uint8_t>> seeds;
  if (DIR* d = opendir(argv[1])) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string(argv[1]) + "/" + e->d_name, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    closedir(d);
  }
  if (seeds.empty()) seeds.push_back({0});
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  std::mt19937 rng(argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 20261217u);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[2]));
  long runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<uint8_t> in = seeds[rng() % seeds.size()];
    for (int k = 1 + static_cast<int>(rng() % 8); k > 0; --k) {
      size_t at = in.empty() ? 0 : rng() % in.size();
      switch (rng() % 5) {
        case 0:  // a byte changed
          if (!in.empty()) in[at] = static_cast<uint8_t>(rng());
          break;
        case 1:  // a bit flipped
          if (!in.empty()) in[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
          break;
        case 2:  // cut short
          in.resize(at);
          break;
        case 3: {  // a stretch repeated
          size_t n = std::min<size_t>(in.size() - at, 1 + rng() % 64);
          std::vector<uint8_t> piece(in.begin() + static_cast<long>(at),
                                     in.begin() + static_cast<long>(at + n));
          in.insert(in.begin() + static_cast<long>(at), piece.begin(), piece.end());
          break;
        }
        default: {  // spliced with another seed
          const auto& other = seeds[rng() % seeds.size()];
          if (!other.empty()) {
            size_t from = rng() % other.size();
            in.resize(at);
            in.insert(in.end(), other.begin() + static_cast<long>(from), other.end());
          }
          break;
        }
      }
    }
    if (in.size() > 8192) in.resize(8192);
    LLVMFuzzerTestOneInput(in.data(), in.size());
    ++runs;
  }
  std::printf("%zu seeds and %ld mutations ran clean\n", seeds.size(), runs);
  return 0;
}
