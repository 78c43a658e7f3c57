// Statement execution for tests that keep no transaction or view definition between statements:
// each text runs through a session of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "stmt/dispatch.h"
#include "stmt/session.h"

namespace varnoke::testing {

inline std::uint64_t run_sql(Database& db, std::string_view text) {
  stmt::Session session;
  return stmt::execute_sql(db, session, text);
}

}  // namespace varnoke::testing
