// Which build this is: the project's version and the commit it was built from. The definitions are
// generated at build time (cmake/write_version.cmake), so a new commit needs no reconfiguring.
#pragma once

#include <string_view>

namespace servicio {

// The project version of CMakeLists.txt, such as "0.1.0".
std::string_view Version();

// The abbreviated commit, with "-dirty" when the checkout had uncommitted changes; "unknown" outside git.
std::string_view Commit();

}  // namespace servicio
