// The rules of HTTP that the connection applies around the dispatcher, apart from the
// state machine that reads and answers.
#pragma once

#include "httpserver/request.h"
#include "httpserver/response.h"

namespace httpserver {

/// The answer to an Expect field other than 100-continue: 417 with an empty body, and
/// the connection closes after it. No handler runs.
void RefuseExpectation(Response& response);

/// After the dispatcher has returned: the warning line for a query that holds a
/// semicolon, which some parsers take for a separator and others do not.
void WarnAboutSemicolons(const Request& request);

}  // namespace httpserver
