/*
 * Keeps a running total of the work charged to one budget object and throws SqlError once that
 * total passes the fixed limit.
 */
#include "plan/expansion_budget.h"

#include <string>

#include "common/error.h"
#include "common/interrupt.h"

namespace varnoke {

void ExpansionBudget::spend(std::uint64_t n) {
  used_ += n;
  check_interrupt(n);
  // A total of exactly 5,000,000 still passes; 5,000,001 throws.
  if (used_ > kExpansionBudget) {
    throw SqlError("invalid value: " + std::string(subject_) + " exceeds its budget of " +
                   std::to_string(kExpansionBudget) + " " + std::string(unit_) + "; " + std::string(advice_));
  }
}

}  // namespace varnoke
