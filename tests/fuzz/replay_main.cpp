// Runs a fuzz target's entry point once per file of the directories given, in
// name order; a missing directory holds no inputs, but some input must exist. A crash or an escaping
// exception fails the run, as it would under the fuzzer.
#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    boost::filesystem::path dir(argv[i]);
    if (!boost::filesystem::is_directory(dir)) continue;
    std::vector<boost::filesystem::path> files;
    for (const auto& entry : boost::filesystem::directory_iterator(dir))
      if (boost::filesystem::is_regular_file(entry.path()) && entry.path().filename().string()[0] != '.')
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file.string(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::printf("%s\n", file.string().c_str());
      std::fflush(stdout);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      ++inputs;
    }
  }
  std::printf("%zu inputs replayed\n", inputs);
  // No input at all means the directories are wrong, not that all is well.
  return inputs > 0 ? 0 : 1;
}
