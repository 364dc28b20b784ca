// tshark on the loopback interface for the Klc tests (needs root and tshark), and the exit
// status of a child process.

#pragma once

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

inline int KlcWaitChild(pid_t pid)
{
   int status = 0;
   if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
      return -1;
   }
   return WEXITSTATUS(status);
}

// tshark capturing one loopback port into a file until stopped.
class KlcCapture {
 public:
   KlcCapture(const std::string &dir, int port)
       : path_(dir + "/klc.pcapng"), log_(dir + "/tshark.log")
   {
      pid_ = fork();
      if (pid_ == 0) {
         int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         dup2(out, 1);
         dup2(out, 2);
         std::string filter = "tcp port " + std::to_string(port);
         execlp("tshark", "tshark", "-i", "lo", "-B", "64", "-f", filter.c_str(), "-w",
                path_.c_str(), static_cast<char *>(nullptr));
         _exit(127);
      }
   }
   ~KlcCapture() { stop(); }
   bool ready()
   {
      for (int i = 0; i < 200; i++) {
         std::ifstream in(log_);
         std::stringstream s;
         s << in.rdbuf();
         if (s.str().find("Capture started") != std::string::npos) {
            usleep(500000); // the message comes a little before packets are taken
            return true;
         }
         usleep(50000);
      }
      return false;
   }
   void stop()
   {
      if (pid_ > 0) {
         usleep(1000000); // packets still on their way to the capture file
         kill(pid_, SIGINT);
         KlcWaitChild(pid_);
         pid_ = -1;
      }
   }
   const std::string &path() const { return path_; }
   std::string log() const
   {
      std::ifstream in(log_);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
   }

 private:
   std::string path_;
   std::string log_;
   pid_t pid_ = -1;
};
