// The page's update operations: check, download (with progress events) and install, one at a
// time, over the updater state the Core keeps between them.
#include <filesystem>
#include <system_error>

#include "core/async.hpp"
#include "host/app_core.hpp"

namespace kestrimon::host {
namespace {

namespace fs = std::filesystem;
using Core = App::Core;

async::Task<void> updater_task(std::shared_ptr<Core> core, std::string op, std::shared_ptr<Responder> responder) {
  auto updater = core->updater;
  auto release = [&core] {
    std::lock_guard lock(core->update_m);
    core->update_busy = false;
  };
  if (op == "updater.check") {
    auto result = co_await updater->check();
    if (!result) {
      release();
      responder->reject(result.error());
      co_return;
    }
    json answer = *result ? (*result)->to_page() : json(nullptr);
    {
      std::lock_guard lock(core->update_m);
      core->update = *result;
      if (core->package) {
        std::error_code ignored;
        fs::remove(*core->package, ignored);
      }
      core->package.reset();
      core->update_busy = false;
    }
    responder->resolve(answer);
    co_return;
  }

  std::optional<UpdateInfo> update;
  std::optional<fs::path> package;
  {
    std::lock_guard lock(core->update_m);
    update = core->update;
    package = core->package;
  }
  if (!update) {
    release();
    responder->reject("no update is available: check for updates first");
    co_return;
  }
  if (op != "updater.install" && !package) {
    std::weak_ptr<Core> weak = core;
    auto progress = [weak](const json& event) {
      if (auto c = weak.lock()) c->emit_any_thread(std::string(kDownloadProgressEvent), dump_compact(event));
    };
    auto file = co_await updater->download(*update, std::move(progress));
    if (!file) {
      release();
      responder->reject(file.error());
      co_return;
    }
    package = std::move(*file);
    std::lock_guard lock(core->update_m);
    core->package = package;
  }
  if (op == "updater.download") {
    release();
    responder->resolve(nullptr);
    co_return;
  }
  if (!package) {
    release();
    responder->reject("no verified update has been downloaded");
    co_return;
  }
  auto installed = updater->install(*update, *package);
  release();
  if (!installed) {
    responder->reject(installed.error());
    co_return;
  }
  responder->resolve(nullptr);
}

}  // namespace

void App::Core::run_updater_op(const std::string& op, std::shared_ptr<Responder> responder) {
  {
    std::lock_guard lock(update_m);
    if (update_busy) {
      responder->reject("an update operation is already running");
      return;
    }
    update_busy = true;
  }
  async::spawn(updater_task(shared_from_this(), op, std::move(responder)));
}
}  // namespace kestrimon::host
