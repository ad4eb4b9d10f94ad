// zvm-statetest: runs Ethereum state-test fixtures (files or folders) through the engine.
// Prints the fixture files found in each folder, one line per failing case,
// the skipped cases with their reason, then "N passed, N failed". Exit code
// 0 only when nothing failed; 2 when a path is missing or a folder holds no
// fixture.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zvm_statetest/statetest.hpp"

namespace fs = std::filesystem;
using zvm::statetest::CaseOutcome;

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string skip_path;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--skip" && i + 1 < argc) {
      skip_path = argv[++i];
    } else if (arg == "-j" && i + 1 < argc) {
      jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "-h" || arg == "--help") {
      std::printf("usage: zvm-statetest [--skip FILE] [-j N] PATH...\n");
      return 0;
    } else {
      std::error_code ec;
      if (fs::is_directory(arg, ec)) {
        const std::size_t before = files.size();
        for (const auto& e : fs::recursive_directory_iterator(arg, ec))
          if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path().string());
        // A folder that holds no fixture would pass with nothing run.
        if (files.size() == before) {
          std::fprintf(stderr, "zvm-statetest: no state-test fixture (.json) under %s\n", arg.c_str());
          return 2;
        }
        std::printf("zvm-statetest: %zu fixture files under %s\n", files.size() - before, arg.c_str());
      } else if (fs::is_regular_file(arg, ec)) {
        files.push_back(arg);
      } else {
        std::fprintf(stderr, "zvm-statetest: no such file or folder: %s\n", arg.c_str());
        return 2;
      }
    }
  }
  std::sort(files.begin(), files.end());
  const zvm::statetest::SkipList skips = skip_path.empty() ? zvm::statetest::SkipList{}
                                                           : zvm::statetest::read_skip_list(skip_path);

  // Files are read in parallel, then the cases of all files run in parallel: a few
  // fixtures hold single cases that cost seconds each.
  auto parallel_for = [&](std::size_t count, const auto& body) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::min<std::size_t>(jobs, count); ++t)
      threads.emplace_back([&] {
        for (std::size_t i = next++; i < count; i = next++) body(i);
      });
    for (auto& t : threads) t.join();
  };
  std::vector<std::vector<CaseOutcome>> known(files.size());
  std::vector<std::vector<zvm::statetest::PendingCase>> pending(files.size());
  parallel_for(files.size(), [&](std::size_t i) { pending[i] = zvm::statetest::load_file(files[i], skips, known[i]); });
  std::vector<const zvm::statetest::PendingCase*> cases;
  for (const auto& list : pending)
    for (const auto& p : list) cases.push_back(&p);
  std::vector<CaseOutcome> ran(cases.size());
  // Deep call chains run on the engine's own frame stack, so default thread stacks suffice.
  parallel_for(cases.size(), [&](std::size_t i) { ran[i] = zvm::statetest::run_case(*cases[i]); });
  std::vector<std::vector<CaseOutcome>> results = std::move(known);
  results.push_back(std::move(ran));

  std::size_t passed = 0, failed = 0;
  std::vector<const CaseOutcome*> skipped;
  for (const auto& file_results : results) {
    for (const CaseOutcome& o : file_results) {
      if (o.kind == CaseOutcome::Kind::passed) {
        ++passed;
      } else if (o.kind == CaseOutcome::Kind::skipped) {
        skipped.push_back(&o);
      } else {
        ++failed;
        std::printf("FAIL %s %s [d=%zu g=%zu v=%zu]: %s\n", o.file.c_str(), o.test.c_str(), o.data, o.gas, o.value,
                    o.reason.c_str());
      }
    }
  }
  for (const CaseOutcome* o : skipped)
    std::printf("SKIP %s [d=%zu g=%zu v=%zu]: %s\n", o->test.c_str(), o->data, o->gas, o->value, o->reason.c_str());
  std::printf("%zu passed, %zu failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
