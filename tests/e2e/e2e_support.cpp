/*
 * Builds each end-to-end test's temporary world and the helpers that compare mirror contents and
 * logs. SetUp makes the root with www and zones and starts nginx on www; the mirror directory is
 * only named, not created. run builds its command line through command, so every run writes into
 * the same mirror.
 */
#include "tests/e2e/e2e_support.hpp"

#include <boost/filesystem/operations.hpp>
#include <sstream>

namespace fs = boost::filesystem;

void e2e_test_t::SetUp() {
  root = make_temp_dir("stillwick-e2e-");
  www = root + "/www";
  mirror = root + "/mirror";
  zones = root + "/zones";
  for (const auto& dir : {www, zones}) fs::create_directories(dir);
  web = std::make_unique<nginx_t>(nginx_options_t{www, "", "", ""});
}

void e2e_test_t::TearDown() {
  // The server is stopped before its web root is removed; removal errors are ignored through ec.
  web.reset();
  boost::system::error_code ec;
  fs::remove_all(root, ec);
}

std::string e2e_test_t::zsl_file(const std::string& name, const std::vector<std::string>& servers) {
  const std::string path = zones + "/" + name;
  write_text_file(path, signed_zsl(servers));
  return path;
}

std::string e2e_test_t::ini_file(const std::string& name, const std::string& primary,
                                 const std::vector<std::string>& fallbacks) {
  const std::string path = zones + "/" + name;
  write_text_file(path, signed_ini(primary, fallbacks));
  return path;
}

std::string e2e_test_t::served(const std::string& sub) const { return web->url() + "/" + sub; }

std::vector<std::string> e2e_test_t::command(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{STILLWICK_EXE, "--path", mirror};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

process_result_t e2e_test_t::run(const std::vector<std::string>& args, const std::string& cwd) {
  process_options_t options;
  options.cwd = cwd;
  return run_process(command(args), options);
}

std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(dir)) return tree;
  // symlink_status keeps symbolic links, and anything they point at, out of the tree; a missing
  // dir yields an empty map.
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
    if (fs::is_regular_file(it->symlink_status()))
      tree[fs::relative(it->path(), dir).string()] = read_text_file(it->path().string());
  return tree;
}

std::map<std::string, std::string> expected_tree(const std::vector<zone_file_t>& files, const std::string& index,
                                                 const std::string& prefix) {
  std::map<std::string, std::string> tree;
  for (const auto& file : files) tree[prefix + file.name] = file.content;
  tree[prefix + "version2.lst"] = index;
  return tree;
}

std::size_t count_lines(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  std::size_t at = 0;
  // A match counts only at the start of text or right after a newline, and it needs its trailing
  // newline, so a last line without one is never counted. Example: in "a\nba\na\n", line "a"
  // matches at 0, 3 and 5; the match at 3 follows 'b' and is skipped, giving 2.
  while ((at = text.find(line + "\n", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') ++count;
    at += line.size() + 1;
  }
  return count;
}

bool has_line(const std::string& text, const std::string& line) { return count_lines(text, line) > 0; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int dead_port() { return free_tcp_port(); }
