#include "foundations/number_text.hpp"

#include <sstream>

namespace sdk {

std::string number_text(double value) {
    std::ostringstream text;
    text.precision(7);
    text << value;
    return text.str();
}

}  // namespace sdk
