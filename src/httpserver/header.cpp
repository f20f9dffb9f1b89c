#include "httpserver/header.h"

#include <algorithm>
#include <cstring>

namespace httpserver {

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

bool IsToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
           return IsTokenByte(static_cast<unsigned char>(c));
         });
}

namespace {

// A name that is no token is kept as given: canonicalising it could merge two fields.
void canonicalizeInPlace(char* name, size_t length) {
  if (!IsToken({name, length})) return;
  bool up = true;
  for (char* c = name; c != name + length; ++c) {
    *c = up ? upper(*c) : base::AsciiLower(*c);
    up = (*c == '-');
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  canonicalizeInPlace(out.data(), out.size());
  return out;
}

namespace {

// Deleted fields are squeezed out of the arena once they take more than this and more
// than the live ones, so a map that is set again and again without Clear stays bounded.
constexpr size_t kMaxArenaGarbageBytes = 4096;

bool within(std::string_view part, const std::string& whole) {
  return part.data() >= whole.data() && part.data() < whole.data() + whole.size();
}

}  // namespace

void HeaderMap::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  // The texts may be views into this arena (a value copied from another field), so they
  // are held as offsets across anything that may move it.
  const bool nameInside = within(name, arena_);
  const bool valueInside = within(value, arena_);
  if (!nameInside && !valueInside && garbage_ > kMaxArenaGarbageBytes &&
      garbage_ > arena_.size() / 2) {
    compact();
  }
  const size_t nameAt = nameInside ? name.data() - arena_.data() : 0;
  const size_t valueAt = valueInside ? value.data() - arena_.data() : 0;
  const size_t offset = arena_.size();
  arena_.reserve(offset + name.size() + value.size());
  if (nameInside) name = {arena_.data() + nameAt, name.size()};
  if (valueInside) value = {arena_.data() + valueAt, value.size()};
  arena_.append(name);
  arena_.append(value);
  canonicalizeInPlace(arena_.data() + offset, name.size());
  entries_.push_back({static_cast<uint32_t>(offset), static_cast<uint32_t>(name.size()),
                      static_cast<uint32_t>(value.size())});
}

void HeaderMap::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) {
    if (!EqualFold(nameOf(e), name)) return false;
    garbage_ += e.nameLength + e.valueLength;
    return true;
  });
}

std::string_view HeaderMap::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualFold(nameOf(e), name)) return valueOf(e);
  }
  return {};
}

bool HeaderMap::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualFold(nameOf(e), name); });
}

void HeaderMap::Clear() {
  arena_.clear();
  entries_.clear();
  garbage_ = 0;
}

void HeaderMap::Release() {
  std::string().swap(arena_);
  std::vector<Entry>().swap(entries_);
  garbage_ = 0;
}

// Fields are appended in order, so their texts lie in the arena in entry order and each
// can only move towards the front.
void HeaderMap::compact() {
  size_t to = 0;
  for (Entry& e : entries_) {
    const size_t length = e.nameLength + e.valueLength;
    std::memmove(arena_.data() + to, arena_.data() + e.offset, length);
    e.offset = static_cast<uint32_t>(to);
    to += length;
  }
  arena_.resize(to);
  garbage_ = 0;
}

namespace {

// A packed field: three 21-bit numbers, more than a head may hold.
constexpr int kPackBits = 21;
constexpr uint64_t kPackMask = (uint64_t{1} << kPackBits) - 1;

const char* skipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

}  // namespace

void RequestFields::push_back(const RequestField& field) {
  loosen();
  loose_.push_back(field);
}

void RequestFields::AddParsed(std::string_view name, std::string_view value) {
  if (loose_.empty()) {
    if (packed_.empty()) base_ = name.data();
    const auto start = reinterpret_cast<uintptr_t>(name.data());
    const auto origin = reinterpret_cast<uintptr_t>(base_);
    const uint64_t at = start - origin;
    const bool fits = start >= origin && at <= kPackMask && name.size() <= kPackMask &&
                      value.size() <= kPackMask && name.data()[name.size()] == ':' &&
                      (value.empty() || skipBlanks(name.data() + name.size() + 1) == value.data());
    if (fits) {
      packed_.push_back(at | uint64_t{name.size()} << kPackBits |
                        uint64_t{value.size()} << 2 * kPackBits);
      return;
    }
  }
  push_back({name, value});
}

std::string_view RequestFields::Find(std::string_view name) const {
  if (!loose_.empty()) {
    for (const RequestField& f : loose_) {
      if (EqualFold(f.name, name)) return f.value;
    }
    return {};
  }
  // Names are compared where they lie; only the match has its value found.
  for (uint64_t bits : packed_) {
    if (((bits >> kPackBits) & kPackMask) != name.size()) continue;
    if (EqualFold({base_ + (bits & kPackMask), name.size()}, name)) return unpack(bits).value;
  }
  return {};
}

RequestField RequestFields::unpack(uint64_t bits) const {
  const char* name = base_ + (bits & kPackMask);
  const size_t nameLength = (bits >> kPackBits) & kPackMask;
  const size_t valueLength = bits >> 2 * kPackBits;
  if (valueLength == 0) return {{name, nameLength}, {}};
  return {{name, nameLength}, {skipBlanks(name + nameLength + 1), valueLength}};
}

// From now on every field is kept as a pair of views.
void RequestFields::loosen() {
  if (packed_.empty()) return;
  loose_.reserve(packed_.size() + 1);
  for (uint64_t bits : packed_) loose_.push_back(unpack(bits));
  packed_.clear();
}

void RequestFields::clear() {
  packed_.clear();
  loose_.clear();
  base_ = nullptr;
}

void RequestFields::Release() {
  std::vector<uint64_t>().swap(packed_);
  std::vector<RequestField>().swap(loose_);
  base_ = nullptr;
}

size_t RequestFields::HeldBytes() const {
  return packed_.capacity() * sizeof(uint64_t) + loose_.capacity() * sizeof(RequestField);
}

}  // namespace httpserver
