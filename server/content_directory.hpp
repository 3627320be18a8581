// Where the content directory is: "website" beside the running executable.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// The content directory for the target of /proc/self/exe: the directory part of the
// resolved executable path followed by "/website".
std::string content_directory_for_executable(std::string_view exe_link_target);

// The content directory of this process, from /proc/self/exe.
std::string content_directory_of_running_executable();

}  // namespace qm
