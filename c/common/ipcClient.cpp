// The IPC client's connection: the handshake after TLS, frames to and from the server, the
// receive loop, the two pollers, the heartbeat and the clean-up.

#include "ipcClientInt.h"

#include "agentLog.h"
#include "socketOwner.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// State of the process's one link, shared by its threads. A sock or thread handle of 0 means that
// there is none, which the clean-up relies on to skip what was never opened or started.
IpcData g_ipcData;

namespace {

// A received payload's buffer starts this large and doubles as bytes arrive.
constexpr uint32_t kFirstPayloadBytes = 64 * 1024;
// Longest single wait on a queue, in milliseconds. Between waits the threads look at the stop
// flag, so this bounds how long an idle poller can miss a stop.
constexpr int kPollerWaitMs = 500;
constexpr long kHeartbeatSliceUs = 100 * 1000;
// How long the server may take to accept the connection into a socket of its own.
constexpr int kAcceptWaitMs = 1000;

// Held while the socket is stored, shut down by unregisterIpcService and closed: another thread
// may stop the link (a signal relay, a console) while waitServiceTerminate releases it, and must
// never shut down a descriptor number that was closed and reused meanwhile.
pthread_mutex_t socketLock = PTHREAD_MUTEX_INITIALIZER;
// Senders on any thread hold it shared while they use the outbound queue; the release holds it
// exclusive while it frees the queues, so a late sender finds no queue instead of a freed one.
pthread_rwlock_t queueLifeLock = PTHREAD_RWLOCK_INITIALIZER;

// Travels as the context of an outbound queue entry from sendIpcMsg to outboundPollerThread, which
// frees it after use.
struct SendRecord {
   IpcSendCompleteCallback callback;
   void *userData;
};

// Under queueLifeLock (shared): adds a frame to the outbound queue, waiting in slices so that a
// link that stops meanwhile ends the wait. False when there is no queue, on time-out or stop.
bool QueueOutbound(char *frame, unsigned int frameLength, SendRecord *record, int type,
                   int timeoutMs)
{
   // The release sets the pointer to null under the exclusive lock, so a sender that got past the
   // earlier stop check ends here.
   if (g_ipcData.outboundQueue == nullptr) {
      LogError("The IPC link is stopped, message of type %d not sent\n", type);
      return false;
   }
   // A timeoutMs of 0 or less sets no deadline: the wait then lasts until there is room or the
   // link stops. With 1200 on a full queue the slices are about 500, 500 and 200 ms.
   const int64_t deadline = timeoutMs > 0 ? ipc::NowMs() + timeoutMs : 0;
   for (;;) {
      int slice = kPollerWaitMs;
      if (deadline != 0) {
         const int64_t left = deadline - ipc::NowMs();
         if (left <= 0) {
            return false;
         }
         slice = left < slice ? int(left) : slice;
      }
      // On success the queue owns frame and record; on false both still belong to the caller.
      if (blockingQueueAdd(g_ipcData.outboundQueue, frame, frameLength, record, slice)) {
         return true;
      }
      if (ipc::Stopped()) {
         return false;
      }
   }
}

// Overwrites the text up to its terminator before the memory goes back to the allocator; null is
// accepted.
void FreeSecret(char *text)
{
   if (text != nullptr) {
      explicit_bzero(text, strlen(text));
   }
   free(text);
}

const char *YesNo(bool stopped)
{
   return stopped ? "yes" : "no";
}

// Reads a server header: type and length in network order.
bool RecvHeader(uint32_t *type, uint32_t *length)
{
   uint32_t words[2];
   if (!recvData(words, sizeof words)) {
      return false;
   }
   *type = ntohl(words[0]);
   *length = ntohl(words[1]);
   return true;
}

// Expects two frames in a fixed order, the hash and then its signature, and checks each type and
// length before reading the body. The result is true only when the signature matches the hash.
bool ReceiveServerProof()
{
   uint32_t type;
   uint32_t length;
   if (!RecvHeader(&type, &length)) {
      return false;
   }
   if (type != IPC_MSG_TYPE_SERVER_HASH) {
      LogError("Expect server hash, but get %d\n", int(type));
      return false;
   }
   // The body goes into a fixed array on the stack, so only the exact length is accepted.
   if (length != IPC_SERVER_HASH_BYTES) {
      LogError("Invalid server hash length %u(expect %d bytes)\n", length, IPC_SERVER_HASH_BYTES);
      return false;
   }
   unsigned char hash[IPC_SERVER_HASH_BYTES];
   if (!recvData(hash, sizeof hash) || !RecvHeader(&type, &length)) {
      return false;
   }
   if (type != IPC_MSG_TYPE_SERVER_SIGNATURE) {
      LogError("Expect server signature, but get %d\n", int(type));
      return false;
   }
   // A valid signature is exactly as long as the modulus: nothing longer is ever allocated.
   const unsigned int modulusBytes = ipc::PublicKeyModulusBytes();
   if (modulusBytes == 0) {
      return false;
   }
   if (length < 1 || length > modulusBytes) {
      LogError("Invalid server signature length %u(expect 1 to %u bytes)\n", length, modulusBytes);
      return false;
   }
   auto *signature = static_cast<unsigned char *>(malloc(length));
   if (signature == nullptr) {
      return false;
   }
   bool verified = recvData(signature, length);
   if (verified) {
      verified = verifyServerSignature(hash, sizeof hash, signature, length);
      if (verified) {
         LogInfo("Server signature verification success\n");
      } else {
         LogError("Server signature verification fail\n");
      }
   }
   free(signature);
   return verified;
}

bool SendClientInfo()
{
   IpcClientInfo info;
   // The structure is sent as a whole, so padding and the unused ends of its text fields must not
   // carry old stack contents.
   memset(&info, 0, sizeof info);
   if (g_ipcData.magic != nullptr) {
      // A text that fills the limit is copied without a terminating zero.
      memcpy(info.magic, g_ipcData.magic, strnlen(g_ipcData.magic, IPC_MAGIC_BYTES));
   }
   memcpy(info.clientName, g_ipcData.clientName,
          strnlen(g_ipcData.clientName, IPC_CLIENT_NAME_BYTES));
   info.clientId = g_ipcData.clientId;
   info.heartbeatTimeout = g_ipcData.heartbeatTimeout;
   char masked[16];
   ipc::MaskMagic(g_ipcData.magic, masked, sizeof masked);
   LogVerbose("Send client info, magic %s\n", masked);
   const bool sent =
       sendIpcMsg(&info, sizeof info, IPC_MSG_TYPE_CLIENT_INFO, true, nullptr, nullptr, 0);
   // The structure held a copy of the magic.
   explicit_bzero(&info, sizeof info);
   return sent;
}

bool WaitReady()
{
   // The four body bytes are read along with the header so that the next frame starts at its own
   // header; only the type is examined.
   unsigned char ready[IPC_FRAME_HEADER_BYTES + 4];
   if (!recvData(ready, sizeof ready)) {
      return false;
   }
   uint32_t type;
   memcpy(&type, ready, sizeof type);
   type = ntohl(type);
   if (type != IPC_MSG_TYPE_READY) {
      LogError("Expect IPC_MSG_TYPE_READY, but get %d\n", int(type));
      return false;
   }
   return true;
}

// The connect callback has a thread of its own, so it may take its time without delaying
// connectIpcServer. The release joins this thread and therefore waits for the callback to return.
void *OnConnectThread(void *arg)
{
   if (g_ipcData.connectCb != nullptr) {
      g_ipcData.connectCb(arg);
   }
   return nullptr;
}

// Ends a failed connection attempt: every thread started so far ends, everything is released.
// message: the stage's, or null when the stage has logged it.
bool FailConnect(const char *message)
{
   if (message != nullptr) {
      LogError("%s", message);
   }
   // A deadline left over from a failed handshake is cleared here.
   ipc::SetReadDeadline(0);
   // The flag comes before the shutdown: a thread woken by the closed connection must find the
   // link stopped.
   ipc::SetStopped();
   if (g_ipcData.sock != 0) {
      shutdown(g_ipcData.sock, SHUT_RDWR);
   }
   // The threads use the queues, the TLS session and the socket, so they are joined before any of
   // these is released.
   waitThreadTerminate();
   cleanupIpcResource();
   cleanupSslResource();
   cleanupSocket();
   return false;
}

// A connect that a signal interrupted goes on in the kernel: waits for its outcome. 0 once
// connected, else -1 with errno set.
int awaitInterruptedConnect(int sock)
{
   // Calling connect again would not give the outcome of the attempt under way; the socket becomes
   // writable once that attempt has ended either way.
   struct pollfd p = {sock, POLLOUT, 0};
   while (poll(&p, 1, -1) < 0) {
      if (errno != EINTR) {
         return -1;
      }
   }
   int err = 0;
   // SO_ERROR holds the result of the attempt, 0 for success. It is copied to errno so that
   // Connect logs the real cause.
   socklen_t len = sizeof err;
   if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return -1;
   }
   errno = err;
   return err == 0 ? 0 : -1;
}

// Anyone may bind the port of the port file while the agent is down: the server is believed
// only when the kernel lists the socket that took the connection as the agent's, before a byte
// of the handshake is read or sent.
bool ServerSocketTrusted(int sock)
{
   uid_t owner = 0;
   // The lookup is given time because a connection can be established in the kernel before the
   // server has accepted it into a socket of its own.
   if (!LoopbackPeerSocketOwner(sock, kAcceptWaitMs, &owner)) {
      LogError("Failed to find the owner of the server's socket on port %u: %s\n",
               unsigned(g_ipcData.port), strerror(errno));
      return false;
   }
   if (!ipc::TrustedServerOwner(owner)) {
      LogError("The server's socket on port %u belongs to uid %u, not to the agent: refused\n",
               unsigned(g_ipcData.port), unsigned(owner));
      return false;
   }
   return true;
}

// The descriptor stays local until the owner check has passed. Earlier failures close it here, and
// cleanupSocket then finds no socket to close a second time.
bool Connect()
{
   const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (sock < 0) {
      LogError("Failed to create socket\n");
      return false;
   }
   struct sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(uint16_t(g_ipcData.port & 0xffff));
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   int rc = connect(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
   if (rc != 0 && errno == EINTR) {
      rc = awaitInterruptedConnect(sock);
   }
   if (rc != 0) {
      LogError("Failed to connect to server, errno: %d\n", errno);
      close(sock);
      return false;
   }
   if (!ServerSocketTrusted(sock)) {
      close(sock);
      return false;
   }
   // Every read and write waits in poll, outside the session lock.
   fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
   pthread_mutex_lock(&socketLock);
   g_ipcData.sock = sock;
   pthread_mutex_unlock(&socketLock);
   LogInfo("TCP connection established\n");
   return true;
}

// The handle is stored only on success, so a thread that failed to start keeps the value 0 and
// JoinThread passes over it.
bool StartThread(pthread_t *thread, void *(*body)(void *), void *arg)
{
   pthread_t made;
   if (pthread_create(&made, nullptr, body, arg) != 0) {
      return false;
   }
   *thread = made;
   return true;
}

// Setting the handle back to 0 makes a second call harmless; joining the same thread twice is
// undefined.
void JoinThread(pthread_t *thread)
{
   if (*thread != 0) {
      pthread_join(*thread, nullptr);
      *thread = 0;
   }
}

} // namespace

// The server must prove itself before the client information, which carries the magic, is sent.
// The read deadline covers the proof and is renewed for the ready message, so time spent on the
// first does not shorten the second.
bool ipc::ServerHandshake()
{
   ipc::SetReadDeadline(ipc::NowMs() + ipc::HandshakeTimeoutMs());
   if (!ReceiveServerProof()) {
      LogError("Failed to verify server\n");
      return false;
   }
   if (!SendClientInfo()) {
      LogError("Failed to send client info\n");
      return false;
   }
   ipc::SetReadDeadline(ipc::NowMs() + ipc::HandshakeTimeoutMs());
   const bool ready = WaitReady();
   ipc::SetReadDeadline(0);
   if (!ready) {
      LogError("Failed to wait service ready\n");
   }
   return ready;
}

// On success the caller owns the payload and must free it; on failure nothing is handed over. One
// zero byte follows the payload, so text can be used as a C string, but length does not count it.
bool ipc::ReceiveFrame(char **payload, uint32_t *length)
{
   uint32_t type;
   uint32_t word;
   if (!RecvHeader(&type, &word)) {
      LogError("Failed to receive IPC header\n");
      return false;
   }
   // A length above INT32_MAX turns negative here and is refused: 0x80000000 becomes -2147483648.
   const int32_t size = int32_t(word);
   if (size < 0) {
      LogError("Invalid payload size %d(%x)\n", size, unsigned(size));
      ipc::SetStopped();
      return false;
   }
   const uint32_t total = uint32_t(size);
   // The announced length is only a claim, so memory grows with the bytes that arrive; a header
   // announcing 2 GB costs 64 KB at first.
   uint32_t room = total < kFirstPayloadBytes ? total : kFirstPayloadBytes;
   char *buffer = static_cast<char *>(calloc(size_t(room) + 1, 1));
   if (buffer == nullptr) {
      LogError("Failed to allocate memory for message\n");
      ipc::SetStopped();
      return false;
   }
   uint32_t got = 0;
   do {
      if (got == room) {
         // Doubles unless that would pass the total, and comparing the remainder avoids overflow.
         // For 200000 bytes room goes from 65536 to 131072 and then to 200000.
         room = total - room < room ? total : room * 2;
         char *bigger = static_cast<char *>(realloc(buffer, size_t(room) + 1));
         if (bigger == nullptr) {
            LogError("Failed to allocate memory for message\n");
            free(buffer);
            ipc::SetStopped();
            return false;
         }
         buffer = bigger;
      }
      // A length of 0 is refused here, as recvData refuses an empty read.
      if (!recvData(buffer + got, room - got)) {
         LogError("Failed to receive IPC message\n");
         free(buffer);
         ipc::SetStopped();
         return false;
      }
      got = room;
   } while (got < total);
   // realloc does not clear the memory it adds, so the terminator is written explicitly.
   buffer[total] = '\0';
   *payload = buffer;
   *length = total;
   return true;
}

// Builds the link in stages: options, TCP, TLS, handshake, queues, threads. Each failure goes
// through FailConnect, which undoes whatever exists so far, so the caller has nothing to release
// after false.
bool connectIpcServer(uint64_t clientId, IpcConnectCallback connectCb,
                      IpcMessageCallback messageCb, const char *magic, const char *clientName,
                      unsigned int heartbeatTimeout, void *arg)
{
   // Wipes all state without freeing anything, so an earlier link must have been released by
   // waitServiceTerminate first, or its memory, socket and threads are lost.
   memset(&g_ipcData, 0, sizeof g_ipcData);
   pthread_mutex_init(&g_ipcData.writeLock, nullptr);
   pthread_mutex_init(&g_ipcData.sslLock, nullptr);
   g_ipcData.connectCb = connectCb;
   g_ipcData.messageCb = messageCb;
   g_ipcData.clientId = clientId;
   g_ipcData.clientName = strdup(clientName != nullptr ? clientName : "");
   g_ipcData.heartbeatTimeout = heartbeatTimeout;
   if (magic != nullptr && magic[0] != '\0') {
      g_ipcData.magic = strdup(magic);
   }
   // A timeout no longer than the heartbeat period could run out between two beats; 0 means that
   // no heartbeat thread is started.
   if (heartbeatTimeout >= 1 && heartbeatTimeout <= IPC_HEARTBEAT_PERIOD_S) {
      return FailConnect("Invalid heartbeat timeout, must be 0 or greater than 4");
   }
   if (g_ipcData.clientName == nullptr || !parseIpcOption()) {
      return FailConnect("Failed to parse option\n");
   }
   if (!Connect()) {
      return FailConnect("Failed to establish connection to server\n");
   }
   if (!establishSslConnection()) {
      return FailConnect("Failed to establish SSL connection to server\n");
   }
   if (!ipc::ServerHandshake()) {
      return FailConnect(nullptr);
   }
   // The queues must exist before the threads start, as the receive loop and the pollers use them
   // without a null check. The handshake does not need them: it reads and writes directly.
   pthread_rwlock_wrlock(&queueLifeLock);
   g_ipcData.inboundQueue = blockingQueueCreate(IPC_QUEUE_CAPACITY);
   g_ipcData.outboundQueue = blockingQueueCreate(IPC_QUEUE_CAPACITY);
   pthread_rwlock_unlock(&queueLifeLock);
   if (g_ipcData.inboundQueue == nullptr || g_ipcData.outboundQueue == nullptr) {
      return FailConnect("Failed to create blocking inboundQueue/outboundQueue\n");
   }
   if (!StartThread(&g_ipcData.inboundThread, inboundPollerThread, arg)) {
      return FailConnect("Failed to create inbound poller thread\n");
   }
   if (!StartThread(&g_ipcData.outboundThread, outboundPollerThread, arg)) {
      return FailConnect("Failed to create outbound poller thread\n");
   }
   if (!StartThread(&g_ipcData.recvThread, msgRecvThread, arg)) {
      return FailConnect("Failed to create receive loop thread\n");
   }
   // Started after the queues and pollers, so the callback can already send messages.
   if (!StartThread(&g_ipcData.onConnectThread, OnConnectThread, arg)) {
      return FailConnect("Failed to create onConnect callback thread\n");
   }
   if (heartbeatTimeout > 0 && !StartThread(&g_ipcData.heartbeatThread, heartbeatThread, nullptr)) {
      return FailConnect("Failed to create heartbeat thread\n");
   }
   return true;
}

// Queues a data message. True means that the queue took it, not that it was sent; the callback, if
// given, follows from the outbound poller's thread.
bool invokeMsg(const char *msg, unsigned int length, int reserved, void *userData,
               IpcSendCompleteCallback callback, int timeoutMs)
{
   (void)reserved;
   return sendIpcMsg(msg, length, IPC_MSG_TYPE_DATA, false, userData, callback, timeoutMs);
}

// Copies the message into a new frame, so the caller's buffer is free again on return. A direct
// frame is sent on the calling thread, as the handshake needs before any queue exists; others go
// to the outbound poller.
bool sendIpcMsg(const void *msg, unsigned int length, int type, bool direct, void *userData,
                IpcSendCompleteCallback callback, int timeoutMs)
{
   // Keeps the header, the body and one extra byte within an unsigned int; a wrapped sum would
   // give a frame length too small for its contents.
   if (msg == nullptr || length > UINT_MAX - (IPC_FRAME_HEADER_BYTES + 1)) {
      LogError("Invalid parameter: msg=%p, msgLen=%d\n", msg, int(length));
      return false;
   }
   if (type < IPC_MSG_TYPE_CLIENT_INFO || type > IPC_MSG_TYPE_READY) {
      LogError("Invalid IPC message type %d\n", type);
      return false;
   }
   if (ipc::Stopped()) {
      LogError("The IPC link is stopped, message of type %d not sent\n", type);
      return false;
   }
   char *frame = static_cast<char *>(calloc(size_t(length) + IPC_FRAME_HEADER_BYTES + 1, 1));
   if (frame == nullptr) {
      LogError("Failed to allocate memory for ipc message\n");
      return false;
   }
   // Outgoing header words stay in host order, whereas RecvHeader converts incoming ones from
   // network order.
   const uint32_t header[2] = {uint32_t(type), length};
   memcpy(frame, header, sizeof header);
   memcpy(frame + IPC_FRAME_HEADER_BYTES, msg, length);
   const unsigned int frameLength = length + IPC_FRAME_HEADER_BYTES;
   if (direct) {
      const bool sent = sendData(frame, frameLength);
      free(frame);
      return sent;
   }
   auto *record = static_cast<SendRecord *>(malloc(sizeof(SendRecord)));
   if (record == nullptr) {
      free(frame);
      return false;
   }
   record->callback = callback;
   record->userData = userData;
   // Held for the whole wait, so the queue cannot be freed under the sender. A stop ends the wait
   // within about one slice, which lets the release take the lock.
   pthread_rwlock_rdlock(&queueLifeLock);
   const bool queued = QueueOutbound(frame, frameLength, record, type, timeoutMs);
   pthread_rwlock_unlock(&queueLifeLock);
   // After success the outbound poller may already have freed both, so they are touched only on
   // failure.
   if (!queued) {
      free(frame);
      free(record);
   }
   return queued;
}

void *msgRecvThread(void *arg)
{
   (void)arg;
   LogInfo("Receive loop thread will start\n");
   while (!ipc::Stopped()) {
      char *payload = nullptr;
      uint32_t length = 0;
      if (!ipc::ReceiveFrame(&payload, &length)) {
         break;
      }
      // Room is awaited in slices, so that a stop ends the wait.
      while (!blockingQueueAdd(g_ipcData.inboundQueue, payload, length, nullptr, kPollerWaitMs)) {
         // The break leaves only the waiting loop; the outer loop then ends because the link is
         // stopped.
         if (ipc::Stopped()) {
            free(payload);
            break;
         }
      }
   }
   LogInfo("Receive loop thread terminated(stopService = %s)\n", YesNo(ipc::Stopped()));
   // Also reached when the server closes the connection, so this is what tells the pollers and the
   // heartbeat to end.
   ipc::SetStopped();
   return nullptr;
}

// Hands messages to the callback one at a time in queue order, so a slow callback holds up the
// next message and in the end fills the queue.
void *inboundPollerThread(void *arg)
{
   LogInfo("Inbound poller thread will start\n");
   while (!ipc::Stopped()) {
      BlockingQueueEntry *entry = blockingQueueGet(g_ipcData.inboundQueue, kPollerWaitMs);
      if (entry == nullptr) {
         continue;
      }
      if (g_ipcData.messageCb != nullptr) {
         g_ipcData.messageCb(static_cast<char *>(entry->buffer), entry->length, arg);
      }
      // The buffer is gone once the callback returns; a callback that needs the data longer has to
      // copy it.
      free(entry->buffer);
      free(entry);
   }
   LogInfo("Inbound poller thread terminated(stopService = %s)\n", YesNo(ipc::Stopped()));
   return nullptr;
}

void *outboundPollerThread(void *arg)
{
   (void)arg;
   LogInfo("Outbound poller thread will start\n");
   while (!ipc::Stopped()) {
      BlockingQueueEntry *entry = blockingQueueGet(g_ipcData.outboundQueue, kPollerWaitMs);
      if (entry == nullptr) {
         continue;
      }
      sendData(entry->buffer, entry->length);
      auto *record = static_cast<SendRecord *>(entry->context);
      if (record != nullptr && record->callback != nullptr) {
         // With a callback, ownership of the buffer passes to it, and it receives the whole frame
         // with the header in front. Without one the poller frees the buffer.
         record->callback(static_cast<char *>(entry->buffer), entry->length, record->userData);
      } else {
         free(entry->buffer);
      }
      free(record);
      free(entry);
   }
   LogInfo("Outbound poller thread terminated(stopService = %s)\n", YesNo(ipc::Stopped()));
   return nullptr;
}

void *heartbeatThread(void *arg)
{
   (void)arg;
   // Header words in host order, then one zero byte.
   unsigned char heartbeat[IPC_FRAME_HEADER_BYTES + 1] = {};
   const uint32_t header[2] = {IPC_MSG_TYPE_HEARTBEAT, 1};
   memcpy(heartbeat, header, sizeof header);
   while (!ipc::Stopped()) {
      // The period is slept in slices so that a stop ends the thread quickly.
      for (long slept = 0; slept < IPC_HEARTBEAT_PERIOD_S * 1000000L && !ipc::Stopped();
           slept += kHeartbeatSliceUs) {
         usleep(kHeartbeatSliceUs);
      }
      // The sleep may have ended early because of a stop, and no beat should follow then.
      if (ipc::Stopped()) {
         break;
      }
      if (!sendData(heartbeat, sizeof heartbeat)) {
         LogError("Failed to send heartbeat to server, stop heartbeat thread\n");
      }
   }
   return nullptr;
}

// Only signals the end and frees nothing, so a thread other than the one in waitServiceTerminate
// may call it. The shutdown wakes threads waiting on the socket. False means that there was no
// socket or that it could not be shut down.
bool unregisterIpcService(void)
{
   LogInfo("Client is about to stop service\n");
   ipc::SetStopped();
   pthread_mutex_lock(&socketLock);
   const bool down = g_ipcData.sock != 0 && shutdown(g_ipcData.sock, SHUT_RDWR) == 0;
   pthread_mutex_unlock(&socketLock);
   if (!down) {
      LogError("Failed to shutdown socket\n");
   }
   return down;
}

// Blocks for as long as the link lives and then releases it. The TLS session goes before the
// socket it runs on.
void waitServiceTerminate(void)
{
   LogInfo("Service start!\n");
   waitThreadTerminate();
   cleanupIpcResource();
   cleanupSslResource();
   cleanupSocket();
   LogInfo("Service terminated!\n");
}

void waitThreadTerminate(void)
{
   LogInfo("Wait for service terminate\n");
   // The receive loop is joined first because its exit sets the stop flag that the other loops
   // watch. None of these threads may run this function, as a thread cannot join itself.
   JoinThread(&g_ipcData.recvThread);
   JoinThread(&g_ipcData.onConnectThread);
   JoinThread(&g_ipcData.inboundThread);
   JoinThread(&g_ipcData.outboundThread);
   JoinThread(&g_ipcData.heartbeatThread);
}

void cleanupIpcResource(void)
{
   LogInfo("Cleanup IPC resource\n");
   // Waits for senders still inside QueueOutbound; later ones find null pointers.
   pthread_rwlock_wrlock(&queueLifeLock);
   for (BlockingQueue **queue : {&g_ipcData.inboundQueue, &g_ipcData.outboundQueue}) {
      // The pointer is still null when the connection failed before the queues were created.
      blockingQueueDestroy(*queue);
      free(*queue);
      *queue = nullptr;
   }
   pthread_rwlock_unlock(&queueLifeLock);
   pthread_mutex_destroy(&g_ipcData.writeLock);
   FreeSecret(g_ipcData.magic);
   g_ipcData.magic = nullptr;
   free(g_ipcData.clientName);
   g_ipcData.clientName = nullptr;
}

void cleanupSocket(void)
{
   LogInfo("Cleanup TCP socket\n");
   // Closing and resetting sock under one lock means that unregisterIpcService sees either an open
   // descriptor or 0.
   pthread_mutex_lock(&socketLock);
   if (g_ipcData.sock != 0) {
      shutdown(g_ipcData.sock, SHUT_RDWR);
      close(g_ipcData.sock);
      g_ipcData.sock = 0;
   }
   pthread_mutex_unlock(&socketLock);
}
