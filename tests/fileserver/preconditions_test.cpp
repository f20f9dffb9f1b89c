/*
 * Checks that WriteNotModified turns a response with its header fields already set into a 304,
 * editing those fields in place.
 */
#include "fileserver/preconditions.h"

#include <gtest/gtest.h>

#include "support/recorder.h"

namespace fileserver {
namespace {

TEST(NotModifiedTest, DropsBodyFieldsKeepsLastModified) {
  testing_support::ResponseRecorder w;
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Content-Length", "10");
  w.Header().Set("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
  WriteNotModified(w);
  EXPECT_EQ(w.status, 304);
  EXPECT_FALSE(w.Result().Has("Content-Type"));
  EXPECT_FALSE(w.Result().Has("Content-Length"));
  EXPECT_EQ(w.Result().Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
}

// Last-Modified goes only because an Etag is present; the test above, without one, keeps it. The
// two tests together pin down that condition.
TEST(NotModifiedTest, AnEntityTagReplacesLastModified) {
  testing_support::ResponseRecorder w;
  w.Header().Set("Etag", "\"v1\"");
  w.Header().Set("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
  WriteNotModified(w);
  EXPECT_EQ(w.status, 304);
  EXPECT_FALSE(w.Result().Has("Last-Modified"));
  EXPECT_EQ(w.Result().Get("Etag"), "\"v1\"");
}

}  // namespace
}  // namespace fileserver
