// The replaceable object through which the agent classes make their descriptor calls, so that a
// test or a host can put its own read, write and fcntl in place of the system's. Every operation
// of the default instance forwards to the system call of the same name with the same arguments
// and result (dlopen binds lazily).
#pragma once

#include <cstddef>
#include <cstdio>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>

class PosixApiHelper {
 public:
   virtual ~PosixApiHelper() = default;

   virtual char *dlerror();
   virtual void *dlopen(const char *path);
   virtual int dlclose(void *handle);
   virtual void *dlsym(void *handle, const char *symbol);
   virtual int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start)(void *), void *arg);
   virtual int open(const char *path, int flags);
   virtual int open(const char *path, int flags, unsigned int mode);
   virtual int creat(const char *path, unsigned int mode);
   virtual int fcntl(int fd, int command);
   virtual int fcntl(int fd, int command, int argument);
   virtual int close(int fd);
   virtual ssize_t write(int fd, const void *data, size_t length);
   virtual ssize_t read(int fd, void *buffer, size_t length);
   virtual size_t fwrite(const void *data, size_t size, size_t count, FILE *stream);

   // The process-wide instance; the first call makes the default (plain forwarding) one.
   static PosixApiHelper *GetInstance();
   // Installs a replacement (not null) for every later call and answers the previous instance,
   // which the caller then owns. The replacement must outlive its use.
   static PosixApiHelper *SetInstance(PosixApiHelper *instance);

 private:
   static std::atomic<PosixApiHelper *> gInstance;
};
