// A private system root for host-information tests: fixture files under a temporary directory.
#pragma once

#include "hostinfoInt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class HostRoot : public ::testing::Test {
 protected:
   void SetUp() override
   {
      char tmpl[] = "/tmp/hostRootXXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      root_ = tmpl;
      hostinfo::SetSystemRoot(root_);
   }
   void TearDown() override
   {
      hostinfo::SetSystemRoot("");
      std::string cmd = "rm -rf '" + root_ + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
   }

   // Writes a fixture file at an absolute system path under the root.
   void put(const std::string &path, const std::string &content, mode_t mode = 0644)
   {
      std::string full = root_ + path;
      std::string dir = full.substr(0, full.rfind('/'));
      std::string cmd = "mkdir -p '" + dir + "'";
      ASSERT_EQ(system(cmd.c_str()), 0);
      std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
      chmod(full.c_str(), mode);
   }

   void remove(const std::string &path) { unlink((root_ + path).c_str()); }

   std::string root_;
};
