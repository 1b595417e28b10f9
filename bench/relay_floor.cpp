// A blocking Beast read loop: the least any WebSocket client can do with the frames.
#include "relay_floor.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

namespace kestrimon::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class Loop final : public BeastReadLoop {
 public:
  explicit Loop(std::function<void(std::string_view)> on_frame) : on_frame_(std::move(on_frame)), ws_(io_) {}
  // Destroying the loop waits for a running callback, so `on_frame` must not destroy it from the
  // loop's own thread: that thread would be joining itself.
  ~Loop() override {
    beast::error_code ec;
    // Ends the blocking read from this thread; the loop's thread then returns.
    ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR);
    // After a failed `open` no thread was started, so there is nothing to join. Otherwise the join
    // must finish before the members go, since `run` uses them.
    if (thread_.joinable()) thread_.join();
  }
  bool open(uint16_t port) {
    beast::error_code ec;
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws_).connect(at, ec);
    if (ec) return false;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ec);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
    if (ec) return false;
    // Started only after the handshake, so connection failures reach the caller directly and `run`
    // is the stream's only reader.
    thread_ = std::thread([this] { run(); });
    return true;
  }

 private:
  void run() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws_.read(buffer, ec);
      // Any error ends the loop for good, whether from the destructor's shutdown or the peer
      // closing; nothing reconnects.
      if (ec) return;
      const auto data = buffer.cdata();
      on_frame_(std::string_view(static_cast<const char*>(data.data()), data.size()));
      // `read` appends to the buffer, so without this the next message would arrive joined to the
      // previous one. It also ends the life of the view just handed to `on_frame_`.
      buffer.consume(buffer.size());
    }
  }

  std::function<void(std::string_view)> on_frame_;
  // Declared before `ws_`, which is built on it and must be destroyed first.
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<BeastReadLoop> BeastReadLoop::start(uint16_t port, std::function<void(std::string_view)> on_frame) {
  auto loop = std::make_unique<Loop>(std::move(on_frame));
  if (!loop->open(port)) return nullptr;
  return loop;
}

}  // namespace kestrimon::bench
