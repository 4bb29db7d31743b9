// Folder sizes: storage::DirSize over a generated tree of 100,000 files in 1,000 folders,
// against a bare nftw(FTW_PHYS) walk that sums st_size over the same tree in the same run. Both
// make one lstat per entry and read every folder once; DirSize also sorts each folder's names
// and checks every entry for a link. The tree stays in the page cache after the first pass, so
// the rows compare the walks, not the disk.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "pkg/storage/dir_size.h"

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

// The generated tree, made once per process and removed at its end.
class tree {
 public:
  tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dirsize-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = root_ + "/vask-" + std::to_string(d);
      std::filesystem::create_directory(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string file = folder + "/store-" + std::to_string(f) + ".db";
        FILE* out = std::fopen(file.c_str(), "w");
        if (out == nullptr) std::abort();
        // Sizes from 0 to 63 bytes: the walks read statuses, never contents.
        for (int i = 0; i < (d + f) % 64; ++i) std::fputc('v', out);
        std::fclose(out);
      }
    }
  }
  ~tree() { std::filesystem::remove_all(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

const tree& Tree() {
  static tree t;
  return t;
}

int64_t nftwTotal = 0;

int AddSize(const char*, const struct stat* sb, int, FTW*) {
  nftwTotal += sb->st_size;
  return 0;
}

void BM_DirSize(benchmark::State& state) {
  const std::string& root = Tree().root();
  int64_t size = 0;
  for (auto _ : state) {
    const agent::storage::DirSizeResult r = agent::storage::DirSize(root);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    size = r.size;
    benchmark::DoNotOptimize(size);
  }
  // Both walks count the same bytes.
  nftwTotal = 0;
  nftw(root.c_str(), AddSize, 64, FTW_PHYS);
  state.counters["same_total"] = size == nftwTotal ? 1 : 0;
  state.SetItemsProcessed(state.iterations() * kFolders * (kFilesPerFolder + 1));
}
BENCHMARK(BM_DirSize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NftwPhys(benchmark::State& state) {
  const std::string& root = Tree().root();
  for (auto _ : state) {
    nftwTotal = 0;
    if (nftw(root.c_str(), AddSize, 64, FTW_PHYS) != 0) state.SkipWithError("nftw failed");
    benchmark::DoNotOptimize(nftwTotal);
  }
  state.SetItemsProcessed(state.iterations() * kFolders * (kFilesPerFolder + 1));
}
BENCHMARK(BM_NftwPhys)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
