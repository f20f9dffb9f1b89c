#include "httpserver/header.h"

#include <algorithm>

namespace httpserver {
namespace {

bool isTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

bool IsToken(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return isTokenByte(c); });
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // A name that is no token is kept as given: canonicalising it could merge two fields.
  if (!IsToken(name)) return out;
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = (c == '-');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string_view HeaderMap::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace httpserver
