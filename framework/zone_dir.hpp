// A zone directory pinned by its descriptor, and the calls that work on names in
// such a directory: every later step acts on the directory opened once, whatever
// is renamed or linked in its place meanwhile. Not thread-safe; move-only owner.
#pragma once

#include <sys/stat.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <vector>

class fw_zone_dir_t {
 public:
  // Not open: fd() is -1.
  fw_zone_dir_t() = default;
  ~fw_zone_dir_t();
  fw_zone_dir_t(fw_zone_dir_t&& other) noexcept;
  fw_zone_dir_t& operator=(fw_zone_dir_t&& other) noexcept;
  fw_zone_dir_t(const fw_zone_dir_t&) = delete;
  fw_zone_dir_t& operator=(const fw_zone_dir_t&) = delete;

  // Opens root as given (links and all), then each component of below ("a/b")
  // relative to its parent, for search only, and the last for reading. A symbolic
  // link met on the way, below root or inside a link's target, is followed only
  // when the running user or root owns it, its target walked by the same rule
  // (from "/" or from the link's directory), at most 40 links in all (then
  // ELOOP); a link of anyone else gives EC_PERMISSION_DENIED. On failure ec holds
  // the error, at the path of the component it concerns, and the result is not open.
  static fw_zone_dir_t open(const boost::filesystem::path& root, const std::string& below,
                            boost::system::error_code& ec, boost::filesystem::path& at);

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Makes the missing directories of below (0777 less the umask) by the walk of
// fw_zone_dir_t::open, which needs no read access on the way; ec and at as there.
void fw_make_zone_dir(const boost::filesystem::path& root, const std::string& below, boost::system::error_code& ec,
                      boost::filesystem::path& at);

// Opens a regular file name of dir_fd (or AT_FDCWD) for reading, never through a
// final link and never blocking; st receives its status. Anything that is not a
// regular file is not opened at all (a device may act on an open): a link gives
// ELOOP, anything else EC_NOT_A_REGULAR_FILE; -1 with ec set on every failure.
int fw_open_regular_at(int dir_fd, const std::string& name, struct stat& st, boost::system::error_code& ec);

// The error a size query by path gives for a failure of fw_open_regular_at:
// filesystem_error "file_size" at path (a non-regular file: "Function not implemented").
boost::filesystem::filesystem_error fw_size_query_error(const boost::filesystem::path& path,
                                                        const boost::system::error_code& ec);

// Opens name of dir_fd (or AT_FDCWD) for writing as an empty regular file with
// one link (created 0644 less the umask). A FIFO, socket or device node there,
// or a file that fw_is_own_file_at does not take as the running user's own, is
// replaced by a new file and never written through (where it cannot be removed,
// the system's error); a link (ELOOP) or a directory (EISDIR) fails. Decided on
// the status of the file opened. Never blocks. -1 with ec set on failure
// (EC_NOT_A_REGULAR_FILE when the name keeps changing kind).
int fw_open_for_writing_at(int dir_fd, const std::string& name, boost::system::error_code& ec);

// Writes data under a fresh temporary name in dir_fd with the given mode and
// renames it over name, so that name is either the old file or the whole new
// one; the temporary is removed on failure.
void fw_replace_file_at(int dir_fd, const std::string& name, const std::string& data, mode_t mode,
                        boost::system::error_code& ec);

// Every name in dir_fd, without "." and "..", in directory order.
void fw_list_dir(int dir_fd, std::vector<std::string>& names, boost::system::error_code& ec);

// True when name of dir_fd is a directory, or a symbolic link of the running
// user or root whose target the walk of fw_zone_dir_t::open leads to a directory
// or to another account's link, or on which that walk meets a directory the
// running user may not search (kept as it is: neither tells what lies behind);
// false for anything else, a trusted link to a file, to nothing or round a loop,
// and another account's link at name, which is never looked through.
bool fw_is_directory_to_keep_at(int dir_fd, const std::string& name);

// True when owner of a file under name of dir_fd is as trusted as the running
// user: the running user, root, or the owner of the directory that holds name
// (who may replace anything in it anyway).
bool fw_is_trusted_owner_at(int dir_fd, const std::string& name, uid_t owner);

// True when the file of status st under name of dir_fd may be taken as the
// running user's own, to be found current or written in place: a regular file
// with one name, of an owner fw_is_trusted_owner_at trusts, that others may not
// write. Anyone who may read and write a file may give it a second name, and
// could rewrite it through that name after the run.
bool fw_is_own_file_at(int dir_fd, const std::string& name, const struct stat& st);

// Removes the non-directory name of dir_fd; a missing name is no error.
void fw_remove_at(int dir_fd, const std::string& name, boost::system::error_code& ec);
