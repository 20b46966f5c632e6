// App versions of the update repository: three decimal numbers ("0.11.14"), each 0 or 1 to 6
// digits without a leading zero. Pure functions; the pattern is built once and shared read-only.
#pragma once

#include <string_view>

namespace tovrel::desktopupdate {

// Whether the text is a version of that form, with nothing before or after.
bool validVersion(std::string_view version);

// True only when both are valid versions and a is strictly greater than b, number by number.
bool Newer(std::string_view a, std::string_view b);

}  // namespace tovrel::desktopupdate
