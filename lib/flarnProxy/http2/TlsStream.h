// The server side of TLS straight on a non-blocking TCP socket: OpenSSL reads and writes the
// socket itself and asio only waits for the socket to be ready. An idle stream holds no record
// buffers (the context releases them) and each byte is copied once on its way in and once on
// its way out.
//
// A read, a write and the handshake are asio operations (AsyncReadStream, AsyncWriteStream:
// asio::async_write works on it). A completion never runs inside the call that started it; it
// runs on the handler's associated executor, where the waits of the operation complete too.
// One read and one write may be pending at once, started from any threads: every TLS call and
// every wait it starts is made under the stream's own lock.
//
// Errors: a close notification reads as asio::error::eof, an end without one as
// asio::ssl::error::stream_truncated, TLS failures carry the library's error in asio's TLS
// category, socket failures their errno. Client-initiated renegotiation is refused.
// write_close_notify ends what the server sends, for a close that the client can tell from a
// cut.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <mutex>
#include <utility>

typedef struct ssl_st SSL;

namespace http2 {

class TlsStream {
 public:
   using executor_type = boost::asio::ip::tcp::socket::executor_type;

   TlsStream(boost::asio::io_context &ioContext, boost::asio::ssl::context &context);
   ~TlsStream();
   TlsStream(const TlsStream &) = delete;
   TlsStream &operator=(const TlsStream &) = delete;

   executor_type get_executor() { return socket_.get_executor(); }
   // The TCP socket the listener accepts into; closing it ends pending operations with
   // operation_aborted.
   boost::asio::ip::tcp::socket &next_layer() { return socket_; }
   SSL *native_handle() { return ssl_; }

   // The server handshake on the accepted socket: handler(error_code).
   template <typename Handler> void async_handshake(Handler &&handler)
   {
      start(Op::Handshake, nullptr, 0,
            [h = std::forward<Handler>(handler)](const boost::system::error_code &e,
                                                 size_t) mutable { h(e); });
   }

   // Reads at least one byte into the first non-empty buffer: handler(error_code, size_t).
   template <typename Buffers, typename Handler>
   void async_read_some(const Buffers &buffers, Handler &&handler)
   {
      const auto target = first<boost::asio::mutable_buffer>(buffers);
      start(Op::Read, target.data(), target.size(), std::forward<Handler>(handler));
   }

   // Writes at least one byte of the first non-empty buffer: handler(error_code, size_t).
   template <typename Buffers, typename Handler>
   void async_write_some(const Buffers &buffers, Handler &&handler)
   {
      const auto source = first<boost::asio::const_buffer>(buffers);
      start(Op::Write, const_cast<void *>(source.data()), source.size(),
            std::forward<Handler>(handler));
   }

   // Writes the close notification at once, without waiting for the client's; false when it
   // did not go out whole (no finished handshake, a full socket buffer, a failed stream). No
   // read or write may be pending; none works after it.
   bool write_close_notify();

 private:
   enum class Op { Handshake, Read, Write };
   // What one TLS call left: done with a result, or waiting for the socket.
   struct Step {
      bool done;
      boost::system::error_code error;
      size_t bytes;
      boost::asio::socket_base::wait_type wait;
   };

   // The first non-empty buffer of a sequence (an empty one when there is none).
   template <typename Buffer, typename Buffers> static Buffer first(const Buffers &buffers)
   {
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
         const Buffer b(*it);
         if (b.size() > 0) {
            return b;
         }
      }
      return Buffer();
   }

   // Makes one TLS call (the caller holds lock_).
   Step attempt(Op op, void *data, size_t length);

   template <typename Handler> void start(Op op, void *data, size_t length, Handler &&handler)
   {
      auto executor = boost::asio::get_associated_executor(handler, get_executor());
      if (length == 0 && op != Op::Handshake) {
         boost::asio::post(executor, [h = std::forward<Handler>(handler)]() mutable {
            h(boost::system::error_code(), size_t{0});
         });
         return;
      }
      step(op, data, length, std::forward<Handler>(handler), false);
   }

   // One TLS call; on its result the handler runs (posted when called from the starting
   // call), else a wait is started that steps again.
   template <typename Handler>
   void step(Op op, void *data, size_t length, Handler &&handler, bool inCompletion)
   {
      auto executor = boost::asio::get_associated_executor(handler, get_executor());
      std::unique_lock<std::mutex> hold(lock_);
      const Step s = attempt(op, data, length);
      if (!s.done) {
         socket_.async_wait(
             s.wait, boost::asio::bind_executor(
                         executor, [this, op, data, length, h = std::forward<Handler>(handler)](
                                       const boost::system::error_code &e) mutable {
                            if (e) {
                               h(e, size_t{0});
                               return;
                            }
                            step(op, data, length, std::move(h), true);
                         }));
         return;
      }
      hold.unlock();
      if (inCompletion) {
         handler(s.error, s.bytes);
         return;
      }
      boost::asio::post(executor,
                        [h = std::forward<Handler>(handler), s]() mutable { h(s.error, s.bytes); });
   }

   std::mutex lock_;
   boost::asio::ip::tcp::socket socket_;
   SSL *ssl_;
   bool attached_ = false;
};

} // namespace http2
