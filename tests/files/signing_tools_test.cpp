// The build-time and test-only signing tools: key files and their faults, the
// table generator failing the build on a bad key, and the sw_sign command.
#include <gtest/gtest.h>

#include <boost/multiprecision/miller_rabin.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/signature.hpp"
#include "tests/support/process.hpp"
#include "tools/key_file.hpp"

namespace {

// The demo key line for name with its newline, or an empty string if no line starts with it.
std::string demo_line(char name) {
  std::ifstream in(STILLWICK_SOURCE_DIR "/keys/demo.key");
  std::string line;
  while (std::getline(in, line)) {
    if (line[0] == name) return line + "\n";
  }
  return {};
}

// A 160-bit prime other than q, in hexadecimal.
std::string prime_not_dividing_p_minus_1() {
  using mr::tools::cpp_int;
  const auto key = mr::tools::load_dsa_key(STILLWICK_SOURCE_DIR "/keys/demo.pub");
  boost::random::mt19937 gen(1);
  // Odd numbers upward from 2^159 + 1, all 160 bits long, tested with 25 Miller-Rabin rounds; the
  // demo key passes the checks, so its q divides p - 1 and is skipped.
  for (cpp_int n = (cpp_int(1) << 159) + 1;; n += 2) {
    if ((key.p - 1) % n != 0 && boost::multiprecision::miller_rabin_test(n, 25, gen)) {
      return n.str(0, std::ios::hex);
    }
  }
}

// A fresh directory, removed with everything in it at the end of the test.
struct temp_dir_t {
  // Made on construction and removed by the destructor, even when an ASSERT ends the test early.
  std::string path = make_temp_dir("signing_tools_test");
  ~temp_dir_t() { std::filesystem::remove_all(path); }
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string write_key(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(KeyFile, DemoKeyLoadsAndChecks) {
  const auto key = mr::tools::load_dsa_key(STILLWICK_SOURCE_DIR "/keys/demo.key");
  EXPECT_TRUE(key.has_private);
  EXPECT_NO_THROW(mr::tools::check_dsa_key(key));
  // The .pub file carries no x, but its y must equal the private key's.
  const auto pub = mr::tools::load_dsa_key(STILLWICK_SOURCE_DIR "/keys/demo.pub");
  EXPECT_FALSE(pub.has_private);
  EXPECT_EQ(pub.y, key.y);
}

TEST(KeyFile, FaultsAreRefused) {
  const std::string p = demo_line('p'), q = demo_line('q'), g = demo_line('g'), y = demo_line('y');
  const std::string x = demo_line('x');
  struct row {
    const char* name;
    std::string text;
    std::string message;  // what() ends with this
  };
  const row rows[] = {
      {"missing_y", p + q + g, ": missing y="},
      {"repeated_q", p + q + q + g + y, ":3: repeated q="},
      {"unknown_name", p + q + g + y + "z=01\n", ":5: expected p=, q=, g=, y= or x="},
      {"not_hex", p + q + "g=12XY\n" + y, ":3: value is not hexadecimal"},
      {"empty_value", p + q + g + "y=\n", ":4: value is not hexadecimal"},
      {"q_not_prime", p + "q=" + std::string(39, 'F') + "1\n" + g + y, "q is not a 160-bit prime"},
      {"q_not_dividing", p + "q=" + prime_not_dividing_p_minus_1() + "\n" + g + y, "q does not divide p - 1"},
      {"g_is_one", p + q + "g=1\n" + y, "g does not generate the subgroup of order q"},
      {"y_outside_group", p + q + g + "y=2\n", "y is not in the subgroup of order q"},
      {"x_not_matching", p + q + g + y + "x=2\n", "x does not match y"},
      {"small_p", "p=17\n" + q + g + y, "p is not a 512-bit prime"},
  };
  const temp_dir_t temp;
  const std::string& dir = temp.path;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = write_key(dir, r.name, r.text);
    std::string what;
    try {
      mr::tools::check_dsa_key(mr::tools::load_dsa_key(path));
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    // Guards the substr below against a short or empty message.
    ASSERT_GE(what.size(), r.message.size()) << what;
    EXPECT_EQ(what.substr(what.size() - r.message.size()), r.message);
  }

  // A missing path fails to open, while a directory opens but fails on reading; both messages
  // begin with the path.
  const struct {
    const char* name;
    std::string path;
    std::string message;
  } unreadable[] = {
      {"missing file", dir + "/missing.pub", dir + "/missing.pub: cannot open key file"},
      {"directory", dir, dir + ": cannot read key file"},
  };
  for (const auto& r : unreadable) {
    SCOPED_TRACE(r.name);
    try {
      mr::tools::load_dsa_key(r.path);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), r.message);
    }
  }
}

TEST(KeyFile, GeneratorFailsOnBadKeyAndWritesTablesForGoodOne) {
  const temp_dir_t temp;
  const std::string& dir = temp.path;
  const std::string bad = write_key(dir, "g_is_one.pub", demo_line('p') + demo_line('q') + "g=1\n" + demo_line('y'));
  // The table generator runs as a separate process; a key failing the checks must exit with status
  // 1 and the check's message on stderr.
  auto result = run_process({SW_DSA_TABLES, bad, dir + "/bad.cpp"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("g does not generate the subgroup of order q"), std::string::npos) << result.err;

  result = run_process({SW_DSA_TABLES, STILLWICK_SOURCE_DIR "/keys/demo.pub", dir + "/good.cpp"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string text = read_all(dir + "/good.cpp");
  // The good key's output must define every listed table by name.
  for (const char* name : {"dsa_p[64]", "dsa_q[20]", "dsa_q_r2[20]", "dsa_q_fix[20]", "dsa_p_mont", "dsa_q_mont",
                           "dsa_g_table[64][64]", "dsa_public_key[256]"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
}

TEST(SignTool, SignsFileRangesThatVerify) {
  const temp_dir_t temp;
  const std::string file = temp.path + "/index";
  const std::string text = "[header]\nurl=http://a.example/\nsign=";
  std::ofstream(file, std::ios::binary) << text;
  struct row {
    std::vector<std::string> args;
    std::string signed_bytes;
  };
  // Offset and length select the signed range, and without them the whole file is signed; rows
  // without --key still succeed.
  const row rows[] = {
      {{"--in", file}, text},
      {{"--in", file, "--offset", "9"}, text.substr(9)},
      {{"--in", file, "--length", "30"}, text.substr(0, 30)},
      {{"--key", STILLWICK_SOURCE_DIR "/keys/demo.key", "--in", file, "--offset", "2", "--length", "5"},
       text.substr(2, 5)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args.back());
    std::vector<std::string> argv = {SW_SIGN};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const auto result = run_process(argv);
    ASSERT_EQ(result.status, 0) << result.err;
    // Exactly 80 hex digits and a newline on stdout.
    ASSERT_EQ(result.out.size(), 81u) << result.out;
    EXPECT_EQ(result.out.back(), '\n');
    EXPECT_TRUE(mr::file::verify_signature(r.signed_bytes.data(), r.signed_bytes.size(), result.out.data(), 80));
    // The text minus its last byte differs from every signed range, so the same signature must
    // fail for it.
    EXPECT_FALSE(mr::file::verify_signature(text.data(), text.size() - 1, result.out.data(), 80));
  }
}

TEST(SignTool, UsageAndInputErrors) {
  struct row {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Option errors exit with 2, failures on the input or key with 1; only the first stderr line is
  // compared, and stdout must stay empty.
  const row rows[] = {
      {{"--bogus", "1"}, 2, "sw_sign: unknown option --bogus"},
      {{"--in"}, 2, "sw_sign: missing value after --in"},
      {{"--offset", "-1"}, 2, "sw_sign: bad --offset -1"},
      {{"--in", "/nonexistent/file"}, 1, "sw_sign: /nonexistent/file: cannot open"},
      {{"--in", STILLWICK_SOURCE_DIR "/keys/demo.pub", "--offset", "100000"},
       1,
       "sw_sign: offset beyond the end of the input"},
      {{"--key", STILLWICK_SOURCE_DIR "/keys/demo.pub", "--in", STILLWICK_SOURCE_DIR "/keys/demo.pub"},
       1,
       "sw_sign: signing needs a private key (x=)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    std::vector<std::string> argv = {SW_SIGN};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const auto result = run_process(argv);
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), r.message);
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
