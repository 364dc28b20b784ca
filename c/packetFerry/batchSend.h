// Sending a run of datagrams to one side of a flow in as few calls as the kernel allows, with
// the outcome of every datagram reported in order, as if each had gone out on its own.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

// Largest run either direction receives, and sends, at once.
constexpr int kDatagramBatch = 32;

// Sends the n datagrams of iov from fd as one UDP segmentation send with the destination and
// control data of shape (its iov is not used); the kernel cuts it into the same datagrams at a
// fraction of the cost of sending each. Only a run of at least two datagrams of one size (the
// last may be shorter) that fits one send qualifies. True when all went out; false when the
// run does not qualify or the send failed, and then none of it was sent.
bool sendSegmented(int fd, const msghdr &shape, const iovec *iov, int n, int flags);

// Sends msgs[0..n) from fd, in order, with as few sendmmsg calls as their outcomes allow, and
// calls outcome(k, sent, err) once per datagram k in order: sent is the byte count the kernel
// took, or -1 with err its errno. When outcome returns true the datagrams after k are not
// sent.
template <class Outcome> void sendInOrder(int fd, mmsghdr *msgs, int n, int flags, Outcome outcome)
{
   int pos = 0;
   while (pos < n) {
      int r = sendmmsg(fd, msgs + pos, static_cast<unsigned>(n - pos), flags);
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         // The first datagram of the call failed; the error is its own.
         int err = r < 0 ? errno : EAGAIN;
         if (outcome(pos++, -1, err)) {
            return;
         }
         continue;
      }
      for (int k = pos; k < pos + r; k++) {
         if (outcome(k, static_cast<ssize_t>(msgs[k].msg_len), 0)) {
            return;
         }
      }
      pos += r;
   }
}
