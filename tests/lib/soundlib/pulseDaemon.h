// A private PulseAudio daemon for tests: its own directory as home and runtime directory, a
// startup script of the test's modules and a native-protocol socket of its own; stopped (by its
// process id) when the object goes.
//
// A null sink renders in blocks of up to two seconds while no stream asks for a low latency, and
// a stream that asks for one later waits for the block under way. A keeper client that records
// the sink's monitor with a 10 ms latency from the start, and a wait for the first block to end,
// keep every test's audio flowing in time.
#pragma once

#include "peerCommand.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class PulseDaemon {
 public:
   // Starts pulseaudio in dir (which must exist) with the modules of script, one load-module
   // line each, plus the native protocol on dir/native; false when it does not answer within
   // ten seconds.
   bool start(const std::string &dir, const std::string &script,
              const char *keeperMonitor = "vlktest.monitor")
   {
      const auto started = std::chrono::steady_clock::now();
      dir_ = dir;
      socket_ = dir + "/native";
      std::ofstream(dir + "/daemon.pa")
          << script << "load-module module-native-protocol-unix socket=" << socket_
          << " auth-anonymous=1\n";
      std::ofstream(dir + "/client.conf") << "autospawn = no\n";
      const std::vector<std::string> env = environment();
      const std::string log = dir + "/daemon.log";
      const std::string scriptPath = dir + "/daemon.pa";
      pid_ = spawn(log, {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                         "--use-pid-file=no", "--system=no", "--realtime=no", "--high-priority=no",
                         "--log-target=stderr", "-F", scriptPath});
      bool ready = false;
      for (int i = 0; i < 100 && !ready; i++) {
         ready = system((peerEnv() + " pactl info >/dev/null 2>&1").c_str()) == 0;
         if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
      }
      if (!ready || keeperMonitor == nullptr) {
         return ready;
      }
      keeper_ = spawn("/dev/null", {"/usr/bin/parec", "-d", keeperMonitor, "--latency-msec=10",
                                    "--file-format=wav", "/dev/null"});
      std::this_thread::sleep_until(started + std::chrono::milliseconds(2300));
      return true;
   }

   ~PulseDaemon()
   {
      stop(keeper_);
      stop(pid_);
   }

   std::string server() const { return "unix:" + socket_; }

   // The environment of the daemon and of its client tools: nothing of the real home.
   std::vector<std::string> environment() const
   {
      return {"PATH=/usr/bin:/bin",
              "HOME=" + dir_,
              "XDG_RUNTIME_DIR=" + dir_,
              "XDG_CONFIG_HOME=" + dir_ + "/config",
              "PULSE_RUNTIME_PATH=" + dir_ + "/runtime",
              "PULSE_STATE_PATH=" + dir_ + "/state",
              "PULSE_CLIENTCONFIG=" + dir_ + "/client.conf",
              "PULSE_SERVER=" + server()};
   }

   // A shell prefix that runs a client tool (paplay, parec, pactl) against this daemon.
   std::string peerEnv() const
   {
      std::string cmd = "env -i";
      for (const std::string &e : environment()) {
         cmd += " " + shellQuote(e);
      }
      return cmd;
   }

   // Points this process's libpulse at private configuration (never the real home).
   void isolateThisProcess() const
   {
      setenv("HOME", dir_.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
      unsetenv("PULSE_SERVER");
   }

 private:
   // Runs argv with this daemon's environment and stderr into logPath; the child's id.
   pid_t spawn(const std::string &logPath, const std::vector<std::string> &argv) const
   {
      const std::vector<std::string> env = environment();
      pid_t pid = fork();
      if (pid == 0) {
         std::vector<char *> args, envp;
         for (const std::string &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
         }
         args.push_back(nullptr);
         for (const std::string &e : env) {
            envp.push_back(const_cast<char *>(e.c_str()));
         }
         envp.push_back(nullptr);
         FILE *out = freopen(logPath.c_str(), "w", stderr);
         (void)out;
         execve(args[0], args.data(), envp.data());
         _exit(127);
      }
      return pid;
   }

   // Stops a child this object started: SIGTERM, then SIGKILL after five seconds.
   static void stop(pid_t pid)
   {
      if (pid <= 0) {
         return;
      }
      kill(pid, SIGTERM);
      for (int i = 0; i < 50; i++) {
         if (waitpid(pid, nullptr, WNOHANG) == pid) {
            return;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
   }

   std::string dir_;
   std::string socket_;
   pid_t pid_ = -1;
   pid_t keeper_ = -1;
};
