// The agent's local IPC server, as its clients (seatWarden, shareTray, supportCtl) expect it: the
// port in the port file, a fresh 40-character client magic in the magic file (0600), an RSA key
// (the machine's, or a fresh one) whose public half goes to the public key file, TLS on 127.0.0.1,
// and per client the server's proof (a SHA-256 hash and its PKCS#1 v1.5 signature, header words in
// network order), the client information (header words in the client's host order), checked against
// the magic, and the ready frame. After that every data frame of a client reaches the handler on
// that client's thread; Send writes one to a client by name. A client with a wrong magic, a
// malformed frame or a frame over kMaxPayload is dropped with a line on the notice callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace demo {

struct IpcFiles {
   std::string portFile = "/var/velkor/ipc.port";
   std::string magicFile = "/var/velkor/orbagent/ipc.magic";
   std::string publicKeyFile = "/usr/share/velkor/rui.pub";
   // The machine's RSA private key (PEM), whose public half is published; "": a fresh key.
   std::string privateKeyFile;
};

struct IpcClient {
   std::string name;
   uint64_t id = 0;
   uint32_t heartbeatS = 0;
};

class IpcServer {
 public:
   static constexpr uint32_t kMaxPayload = 16u << 20;

   IpcServer();
   ~IpcServer();
   IpcServer(const IpcServer &) = delete;
   IpcServer &operator=(const IpcServer &) = delete;

   // Set before Start. message: one data payload of a client; connected / gone: a client
   // finished its handshake or left; notice: a line for the log.
   std::function<void(const IpcClient &, const std::string &payload)> message;
   std::function<void(const IpcClient &)> connected;
   std::function<void(const IpcClient &)> gone;
   std::function<void(const std::string &line)> notice;

   // Makes (or reads) the key and makes the magic, writes the three files (their folders made as
   // needed) and listens; false with *error set when any step fails.
   bool Start(const IpcFiles &files, std::string *error);
   // Closes every link and joins every thread; the files stay.
   void Stop();

   uint16_t Port() const;
   const std::string &Magic() const;
   // Writes one data frame to each connected client of that name; false when none took it.
   bool Send(const std::string &clientName, const std::string &payload);

 private:
   struct Impl;
   std::unique_ptr<Impl> impl_;
};

} // namespace demo
