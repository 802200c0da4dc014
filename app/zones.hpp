// Where each zone lives in the mirror: the target-architecture table and the
// absolute zone directory. Pure functions apart from the current-directory query.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// The bases sub-directory for a lower-cased --arch value; std::runtime_error
// "Unknown architecture: <arch>" for anything not in the table.
std::string bases_dir_for_arch(const std::string& arch);

// root joined with sub (unchanged when sub is empty), made absolute against the
// current directory, queried at each call; no normalisation.
boost::filesystem::path zone_directory(const std::string& root, const std::string& sub);
