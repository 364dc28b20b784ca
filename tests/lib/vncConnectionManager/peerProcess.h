// A peer program run in the background while the test thread serves the poll loop: its
// standard output goes to a private temporary file, read once it has ended.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

class PeerProcess {
 public:
   explicit PeerProcess(const std::string &command)
   {
      char path[] = "/tmp/vlkPeerOutXXXXXX";
      int fd = mkstemp(path);
      if (fd < 0) {
         return;
      }
      path_ = path;
      pid_ = fork();
      if (pid_ == 0) {
         dup2(fd, 1);
         int devNull = open("/dev/null", O_RDWR);
         if (devNull >= 0) {
            dup2(devNull, 0);
         }
         execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
         _exit(127);
      }
      close(fd);
   }
   ~PeerProcess()
   {
      if (pid_ > 0 && !done_) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
      }
      if (!path_.empty()) {
         unlink(path_.c_str());
      }
   }
   PeerProcess(const PeerProcess &) = delete;
   PeerProcess &operator=(const PeerProcess &) = delete;

   // Whether the process has ended (reaps it).
   bool finished()
   {
      if (done_ || pid_ <= 0) {
         return true;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
         done_ = true;
         status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      return done_;
   }
   int status() const { return status_; }
   std::string output() const
   {
      std::ifstream in(path_);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
   }
   // The last line of the output.
   std::string lastLine() const
   {
      std::string all = output();
      while (!all.empty() && all.back() == '\n') {
         all.pop_back();
      }
      size_t nl = all.rfind('\n');
      return nl == std::string::npos ? all : all.substr(nl + 1);
   }

 private:
   pid_t pid_ = -1;
   bool done_ = false;
   int status_ = -1;
   std::string path_;
};
