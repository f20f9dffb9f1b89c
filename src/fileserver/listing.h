// Directory listings as answers.
#pragma once

#include "base/task.h"
#include <string_view>

#include "fileserver/listing_page.h"
#include "httpserver/response_writer.h"

namespace fileserver {

/// Answers with the listing of `dirfd`; `path` names the directory in the log line when
/// its entries cannot be read (the answer is then 500 "Error reading directory").
base::Task<void> ServeListing(httpserver::ResponseWriter& w, int dirfd, std::string_view path);

}  // namespace fileserver
