#include "main/run_http.h"

#include <memory>

#include "base/logger.h"
#include "fileserver/file_server.h"
#include "fileserver/strip_prefix.h"
#include "httpserver/listen.h"
#include "httpserver/router.h"
#include "httpserver/server.h"
#include "httpserver/socket_activation.h"
#include "main/options.h"
#include "main/time_endpoints.h"
#include "utils/gzip.h"
#include "utils/util.h"

namespace app {
namespace {

// Serving threads: one per core.
constexpr unsigned kWorkersPerCore = 0;

void registerRoutes(httpserver::Router& routes) {
  using httpserver::FuncHandler;
  routes.Handle("/gettime", std::make_unique<FuncHandler>(getTime));
  routes.Handle("/second", std::make_unique<FuncHandler>(getUnix));
  routes.Handle("/ms", std::make_unique<FuncHandler>(getTimeMs));
  routes.Handle("/getnanostr", std::make_unique<FuncHandler>(getTimeNanoStr));
  routes.Handle("/getsecstr", std::make_unique<FuncHandler>(getTimeSecStr));
  routes.Handle("/getutcnanostr", std::make_unique<FuncHandler>(getUTCNanoStr));
  routes.Handle("/getutcsecstr", std::make_unique<FuncHandler>(getUTCSecStr));
  auto files = std::make_unique<fileserver::FileServer>(resDir);
  auto strip = std::make_unique<fileserver::StripPrefix>("/", std::move(files));
  routes.Handle("/", std::make_unique<utils::HttpGzipWraper>(std::move(strip), authUser,
                                                              authPassword));
}

}  // namespace

void runHttp() {
  // The table and the server live for the rest of the process: connections accepted
  // before a failure of accepting keep being served.
  auto* routes = new httpserver::Router();
  registerRoutes(*routes);
  // Under socket activation the manager's socket decides the port, not -p.
  httpserver::Activation inherited = httpserver::InheritedListener();
  std::string shownPort = inherited.fd >= 0 ? httpserver::LocalPort(inherited.fd) : port;
  std::string localIP = utils::GetLocalIP();
  base::Logf("start server :%s", shownPort);
  base::Logf("http://%s:%s", localIP, shownPort);

  if (!inherited.ignored.empty()) base::Log(inherited.ignored);
  httpserver::Listener listener =
      inherited.fd >= 0 ? httpserver::Adopt(inherited.fd) : httpserver::Listen(":" + port);
  if (!listener.error.empty()) {
    base::Log(listener.error);
    return;
  }
  auto* server = new httpserver::Server(*routes, kWorkersPerCore);
  base::Log(server->Serve(listener.fd, listener.localAddress));
}

}  // namespace app
