#include "core/number_columns.h"

namespace varnoke {

NumberColumns::Column& NumberColumns::column(std::string_view field) {
  return *columns_.use(field, [&](const Column& dropped) { entries_ -= dropped.size(); }).column;
}

}  // namespace varnoke
