#include "PosixApiHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

std::atomic<PosixApiHelper *> PosixApiHelper::gInstance{nullptr};

char *PosixApiHelper::dlerror()
{
   return ::dlerror();
}

void *PosixApiHelper::dlopen(const char *path)
{
   return ::dlopen(path, RTLD_LAZY);
}

int PosixApiHelper::dlclose(void *handle)
{
   return ::dlclose(handle);
}

void *PosixApiHelper::dlsym(void *handle, const char *symbol)
{
   return ::dlsym(handle, symbol);
}

int PosixApiHelper::pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                   void *(*start)(void *), void *arg)
{
   return ::pthread_create(thread, attr, start, arg);
}

int PosixApiHelper::open(const char *path, int flags)
{
   return ::open(path, flags);
}

int PosixApiHelper::open(const char *path, int flags, unsigned int mode)
{
   return ::open(path, flags, mode);
}

int PosixApiHelper::creat(const char *path, unsigned int mode)
{
   return ::creat(path, mode);
}

int PosixApiHelper::fcntl(int fd, int command)
{
   return ::fcntl(fd, command);
}

int PosixApiHelper::fcntl(int fd, int command, int argument)
{
   return ::fcntl(fd, command, argument);
}

int PosixApiHelper::close(int fd)
{
   return ::close(fd);
}

ssize_t PosixApiHelper::write(int fd, const void *data, size_t length)
{
   return ::write(fd, data, length);
}

ssize_t PosixApiHelper::read(int fd, void *buffer, size_t length)
{
   return ::read(fd, buffer, length);
}

size_t PosixApiHelper::fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
   return ::fwrite(data, size, count, stream);
}

PosixApiHelper *PosixApiHelper::GetInstance()
{
   PosixApiHelper *current = gInstance.load(std::memory_order_acquire);
   if (current != nullptr) {
      return current;
   }
   // Two first callers may race: one default instance wins, the other is dropped.
   auto *made = new PosixApiHelper;
   if (gInstance.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
      return made;
   }
   delete made;
   return current;
}

PosixApiHelper *PosixApiHelper::SetInstance(PosixApiHelper *instance)
{
   return gInstance.exchange(instance, std::memory_order_acq_rel);
}
