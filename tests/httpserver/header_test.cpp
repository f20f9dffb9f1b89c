#include "httpserver/header.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// GCC sees the library's operator new paired with the free below once both are inlined;
// every form of new and delete is replaced here, so they always pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counts heap allocations of this test binary, so a test can show that a warmed-up path
// makes none.
// Also lets a test make an allocation fail: the connection tests use it.
namespace {
std::atomic<long> allocations{0};
}  // namespace

namespace testing_support {
// Heap allocations on this thread before one fails (-1: none fails).
thread_local long allocationsBeforeFailure = -1;
}  // namespace testing_support

namespace {
bool failThisAllocation() {
  long& left = testing_support::allocationsBeforeFailure;
  return left >= 0 && left-- == 0;
}
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (failThisAllocation()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Every form that may free what the one above gave, and the forms that would otherwise
// pair the library's allocation with this free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (failThisAllocation()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace httpserver {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fieldsOf(const HeaderMap& h) {
  Fields out;
  for (const auto& [name, value] : h.Fields()) out.emplace_back(name, value);
  return out;
}

TEST(HeaderMapTest, SetAddDelKeepOrderAndCanonicalNames) {
  HeaderMap h;
  h.Add("content-type", "a");
  h.Add("X-MULTI", "1");
  h.Add("x-multi", "2");
  h.Set("www-authenticate", "Basic");
  EXPECT_EQ(fieldsOf(h), (Fields{{"Content-Type", "a"},
                                 {"X-Multi", "1"},
                                 {"X-Multi", "2"},
                                 {"Www-Authenticate", "Basic"}}));
  EXPECT_EQ(h.Get("X-multi"), "1");
  EXPECT_TRUE(h.Has("CONTENT-TYPE"));

  h.Set("X-Multi", "3");  // replaces both and goes last
  EXPECT_EQ(fieldsOf(h), (Fields{{"Content-Type", "a"},
                                 {"Www-Authenticate", "Basic"},
                                 {"X-Multi", "3"}}));
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  EXPECT_EQ(h.Fields().size(), 2u);
}

TEST(HeaderMapTest, NameThatIsNoTokenKeptAsGiven) {
  HeaderMap h;
  h.Add("x foo", "v");
  h.Add("", "empty");
  EXPECT_EQ(fieldsOf(h), (Fields{{"x foo", "v"}, {"", "empty"}}));
  EXPECT_EQ(h.Get("X FOO"), "v");
}

TEST(HeaderMapTest, ValueCopiedFromTheSameMap) {
  HeaderMap h;
  h.Set("A", std::string(100, 'a'));
  for (int i = 0; i < 50; ++i) {
    h.Set("B", h.Get("A"));
    h.Set("A", h.Get("B"));
    h.Add("C", h.Get("A").substr(0, 3));
  }
  EXPECT_EQ(h.Get("A"), std::string(100, 'a'));
  EXPECT_EQ(h.Get("B"), std::string(100, 'a'));
  EXPECT_EQ(h.Get("C"), "aaa");
  EXPECT_EQ(h.Fields().size(), 52u);
}

// Replacing one field over and over squeezes the dropped texts out; nothing live is lost.
TEST(HeaderMapTest, RepeatedSetKeepsEveryLiveField) {
  HeaderMap h;
  h.Add("First", "one");
  for (int i = 0; i < 10000; ++i) h.Set("Counter", std::to_string(i) + std::string(20, 'x'));
  h.Add("Last", "two");
  EXPECT_EQ(fieldsOf(h), (Fields{{"First", "one"},
                                 {"Counter", "9999" + std::string(20, 'x')},
                                 {"Last", "two"}}));
}

TEST(HeaderMapTest, ClearedMapRefilledMakesNoAllocation) {
  HeaderMap h;
  auto fill = [&] {
    h.Set("access-control-allow-origin", "*");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("Last-Modified", "Mon, 14 Dec 2026 17:32:06 GMT");
    h.Set("Accept-Ranges", "bytes");
    h.Set("Content-Length", "1234");
    h.Set("Content-Encoding", "gzip");
    h.Del("Content-Length");
  };
  fill();
  h.Clear();
  EXPECT_TRUE(h.Empty());
  const long before = allocations.load();
  for (int i = 0; i < 100; ++i) {
    h.Clear();
    fill();
  }
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(h.Fields().size(), 5u);
}

TEST(CanonicalHeaderKeyTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"}, {"ETAG", "Etag"},     {"x-a-b", "X-A-B"},
      {"-x", "-X"},                     {"a b", "a b"},       {"1st-try", "1st-Try"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// Fields as the parser adds them read back as given, at 8 bytes each; a field that does
// not lie in the head as parsed turns the whole list into plain views, order kept.
TEST(RequestFieldsTest, ParsedFieldsArePackedAndReadBack) {
  const std::string head = "A: 1\r\nLong-Name:\t  two words \r\nEmpty:\r\nB:x\r\n";
  const std::vector<std::pair<std::string_view, std::string_view>> want = {
      {"A", "1"}, {"Long-Name", "two words"}, {"Empty", ""}, {"B", "x"}};
  RequestFields fields;
  fields.reserve(want.size());
  for (const auto& [name, value] : want) {
    const size_t at = head.find(name);
    const size_t valueAt = value.empty() ? head.size() : head.find(value, at);
    fields.AddParsed({head.data() + at, name.size()}, {head.data() + valueAt, value.size()});
  }
  EXPECT_EQ(fields.HeldBytes(), want.size() * 8);
  auto readBack = [&] {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const RequestField& f : fields) out.emplace_back(f.name, f.value);
    return out;
  };
  EXPECT_EQ(readBack(), want);
  // Looked up in any letter case, packed and (below) loose alike.
  const auto lookUps = [&](const std::string& form) {
    EXPECT_EQ(fields.Find("long-NAME"), "two words") << form;
    EXPECT_EQ(fields.Find("b"), "x") << form;
    EXPECT_EQ(fields.Find("Empty"), "") << form;
    EXPECT_EQ(fields.Find("Long-Nam"), "") << form;
  };
  lookUps("packed");

  const std::string elsewhere = "C";
  fields.AddParsed(elsewhere, "3");
  auto all = want;
  all.emplace_back("C", "3");
  EXPECT_EQ(readBack(), all);
  lookUps("loose");
  EXPECT_EQ(fields.Find("c"), "3");

  fields.Release();
  EXPECT_EQ(fields.size(), 0u);
  EXPECT_EQ(fields.HeldBytes(), 0u);
}

}  // namespace
}  // namespace httpserver
