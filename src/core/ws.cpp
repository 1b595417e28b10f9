// The one translation unit that instantiates Beast's WebSocket templates.
#include "core/ws.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>

#include "core/url.hpp"

namespace kestrimon::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using async::Task;

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

// One connection over a plain TCP or a TLS stream, used by both the client and the server side. A
// reader coroutine on the strand feeds items_, and next() takes from it; sends take the write
// mutex and then hop to the strand, since a Beast stream must not be touched from two threads at
// once.
template <class Stream>
class ConnectionImpl final : public Connection, public std::enable_shared_from_this<ConnectionImpl<Stream>> {
 public:
  ConnectionImpl(Strand strand, std::unique_ptr<websocket::stream<Stream>> ws)
      : strand_(std::move(strand)), ws_(std::move(ws)), items_(async::make_queue<Item>()) {
    // The port is read once here, while the socket is connected, so that it can still be asked for
    // after the close. It stays 0 if the query fails.
    boost::system::error_code ec;
    auto local = beast::get_lowest_layer(*ws_).socket().local_endpoint(ec);
    if (!ec) local_port_ = local.port();
  }

  // Starts the reader that turns the socket's messages into items.
  void start() {
    // The callback captures the queue and not the connection: the stream owns the callback and the
    // connection owns the stream, so a captured self would be a cycle that is never freed. Beast
    // runs it from within a read, so pings and pongs take their place among the messages.
    ws_->control_callback([q = items_](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) q->push({Item::Kind::Ping, std::string(payload)});
      if (kind == websocket::frame_type::pong) q->push({Item::Kind::Pong, std::string(payload)});
    });
    // Needs the object to be in a shared_ptr already, so it cannot move into the constructor. The
    // reader holds that pointer, which keeps the connection alive until a read fails, even when
    // nobody else refers to it.
    async::spawn_on(strand_, read_loop(this->shared_from_this()));
  }

  // An empty result means that the deadline passed and the caller may ask again. Items queued
  // before the connection ended are handed out first; after them comes End, and it is repeated on
  // each later call.
  Task<std::optional<Item>> next(std::optional<async::Clock::time_point> deadline) override {
    if (ended_) co_return Item{Item::Kind::End, {}};
    auto item = co_await items_->pop_until(deadline);
    if (item) co_return item;
    // pop_until gives nothing both on a timeout and on a finished queue, so the queue's state
    // tells the two apart.
    if (items_->is_closed() && items_->size() == 0) {
      ended_ = true;
      co_return Item{Item::Kind::End, {}};
    }
    co_return std::nullopt;
  }

  // Read again for each write, so a change applies from the next write on; zero or less means no
  // bound.
  void set_write_timeout(std::chrono::milliseconds timeout) override { write_timeout_ms_ = timeout.count(); }

  Task<Status> send_text(std::string text) override {
    auto self = this->shared_from_this();
    // The guard is held until the write has completed, because Beast allows one write at a time on
    // a stream. The deadline is armed after the lock is taken, so waiting behind another send does
    // not use up the time.
    auto guard = co_await write_mutex_.lock();
    auto op = [self, text = std::move(text)]() -> Task<Status> {
      self->ws_->text(true);
      auto deadline = self->arm_write_deadline();
      auto [ec, n] = co_await self->ws_->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      (void)n;
      // Checked before ec: a passed deadline closes the socket, and the write then fails with an
      // error that would hide the real reason.
      if (disarm(deadline)) co_return fail("write timed out");
      if (ec) co_return fail(describe(ec));
      co_return Status{};
    };
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  Task<Status> send_ping() override {
    auto self = this->shared_from_this();
    auto guard = co_await write_mutex_.lock();
    auto op = [self]() -> Task<Status> {
      auto deadline = self->arm_write_deadline();
      auto [ec] = co_await self->ws_->async_ping({}, asio::as_tuple(asio::use_awaitable));
      if (disarm(deadline)) co_return fail("write timed out");
      if (ec) co_return fail(describe(ec));
      co_return Status{};
    };
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  // Performs the closing handshake, which waits for the peer's close frame after sending ours, so
  // the write deadline covers that wait too. close() below skips the handshake and drops the
  // socket.
  Task<Status> send_close() override {
    auto self = this->shared_from_this();
    auto guard = co_await write_mutex_.lock();
    auto op = [self]() -> Task<Status> {
      auto deadline = self->arm_write_deadline();
      auto [ec] = co_await self->ws_->async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
      if (disarm(deadline)) co_return fail("write timed out");
      if (ec) co_return fail(describe(ec));
      co_return Status{};
    };
    co_return co_await asio::co_spawn(strand_, std::move(op), asio::use_awaitable);
  }

  void close() override {
    // Runs at once when already on the strand and is queued otherwise. The pending read then
    // fails, which lets read_loop close the queue and next() report the end. Errors are ignored,
    // so closing twice does no harm.
    asio::dispatch(strand_, [self = this->shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(*self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*self->ws_).socket().close(ec);
    });
  }

  // Follows the reader and not the socket: it can still be true shortly after close(), until
  // read_loop has finished.
  bool is_open() const override { return !items_->is_closed(); }
  std::string request_target() const override { return target_; }
  uint16_t local_port() const override { return local_port_; }
  void set_target(std::string target) { target_ = std::move(target); }

 private:
  // A write's deadline: its timer runs on the strand, as the write does, so the socket is never
  // closed from two threads.
  struct WriteDeadline {
    explicit WriteDeadline(Strand& strand) : timer(strand) {}
    asio::steady_timer timer;
    bool fired = false;
  };

  // Called on the strand right before a write; none when writes are not bounded.
  std::shared_ptr<WriteDeadline> arm_write_deadline() {
    const int64_t ms = write_timeout_ms_.load();
    if (ms <= 0) return nullptr;
    auto deadline = std::make_shared<WriteDeadline>(strand_);
    deadline->timer.expires_after(std::chrono::milliseconds(ms));
    // The handler holds the deadline weakly. If the timer expires just as the write completes, its
    // handler may already be queued beyond the reach of cancel(); it then finds the deadline gone
    // and leaves the socket open.
    std::weak_ptr<WriteDeadline> weak = deadline;
    deadline->timer.async_wait([weak, self = this->shared_from_this()](const boost::system::error_code& ec) {
      auto d = weak.lock();
      if (ec || !d) return;
      d->fired = true;
      boost::system::error_code ignored;
      beast::get_lowest_layer(*self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*self->ws_).socket().close(ignored);
    });
    return deadline;
  }
  // After the write, on the strand: true when the deadline had passed and closed the socket.
  static bool disarm(const std::shared_ptr<WriteDeadline>& deadline) {
    if (!deadline) return false;
    deadline->timer.cancel();
    return deadline->fired;
  }

  // Reads messages until the first error and then closes the queue. A closing handshake leaves a
  // Close item and other failures an Error item with the message, while a plain end of stream or a
  // timeout adds nothing before End.
  static Task<void> read_loop(std::shared_ptr<ConnectionImpl> self) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await self->ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == websocket::error::closed) {
        self->items_->push({Item::Kind::Close, {}});
        break;
      }
      if (ec == asio::error::eof || ec == beast::error::timeout) {
        break;
      }
      if (ec) {
        self->items_->push({Item::Kind::Error, describe(ec)});
        break;
      }
      std::string data = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next message would start with the
      // bytes of this one.
      buffer.consume(buffer.size());
      self->items_->push({self->ws_->got_text() ? Item::Kind::Text : Item::Kind::Binary, std::move(data)});
    }
    self->items_->close();
    boost::system::error_code ignored;
    beast::get_lowest_layer(*self->ws_).socket().close(ignored);
  }

  Strand strand_;
  std::unique_ptr<websocket::stream<Stream>> ws_;
  async::QueuePtr<Item> items_;
  async::AsyncMutex write_mutex_;
  std::atomic<int64_t> write_timeout_ms_{0};
  // Set and read by next() alone, without a lock, so next() is meant for one caller at a time.
  bool ended_ = false;
  // Filled in on the server side from the upgrade request; connections made by connect() leave it
  // empty.
  std::string target_;
  uint16_t local_port_ = 0;
};

// Must run before the handshake, since the decorator changes the upgrade request. Opening and
// closing handshakes get 30 seconds, idle connections have no limit and no automatic pings.
// Without auto-fragmenting a message goes out as one frame, and an incoming message above 64 MiB
// makes the read fail.
void tune(auto& ws, bool client) {
  ws.set_option(websocket::stream_base::timeout{
      std::chrono::seconds(30), beast::websocket::stream_base::none(), false});
  ws.auto_fragment(false);
  ws.read_message_max(64 * 1024 * 1024);
  if (client) {
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "kestrimon");
    }));
  }
}

// Built on first use and shared by the TLS connections. Certificates are checked against the
// system's default trust store, and one that does not verify fails the handshake.
asio::ssl::context& tls_context() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// Accepts TCP connections in one loop and upgrades each in a coroutine of its own, so a slow
// handshake does not hold up the next client. Finished connections pass through accepted_ to
// accept().
class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  explicit ServerImpl(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)), accepted_(async::make_queue<std::shared_ptr<Connection>>()) {}

  void start() { async::spawn_on(acceptor_.get_executor(), accept_loop(shared_from_this())); }

  uint16_t port() const override { return port_; }
  void set_handshake_delay(std::chrono::milliseconds delay) override { handshake_delay_ms_ = delay.count(); }

  Task<std::shared_ptr<Connection>> accept() override {
    auto c = co_await accepted_->pop();
    co_return c ? *c : nullptr;
  }

  // The acceptor is closed on its own strand, where accept_loop uses it, and that ends the loop.
  // Connections already handed out are not touched.
  void close() override {
    asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
    accepted_->close();
  }

  uint16_t port_ = 0;

 private:
  static Task<void> accept_loop(std::shared_ptr<ServerImpl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      async::spawn(handshake(self, std::move(socket)));
    }
    self->accepted_->close();
  }

  static Task<void> handshake(std::shared_ptr<ServerImpl> self, tcp::socket socket) {
    Strand strand = asio::make_strand(async::executor());
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(tcp::socket(strand));
    beast::get_lowest_layer(*ws).socket() = std::move(socket);
    std::string target;
    const auto delay = std::chrono::milliseconds(self->handshake_delay_ms_.load());
    auto op = [&ws, &target, delay]() -> Task<std::tuple<boost::system::error_code>> {
      tune(*ws, false);
      beast::flat_buffer buffer;
      beast::http::request<beast::http::string_body> req;
      // The request is read here and not by async_accept, because its target is needed for
      // request_target().
      auto [rec, n] = co_await beast::http::async_read(beast::get_lowest_layer(*ws), buffer, req,
                                                       asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (rec) co_return std::tuple<boost::system::error_code>(rec);
      target = std::string(req.target());
      // The pause lies between the request and the answer, so the client sees a TCP connection
      // whose upgrade is still pending.
      if (delay.count() > 0) {
        asio::steady_timer pause(co_await asio::this_coro::executor, delay);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      co_return co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
    };
    auto [ec] = co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
    if (ec) co_return;
    auto impl = std::make_shared<ConnectionImpl<beast::tcp_stream>>(strand, std::move(ws));
    impl->set_target(std::move(target));
    impl->start();
    // When the queue refuses the connection nobody will take it, yet its reader would keep it
    // alive, so it is closed here.
    if (!self->accepted_->push(impl)) impl->close();
  }

  tcp::acceptor acceptor_;
  async::QueuePtr<std::shared_ptr<Connection>> accepted_;
  std::atomic<int64_t> handshake_delay_ms_{0};
};

struct ParsedUrl {
  std::string scheme, host, port, target;
};

// ws[s]://host[:port][/path][?query], without user info; the fragment is dropped.
std::optional<ParsedUrl> parse_url(std::string_view url) {
  auto address = url::parse(url);
  if (!address || (address->scheme != "ws" && address->scheme != "wss")) return std::nullopt;
  if (!address->authority || address->has_userinfo || address->host.empty()) return std::nullopt;
  if (address->port && address->port->empty()) return std::nullopt;
  std::string target = address->path.empty() ? "/" : address->path;
  if (address->query) target += "?" + *address->query;
  return ParsedUrl{address->scheme, address->host, address->port.value_or(""), std::move(target)};
}

}  // namespace

Task<Result<std::shared_ptr<Connection>>> Connection::connect(std::string url, std::chrono::milliseconds timeout) {
  auto parsed = parse_url(url);
  if (!parsed) co_return fail("invalid WebSocket URL: " + url);
  const bool secure = parsed->scheme == "wss";
  const std::string host = parsed->host;
  const std::string port = parsed->port.empty() ? (secure ? "443" : "80") : parsed->port;
  const std::string target = parsed->target;
  const std::string host_header = host + (parsed->port.empty() ? "" : ":" + port);

  Strand strand = asio::make_strand(async::executor());
  const bool limited = timeout.count() > 0;
  // A fixed point in time, so that time spent in one step is taken from the steps after it. Zero
  // or less sets no overall limit, but the upgrade keeps its own from tune().
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto op = [=]() -> Task<Result<std::shared_ptr<Connection>>> {
        tcp::resolver resolver(strand);
        // One deadline covers the name lookup, TCP, TLS and the upgrade.
        asio::steady_timer lookup_guard(strand, deadline);
        // The resolver has no timeout of its own, so a timer cancels it. The lookup then fails as
        // aborted, which the check below turns into the timeout error that the later steps give.
        if (limited) lookup_guard.async_wait([&resolver](const boost::system::error_code& ec) {
          if (!ec) resolver.cancel();
        });
        auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
        lookup_guard.cancel();
        if (rec && limited && std::chrono::steady_clock::now() >= deadline)
          co_return fail(describe(beast::error::timeout));
        if (rec) co_return fail(describe(rec));
        if (!secure) {
          auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(strand);
          if (limited) beast::get_lowest_layer(*ws).expires_at(deadline);
          auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
          (void)ep;
          if (cec) co_return fail(describe(cec));
          tune(*ws, true);
          auto [hec] = co_await ws->async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
          // The stream's deadline would otherwise stay in force and end later reads and writes of
          // the open connection.
          beast::get_lowest_layer(*ws).expires_never();
          if (hec) co_return fail(describe(hec));
          auto impl = std::make_shared<ConnectionImpl<beast::tcp_stream>>(strand, std::move(ws));
          impl->start();
          co_return std::shared_ptr<Connection>(impl);
        }
        using TlsStream = beast::ssl_stream<beast::tcp_stream>;
        auto ws = std::make_unique<websocket::stream<TlsStream>>(strand, tls_context());
        if (limited) beast::get_lowest_layer(*ws).expires_at(deadline);
        auto [cec, ep] = co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        (void)ep;
        if (cec) co_return fail(describe(cec));
        // Tells the server which name is wanted, so that one with several certificates can choose;
        // it has to be set before the TLS handshake.
        if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), host.c_str()))
          co_return fail("failed to set TLS server name");
        // verify_peer alone accepts a valid certificate for any name; this also requires it to
        // match the host.
        ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
        auto [tec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (tec) co_return fail(describe(tec));
        tune(*ws, true);
        auto [hec] = co_await ws->async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
        beast::get_lowest_layer(*ws).expires_never();
        if (hec) co_return fail(describe(hec));
        auto impl = std::make_shared<ConnectionImpl<TlsStream>>(strand, std::move(ws));
        impl->start();
        co_return std::shared_ptr<Connection>(impl);
  };
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

Task<Status> PeerCheck::may_open() const {
  if (!before_open) co_return Status{};
  co_return co_await before_open();
}

// Needs an established connection, because once_open is given its local port. A check that is not
// set passes.
Task<Status> PeerCheck::may_use(const Connection& conn) const {
  if (!once_open) co_return Status{};
  co_return co_await once_open(conn.local_port());
}

Result<std::shared_ptr<Server>> Server::listen(uint16_t port) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(asio::make_strand(async::executor()));
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(describe(ec));
  // With port 0 the system picks a free one, so the real number is read back, before the acceptor
  // is moved away.
  uint16_t bound = acceptor.local_endpoint().port();
  auto server = std::make_shared<ServerImpl>(std::move(acceptor));
  server->port_ = bound;
  server->start();
  return std::shared_ptr<Server>(server);
}

}  // namespace kestrimon::ws
