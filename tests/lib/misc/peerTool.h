// Runs a real tool as a test oracle: the input goes to its standard input through a temporary
// file, its standard output comes back as bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vlk::test {

struct ToolResult {
   bool ok = false;
   std::string output;
};

inline ToolResult runTool(const std::string &command, const std::string &input)
{
   ToolResult result;
   char path[] = "/tmp/vlkPeerInputXXXXXX";
   int fd = mkstemp(path);
   if (fd < 0) {
      return result;
   }
   bool written = write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
   close(fd);
   if (written) {
      std::string full = command + " < " + path + " 2>/dev/null";
      FILE *pipe = popen(full.c_str(), "r");
      if (pipe != nullptr) {
         char buf[4096];
         size_t n;
         while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
            result.output.append(buf, n);
         }
         int status = pclose(pipe);
         result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
   }
   unlink(path);
   return result;
}

} // namespace vlk::test
