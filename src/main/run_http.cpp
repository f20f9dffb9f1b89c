#include "main/run_http.h"

#include <memory>

#include "base/errors.h"
#include "base/logger.h"
#include "fileserver/file_server.h"
#include "fileserver/strip_prefix.h"
#include "httpserver/listen.h"
#include "httpserver/router.h"
#include "httpserver/server.h"
#include "httpserver/socket_activation.h"
#include "main/local_ip.h"
#include "main/options.h"
#include "main/time_endpoints.h"
#include "utils/gzip.h"

namespace app {
namespace {

// The worker count that asks the server for one serving thread per core.
constexpr unsigned kOneWorkerPerCore = 0;

// Fails only when a pattern is registered twice, which the fixed table of time paths
// rules out; checked all the same, since a half-built table must not serve.
bool registerRoutes(httpserver::Router& routes) {
  auto refused = [](std::string_view pattern, std::error_code ec) {
    if (ec) base::Logf("route %s: %s", pattern, base::ErrorText(ec));
    return static_cast<bool>(ec);
  };
  for (const TimeRoute& route : kTimeRoutes) {
    auto handler = std::make_unique<TimeEndpoint>(route.format);
    if (refused(route.path, routes.Handle(route.path, std::move(handler)))) return false;
  }
  auto files = std::make_unique<fileserver::FileServer>(resDir);
  auto strip = std::make_unique<fileserver::StripPrefix>("/", std::move(files));
  auto resources =
      std::make_unique<utils::GzipHandler>(std::move(strip), authUser, authPassword);
  return !refused("/", routes.Handle("/", std::move(resources)));
}

// What RunHttp does; memory running out on the way throws, and ends only this task.
void runHttp() {
  // The table and the server live for the rest of the process: connections accepted
  // before a failure of accepting keep being served.
  static auto* routes = new httpserver::Router();  // reachable for good, also from a leak check
  if (!registerRoutes(*routes)) return;
  // Under socket activation the manager's socket decides the port, not -p.
  httpserver::Activation inherited = httpserver::InheritedListener();
  std::string shownPort = inherited.fd >= 0 ? httpserver::LocalPort(inherited.fd) : port;
  std::string localIP = GetLocalIP();
  base::Logf("start server :%s", shownPort);
  base::Logf("http://%s:%s", localIP, shownPort);

  if (!inherited.ignored.empty()) base::Log(inherited.ignored);
  // Made before the socket listens, which only Serve may close again.
  static auto* server = new httpserver::Server(*routes, kOneWorkerPerCore);
  httpserver::Listener listener =
      inherited.fd >= 0 ? httpserver::Adopt(inherited.fd) : httpserver::Listen(":" + port);
  if (!listener.error.empty()) {
    base::Log(listener.error);
    return;
  }
  base::Log(server->Serve(listener.fd, listener.localAddress));
}

}  // namespace

void RunHttp() {
  // Told and over like a failure to listen: the process goes on waiting for its signal.
  try {
    runHttp();
  } catch (const std::exception& e) {
    try {
      base::Logf("http: %s", e.what());
    } catch (...) {
    }
  }
}

}  // namespace app
