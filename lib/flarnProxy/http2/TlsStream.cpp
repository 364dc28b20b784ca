/*
 * Runs the OpenSSL calls behind the stream's operations and translates their results. attempt
 * makes one handshake, read or write call and says either that it ended, with bytes or an error,
 * or which socket readiness to wait for before the same call is made again. The first attempt ties
 * the SSL object to the socket, so it has to come after the accept.
 */
#include "TlsStream.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <new>

namespace asio = boost::asio;

namespace http2 {

TlsStream::TlsStream(asio::io_context &ioContext, asio::ssl::context &context)
    : socket_(ioContext), ssl_(SSL_new(context.native_handle()))
{
   if (ssl_ == nullptr) {
      throw std::bad_alloc();
   }
   // A write may end after part of the data, as async_write_some allows, and a repeated write may
   // pass the same bytes at another address.
   SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
   // A read never makes the stream write (and a write never reads) once the handshake is
   // over: a parked read would miss records a renegotiating write took in.
   SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
   SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream()
{
   // The descriptor stays open here, since SSL_set_fd does not take ownership of it; socket_
   // closes it.
   SSL_free(ssl_);
}

TlsStream::Step TlsStream::attempt(Op op, void *data, size_t length)
{
   if (!attached_) {
      // The socket is known from the accept on; the library reads and writes it directly.
      boost::system::error_code error;
      socket_.non_blocking(true, error);
      if (!error && SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
         error = asio::error::no_memory;
      }
      if (error) {
         ERR_clear_error();
         return {true, error, 0, asio::socket_base::wait_read};
      }
      attached_ = true;
   }
   const int chunk = static_cast<int>(length < INT_MAX ? length : INT_MAX);
   // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
   // would distort the outcome. errno is zeroed so that a non-zero value afterwards stems from
   // this call.
   ERR_clear_error();
   errno = 0;
   int result;
   switch (op) {
   case Op::Handshake:
      result = SSL_do_handshake(ssl_);
      break;
   case Op::Read:
      result = SSL_read(ssl_, data, chunk);
      break;
   default:
      result = SSL_write(ssl_, data, chunk);
      break;
   }
   const int savedErrno = errno;
   // A finished handshake returns 1, which is no byte count, hence the 0 bytes.
   if (result > 0) {
      return {true,
              {},
              op == Op::Handshake ? 0 : static_cast<size_t>(result),
              asio::socket_base::wait_read};
   }
   boost::system::error_code error;
   switch (SSL_get_error(ssl_, result)) {
   case SSL_ERROR_WANT_READ:
      return {false, {}, 0, asio::socket_base::wait_read};
   case SSL_ERROR_WANT_WRITE:
      return {false, {}, 0, asio::socket_base::wait_write};
   case SSL_ERROR_ZERO_RETURN:
      error = asio::error::eof;
      break;
   case SSL_ERROR_SYSCALL:
      // The library's queue is asked first, then errno. With neither set, the peer ended the TCP
      // stream without a close notification.
      if (const unsigned long code = ERR_get_error()) {
         error.assign(static_cast<int>(code), asio::error::get_ssl_category());
      } else if (savedErrno != 0) {
         error.assign(savedErrno, boost::system::system_category());
      } else {
         error = asio::ssl::error::stream_truncated;
      }
      break;
   default: {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
         error = asio::ssl::error::stream_truncated;
      } else {
         error.assign(static_cast<int>(code), asio::error::get_ssl_category());
      }
      break;
   }
   }
   ERR_clear_error();
   return {true, error, 0, asio::socket_base::wait_read};
}

bool TlsStream::write_close_notify()
{
   std::lock_guard<std::mutex> hold(lock_);
   // SSL_shutdown fails while a handshake is unfinished, so nothing is tried then.
   if (!attached_ || SSL_is_init_finished(ssl_) != 1) {
      return false;
   }
   ERR_clear_error();
   // 0: ours went out, the client's has not come; 1: both.
   const int result = SSL_shutdown(ssl_);
   ERR_clear_error();
   return result >= 0;
}

} // namespace http2
