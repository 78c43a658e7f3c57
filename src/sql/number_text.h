// The two textual forms of a 64-bit float in SQL messages.
#pragma once

#include <string>

namespace varnoke::sql {

// Token debug form: shortest round-trip digits, always with a fraction ("3.0", "0.25"); exponent
// form from 1e16 up and below 1e-4 ("1e16", "1.5e-5"); "NaN", "inf", "-inf", "-0.0".
std::string float_debug_text(double value);

// Display form: shortest round-trip digits, never an exponent, no forced fraction ("-1", "-2.5",
// "100000000000000000000"); "NaN", "inf", "-inf".
std::string float_display_text(double value);

}  // namespace varnoke::sql
