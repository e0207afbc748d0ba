#pragma once

#include <string_view>

namespace planomat::assets {

// web/index.html as compiled into the program.
extern const std::string_view indexHtml;

}  // namespace planomat::assets
