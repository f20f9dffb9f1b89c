// Whether a parsed request carries a field at all, empty value or not: a question only
// tests ask; the server reads values through Request::Header.
#pragma once

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "httpserver/request.h"

namespace testing_support {

inline bool HasField(const httpserver::Request& r, std::string_view name) {
  return std::any_of(r.fields.begin(), r.fields.end(), [&](const httpserver::RequestField& f) {
    return base::EqualFold(f.name, name);
  });
}

}  // namespace testing_support
