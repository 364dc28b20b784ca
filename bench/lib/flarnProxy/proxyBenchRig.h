// The front proxy's benchmark rig: the calling process (root) enters a private mount and network
// namespace in which /etc, /var and /usr/lib are overlays on a tmpfs, the loopback is its own,
// the account "vlkflarn" exists, a certificate pair lies in /etc/velkor/ssl and the built
// packetFerry sits at the relay path. Then it runs the real flarnProxy, nginx with the same
// certificate, and the load tools (wrk, openssl s_time) as child processes.
#pragma once

#include "peerCommand.h"
#include "privateSystemDirs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace proxyBench {

constexpr const char *kScratch = "/var/tmp/proxyBench";
constexpr const char *kCertificate = "/etc/velkor/ssl/rui.crt";
constexpr const char *kKey = "/etc/velkor/ssl/rui.key";

inline bool Run(const std::string &command)
{
   return system(command.c_str()) == 0;
}

inline std::string Output(const std::string &command)
{
   return peerOutput(command);
}

inline void WriteFile(const std::string &path, const std::string &text)
{
   std::ofstream(path) << text;
}

// Enters the namespaces once; false (with the reason) when that is not possible here.
inline bool EnterNamespace(std::string *why)
{
   static int state = 0; // 0 not tried, 1 ready, -1 failed
   static std::string reason;
   if (state == 0) {
      state = -1;
      if (!EnterPrivateSystemDirs({"/etc", "/var", "/usr/lib"}, &reason)) {
      } else if (unshare(CLONE_NEWNET) != 0) {
         reason = "unshare(CLONE_NEWNET) failed";
      } else if (!Run("ip link set lo up")) {
         reason = "loopback";
      } else if (!Run("mkdir -p /etc/velkor/ssl /var/log/velkor " + std::string(kScratch) +
                      " /usr/lib/velkor/orbagent/VelkorFlarnServer && cp " PACKET_FERRY
                      " /usr/lib/velkor/orbagent/VelkorFlarnServer/PacketFerry && openssl req "
                      "-x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=proxyBench -keyout " +
                      std::string(kKey) + " -out " + kCertificate +
                      " >/dev/null 2>&1 && useradd --system vlkflarn")) {
         reason = "preparing the system directories";
      } else {
         state = 1;
      }
   }
   *why = reason;
   return state == 1;
}

// A child process in its own process group; the group (nginx's workers, the proxy's relay) is
// killed and the child reaped when the object goes.
class Child {
 public:
   Child() = default;
   // argv[0] is the program; fds are kept open (at the same numbers) in the child.
   Child(const std::vector<std::string> &argv, const std::vector<int> &keep = {},
         const std::string &output = "/dev/null")
   {
      pid_ = fork();
      if (pid_ == 0) {
         setpgid(0, 0);
         const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
         dup2(out, 1);
         dup2(out, 2);
         for (int fd : keep) {
            fcntl(fd, F_SETFD, 0);
         }
         std::vector<char *> args;
         for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
         }
         args.push_back(nullptr);
         execvp(args[0], args.data());
         _exit(127);
      }
      if (pid_ > 0) {
         setpgid(pid_, pid_); // both sides: the group exists before either goes on
      }
   }
   ~Child() { stop(); }
   Child(const Child &) = delete;
   Child &operator=(const Child &) = delete;
   Child(Child &&other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
   Child &operator=(Child &&other) noexcept
   {
      stop();
      pid_ = other.pid_;
      other.pid_ = -1;
      return *this;
   }
   pid_t pid() const { return pid_; }
   void stop()
   {
      if (pid_ > 0) {
         kill(-pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
   }

 private:
   pid_t pid_ = -1;
};

// Waits until something accepts TCP connections on the loopback port.
inline bool WaitForPort(int port, std::chrono::seconds limit = std::chrono::seconds(60))
{
   const auto end = std::chrono::steady_clock::now() + limit;
   const std::string probe =
       "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "' 2>/dev/null";
   while (std::chrono::steady_clock::now() < end) {
      if (Run(probe)) {
         return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   return false;
}

// The real proxy on port, with the settings (key = "value" lines of /etc/velkor/config); its
// parent pipe stays open while the object lives.
class Proxy {
 public:
   Proxy(int port, const std::string &settings)
   {
      WriteFile("/etc/velkor/config",
                "FlarnProxy.log.logLevel = \"error\"\nFlarnProxy.log.filename = "
                "\"/var/log/velkor/bench.log\"\n" +
                    settings);
      if (pipe(toProxy_) != 0) {
         return;
      }
      child_ = Child({FLARN_PROXY, "-r", std::to_string(toProxy_[0]), "-w", "-1", "-P", "TLSv1.2",
                      "-C", "DEFAULT", "-p", std::to_string(port)},
                     {toProxy_[0]});
      close(toProxy_[0]);
      ready_ = WaitForPort(port);
   }
   ~Proxy()
   {
      child_.stop();
      close(toProxy_[1]);
   }
   bool ready() const { return ready_; }
   pid_t pid() const { return child_.pid(); }
   // One parent-pipe request.
   void request(const std::string &xml)
   {
      const int32_t n = static_cast<int32_t>(xml.size());
      std::string frame(reinterpret_cast<const char *>(&n), sizeof n);
      frame += xml;
      if (write(toProxy_[1], frame.data(), frame.size()) != ssize_t(frame.size())) {
         ready_ = false;
      }
   }

 private:
   int toProxy_[2] = {-1, -1};
   Child child_;
   bool ready_ = false;
};

// nginx in the foreground with the given http block body, its files under kScratch.
class Nginx {
 public:
   Nginx(int port, const std::string &server, int workers)
   {
      const std::string dir = std::string(kScratch) + "/nginx" + std::to_string(port);
      Run("mkdir -p " + dir + "/logs");
      WriteFile(dir + "/nginx.conf",
                "worker_processes " + std::to_string(workers) + ";\nerror_log " + dir +
                    "/logs/error.log;\npid " + dir +
                    "/nginx.pid;\nworker_rlimit_nofile 65536;\nevents { worker_connections "
                    "20000; }\nhttp {\naccess_log off;\n" +
                    server + "\n}\n");
      child_ = Child({"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/logs/error.log",
                      "-g", "daemon off;"});
      ready_ = WaitForPort(port);
   }
   bool ready() const { return ready_; }
   pid_t pid() const { return child_.pid(); }

 private:
   Child child_;
   bool ready_ = false;
};

// The TLS server lines of an nginx server block: the proxy's certificate, TLS 1.3 only.
inline std::string NginxTls(int port)
{
   return "listen " + std::to_string(port) + " ssl;\nssl_certificate " + kCertificate +
          ";\nssl_certificate_key " + kKey + ";\nssl_protocols TLSv1.3;\n";
}

} // namespace proxyBench
