// The one translation unit that instantiates Beast's HTTP server templates.
#include "core/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>

#include "core/text.hpp"

namespace kestrimon::http_server {

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

// A plain byte comparison, so `name` must already be in lower case. header() shows just the first
// of several equal names; a caller that cares about repeats asks here, where two "host" lines give
// 2 and none gives 0.
size_t Head::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers)
    if (k == name) ++n;
  return n;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using async::Task;

using Stream = std::shared_ptr<beast::tcp_stream>;

Response internal_error() {
  Response r;
  r.status = 500;
  return r;
}

// A stream being served is used from its own strand, so callers elsewhere send the close there.
// Closing the socket makes a pending read or write complete with an error, which ends that
// connection's serve loop. The lambda holds its own reference to the stream until it has run.
void close_on_its_strand(const Stream& c) {
  asio::dispatch(c->get_executor(), [c] {
    boost::system::error_code ec;
    c->socket().shutdown(tcp::socket::shutdown_both, ec);
    c->socket().close(ec);
  });
}

// One coroutine accepts and one more serves each connection; each holds a shared_ptr to the
// server, which keeps it alive until they end. Connections run on separate strands, so `m_` guards
// what they share: the connection map, `closing_`, `accept_ended_` and `outcome_`.
class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(tcp::acceptor acceptor, Handlers handlers, Limits limits)
      : acceptor_(std::move(acceptor)), handlers_(std::move(handlers)), limits_(limits) {
    port_ = acceptor_.local_endpoint().port();
  }

  // Kept out of the constructor because shared_from_this() needs a shared_ptr that already owns
  // the object.
  void start() { async::spawn_on(acceptor_.get_executor(), accept_loop(shared_from_this())); }

  uint16_t port() const override { return port_; }

  // Closing the acceptor aborts the pending accept, and closing the streams fails their reads and
  // writes. The coroutines then unwind by themselves, and `done_` is set once the last has ended,
  // which resumes this call.
  Task<void> stop() override {
    auto self = shared_from_this();
    asio::dispatch(acceptor_.get_executor(), [self] {
      self->stopping_ = true;
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
    close_connections();
    co_await done_.wait();
  }

  Task<Status> finished() override {
    co_await done_.wait();
    std::lock_guard lock(m_);
    co_return outcome_;
  }

 private:
  // What the server knows of one open connection.
  struct Peer {
    bool waiting_for_head = true;
    bool evicted = false;  // closed to make room; its task has not ended yet
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  };

  void close_connections() {
    std::vector<Stream> open;
    {
      std::lock_guard lock(m_);
      // Set in the same locked step that lists the connections: a stream is either in the list and
      // closed below, or comes later and is refused by admit().
      closing_ = true;
      for (const auto& [c, peer] : connections_) open.push_back(c);
    }
    for (auto& c : open) close_on_its_strand(c);
  }

  // Takes a new connection in, making room when the limit is reached. False: it is refused.
  bool admit(const Stream& stream) {
    Stream evict;
    {
      std::lock_guard lock(m_);
      if (closing_) return false;
      size_t live = 0;
      // Evicted entries stay in the map until their tasks end, so they count neither as live nor
      // as candidates. With a limit of 2 and two connections waiting for a head since second 1 and
      // second 5, a third evicts the first; if both are busy, the third is refused.
      for (const auto& [c, peer] : connections_) {
        if (peer.evicted) continue;
        ++live;
        if (peer.waiting_for_head && (!evict || peer.since < connections_.at(evict).since)) evict = c;
      }
      if (live >= limits_.max_connections) {
        if (!evict) return false;
        // Marked rather than erased: serve() erases the entry when it ends, and maybe_done() must
        // keep seeing the connection until then.
        connections_.at(evict).evicted = true;
      } else {
        evict.reset();
      }
      connections_.emplace(stream, Peer{});
    }
    if (evict) close_on_its_strand(evict);
    return true;
  }

  // Restarts the clock as well, so eviction goes by the present wait for a head and not by the
  // connection's age.
  void set_waiting(const Stream& stream, bool waiting) {
    std::lock_guard lock(m_);
    auto it = connections_.find(stream);
    if (it == connections_.end()) return;
    it->second.waiting_for_head = waiting;
    it->second.since = std::chrono::steady_clock::now();
  }

  // Ends with `outcome` once the accept loop and every connection have ended.
  void maybe_done() {
    bool done = false;
    {
      std::lock_guard lock(m_);
      // An empty map alone is not the end, since a running accept loop may still add to it.
      done = accept_ended_ && connections_.empty();
    }
    if (done) done_.set();
  }

  static Task<void> accept_loop(std::shared_ptr<ServerImpl> self) {
    Status outcome;
    for (;;) {
      // Each connection gets a strand of its own, so its reads, its writes and a close sent from
      // elsewhere never run at the same time.
      auto strand = asio::make_strand(async::executor());
      auto [ec, socket] = co_await self->acceptor_.async_accept(strand, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (self->stopping_ || ec == asio::error::operation_aborted) break;
        // Out of descriptors or an aborted handshake: wait a moment and go on.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::connection_aborted || ec == asio::error::no_memory) {
          asio::steady_timer pause(self->acceptor_.get_executor(), std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        outcome = fail(ec.message());
        break;
      }
      auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
      if (!self->admit(stream)) {
        boost::system::error_code ignored;
        stream->socket().close(ignored);
        // admit() refuses both when the server is closing and when every connection is busy; only
        // the first case ends the loop.
        bool closing;
        {
          std::lock_guard lock(self->m_);
          closing = self->closing_;
        }
        if (closing) break;
        continue;
      }
      async::spawn_on(stream->get_executor(), serve(self, stream));
    }
    {
      std::lock_guard lock(self->m_);
      self->accept_ended_ = true;
      self->outcome_ = outcome;
    }
    // When accepting failed by itself, stop() may never have been called, so the open connections
    // are closed here; finished() would otherwise wait for them to end on their own.
    if (!outcome) self->close_connections();
    self->maybe_done();
  }

  static Task<void> write(beast::tcp_stream& stream, const Response& r, bool keep_alive, std::chrono::milliseconds timeout) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    stream.expires_after(timeout);
    co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  }

  static Task<void> serve(std::shared_ptr<ServerImpl> self, Stream stream) {
    try {
      co_await serve_requests(self, stream);
    } catch (...) {
      // Out of memory while reading or answering: this connection ends, the server goes on.
    }
    boost::system::error_code ec;
    stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    stream->socket().close(ec);
    {
      // Erased after the close, so that stop() cannot resume while this socket is still open.
      std::lock_guard lock(self->m_);
      self->connections_.erase(stream);
    }
    self->maybe_done();
  }

  static Task<void> serve_requests(std::shared_ptr<ServerImpl> self, Stream stream) {
    const auto timeout = self->limits_.idle_timeout;
    // Lives across requests, because a read may pull in the first bytes of the next request along
    // with the current one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(16 * 1024);
      parser.body_limit(boost::none);  // judged below, once the head is known
      self->set_waiting(stream, true);
      stream->expires_after(timeout);
      auto [hec, hn] = co_await http::async_read_header(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)hn;
      // A head over 16 KiB, a timeout and a closed peer all arrive here, and the connection ends
      // without an answer.
      if (hec) break;
      self->set_waiting(stream, false);

      Head head;
      const auto& req = parser.get();
      head.method = std::string(req.method_string());
      head.target = std::string(req.target());
      for (const auto& field : req) head.headers.emplace_back(text::ascii_lower(field.name_string()), std::string(field.value()));

      bool keep_alive = req.keep_alive();
      Response response;
      std::optional<Response> early;
      try {
        if (self->handlers_.on_head) early = self->handlers_.on_head(head);
      } catch (...) {
        early = internal_error();
      }
      if (early) {
        response = std::move(*early);
        keep_alive = false;  // the body, if any, was not read
      } else {
        Body body;
        const auto length = parser.content_length();
        const size_t body_limit = self->limits_.body_limit;
        // A declared length over the limit is refused without reading: with the default of 2097152
        // bytes, a Content-Length of 3000000 is TooLarge at once. A chunked body declares no
        // length, so the parser counts it while reading and stops it with the body_limit error.
        if (length && *length > body_limit) {
          body.kind = Body::Kind::TooLarge;
          keep_alive = false;
        } else {
          parser.body_limit(body_limit);
          // Such a client may hold its body back until told to go on, so the interim answer has to
          // precede the read. It follows the length check, so a body known to be too long is not
          // invited.
          if (auto expect = head.header("expect"); expect && text::ascii_lower(*expect) == "100-continue") {
            http::response<http::empty_body> cont{http::status::continue_, 11};
            co_await http::async_write(*stream, cont, asio::as_tuple(asio::use_awaitable));
          }
          stream->expires_after(timeout);
          auto [bec, bn] = co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
          (void)bn;
          if (bec == http::error::body_limit) {
            body.kind = Body::Kind::TooLarge;
            keep_alive = false;
          } else if (bec) {
            body.kind = Body::Kind::Failed;
            body.error = bec.message();
            keep_alive = false;
          } else {
            body.data = std::move(parser.get().body());
          }
        }
        try {
          // Called for all three kinds, so the handler must look at `body.kind` before it relies
          // on `data`.
          response = self->handlers_.on_body(head, std::move(body));
        } catch (...) {
          response = internal_error();
          keep_alive = false;
        }
      }
      co_await write(*stream, response, keep_alive, timeout);
      if (!keep_alive) break;
    }
  }

  tcp::acceptor acceptor_;
  Handlers handlers_;
  Limits limits_;
  uint16_t port_ = 0;
  bool stopping_ = false;  // on the acceptor's strand

  std::mutex m_;
  std::map<Stream, Peer> connections_;
  bool closing_ = false;
  bool accept_ended_ = false;
  Status outcome_;
  async::Latch done_;
};

}  // namespace

Result<std::shared_ptr<Server>> Server::listen(const std::string& address, uint16_t port, Handlers handlers,
                                               Limits limits) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return fail(ec.message());
  tcp::endpoint ep(ip, port);
  tcp::acceptor acceptor(asio::make_strand(async::executor()));
  // Each step below runs only if the one before it succeeded, so `ec` keeps the first failure for
  // the single check at the end.
  acceptor.open(ep.protocol(), ec);
  // Reusing the address lets a restarted server bind while old connections linger in TIME_WAIT;
  // on Linux it never lets two listeners share the port.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  auto server = std::make_shared<ServerImpl>(std::move(acceptor), std::move(handlers), limits);
  server->start();
  return std::shared_ptr<Server>(server);
}

}  // namespace kestrimon::http_server
