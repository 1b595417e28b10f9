// A tiny program on the host for end-to-end tests: the smoke page, a few test commands and a log
// of run events.
//
// Commands: "echo" answers its arguments at once; "echo_later" answers them from a worker thread;
// "emit" {event, payload} emits a page event from a worker thread; "fail" rejects with "boom";
// everything else is not found. With HOST_SMOKE_EVENTS set, "pid <n>", "setup", every run event
// and "end <code>" are appended to that file, one a line.
// HOST_SMOKE_UPDATE_URL and HOST_SMOKE_PUBKEY (Base64 of a minisign public-key file) configure the
// updater. With HOST_SMOKE_RESTART_ONCE naming a file that does not exist yet, the program creates
// it and restarts itself once the loop runs.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "core/async.hpp"
#include "host/embedded_assets.hpp"
#include "host/host.hpp"

using namespace kestrimon;

namespace {

void note(const std::string& line) {
  static std::mutex m;
  const char* path = std::getenv("HOST_SMOKE_EVENTS");
  if (!path || !*path) return;
  std::lock_guard lock(m);
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

const char* event_name(host::RunEvent e) {
  switch (e) {
    case host::RunEvent::Exit: return "Exit";
    case host::RunEvent::ExitRequested: return "ExitRequested";
    case host::RunEvent::WindowCloseRequested: return "WindowCloseRequested";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }
  note("pid " + std::to_string(getpid()));

  host::AppConfig config;
  config.product_name = "Kestrimon";
  config.version = "0.2.34";
  config.identifier = "dev.kestrimon.hostsmoke";
  config.capability = {"main-capability",
                       {"main"},
                       true,
                       {"core:window:allow-start-dragging", "core:window:allow-minimize", "core:window:allow-maximize",
                        "core:window:allow-close", "core:window:allow-destroy", "core:window:allow-toggle-maximize",
                        "core:window:allow-set-title", "core:event:allow-listen", "core:event:default",
                        "opener:default", "updater:default", "process:default", "core:app:allow-version"}};
  config.asset_scope = {"$HOME/**",     "$TEMP/**",         "$DOWNLOAD/**", "$DOCUMENT/**", "$DESKTOP/**",
                        "$PICTURE/**",  "$VIDEO/**",        "$AUDIO/**",    "$APPDATA/**",  "$APPLOCALDATA/**",
                        "$APPCACHE/**", "$APPLOG/**",       "$CACHE/**",    "$LOCALDATA/**"};
  config.assets = [](std::string_view path) { return host::embedded_asset(path); };
  config.automation = automation;
  if (const char* url = std::getenv("HOST_SMOKE_UPDATE_URL")) config.updater.endpoints = {url};
  if (const char* key = std::getenv("HOST_SMOKE_PUBKEY")) config.updater.pubkey = key;
  if (const char* home = std::getenv("HOME")) config.updater.download_dir = std::string(home) + "/.host-smoke/updates";

  auto built = host::App::build(std::move(config));
  if (!built) {
    std::cerr << "host_smoke: " << built.error() << "\n";
    return 1;
  }
  auto& app = **built;
  app.set_setup_hook([&app] {
    note("setup");
    const char* marker = std::getenv("HOST_SMOKE_RESTART_ONCE");
    if (marker && *marker && access(marker, F_OK) != 0) {
      std::ofstream(marker) << "restarted\n";
      app.request_restart();
    }
  });
  app.set_invoke_handler([&app](host::Invocation inv) {
    if (inv.cmd == "echo") {
      inv.responder->resolve(inv.args);
      return true;
    }
    if (inv.cmd == "echo_later") {
      std::thread([r = inv.responder, args = inv.args] { r->resolve(args); }).detach();
      return true;
    }
    if (inv.cmd == "emit") {
      std::string name = inv.args.value("event", std::string("smoke"));
      json payload = inv.args.value("payload", json(nullptr));
      std::thread([&app, r = inv.responder, name, payload] { r->resolve(app.emit(name, payload)); }).detach();
      return true;
    }
    if (inv.cmd == "fail") {
      inv.responder->reject("boom");
      return true;
    }
    return false;
  });
  int code = app.run([](host::RunEvent e, const std::string& label) {
    note(std::string(event_name(e)) + (label.empty() ? "" : " " + label));
  });
  note("end " + std::to_string(code));
  async::Runtime::instance().shutdown();
  return code;
}
